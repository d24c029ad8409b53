// A window's stored settings as one table: each row is a key, its default, and how the window
// reads and sets that value. Loading sets every row from the store; saving writes every row
// within one batch, so a window's save rewrites the settings file once.
#pragma once

#include "Defaults.h"

#include <QByteArray>
#include <QColor>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <algorithm>
#include <climits>
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

namespace settingstable_detail
{
template <class V> struct IsOptional : std::false_type {
};
template <class V> struct IsOptional<std::optional<V>> : std::true_type {
};
} // namespace settingstable_detail

class SettingsTable final
{
public:
    // T is one of the store's types (bool, qint64, double, QString, QStringList, QColor,
    // QByteArray, QVariantMap) or int, kept in the store as an integer and clamped to int's
    // range on load. A value absent from the store, or stored as text that does not read as T,
    // loads def. get returns T, or std::optional<T> where nothing means "keep what is stored".
    template <class T, class Get, class Set>
    SettingsTable &add(const QString &key, const T &def, Get get, Set set)
    {
        return addRow<T>(
            key, [key, def, set = std::move(set)](Defaults &d) { set(loadValue(d, key, def)); },
            std::move(get));
    }

    // A row without a default: while the key is absent from the store, loading leaves the
    // window's value as it is (and does not call set); a stored value that does not read as T
    // loads T's empty value.
    template <class T, class Get, class Set>
    SettingsTable &addIfStored(const QString &key, Get get, Set set)
    {
        return addRow<T>(
            key,
            [key, set = std::move(set)](Defaults &d) {
                if (d.contains(key))
                    set(loadValue(d, key, T()));
            },
            std::move(get));
    }

    // A value read and set through an object's member functions (a slider, a colour well).
    template <class T, class Obj, class Get, class Set>
    SettingsTable &add(const QString &key, const T &def, Obj *obj, Get get, Set set)
    {
        return add(
            key, def, [obj, get] { return std::invoke(get, obj); },
            [obj, set](const T &v) { std::invoke(set, obj, v); });
    }

    // A field of the window holds the row's value as it is.
    template <class T> SettingsTable &addField(const QString &key, const T &def, T *field)
    {
        return add(
            key, def, [field] { return *field; }, [field](const T &v) { *field = v; });
    }

    // A check box, button or menu item: its check mark is the row's value.
    template <class Checkable>
    SettingsTable &addChecked(const QString &key, bool def, Checkable *item)
    {
        return add(
            key, def, [item] { return item->isChecked(); },
            [item](bool on) { item->setChecked(on); });
    }

    void load(Defaults &d = Defaults::shared()) const;
    void save(Defaults &d = Defaults::shared()) const;

private:
    struct Row {
        std::function<void(Defaults &)> load;
        std::function<void(Defaults &)> save;
    };

    template <class T, class Get>
    SettingsTable &addRow(const QString &key, std::function<void(Defaults &)> load, Get get)
    {
        m_rows.push_back(
            Row{std::move(load), [key, get = std::move(get)](Defaults &d) {
                    auto value = get();
                    if constexpr (settingstable_detail::IsOptional<decltype(value)>::value) {
                        if (value)
                            saveValue(d, key, T(*value));
                    } else {
                        saveValue(d, key, T(value));
                    }
                }});
        return *this;
    }

    template <class T> static T loadValue(Defaults &d, const QString &key, const T &def)
    {
        if constexpr (std::is_same_v<T, bool>)
            return d.loadBool(key, def);
        else if constexpr (std::is_same_v<T, int>)
            return int(std::clamp<qint64>(d.loadInteger(key, def), INT_MIN, INT_MAX));
        else if constexpr (std::is_same_v<T, qint64>)
            return d.loadInteger(key, def);
        else if constexpr (std::is_same_v<T, double>)
            return d.loadDouble(key, def);
        else if constexpr (std::is_same_v<T, QString>)
            return d.loadString(key, def);
        else if constexpr (std::is_same_v<T, QStringList>)
            return d.loadStringArray(key, def);
        else if constexpr (std::is_same_v<T, QColor>)
            return d.loadColor(key, def);
        else if constexpr (std::is_same_v<T, QByteArray>)
            return d.loadData(key, def);
        else if constexpr (std::is_same_v<T, QVariantMap>)
            return d.loadDictionary(key, def);
        else
            static_assert(!sizeof(T), "not a type the settings store keeps");
    }

    template <class T> static void saveValue(Defaults &d, const QString &key, const T &value)
    {
        if constexpr (std::is_same_v<T, bool>)
            d.saveBool(key, value);
        else if constexpr (std::is_same_v<T, int> || std::is_same_v<T, qint64>)
            d.saveInteger(key, value);
        else if constexpr (std::is_same_v<T, double>)
            d.saveDouble(key, value);
        else if constexpr (std::is_same_v<T, QString>)
            d.saveString(key, value);
        else if constexpr (std::is_same_v<T, QStringList>)
            d.saveStringArray(key, value);
        else if constexpr (std::is_same_v<T, QColor>)
            d.saveColor(key, value);
        else if constexpr (std::is_same_v<T, QByteArray>)
            d.saveData(key, value);
        else if constexpr (std::is_same_v<T, QVariantMap>)
            d.saveDictionary(key, value);
        else
            static_assert(!sizeof(T), "not a type the settings store keeps");
    }

    std::vector<Row> m_rows;
};

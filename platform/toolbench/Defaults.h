// The settings store: typed load (key, default) and save (key, value) over one INI file,
// $XDG_CONFIG_HOME/Pathlark/Pathlark.conf. An absent key, or a stored text that does not read
// as the asked type (a hand-edited file), loads the default. Safe to use from any thread.
#pragma once

#include "Mutex.h"
#include "Timeval.h"

#include <QByteArray>
#include <QColor>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <memory>
#include <optional>

class QSettings;

class Defaults final
{
public:
    // The application's store, made on first use from the environment at that time.
    static Defaults &shared();
    static QString defaultPath();

    explicit Defaults(const QString &path);
    ~Defaults();
    Defaults(const Defaults &) = delete;
    Defaults &operator=(const Defaults &) = delete;

    bool loadBool(const QString &key, bool def);
    void saveBool(const QString &key, bool value);
    qint64 loadInteger(const QString &key, qint64 def);
    void saveInteger(const QString &key, qint64 value);
    QString loadString(const QString &key, const QString &def);
    void saveString(const QString &key, const QString &value);
    double loadDouble(const QString &key, double def);
    void saveDouble(const QString &key, double value);
    std::optional<QStringList> loadStringArray(const QString &key);
    QStringList loadStringArray(const QString &key, const QStringList &def);
    void saveStringArray(const QString &key, const QStringList &value);
    QColor loadColor(const QString &key, const QColor &def);
    void saveColor(const QString &key, const QColor &value);
    QByteArray loadData(const QString &key, const QByteArray &def);
    void saveData(const QString &key, const QByteArray &value);
    Timeval loadTimeval(const QString &key, const Timeval &def);
    void saveTimeval(const QString &key, const Timeval &value);
    QVariantMap loadDictionary(const QString &key, const QVariantMap &def);
    void saveDictionary(const QString &key, const QVariantMap &value);

    bool contains(const QString &key);
    void remove(const QString &key);
    // Writes pending changes to disk (saves are written at once anyway).
    void sync();
    QString path() const { return m_path; }

    // While one lives, saves (from any thread) are kept in memory and its end writes them once:
    // a window saving all its settings rewrites the file once, not once per setting.
    class Batch
    {
    public:
        explicit Batch(Defaults &defaults);
        ~Batch();
        Batch(const Batch &) = delete;
        Batch &operator=(const Batch &) = delete;

    private:
        Defaults &m_defaults;
    };

private:
    std::optional<QVariant> read(const QString &key);
    void write(const QString &key, const QVariant &value);

    const QString m_path;
    Mutex m_mutex; // guards m_settings and m_batches: QSettings is reentrant, not thread-safe
    std::unique_ptr<QSettings> m_settings;
    int m_batches = 0;
};

using DefaultSettings = Defaults;

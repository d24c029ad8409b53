// The associated-object table, keyed by owner address and key.
#include "AssociatedObject.h"
#include "Mutex.h"

#include <QHash>
#include <QObject>
#include <QSet>

namespace
{
Mutex s_mutex;
QHash<const void *, QHash<QString, std::any>> s_table; // guarded by s_mutex
QSet<const void *> s_watched;                          // QObjects with a destroyed hook
} // namespace

void associateObject(const void *owner, const QString &key, std::any value)
{
    std::lock_guard<Mutex> hold(s_mutex);
    if (!value.has_value()) {
        auto it = s_table.find(owner);
        if (it != s_table.end()) {
            it->remove(key);
        }
        return;
    }
    s_table[owner].insert(key, std::move(value));
}

void associateObject(QObject *owner, const QString &key, std::any value)
{
    bool hook = false;
    {
        std::lock_guard<Mutex> hold(s_mutex);
        if (!s_watched.contains(owner)) {
            s_watched.insert(owner);
            hook = true;
        }
    }
    if (hook) {
        const void *raw = owner;
        QObject::connect(owner, &QObject::destroyed, [raw] {
            removeAssociatedObjects(raw);
            std::lock_guard<Mutex> hold(s_mutex);
            s_watched.remove(raw);
        });
    }
    associateObject(static_cast<const void *>(owner), key, std::move(value));
}

std::any associatedObject(const void *owner, const QString &key)
{
    std::lock_guard<Mutex> hold(s_mutex);
    auto it = s_table.constFind(owner);
    if (it == s_table.constEnd()) {
        return {};
    }
    return it->value(key);
}

void removeAssociatedObjects(const void *owner)
{
    QHash<QString, std::any> values;
    {
        std::lock_guard<Mutex> hold(s_mutex);
        values = s_table.take(owner);
    }
}

// The bus registry. A delivery re-checks, just before each call, that the listener is still
// registered for the key, and records which listener is in a call on which thread, so that
// RemoveListener on another thread can wait for a call in progress to end. A shared listener
// needs no such wait: its delivery holds a reference of its own.
#include "Bus.h"
#include "MainThread.h"
#include "WrapDispatchQueue.h"

#include <QHash>
#include <QVarLengthArray>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace
{
struct Registry {
    std::mutex mutex;
    std::condition_variable callEnded;
    QHash<QString, std::vector<Listener *>> byKey;
    // The shared listeners among them, by key.
    QHash<QString, std::vector<std::shared_ptr<Listener>>> sharedByKey;
    // Listener calls in progress, by the thread making them.
    std::vector<std::pair<Listener *, std::thread::id>> inCall;

    bool registered(const QString &key, Listener *l) const
    {
        auto it = byKey.constFind(key);
        if (it == byKey.constEnd()) {
            return false;
        }
        return std::find(it->begin(), it->end(), l) != it->end();
    }

    // Holds `mutex`. The registry's reference goes; a delivery under way keeps its own.
    void dropShared(const QString &key, Listener *l)
    {
        auto it = sharedByKey.find(key);
        if (it == sharedByKey.end()) {
            return;
        }
        std::erase_if(*it, [l](const auto &s) { return s.get() == l; });
        if (it->empty()) {
            sharedByKey.erase(it);
        }
    }

    bool inCallElsewhere(Listener *l) const
    {
        const auto self = std::this_thread::get_id();
        return std::any_of(inCall.begin(), inCall.end(),
                           [&](const auto &c) { return c.first == l && c.second != self; });
    }
};

Registry &registry()
{
    static Registry *r = new Registry; // outlives static listeners removing themselves at exit
    return *r;
}

WrapDispatchQueue &busQueue()
{
    static WrapDispatchQueue *q = new WrapDispatchQueue(QStringLiteral("bus"));
    return *q;
}

// Calls one listener if it is still registered for the key. `shared` holds a shared listener
// alive through the call, which then needs no record.
void deliverOne(const QString &key, Listener *l, const BusObject &object,
                const std::shared_ptr<Listener> &shared = {})
{
    Registry &r = registry();
    {
        std::lock_guard<std::mutex> hold(r.mutex);
        if (!r.registered(key, l)) {
            return;
        }
        if (!shared) {
            r.inCall.emplace_back(l, std::this_thread::get_id());
        }
    }
    if (shared) {
        shared->listenForMessage(key, object);
        return;
    }
    struct EndCall {
        Registry &r;
        Listener *l;
        ~EndCall()
        {
            std::lock_guard<std::mutex> hold(r.mutex);
            const auto self = std::this_thread::get_id();
            auto it = std::find(r.inCall.begin(), r.inCall.end(), std::make_pair(l, self));
            if (it != r.inCall.end()) {
                r.inCall.erase(it);
            }
            r.callEnded.notify_all();
        }
    } end{r, l};
    l->listenForMessage(key, object);
}

// Waits until no other thread is in a call into the listener. A GUI listener's calls all run on
// the GUI thread, so its removal there finds none elsewhere and never waits.
void waitForCalls(Registry &r, std::unique_lock<std::mutex> &lock, Listener *listener)
{
    r.callEnded.wait(lock, [&] { return !r.inCallElsewhere(listener); });
}

void deliver(const QString &key, const BusObject &object, bool wait)
{
    // Held on the stack: a key heard per captured packet makes no allocation for its delivery.
    QVarLengthArray<Listener *, 8> listeners;
    QVarLengthArray<bool, 8> onMain;
    QVarLengthArray<std::shared_ptr<Listener>, 8> keep; // a shared listener's own reference
    {
        Registry &r = registry();
        std::lock_guard<std::mutex> hold(r.mutex);
        if (auto it = r.byKey.constFind(key); it != r.byKey.constEnd()) {
            const auto shared = r.sharedByKey.constFind(key);
            for (Listener *l : *it) {
                listeners.append(l);
                onMain.append(l->listenOnMainThread());
                std::shared_ptr<Listener> owner;
                if (shared != r.sharedByKey.constEnd()) {
                    for (const auto &s : *shared) {
                        if (s.get() == l) {
                            owner = s;
                            break;
                        }
                    }
                }
                keep.append(std::move(owner));
            }
        }
    }
    for (qsizetype i = 0; i < listeners.size(); ++i) {
        Listener *l = listeners[i];
        const std::shared_ptr<Listener> &owner = keep[i];
        if (!onMain[i]) {
            deliverOne(key, l, object, owner);
        } else if (wait) {
            main_sync([&] { deliverOne(key, l, object, owner); });
        } else {
            main_async([key, l, object, owner] { deliverOne(key, l, object, owner); });
        }
    }
}
} // namespace

void Broadcast(const QString &key, const BusObject &object, bool async)
{
    if (async) {
        busQueue().async([key, object] { deliver(key, object, false); });
    } else {
        deliver(key, object, true);
    }
}

void AddListener(const QString &key, Listener *listener)
{
    if (listener == nullptr) {
        return;
    }
    Registry &r = registry();
    std::lock_guard<std::mutex> hold(r.mutex);
    auto &list = r.byKey[key];
    if (std::find(list.begin(), list.end(), listener) == list.end()) {
        list.push_back(listener);
    }
}

void AddListener(const QString &key, const std::shared_ptr<Listener> &listener)
{
    if (listener == nullptr) {
        return;
    }
    AddListener(key, listener.get());
    Registry &r = registry();
    std::lock_guard<std::mutex> hold(r.mutex);
    auto &list = r.sharedByKey[key];
    if (std::find(list.begin(), list.end(), listener) == list.end()) {
        list.push_back(listener);
    }
}

void AddListeners(const QStringList &keys, Listener *listener)
{
    for (const QString &key : keys) {
        AddListener(key, listener);
    }
}

void RemoveListener(const QString &key, Listener *listener)
{
    Registry &r = registry();
    std::unique_lock<std::mutex> lock(r.mutex);
    auto it = r.byKey.find(key);
    if (it != r.byKey.end()) {
        std::erase(*it, listener);
        if (it->empty()) {
            r.byKey.erase(it);
        }
    }
    r.dropShared(key, listener);
    // A call into this listener on another thread may be under way: let it end. (A listener
    // that removes itself from inside its own call does not wait for itself.)
    waitForCalls(r, lock, listener);
}

void RemoveListeners(const QStringList &keys, Listener *listener)
{
    for (const QString &key : keys) {
        RemoveListener(key, listener);
    }
}

void RemoveListener(Listener *listener)
{
    Registry &r = registry();
    std::unique_lock<std::mutex> lock(r.mutex);
    for (auto it = r.byKey.begin(); it != r.byKey.end();) {
        std::erase(*it, listener);
        it = it->empty() ? r.byKey.erase(it) : std::next(it);
    }
    for (const QString &key : r.sharedByKey.keys()) {
        r.dropShared(key, listener);
    }
    waitForCalls(r, lock, listener);
}

QStringList ListenerDescriptions(const QString &key)
{
    std::vector<Listener *> listeners;
    {
        Registry &r = registry();
        std::lock_guard<std::mutex> hold(r.mutex);
        listeners = r.byKey.value(key);
    }
    QStringList out;
    for (Listener *l : listeners) {
        out << l->listenDescription();
    }
    return out;
}

// The notification bus: string keys to listeners. Broadcasts are delivered in order on the bus
// thread (asynchronous) or on the caller's thread before Broadcast returns (synchronous).
// A listener that owns widgets says so with listenOnMainThread() and is called on the GUI
// thread instead. Adding a listener twice is harmless; once RemoveListener has returned the
// listener gets no further message, so its owner may then destroy it.
// RemoveListener waits for a call into that listener running on another thread. A GUI listener
// is only ever called on the GUI thread, so removing it there never waits. A listener called on
// other threads that the GUI thread removes is added as a shared one: the bus keeps it alive
// through a call in progress, so its removal returns at once (a call already under way may
// still end after it, never a call begun later).
#pragma once

#include <QString>
#include <QStringList>

#include <any>
#include <memory>

using BusObject = std::any;

class Listener
{
public:
    virtual ~Listener() = default;
    virtual void listenForMessage(const QString &key, const BusObject &object) = 0;
    virtual QString listenDescription() const = 0;
    virtual bool listenOnMainThread() const { return false; }
};

void Broadcast(const QString &key, const BusObject &object = {}, bool async = true);
void AddListener(const QString &key, Listener *listener);
void AddListener(const QString &key, const std::shared_ptr<Listener> &listener);
void AddListeners(const QStringList &keys, Listener *listener);
void RemoveListener(const QString &key, Listener *listener);
void RemoveListeners(const QStringList &keys, Listener *listener);
// Removes the listener from every key.
void RemoveListener(Listener *listener);
// The listeners of a key, in the order they were added (for diagnostics).
QStringList ListenerDescriptions(const QString &key);

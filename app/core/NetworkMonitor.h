// NetworkMonitor.shared(): one packet capture per interface, shared by every client that wants
// that interface's packets (the flow collector), and one more shared by the clients that wait on
// answers to their probes (TCP traceroute, the TCP port scanner). Each capture runs the
// library's packet loop on its own serial queue and hands the packets of each read (a burst),
// and an idle tick every 100 ms, to each registered handler in turn.
#pragma once

#include "Condition.h"
#include "Mutex.h"
#include "WrapDispatchQueue.h"
#include "nadr.h"

#include <QHash>
#include <QString>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

// A client of the capture monitor. action() gets a packet (frame set) or an idle tick (frame
// null, len 0, pid -1), valid only during the call, on the capture's queue. A negative result
// removes the handler after the current record. Handlers are compared by identity; a handler
// must not register or deregister its own interface from inside action().
class BPFMonitorHandler
{
public:
    virtual ~BPFMonitorHandler() = default;
    virtual intptr_t action(const bpf_packet_data *packet) = 0;
    // The packets of one read of the capture (at least one, in arrival order; a tick comes
    // alone), so that a handler can take a burst at once. The same rules as for action(); a
    // negative result removes the handler after this burst. By default each goes to action(),
    // up to the first negative answer.
    virtual intptr_t actionBurst(const bpf_packet_data *packets, size_t count)
    {
        for (size_t i = 0; i < count; ++i)
            if (const intptr_t answer = action(&packets[i]); answer < 0)
                return answer;
        return 0;
    }
    // The capture this handler was registered on ended without its deregister: the descriptor
    // failed (the interface went away) or a restart of the capture could not open it. why is
    // the reason. The handler is no longer registered when this is called, with no monitor
    // lock held; the same rules as for action() apply.
    virtual void captureEnded(const QString &why) { (void)why; }
    // True for a handler that waits on a few answers to its own probes: the ring of the shared
    // capture hands packets over a block at a time (up to 2 ms late), so such handlers share a
    // capture of their own that hands each packet over as it arrives. Fixed for the handler's
    // life.
    virtual bool awaitsAnswers() const { return false; }
};

// Packets received and dropped by the kernel on one capture.
struct CaptureStats {
    uint32_t received = 0;
    uint32_t dropped = 0;
};

// One interface's capture: its descriptor, its queue and loop, and its handlers.
class BPFMonitor : public std::enable_shared_from_this<BPFMonitor>
{
public:
    // answers: the capture of the handlers that await answers, read without a ring.
    BPFMonitor(const QString &intf, bool promisc, bool answers = false);
    virtual ~BPFMonitor() = default;
    BPFMonitor(const BPFMonitor &) = delete;
    BPFMonitor &operator=(const BPFMonitor &) = delete;

    // The list operations behind register and deregister. addContext answers false when this
    // monitor has been retired by the registry (the caller then takes the current one), or when
    // the capture it needed could not be opened: then error, when given, gets the reason and
    // the handler is not registered.
    bool addContext(BPFMonitorHandler *ctx, bool promisc, QString *error = nullptr);
    void removeContext(BPFMonitorHandler *ctx);
    CaptureStats stats();

    // State for diagnostics and tests.
    bool running();
    bool promiscuous();
    QString actualInterface();
    int contextCount();
    // Why the capture last failed to open or ended on its own; empty when it never did.
    QString lastError();
    // The bytes of the ring the capture reads in place; 0 when it reads copies or is stopped.
    int ringSize();
    QString queueLabel() const;
    const QString m_interface;
    const bool m_answers;

protected:
    // Called with m_mutex held. startMonitor releases it while the helper makes the descriptor
    // (adding and removing wait meanwhile); the capture runs afterwards unless that failed, and
    // then lastError() says why.
    virtual void startMonitor();
    virtual void stopMonitor();
    virtual void restartMonitor(bool promisc);
    // The silence after which the loop hands out an idle tick.
    virtual int idleTickMs() const;
    // One burst of packets, or a tick, on the capture's queue; takes m_mutex itself (once for
    // the burst). Non-zero ends the loop.
    virtual intptr_t handleBurst(const bpf_packet_data *packets, size_t count,
                                 uint64_t generation);
    intptr_t handlePacketData(const bpf_packet_data *packet, uint64_t generation)
    {
        return handleBurst(packet, 1, generation);
    }

private:
    friend class NetworkMonitor;
    struct LoopContext;
    static int loopCallback(void *context, const bpf_packet_data *packets, int count);
    void waitIdle(); // m_mutex held: until no record is handed out and no start is under way
    bool addContextLocked(BPFMonitorHandler *ctx, bool promisc, bool append);
    // m_mutex held: tells handlers that their capture ended, with the lock released and adding
    // and removing held back until all were told.
    void tellEnded(const std::vector<BPFMonitorHandler *> &handlers, const QString &why);
    void removeContextLocked(BPFMonitorHandler *ctx);

    QString m_actual_interface;
    bool m_promisc;
    bool m_uses_pktap = false;
    std::vector<BPFMonitorHandler *> m_contexts;
    int32_t m_bpf = -1;
    // The running loop's wake-up (an eventfd the loop closes as it ends): a stop writes it, so
    // that the loop ends at once instead of at its next idle tick.
    int m_wake = -1;
    std::optional<WrapDispatchQueue> m_queue;
    // Guards every field; taken after NetworkMonitor::m_mutex. Never held while a handler is
    // called or the helper is asked for a descriptor.
    Mutex m_mutex;
    Condition m_cond;
    bool m_busy = false;
    bool m_starting = false; // the helper is being asked for a descriptor
    QString m_error;
    // Each start gets a new generation. A loop hands out records and stops its monitor only
    // while its generation is current; an older loop ends at its next record or tick and
    // closes its own descriptor, so a descriptor number is never shared by two loops.
    uint64_t m_generation = 0;
    bool m_retired = false; // forgotten by the registry; a later register makes a new monitor
};

class NetworkMonitor
{
public:
    static NetworkMonitor &shared();
    NetworkMonitor() = default;
    virtual ~NetworkMonitor() = default;

    // Adds the handler to the interface's capture (the one for handlers that await answers when
    // it is one of them), starting it as needed; a promiscuous client upgrades a running plain
    // capture by restarting it. The handler may be called before this returns. Null when the
    // capture cannot be opened, with the reason in error when given; the handler is then not
    // registered.
    std::shared_ptr<BPFMonitor> registerHandler(const QString &intf, bool promisc,
                                                BPFMonitorHandler *context,
                                                QString *error = nullptr);
    // Removes the first registration of the handler; the last one leaving stops the capture and
    // the monitor is forgotten. Once it returns the handler is not called again for this
    // registration. Unknown interfaces and handlers are ignored.
    void deregister(const QString &intf, BPFMonitorHandler *context);

    // Waits up to msecs for the packet loops of stopped captures to end (a stop wakes its loop,
    // which ends at once); true when none is left. For shutdown, after the last deregister.
    static bool waitForLoops(int msecs);

    // The registry's monitor for an interface (for the handlers that await answers when
    // answers is set), if any.
    std::shared_ptr<BPFMonitor> monitor(const QString &intf, bool answers = false);

private:
    using Key = std::pair<QString, bool>; // interface, answers
    // Forgets the monitor when it has neither handlers nor a capture.
    void forgetIfIdle(const std::shared_ptr<BPFMonitor> &mon);

    QHash<Key, std::shared_ptr<BPFMonitor>> m_monitors;
    Mutex m_mutex; // guards m_monitors; never held while waiting for a hand-out
};

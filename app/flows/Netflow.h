// Netflow: NetFlow import through pmacct's nfacctd. It writes the collector's configuration to
// the cache directory, runs the collector on a UDP port, reads the comma-separated records it
// prints every refresh (columns found by the header's names) and hands each one to a receiver
// as a library flow record. The collector's standard error goes to the log.
#pragma once

#include "ChildProcess.h"
#include "NetflowReader.h"
#include "WrapDispatchQueue.h"
#include "nadr.h"

#include <QByteArray>
#include <QString>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

class Netflow
{
public:
    using Receiver = NetflowReader::Receiver;
    // Called on the GUI thread when the collector ends on its own: `failedStart` when it ended
    // before it was listening (the owner shows "Cannot start Netflow"), with what it said.
    using EndHandler = std::function<void(bool failedStart, const QString &reason)>;

    Netflow();
    virtual ~Netflow();
    Netflow(const Netflow &) = delete;
    Netflow &operator=(const Netflow &) = delete;

    // Launches the collector on `port` taking the records of the exporter `addr` (any exporter
    // when empty or "0.0.0.0"), and waits until it listens (up to a few seconds: call it off the
    // GUI thread). False when the port is taken, there is no cache directory, the configuration
    // cannot be written, or the collector could not start or ended before it listened. Started
    // once per object.
    bool start(int port, const QString &addr, Receiver receiver);
    // Ends reading and the collector (its whole group): SIGINT, which nfacctd ends on, and
    // SIGKILL past kStopGraceMs; chunks already read are handed over before it returns. Waits
    // for all of that (call it off the GUI thread); safe to repeat and from several threads.
    void stop();
    // How long the collector is given to end on SIGINT before it is killed. nfacctd's core
    // lingers about two seconds after its plug-in has gone; it has nothing left to write.
    static constexpr int kStopGraceMs = 150;
    void setEndHandler(EndHandler handler);
    // Any thread, at once: a start still waiting for the collector to listen gives up (false)
    // and ends it; a later start of this object fails. For an owner stopping during a start.
    void abandonStart();

    // The exporter filter and receiver, as start sets them before launching.
    void prepare(const QString &addr, Receiver receiver);
    // One chunk of the collector's output, on the object's own queue (called directly by
    // tests). A line cut at the end of a chunk is completed by the next one.
    virtual void readData(const QByteArray &chunk);

    // The collector's configuration file and its text.
    static std::optional<QString> configPath();
    static QString configText();
    // Every running collector of this process, ended (at the application's quit). Waits up to
    // about kStopGraceMs for them all.
    static void stopAll();
    // The cache's record of running collectors ("nfacctd.pid"), empty without a cache folder.
    static QString collectorPidFile();

    // Whether the collector has said it listens for datagrams.
    bool listening() const;
    // The running collector's process id (its group), -1 when none.
    pid_t collectorPid() const;

private:
    void onError(const QByteArray &chunk);
    void onEnded(int status);

    std::mutex m_stop_mutex; // serialises stop() and guards m_collector and m_read against it
    std::shared_ptr<ChildProcess> m_collector;
    std::optional<WrapDispatchQueue> m_read; // where the output is parsed
    NetflowReader m_reader; // used on m_read only

    // Start-up state, shared with the collector's reader thread.
    struct Launch {
        std::mutex mutex;
        std::condition_variable cond;
        bool ready = false; // the collector said it is waiting for data
        bool ended = false;
        bool starting = true; // start still waits: it answers a failure itself
        bool stopping = false;
        QString said; // the collector's last error lines, for the report
        QByteArray errCarry;
        EndHandler onEnd;
    };
    std::shared_ptr<Launch> m_launch;
};

// PrivilegedTask: one long-lived program run as root through the helper (tcpdump for the
// tcpdump tool and the RF monitor), its output read on a queue of its own and handed to the
// caller on the main thread, chunk by chunk, in order.
#pragma once

#include "Mutex.h"
#include "WrapDispatchQueue.h"

#include <QString>
#include <QStringList>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

class PrivilegedTask;

class PrivilegedTaskDelegate
{
public:
    virtual ~PrivilegedTaskDelegate() = default;
    // The child is about to be killed.
    virtual void willTerminate(PrivilegedTask &task, int32_t pid) = 0;
    // The child has been killed and reaped.
    virtual void hasTerminated(PrivilegedTask &task, int32_t pid) = 0;
};

// Create with std::make_shared: the reader keeps the task alive until its loop ends.
class PrivilegedTask final : public std::enable_shared_from_this<PrivilegedTask>
{
public:
    explicit PrivilegedTask(std::shared_ptr<PrivilegedTaskDelegate> delegate = nullptr);
    ~PrivilegedTask();
    PrivilegedTask(const PrivilegedTask &) = delete;
    PrivilegedTask &operator=(const PrivilegedTask &) = delete;

    // Starts the program at path with in_args (argument 0, the last component of path, is
    // added here). mode is "r", "w" or "rw"; sig ends the child when its output ends. action
    // receives each chunk of output text on the main thread. True when the child started.
    // Waits for the helper's answer (up to its reply limit): call it off the GUI thread.
    bool launch(const QString &path, const QStringList &in_args, const QString &mode, int32_t sig,
                std::function<void(const QString &)> action);
    // Ends the child with sig: the delegate hears willTerminate, the helper kills and reaps it,
    // the delegate hears hasTerminated. Does nothing when the task is not running. Waits for the
    // helper (call it off the GUI thread); no lock of the task is held meanwhile, so the
    // delegate may ask the task for its state. When the helper that started the child has
    // gone, the child went with it: no helper is asked, and a helper started since is never
    // sent a pid of the one before.
    void terminate(int32_t sig);

    // The same two on the task's own serial queue, for the GUI thread: they return at once and
    // run in the order asked, so a terminate asked while the launch still waits for the helper
    // ends the child as soon as it runs. `started` gets the launch's answer on the GUI thread.
    void launchAsync(const QString &path, const QStringList &in_args, const QString &mode,
                     int32_t sig, std::function<void(const QString &)> action,
                     std::function<void(bool)> started = {});
    void terminateAsync(int32_t sig);

    // Ends every task still running, each on a thread of its own, and waits up to `bound` for
    // them all: the application's quit, before it tells the helper to quit. True when all ended.
    static bool terminateAll(int32_t sig, std::chrono::milliseconds bound);

    int32_t pid();
    // The connection to the helper that started the child ended while it ran: the task ended
    // (or ends now) without its output's end, and the child with that helper.
    bool helperLost();
    // The child's wait status as the helper reaped it; none while it runs, and when the helper
    // went away or did not say.
    std::optional<int> exitStatus();
    // Why the last launch failed (the helper's refusal or the reason it could not start the
    // program); empty after a successful launch.
    QString launchError();
    // The write end of the child's standard input (mode "w" or "rw"), or -1.
    int32_t inputFd();

    std::shared_ptr<PrivilegedTaskDelegate> m_delegate;
    int32_t m_pid = 0;
    std::optional<std::array<int32_t, 2>> m_fds;
    bool m_terminated = true;
    Mutex m_mutex; // guards the fields above

private:
    void reader(int fd, int32_t sig, std::function<void(const QString &)> action);
    // The helper connection numbered `connection` ended.
    void connectionEnded(uint64_t connection);
    void stopListening();

    QString m_launch_error; // guarded by m_mutex
    uint64_t m_connection = 0;  // the helper connection that started the child; guarded by m_mutex
    bool m_helper_lost = false; // guarded by m_mutex
    std::optional<int> m_exit_status; // guarded by m_mutex
    int m_listener = 0;         // the client's connection listener; guarded by m_mutex
    std::optional<WrapDispatchQueue> m_queue;
    WrapDispatchQueue m_control{QStringLiteral("PrivilegedTask")}; // launchAsync, terminateAsync
    int m_wake = -1; // eventfd that tells the reader to stop; lives as long as the task
};

// Bytes of data[0, size) that end on a whole UTF-8 sequence: an incomplete sequence at the end
// (at most 3 bytes) is left for the next chunk.
size_t utf8CompletePrefix(const char *data, size_t size);

// PrivilegedTask: one long-lived program run as root through the helper (tcpdump for the
// tcpdump tool and the RF monitor), its output read on a queue of its own and handed to the
// caller on the main thread, chunk by chunk, in order.
#pragma once

#include "Mutex.h"
#include "WrapDispatchQueue.h"

#include <QString>
#include <QStringList>

#include <array>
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
    bool launch(const QString &path, const QStringList &in_args, const QString &mode, int32_t sig,
                std::function<void(const QString &)> action);
    // Ends the child with sig: the delegate hears willTerminate, the helper kills and reaps it,
    // the delegate hears hasTerminated. Does nothing when the task is not running. The delegate
    // must not call back into this task synchronously (the task's mutex is held).
    void terminate(int32_t sig);

    int32_t pid();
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

    QString m_launch_error; // guarded by m_mutex
    std::optional<WrapDispatchQueue> m_queue;
    int m_wake = -1; // eventfd that tells the reader to stop; lives as long as the task
};

// Bytes of data[0, size) that end on a whole UTF-8 sequence: an incomplete sequence at the end
// (at most 3 bytes) is left for the next chunk.
size_t utf8CompletePrefix(const char *data, size_t size);

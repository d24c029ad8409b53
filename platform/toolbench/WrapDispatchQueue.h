// Serial dispatch queues: closures run one at a time, in submission order, on worker threads of
// one shared pool, so many short-lived queues cost no thread each. Workers take the queue's
// label as thread name (cut to the kernel's 15 characters).
#pragma once

#include <QString>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <sys/types.h>
#include <type_traits>

class DispatchQueue;

class WrapDispatchQueue final
{
public:
    explicit WrapDispatchQueue(const QString &label);
    WrapDispatchQueue(const WrapDispatchQueue &) = default;
    WrapDispatchQueue &operator=(const WrapDispatchQueue &) = default;

    // Queues the closure behind every closure queued before it.
    void async(std::function<void()> work) const;
    // Queues the closure once `seconds` have passed (steady clock).
    void asyncAfter(double seconds, std::function<void()> work) const;

    // Runs the closure on the queue and waits for its value. Called from a closure already
    // running on this queue it runs inline instead of deadlocking. Once the application's exit
    // has begun the pool starts no closure: while the exit waits for the pool, sync returns at
    // once without running the closure (a value-initialised result for one that returns a
    // value), or as soon as the exit begins if it was waiting for a closure not yet started; once
    // the exit's wait found the pool idle, it runs the closure on the caller.
    template <class F> auto sync(F &&f) const -> std::invoke_result_t<F>
    {
        using R = std::invoke_result_t<F>;
        if (isCurrent()) {
            return f();
        }
        if constexpr (std::is_void_v<R>) {
            runAndWait([&] { f(); });
        } else {
            std::optional<R> result;
            if (!runAndWait([&] { result.emplace(f()); }))
                return R{};
            return std::move(*result);
        }
    }

    // True when the calling code runs on this queue.
    bool isCurrent() const;
    QString label() const;
    // Closures queued and not yet finished.
    size_t pending() const;
    // The kernel's id of the worker thread running the queue's closures now, 0 while none does
    // (each turn of the queue may run on another worker).
    pid_t worker() const;

    // The queue itself, shared by every copy of this wrapper.
    std::shared_ptr<DispatchQueue> m_dispatch;

private:
    // False when the closure did not run: the exit began first.
    bool runAndWait(const std::function<void()> &work) const;
};

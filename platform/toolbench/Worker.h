// Worker: one long-running piece of work (a collector loop, a reader, a tool run) on a queue of
// its own. Its stop only asks and returns at once; the work sees the request through its
// StopToken and ends on its own, and its end is told on the GUI thread with main_async. Nobody
// waits for a Worker: an owner that must outlive the work keeps itself alive until told.
#pragma once

#include "WrapDispatchQueue.h"

#include <QString>

#include <chrono>
#include <functional>
#include <memory>

// The work's view of its stop request.
class StopToken
{
public:
    // True once stop was asked.
    bool stopRequested() const;
    // Waits until stop is asked or `timeout` passes; true when stop was asked.
    bool waitFor(std::chrono::microseconds timeout) const;
    // Waits until stop is asked.
    void wait() const;
    // `wake` runs once when stop is asked (at once, on this thread, if it already was): for
    // work blocked on something of its own (a descriptor, another condition). It runs on the
    // stopping thread, so it must only wake, never wait.
    void onStop(std::function<void()> wake) const;

    struct State;
    explicit StopToken(std::shared_ptr<State> state) : m_state(std::move(state)) {}

private:
    std::shared_ptr<State> m_state;
};

class Worker final
{
public:
    using Work = std::function<void(const StopToken &)>;

    explicit Worker(const QString &label);
    // Asks the work to stop; does not wait for it.
    ~Worker();
    Worker(const Worker &) = delete;
    Worker &operator=(const Worker &) = delete;

    // Runs `work` on the worker's queue; once it has returned (or thrown), `finished` runs on
    // the GUI thread. A Worker is started once; a stop asked before the start is seen by the
    // work at once.
    void start(Work work, std::function<void()> finished = {});
    // Asks the work to end and returns at once. Repeating it does nothing more.
    void stop();
    // Whether stop was asked, and whether the work has returned (any thread).
    bool stopping() const;
    bool finished() const;
    StopToken token() const;

private:
    std::shared_ptr<StopToken::State> m_state;
    WrapDispatchQueue m_queue;
    bool m_started = false;
};

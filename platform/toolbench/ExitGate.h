// The application's end for work on threads it does not join (the pool's workers, the threads
// that hand a child's output or end back): once the gate closes no such work starts, and the
// exit waits, within a bound, for what is under way before anything that work reaches is
// destroyed.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>

class ExitGate final
{
public:
    // Held by work that reaches the application's objects, for as long as it runs. A hold taken
    // once the gate has closed holds nothing: its work must not run.
    class Hold final
    {
    public:
        Hold();
        ~Hold();
        Hold(const Hold &) = delete;
        Hold &operator=(const Hold &) = delete;
        explicit operator bool() const { return m_held; }

    private:
        bool m_held;
    };

    // A closure handed to another thread (the GUI thread, a queue of the pool) for its caller to
    // wait on. The exit's start ends the wait: the GUI thread is then in the exit's own wait and
    // the pool starts nothing, so a call not yet started never starts, and its caller goes on
    // (and ends) instead of holding the exit up until its bound. A call already started is
    // waited for to its end.
    class HandedCall final
    {
    public:
        // `work` must outlive the wait; the task never touches it once the wait gave up.
        explicit HandedCall(const std::function<void()> &work);
        // What the other thread runs: the work, unless its caller gave up on it.
        std::function<void()> task() const;
        // True once the work ran (what it threw is thrown here); false when the exit began
        // before it started, and it never will.
        bool wait();

    private:
        struct State;
        std::shared_ptr<State> m_state;
    };

    // True once the exit has begun: long work checks it between its steps and ends early.
    static bool closing();
    // Stopped as the exit begins: a wait on something the exit ends can be woken by it. Its
    // users: HandedCall's wait; GetUrl's request; CacheASN's wait for dig; CacheDNS's waits for a
    // lookup, and the end of every name query (dns_cancel_all, from CacheDNS::endQueriesAtExit,
    // which the launch calls).
    static std::stop_token closingToken();
    // Closes the gate and waits until no hold is left, or until `deadline`. True when none is:
    // nothing the gate covers runs from now on.
    static bool close(std::chrono::steady_clock::time_point deadline);
    // True once a close found no hold left.
    static bool drained();
};

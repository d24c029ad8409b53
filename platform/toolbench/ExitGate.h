// The application's end for work on threads it does not join (the pool's workers, the threads
// that hand a child's output or end back): once the gate closes no such work starts, and the
// exit waits, within a bound, for what is under way before anything that work reaches is
// destroyed.
#pragma once

#include <chrono>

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

    // True once the exit has begun: long work checks it between its steps and ends early.
    static bool closing();
    // Closes the gate and waits until no hold is left, or until `deadline`. True when none is:
    // nothing the gate covers runs from now on.
    static bool close(std::chrono::steady_clock::time_point deadline);
    // True once a close found no hold left.
    static bool drained();
};

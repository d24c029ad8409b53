// The helper's side of the guard of its children (ChildGuard.cpp): the registry and each child
// hand it the children they start and tell it of their reaps.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>

namespace helper::guard
{

// Starts a guard in place of one that has ended (or of none).
bool start(std::string &why);
// Waits until the guard has ended, reaps it and lets go of it; false at once when there is none.
// Only the one thread that starts new guards calls it.
bool waitEnd();
pid_t pid();
// Which guard runs: a new number with each start.
std::uint64_t generation();
// How long a hand-over may wait for the guard's answer; past it the guard is taken to hold
// nothing.
inline constexpr std::chrono::seconds kAnswerWait{5};
// Hands a child to the guard, which answers hand-overs in the order they were sent, several
// waiting at once: the generation of the guard that answered that it holds it, or 0 when none
// had answered by deadline (late: a guard runs but did not answer in time; otherwise there is
// none).
std::uint64_t hold(pid_t pid, int pidfd, std::chrono::steady_clock::time_point deadline,
                   bool &late);
// The child is being reaped: the guard lets it go. Told while the zombie still holds the pid.
void drop(pid_t pid);

} // namespace helper::guard

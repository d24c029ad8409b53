// The quit's watchdog: one detached thread that sleeps until the deadline. Its state is never
// destroyed, and it holds the state's lock from the deadline to the process's end, so the exit's
// last write and the watchdog's never overlap, and once the exit's last write is done the
// watchdog reaches nothing but _exit.
#include "QuitWatchdog.h"
#include "Defaults.h"
#include "Logger.h"

#include <cstdio>
#include <mutex>
#include <pthread.h>
#include <string>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace
{
struct Watch {
    std::mutex mutex; // guards the fields below; held by the watchdog from its deadline on
    std::chrono::milliseconds bound{0};
    bool enabled = false;
    bool armed = false;
    bool written = false; // the exit's last write is done
};
Watch &watch()
{
    // Never destroyed: the watchdog may run while the process's static objects go.
    static Watch *w = new Watch;
    return *w;
}

void writeLastLocked()
{
    Defaults::shared().sync();
    closeLog();
    watch().written = true;
}

[[noreturn]] void endProcess(std::chrono::milliseconds bound)
{
    Watch &w = watch();
    std::unique_lock<std::mutex> lock(w.mutex);
    const std::string said = "the quit still running " + std::to_string(bound.count()) +
                             " ms after it began; the process ends without its last steps";
    if (!w.written) {
        log(QString::fromStdString(said));
        writeLastLocked();
    }
    // Only what outlives the static objects from here: stdio's own streams and raw writes.
    std::fflush(nullptr);
    const std::string line = "Pathlark: " + said + "\n";
    [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
    ::_exit(0);
}
} // namespace

void QuitWatchdog::enable(std::chrono::milliseconds bound)
{
    Watch &w = watch();
    std::lock_guard<std::mutex> hold(w.mutex);
    w.bound = bound;
    w.enabled = true;
}

void QuitWatchdog::arm()
{
    Watch &w = watch();
    std::lock_guard<std::mutex> hold(w.mutex);
    if (!w.enabled || w.armed)
        return;
    w.armed = true;
    const std::chrono::milliseconds bound = w.bound;
    const auto deadline = std::chrono::steady_clock::now() + bound;
    try {
        std::thread([bound, deadline] {
            pthread_setname_np(pthread_self(), "quit bound");
            std::this_thread::sleep_until(deadline);
            endProcess(bound);
        }).detach();
    } catch (const std::system_error &e) {
        // No thread to be had: the quit goes on unbounded rather than not at all.
        qWarning("Pathlark: the quit's bound cannot start: %s", e.what());
    }
}

void QuitWatchdog::lastWrite()
{
    std::lock_guard<std::mutex> hold(watch().mutex);
    writeLastLocked();
}

// Long-running children: output and error read apart, a process group of their own, a bounded
// end of the whole group (also when the child ignores SIGTERM and has children of its own), and
// the parent-death signal that follows the thread that started them.
#include "ChildProcess.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;

namespace
{
bool waitFor(const std::function<bool()> &done, std::chrono::milliseconds limit = 10s)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

struct Seen {
    std::mutex mutex;
    QByteArray out, err;
    std::atomic<int> status{-2};
    std::atomic<int> calls{0};

    ChildProcess::Handlers handlers()
    {
        return {[this](const QByteArray &c) {
                    std::lock_guard<std::mutex> hold(mutex);
                    out += c;
                    ++calls;
                },
                [this](const QByteArray &c) {
                    std::lock_guard<std::mutex> hold(mutex);
                    err += c;
                    ++calls;
                },
                [this](int s) {
                    status = s;
                    ++calls;
                }};
    }
};
} // namespace

TEST(ChildProcess, ReadsOutputAndErrorApartAndReportsTheEnd)
{
    Seen seen;
    QString why;
    auto child = ChildProcess::start(
        "/bin/sh", {"-c", "echo out; echo err >&2; read x; echo \"[$x]\"; exit 3"},
        seen.handlers(), &why);
    ASSERT_TRUE(child) << why.toStdString();
    EXPECT_TRUE(waitFor([&] { return seen.status == 3; }));
    EXPECT_FALSE(child->running());
    std::lock_guard<std::mutex> hold(seen.mutex);
    EXPECT_EQ(seen.out, "out\n[]\n"); // standard input is empty
    EXPECT_EQ(seen.err, "err\n");
}

TEST(ChildProcess, EndsTheWholeGroupWithinItsBound)
{
    Seen seen;
    // Ignores SIGTERM, and a grandchild in the same group outlives it.
    auto child = ChildProcess::start(
        "/bin/sh", {"-c", "trap '' TERM; sleep 30 & echo up; while :; do sleep 1; done"},
        seen.handlers());
    ASSERT_TRUE(child);
    const pid_t pid = child->pid();
    ASSERT_TRUE(waitFor([&] { return ChildProcess::groupMembers(pid).size() >= 2; }));
    EXPECT_EQ(getpgid(pid), pid);
    EXPECT_NE(getpgid(pid), getpgrp());
    const auto begin = std::chrono::steady_clock::now();
    child->end(300);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 2500ms);
    EXPECT_FALSE(ChildProcess::groupAlive(pid));
    EXPECT_FALSE(child->running());
    const int calls = seen.calls;
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(seen.calls, calls); // no handler after end
    child->end(); // again: nothing
}

TEST(ChildProcess, OutlivesTheThreadThatStartedIt)
{
    // Started from a short-lived worker, as a stop or start off the GUI thread does: the
    // parent-death signal belongs to the process's launcher, not to that worker.
    Seen seen;
    std::shared_ptr<ChildProcess> child;
    std::thread([&] { child = ChildProcess::start("/bin/sleep", {"30"}, seen.handlers()); })
        .join();
    ASSERT_TRUE(child);
    EXPECT_FALSE(waitFor([&] { return seen.status >= 0; }, 300ms)) << seen.status;
    EXPECT_TRUE(child->running());
    child->end(100);
    EXPECT_FALSE(child->running());
}

TEST(ChildProcess, EndsOnTheSignalGivenWithoutWaitingForTheGrace)
{
    // A program that ignores SIGTERM but ends on SIGINT, as nfacctd does.
    Seen seen;
    auto child = ChildProcess::start(
        "/bin/sh", {"-c", "trap 'exit 0' INT; trap '' TERM; echo up; while :; do sleep 0.05; done"},
        seen.handlers());
    ASSERT_TRUE(child);
    const pid_t pid = child->pid();
    ASSERT_TRUE(waitFor([&] {
        std::lock_guard<std::mutex> hold(seen.mutex);
        return seen.out == "up\n";
    }));
    const auto begin = std::chrono::steady_clock::now();
    child->end(5000, SIGINT);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 2500ms);
    EXPECT_FALSE(ChildProcess::groupAlive(pid));
}

TEST(ChildProcess, AProgramThatCannotStartGivesItsReason)
{
    QString why;
    EXPECT_FALSE(ChildProcess::start("/nonexistent/prog", {}, {}, &why));
    EXPECT_TRUE(why.contains("/nonexistent/prog")) << why.toStdString();
    EXPECT_FALSE(ChildProcess::start("relative", {}, {}, &why));
    EXPECT_EQ(ChildProcess::startTime(0), 0u);
    EXPECT_GT(ChildProcess::startTime(getpid()), 0u);
}

TEST(ChildProcess, AChildThatEndedKeepsItsNumberUntilEnd)
{
    // The child leaves a grandchild in its group and ends. Until end() it stays unreaped, so its
    // number cannot be taken by another process, and end()'s signals to the group reach only
    // what it started.
    Seen seen;
    auto child =
        ChildProcess::start("/bin/sh", {"-c", "sleep 30 & echo up; exit 4"}, seen.handlers());
    ASSERT_TRUE(child);
    const pid_t pid = child->pid();
    ASSERT_TRUE(waitFor([&] { return seen.status == 4; }));
    EXPECT_FALSE(child->running());
    EXPECT_GT(ChildProcess::startTime(pid), 0u); // still in the process table
    EXPECT_TRUE(ChildProcess::groupAlive(pid));        // the grandchild
    child->end(200);
    EXPECT_FALSE(ChildProcess::groupAlive(pid));
    EXPECT_EQ(ChildProcess::startTime(pid), 0u); // reaped
}

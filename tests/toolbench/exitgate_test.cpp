// The exit gate and the shared pool at the exit, without an application: what starts once the
// gate closes, what a sync() or main_sync() does then, and what a hold holds. A close is for the
// life of the process, so each case runs in a process of its own (ctest runs every case apart;
// by hand, one --gtest_filter at a time).
#include "ExitGate.h"
#include "MainThread.h"
#include "WrapDispatchQueue.h"
#include "qtapp.h"
#include "waitfor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <ostream>
#include <thread>

namespace
{
using steady = std::chrono::steady_clock;

// The bound every close of these cases is given: far past what a sound exit needs, reached
// only when something under the gate waits on what will no longer run.
constexpr std::chrono::seconds kBound{10};

// A one-way latch between a closure and the test.
class Latch
{
public:
    void open()
    {
        std::lock_guard<std::mutex> hold(m_mutex);
        m_open = true;
        m_cond.notify_all();
    }
    bool waitOpen()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cond.wait_for(lock, kBound, [this] { return m_open; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cond;
    bool m_open = false;
};

bool waitClosing()
{
    return waitFor([] { return ExitGate::closing(); });
}

// A closure queued behind one under way never starts once the gate closes, and the close waits
// for the one under way.
void closureBehindOneUnderWay()
{
    WrapDispatchQueue q(QStringLiteral("gate.behind"));
    Latch started, letGo;
    std::atomic<bool> firstEnded{false}, secondRan{false};
    q.async([&] {
        started.open();
        letGo.waitOpen();
        firstEnded = true;
    });
    q.async([&] { secondRan = true; });
    ASSERT_TRUE(started.waitOpen());
    std::atomic<bool> closed{false}, firstEndedAtClose{false};
    std::thread closer([&] {
        closed = ExitGate::close(steady::now() + kBound);
        firstEndedAtClose = firstEnded.load();
    });
    ASSERT_TRUE(waitClosing());
    letGo.open();
    closer.join();
    EXPECT_TRUE(closed.load());
    EXPECT_TRUE(firstEndedAtClose.load()) << "the close did not wait for the closure under way";
    EXPECT_FALSE(secondRan.load()) << "a closure started after the gate closed";
    EXPECT_EQ(q.pending(), 1u);
}

// Once a close found the pool idle, sync() runs its closure on the caller, as on the queue.
void syncAfterADrainedClose()
{
    WrapDispatchQueue q(QStringLiteral("gate.drained"));
    ASSERT_TRUE(ExitGate::close(steady::now() + kBound));
    ASSERT_TRUE(ExitGate::drained());
    std::thread::id ranOn;
    bool current = false;
    const int v = q.sync([&] {
        ranOn = std::this_thread::get_id();
        current = q.isCurrent();
        return 7;
    });
    EXPECT_EQ(v, 7);
    EXPECT_EQ(ranOn, std::this_thread::get_id());
    EXPECT_TRUE(current);
}

// A held closure that syncs onto another queue once the gate is closing goes on at once, its
// closure never run, and the close sees it end.
void syncFromAHeldClosureWhileClosing()
{
    WrapDispatchQueue held(QStringLiteral("gate.held")), other(QStringLiteral("gate.other"));
    Latch started;
    std::atomic<bool> ran{false}, returned{false};
    std::atomic<int> value{-1};
    held.async([&] {
        started.open();
        if (!waitClosing())
            return;
        value = other.sync([&] {
            ran = true;
            return 5;
        });
        returned = true;
    });
    ASSERT_TRUE(started.waitOpen());
    EXPECT_TRUE(ExitGate::close(steady::now() + kBound));
    EXPECT_TRUE(returned.load());
    EXPECT_FALSE(ran.load());
    EXPECT_EQ(value.load(), 0);
}

// A held closure already waiting in sync() when the exit begins (its closure queued behind one
// that ends on the close) is woken by the close and goes on.
void syncWaitingWhenTheExitBegins()
{
    WrapDispatchQueue held(QStringLiteral("gate.waiting")), other(QStringLiteral("gate.busy"));
    Latch busy, syncing;
    std::atomic<bool> ran{false}, returned{false};
    other.async([&] {
        busy.open();
        waitClosing();
    });
    ASSERT_TRUE(busy.waitOpen());
    held.async([&] {
        syncing.open();
        other.sync([&] { ran = true; });
        returned = true;
    });
    ASSERT_TRUE(syncing.waitOpen());
    EXPECT_TRUE(ExitGate::close(steady::now() + kBound));
    EXPECT_TRUE(returned.load());
    EXPECT_FALSE(ran.load());
}

// A hold taken before the close keeps it waiting until its bound; one taken after holds nothing.
void holdAfterTheClose()
{
    {
        const ExitGate::Hold before;
        EXPECT_TRUE(before);
        EXPECT_FALSE(ExitGate::close(steady::now() + std::chrono::milliseconds(50)));
        const ExitGate::Hold after;
        EXPECT_FALSE(after);
    }
    const ExitGate::Hold after;
    EXPECT_FALSE(after);
    EXPECT_TRUE(ExitGate::close(steady::now() + kBound));
}

// main_sync from a held closure, its call handed to the GUI thread before the exit begins: the
// exit's start ends the caller's wait while the GUI thread is in the exit's own wait, and the
// call, given up, never runs once the GUI thread takes it afterwards.
void mainSyncWhileTheGuiThreadCloses()
{
    qtApp();
    WrapDispatchQueue q(QStringLiteral("gate.main"));
    std::atomic<bool> ran{false}, returned{false};
    std::atomic<int> value{-1};
    ASSERT_EQ(main_pending(), 0u);
    q.async([&] {
        value = main_sync([&] {
            ran = true;
            return 3;
        });
        returned = true;
    });
    // The GUI thread (this one) takes nothing meanwhile: the call waits in its queue.
    ASSERT_TRUE(waitFor([] { return main_pending() == 1; }));
    EXPECT_FALSE(returned.load());
    EXPECT_TRUE(ExitGate::close(steady::now() + kBound));
    EXPECT_TRUE(returned.load());
    EXPECT_EQ(value.load(), 0);
    // The call's hand-over, if it was posted, finds its caller gone.
    QCoreApplication::processEvents();
    EXPECT_FALSE(ran.load());
}

struct GateCase {
    const char *name;
    void (*run)();
};
void PrintTo(const GateCase &c, std::ostream *os)
{
    *os << c.name;
}

const GateCase kCases[] = {
    {"AClosureQueuedBehindOneUnderWayNeverStarts", closureBehindOneUnderWay},
    {"ASyncAfterADrainedCloseRunsOnTheCaller", syncAfterADrainedClose},
    {"ASyncFromAHeldClosureWhileClosingReturns", syncFromAHeldClosureWhileClosing},
    {"ASyncWaitingWhenTheExitBeginsReturns", syncWaitingWhenTheExitBegins},
    {"AHoldTakenAfterTheCloseHoldsNothing", holdAfterTheClose},
    {"MainSyncWhileTheGuiThreadClosesReturns", mainSyncWhileTheGuiThreadCloses},
};

class ExitGateCase : public ::testing::TestWithParam<GateCase>
{
};
} // namespace

TEST_P(ExitGateCase, AtTheExit)
{
    GetParam().run();
}

INSTANTIATE_TEST_SUITE_P(Exit, ExitGateCase, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<GateCase> &info) {
                             return std::string(info.param.name);
                         });

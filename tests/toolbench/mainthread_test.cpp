// main_sync and main_async: inline on the GUI thread, a blocking hop from a worker, order kept.
#include "Bus.h"
#include "MainThread.h"
#include "RepeaterStatsWindow.h"
#include "Repeater.h"
#include "qtapp.h"

#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

TEST(MainThread, MainSyncOnTheGuiThreadRunsInline)
{
    qtApp();
    ASSERT_TRUE(isMainThread());
    // No event loop runs here: a queued call would never return.
    const int v = main_sync([] { return 3; });
    EXPECT_EQ(v, 3);
    int nested = main_sync([] { return main_sync([] { return 4; }); });
    EXPECT_EQ(nested, 4);
}

TEST(MainThread, MainSyncFromAWorkerRunsOnTheGuiThreadAndWaits)
{
    QCoreApplication &app = qtApp();
    std::atomic<bool> done{false};
    std::atomic<bool> onGui{false};
    int value = 0;
    std::thread worker([&] {
        EXPECT_FALSE(isMainThread());
        value = main_sync([&] {
            onGui = QThread::currentThread() == app.thread();
            return 11;
        });
        done = true;
    });
    ASSERT_TRUE(spinUntil([&] { return done.load(); }));
    worker.join();
    EXPECT_TRUE(onGui.load());
    EXPECT_EQ(value, 11);
}

TEST(MainThread, MainSyncCarriesExceptionsToTheWorker)
{
    qtApp();
    std::atomic<bool> done{false};
    bool caught = false;
    std::thread worker([&] {
        try {
            main_sync([] { throw std::runtime_error("x"); });
        } catch (const std::runtime_error &) {
            caught = true;
        }
        done = true;
    });
    ASSERT_TRUE(spinUntil([&] { return done.load(); }));
    worker.join();
    EXPECT_TRUE(caught);
}

TEST(MainThread, MainAsyncKeepsOrderAndRunsOnTheGuiThread)
{
    QCoreApplication &app = qtApp();
    std::vector<int> seen;
    bool allOnGui = true;
    std::thread worker([&] {
        for (int i = 0; i < 100; ++i) {
            main_async([&, i] {
                allOnGui = allOnGui && QThread::currentThread() == app.thread();
                seen.push_back(i);
            });
        }
    });
    worker.join();
    ASSERT_TRUE(spinUntil([&] { return seen.size() == 100; }));
    for (int i = 0; i < 100; ++i) {
        EXPECT_EQ(seen[size_t(i)], i);
    }
    EXPECT_TRUE(allOnGui);
}

namespace
{
class GuiListener : public Listener
{
public:
    void listenForMessage(const QString &, const BusObject &object) override
    {
        onGui = onGui && isMainThread();
        values.push_back(std::any_cast<int>(object));
    }
    QString listenDescription() const override { return QStringLiteral("gui"); }
    bool listenOnMainThread() const override { return true; }
    bool onGui = true;
    std::vector<int> values; // touched on the GUI thread only
};
} // namespace

TEST(MainThread, GuiListenersAreCalledOnTheGuiThread)
{
    qtApp();
    GuiListener l;
    AddListener(QStringLiteral("bus.test.gui"), &l);
    std::atomic<bool> done{false};
    std::thread worker([&] {
        Broadcast(QStringLiteral("bus.test.gui"), 1, true);
        Broadcast(QStringLiteral("bus.test.gui"), 2, false); // returns once handled
        done = true;
    });
    ASSERT_TRUE(spinUntil([&] { return done.load() && l.values.size() == 2; }));
    worker.join();
    EXPECT_TRUE(l.onGui);
    EXPECT_EQ(l.values.size(), 2u);
    RemoveListener(&l);
}

TEST(MainThread, RemovingAGuiListenerOnTheGuiThreadNeverWaits)
{
    qtApp();
    GuiListener l;
    AddListener(QStringLiteral("bus.test.gui.remove"), &l);
    // A worker's synchronous broadcast is queued for the GUI thread and waits for it there.
    std::atomic<bool> returned{false};
    std::thread worker([&] {
        Broadcast(QStringLiteral("bus.test.gui.remove"), 7, false);
        returned = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const auto begin = std::chrono::steady_clock::now();
    RemoveListener(QStringLiteral("bus.test.gui.remove"), &l);
    // A wait for the queued call would never end (it runs on this thread); the bound is only
    // there to say so, far above what a loaded machine adds.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(5));
    // The queued call finds the listener gone; the broadcast still returns.
    ASSERT_TRUE(spinUntil([&] { return returned.load(); }));
    worker.join();
    EXPECT_TRUE(l.values.empty());
}

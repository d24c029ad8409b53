// The notification bus: asynchronous order off the caller's thread, synchronous delivery,
// adding twice, removal during delivery and while a call is under way, shared listeners.
#include "Bus.h"
#include "waitfor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

using namespace std::chrono;

namespace
{
class Recorder : public Listener
{
public:
    explicit Recorder(QString name) : m_name(std::move(name)) {}
    void listenForMessage(const QString &key, const BusObject &object) override
    {
        std::lock_guard<std::mutex> hold(m_mutex);
        m_keys.push_back(key);
        m_values.push_back(object.has_value() ? std::any_cast<int>(object) : -1);
        m_threads.push_back(std::this_thread::get_id());
        if (m_onMessage) {
            m_onMessage();
        }
    }
    QString listenDescription() const override { return m_name; }

    size_t count()
    {
        std::lock_guard<std::mutex> hold(m_mutex);
        return m_values.size();
    }
    std::vector<int> values()
    {
        std::lock_guard<std::mutex> hold(m_mutex);
        return m_values;
    }
    std::vector<std::thread::id> threads()
    {
        std::lock_guard<std::mutex> hold(m_mutex);
        return m_threads;
    }
    std::function<void()> m_onMessage;

private:
    QString m_name;
    std::mutex m_mutex;
    std::vector<QString> m_keys;
    std::vector<int> m_values;
    std::vector<std::thread::id> m_threads;
};
} // namespace

TEST(Bus, AsynchronousDeliveryKeepsOrderOffTheCallersThread)
{
    Recorder r(QStringLiteral("order"));
    AddListener(QStringLiteral("bus.test.order"), &r);
    for (int i = 0; i < 200; ++i) {
        Broadcast(QStringLiteral("bus.test.order"), i, true);
    }
    ASSERT_TRUE(waitFor([&] { return r.count() == 200; }));
    const auto values = r.values();
    for (int i = 0; i < 200; ++i) {
        EXPECT_EQ(values[size_t(i)], i);
    }
    for (auto id : r.threads()) {
        EXPECT_NE(id, std::this_thread::get_id());
    }
    RemoveListener(QStringLiteral("bus.test.order"), &r);
}

TEST(Bus, SynchronousDeliveryIsDoneOnReturn)
{
    Recorder a(QStringLiteral("a")), b(QStringLiteral("b"));
    AddListener(QStringLiteral("bus.test.sync"), &a);
    AddListener(QStringLiteral("bus.test.sync"), &b);
    Broadcast(QStringLiteral("bus.test.sync"), 5, false);
    EXPECT_EQ(a.values(), std::vector<int>{5});
    EXPECT_EQ(b.values(), std::vector<int>{5});
    RemoveListeners({QStringLiteral("bus.test.sync")}, &a);
    RemoveListener(&b);
    Broadcast(QStringLiteral("bus.test.sync"), 6, false);
    EXPECT_EQ(a.count(), 1u);
    EXPECT_EQ(b.count(), 1u);
}

TEST(Bus, AddingTwiceDeliversOnce)
{
    Recorder r(QStringLiteral("twice"));
    AddListener(QStringLiteral("bus.test.twice"), &r);
    AddListener(QStringLiteral("bus.test.twice"), &r);
    AddListeners({QStringLiteral("bus.test.twice"), QStringLiteral("bus.test.other")}, &r);
    Broadcast(QStringLiteral("bus.test.twice"), 1, false);
    EXPECT_EQ(r.count(), 1u);
    EXPECT_EQ(ListenerDescriptions(QStringLiteral("bus.test.twice")),
              QStringList{QStringLiteral("twice")});
    RemoveListener(&r);
    EXPECT_TRUE(ListenerDescriptions(QStringLiteral("bus.test.other")).isEmpty());
}

TEST(Bus, ListenerRemovedDuringDeliveryIsNotCalled)
{
    Recorder first(QStringLiteral("first")), second(QStringLiteral("second"));
    first.m_onMessage = [&] { RemoveListener(QStringLiteral("bus.test.remove"), &second); };
    AddListener(QStringLiteral("bus.test.remove"), &first);
    AddListener(QStringLiteral("bus.test.remove"), &second);
    Broadcast(QStringLiteral("bus.test.remove"), 1, false);
    EXPECT_EQ(first.count(), 1u);
    EXPECT_EQ(second.count(), 0u);
    RemoveListener(&first);
}

TEST(Bus, ListenerMayRemoveItselfInItsOwnCall)
{
    Recorder r(QStringLiteral("self"));
    std::atomic<bool> removed{false};
    r.m_onMessage = [&] {
        RemoveListener(QStringLiteral("bus.test.self"), &r);
        removed = true;
    };
    AddListener(QStringLiteral("bus.test.self"), &r);
    Broadcast(QStringLiteral("bus.test.self"), 1, true);
    Broadcast(QStringLiteral("bus.test.self"), 2, true);
    ASSERT_TRUE(waitFor([&] { return removed.load(); }));
    Broadcast(QStringLiteral("bus.test.self"), 3, false);
    EXPECT_EQ(r.values(), std::vector<int>{1});
}

TEST(Bus, RemoveListenerWaitsForACallUnderWay)
{
    auto r = std::make_unique<Recorder>(QStringLiteral("slow"));
    std::atomic<bool> inside{false};
    std::atomic<bool> finished{false};
    r->m_onMessage = [&] {
        inside = true;
        std::this_thread::sleep_for(milliseconds(150));
        finished = true;
    };
    AddListener(QStringLiteral("bus.test.slow"), r.get());
    Broadcast(QStringLiteral("bus.test.slow"), 1, true);
    ASSERT_TRUE(waitFor([&] { return inside.load(); }));
    RemoveListener(QStringLiteral("bus.test.slow"), r.get());
    EXPECT_TRUE(finished.load());
    r.reset(); // safe now: no call can still be running
    Broadcast(QStringLiteral("bus.test.slow"), 2, false);
}

// A shared listener's removal returns while a call into it is under way on another thread: the
// call keeps it alive, it is freed once the call ends, and no call begins after the removal.
TEST(Bus, RemovingASharedListenerNeverWaits)
{
    const QString key = QStringLiteral("bus.test.shared");
    auto r = std::make_shared<Recorder>(QStringLiteral("shared"));
    std::atomic<bool> inside{false};
    std::atomic<bool> release{false};
    std::atomic<int> calls{0};
    r->m_onMessage = [&] {
        ++calls;
        inside = true;
        waitFor([&] { return release.load(); }, 30000);
    };
    AddListener(key, std::static_pointer_cast<Listener>(r));
    AddListener(key, std::static_pointer_cast<Listener>(r)); // twice is harmless
    Broadcast(key, 1, true);
    ASSERT_TRUE(waitFor([&] { return inside.load(); }));
    const std::weak_ptr<Recorder> weak = r;
    RemoveListener(key, r.get()); // with the call still blocked: it must not wait for it
    r.reset();
    EXPECT_FALSE(weak.expired()) << "the call under way holds the listener";
    Broadcast(key, 2, false); // begun after the removal: reaches nobody
    EXPECT_EQ(calls.load(), 1);
    release = true;
    EXPECT_TRUE(waitFor([&] { return weak.expired(); }));
}

TEST(Bus, ConcurrentBroadcastsAndRegistrationChanges)
{
    Recorder stable(QStringLiteral("stable"));
    Recorder churn(QStringLiteral("churn"));
    const QString key = QStringLiteral("bus.test.stress");
    AddListener(key, &stable);
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 300; ++i) {
                Broadcast(key, i, (i + t) % 2 == 0);
            }
        });
    }
    std::thread changer([&] {
        while (!stop) {
            AddListener(key, &churn);
            RemoveListener(key, &churn);
        }
    });
    for (auto &t : threads) {
        t.join();
    }
    // Asynchronous ones are delivered in order behind a last synchronous marker on the bus.
    Broadcast(key, -1, true);
    ASSERT_TRUE(waitFor([&] { return stable.count() == 901; }));
    stop = true;
    changer.join();
    RemoveListener(&stable);
    RemoveListener(&churn);
}

// The tool runner without a window: what a run's context holds once its name is resolved, Stop
// while the name is still being looked up, starts refused while a run or its end is under way,
// and repeating listings that read their panel again and end when a listing says so.
#include "ToolRunner.h"
#include "MainThread.h"
#include "Names.h"
#include "ToolUtil.h"
#include "ToolsTestEnv.h"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <vector>

using toolstest::waitFor;

namespace
{

struct counter_opts {
    int value = 0;
};

// A gate a test opens once; a worker waits on it with a generous deadline of its own, so a
// failing test never leaves a thread blocked for ever.
class Gate
{
public:
    void open()
    {
        std::lock_guard<std::mutex> hold(m_mutex);
        m_open = true;
        m_cv.notify_all();
    }
    bool pass(int ms = 20000)
    {
        std::unique_lock<std::mutex> hold(m_mutex);
        return m_cv.wait_for(hold, std::chrono::milliseconds(ms), [this] { return m_open; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_open = false;
};

// Stands in for the window: hands out numbered options, runs `tool` for each listing and
// keeps what the runner told it.
class FakeClient final : public ToolRunner::Client
{
public:
    std::any readOptions(ActionMenu::ActionType, bool again) override
    {
        reads.push_back(again);
        auto opts = std::make_shared<counter_opts>();
        opts->value = int(reads.size());
        return std::shared_ptr<const counter_opts>(opts);
    }
    void runTool(const ToolDefinition &, ActionRun &run) override
    {
        {
            std::lock_guard<std::mutex> hold(mutex);
            contexts.push_back(run.context());
        }
        if (tool) {
            tool(run);
        }
    }
    void runFinished(const ToolRunner::Outcome &o) override { outcomes.push_back(o); }

    std::vector<ToolRunContext> seen()
    {
        std::lock_guard<std::mutex> hold(mutex);
        return contexts;
    }

    std::function<void(ActionRun &)> tool;
    std::vector<bool> reads;                    // GUI thread
    std::vector<ToolRunner::Outcome> outcomes;  // GUI thread
    std::mutex mutex;                           // guards contexts
    std::vector<ToolRunContext> contexts;
};

ToolRunContext context(ActionType tool, const QString &host)
{
    ToolRunContext c;
    c.tool = tool;
    c.host = host;
    c.family = AF_INET;
    c.dnsTimeout = 5000;
    return c;
}

nadr loopback()
{
    return *Names::stringToAddress(QStringLiteral("127.0.0.1"));
}

// Lookups that answer from the test: `target.test` is loopback, after `busyAnswers` answers
// that say the name's lookup is in flight elsewhere; any other name is not found.
ToolRunner::Lookups fakeLookups(std::shared_ptr<std::atomic<int>> busyAnswers)
{
    ToolRunner::Lookups l;
    l.resolve = [busyAnswers](const QString &host, int, int, nadr &address, bool *busy) {
        if (host != QLatin1String("target.test")) {
            return true;
        }
        if (busyAnswers->fetch_sub(1) > 0) {
            *busy = true;
            return true;
        }
        address = loopback();
        return false;
    };
    l.addressName = [](const nadr &, int) { return QStringLiteral("source.name"); };
    return l;
}

bool idle(const ToolRunner &r)
{
    return r.state() == ToolRunner::State::Idle;
}

class ToolRunnerTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        for (ActionType tool : {ActionType::ACT_PING, ActionType::ACT_WHOIS}) {
            ToolDefinition def;
            def.run = [](ActionWindow &, ActionRun &) {};
            ToolRunner::registerTool(tool, def);
        }
        ToolDefinition repeating;
        repeating.run = [](ActionWindow &, ActionRun &) {};
        repeating.refresh = [](ActionWindow &) {};
        repeating.continuous = [](const ToolRunContext &c) {
            return c.optionsOf<counter_opts>()->value < 100;
        };
        repeating.interval = [](const ToolRunContext &) { return 0.0; };
        ToolRunner::registerTool(ActionType::ACT_INTERFACES, repeating);
    }
};

TEST_F(ToolRunnerTest, ResolvedRunCarriesTargetSourceAndOptions)
{
    FakeClient client;
    // Two "in flight elsewhere" answers first: the runner asks again within the time-out.
    ToolRunner runner(client, fakeLookups(std::make_shared<std::atomic<int>>(2)));
    ASSERT_TRUE(runner.start(context(ActionType::ACT_PING, QStringLiteral("target.test"))));
    ASSERT_TRUE(waitFor([&] { return client.outcomes.size() == 1; }, 20000));

    const std::vector<ToolRunContext> seen = client.seen();
    ASSERT_EQ(seen.size(), 1u);
    const ToolRunContext &c = seen[0];
    EXPECT_EQ(c.host, QStringLiteral("target.test"));
    EXPECT_TRUE(toolutil::sameAddress(c.address, loopback()));
    EXPECT_TRUE(toolutil::sameAddress(c.sourceIp, loopback()));
    EXPECT_EQ(c.sourceName, QStringLiteral("source.name"));
    EXPECT_EQ(c.sourceInterface, QStringLiteral("lo"));
    EXPECT_EQ(c.optionsOf<counter_opts>()->value, 1);
    EXPECT_EQ(client.reads, std::vector<bool>{false});

    const ToolRunner::Outcome &o = client.outcomes[0];
    EXPECT_FALSE(o.stopped || o.resolutionFailed || !o.networkError.isEmpty());
    EXPECT_TRUE(o.scroll); // the ping follows the end of its output
    EXPECT_TRUE(idle(runner));
    EXPECT_FALSE(runner.running());
    EXPECT_FALSE(runner.userCancelled());
}

TEST_F(ToolRunnerTest, StopWhileTheNameIsLookedUpEndsAtOnceWithoutTheTool)
{
    FakeClient client;
    auto gate = std::make_shared<Gate>();
    auto asked = std::make_shared<std::atomic<bool>>(false);
    ToolRunner::Lookups lookups;
    // A name server that does not answer until the test lets it.
    lookups.resolve = [gate, asked](const QString &, int, int, nadr &address, bool *) {
        asked->store(true);
        gate->pass();
        address = loopback();
        return false;
    };
    lookups.addressName = [](const nadr &, int) { return QString(); };
    ToolRunner runner(client, lookups);
    ASSERT_TRUE(runner.start(context(ActionType::ACT_PING, QStringLiteral("slow.test"))));
    ASSERT_TRUE(waitFor([&] { return asked->load(); }));
    EXPECT_EQ(runner.state(), ToolRunner::State::Resolving);

    EXPECT_TRUE(runner.cancel());
    EXPECT_EQ(runner.state(), ToolRunner::State::Stopping);
    EXPECT_FALSE(runner.cancel()); // already stopped
    // The run ends while the lookup still hangs.
    ASSERT_TRUE(waitFor([&] { return client.outcomes.size() == 1; }));
    EXPECT_TRUE(client.outcomes[0].stopped);
    EXPECT_TRUE(client.seen().empty());
    EXPECT_TRUE(idle(runner));
    EXPECT_TRUE(runner.userCancelled());
    gate->open();
}

TEST_F(ToolRunnerTest, StartIsRefusedWhileARunOrItsEndIsUnderWay)
{
    FakeClient client;
    Gate release;
    std::atomic<bool> inTool{false};
    // The tool keeps going for a while after Stop, as a tool ending a child process does.
    client.tool = [&](ActionRun &run) {
        inTool = true;
        while (run.running()) {
            run.wait(1000000);
        }
        release.pass();
    };
    ToolRunner runner(client, fakeLookups(std::make_shared<std::atomic<int>>(0)));
    ASSERT_TRUE(runner.start(context(ActionType::ACT_WHOIS, QStringLiteral("first"))));
    ASSERT_TRUE(waitFor([&] { return inTool.load(); }));
    EXPECT_EQ(runner.state(), ToolRunner::State::Running);
    EXPECT_FALSE(runner.start(context(ActionType::ACT_WHOIS, QStringLiteral("second"))));

    runner.stop();
    EXPECT_EQ(runner.state(), ToolRunner::State::Stopping);
    EXPECT_FALSE(runner.start(context(ActionType::ACT_WHOIS, QStringLiteral("third"))));
    EXPECT_FALSE(runner.userCancelled()); // stopped, not cancelled by the user
    release.open();
    ASSERT_TRUE(waitFor([&] { return client.outcomes.size() == 1; }));
    ASSERT_EQ(client.seen().size(), 1u);
    EXPECT_EQ(client.seen()[0].host, QStringLiteral("first"));

    // Idle again: the next start goes.
    client.tool = nullptr;
    ASSERT_TRUE(runner.start(context(ActionType::ACT_WHOIS, QStringLiteral("fourth"))));
    ASSERT_TRUE(waitFor([&] { return client.outcomes.size() == 2; }));
    EXPECT_EQ(client.seen().back().host, QStringLiteral("fourth"));
    EXPECT_FALSE(client.outcomes[1].scroll); // whois output stays at its start
}

TEST_F(ToolRunnerTest, RepeatingListingsReadThePanelAgainAndStopWhenAListingSaysSo)
{
    const struct {
        const char *name;
        int endAfter; // the listing that ends the run (endListings); 0: never
        int stopAt;   // the listing during which the user stops the run; 0: never
        int listings; // listings run
        int reads;    // panel reads: one at the start, one after each listing that goes on
    } cases[] = {
        {"a listing ends the run", 3, 0, 3, 3},
        {"the options end it", 0, 0, 99, 100}, // continuous is false once the options reach 100
        {"a stop ends it", 0, 2, 2, 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        FakeClient client;
        int listing = 0;
        ToolRunner runner(client, fakeLookups(std::make_shared<std::atomic<int>>(0)));
        client.tool = [&](ActionRun &run) {
            if (++listing == c.endAfter) {
                run.endListings();
            }
            if (listing == c.stopAt) {
                main_async([&runner] { runner.cancel(); });
                while (run.wait(1000000)) {
                }
            }
        };
        ASSERT_TRUE(runner.start(context(ActionType::ACT_INTERFACES, QString())));
        ASSERT_TRUE(waitFor([&] { return client.outcomes.size() == 1; }, 20000));
        const std::vector<ToolRunContext> seen = client.seen();
        ASSERT_EQ(int(seen.size()), c.listings);
        // Each listing runs with the options read just before it.
        for (int i = 0; i < c.listings; ++i) {
            EXPECT_EQ(seen[size_t(i)].optionsOf<counter_opts>()->value, i + 1);
        }
        // A stopped or ended run goes without a last look at the panel.
        ASSERT_EQ(int(client.reads.size()), c.reads);
        EXPECT_FALSE(client.reads[0]);
        EXPECT_TRUE(client.reads.back());
        EXPECT_FALSE(client.outcomes[0].stopped);
    }
}

} // namespace

PATHLARK_TOOLS_TEST_MAIN((void)0)

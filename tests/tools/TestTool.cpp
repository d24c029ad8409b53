// The test tool's panel, options and run function.
#include "TestTool.h"

#include "Defaults.h"

#include <QHBoxLayout>
#include <QLabel>

#include <chrono>

void TestToolStats::reset()
{
    live = 0;
    maxLive = 0;
    runs = 0;
    finished = 0;
    std::lock_guard<std::mutex> hold(mutex);
    hosts.clear();
    addresses.clear();
}

TestToolStats &testToolStats()
{
    static TestToolStats stats;
    return stats;
}

TestToolPanel::TestToolPanel(ActionWindow *owner, ActionMenu::ActionType tool, QWidget *parent)
    : ToolPanel(owner, tool, ToolRunner::settingsPrefix(tool), parent)
{
    auto *layout = new QHBoxLayout(this);
    layout->addWidget(new QLabel(QStringLiteral("Hold (ms):"), this));
    m_hold_ms = new QSpinBox(this);
    m_hold_ms->setRange(0, 600000);
    layout->addWidget(m_hold_ms);
}

void TestToolPanel::loadDefaults()
{
    m_hold_ms->setValue(int(Defaults::shared().loadInteger(settingsPrefix() + "Hold", 0)));
}

void TestToolPanel::saveDefaults()
{
    Defaults::shared().saveInteger(settingsPrefix() + "Hold", m_hold_ms->value());
}

static const QString test_opts_key = QStringLiteral("test_opts_key");

static void runTestTool(ActionWindow &w, ActionRun &run)
{
    TestToolStats &s = testToolStats();
    const int now = ++s.live;
    int seen = s.maxLive.load();
    while (now > seen && !s.maxLive.compare_exchange_weak(seen, now)) {
    }
    ++s.runs;
    {
        std::lock_guard<std::mutex> hold(s.mutex);
        s.hosts.push_back(run.context().host);
        s.addresses.push_back(run.context().address);
    }
    w.setText(QStringLiteral("test tool ran for ") + run.context().host + QStringLiteral("\n"),
              true, true);
    const int holdMs = run.context().optionsOf<test_opts>()->holdMs;
    run.wait(int64_t(holdMs) * 1000);
    --s.live;
    ++s.finished;
}

void registerTestTool()
{
    for (ActionType tool : {ActionType::ACT_PING, ActionType::ACT_WHOIS}) {
        ToolDefinition def;
        def.makePanel = [tool](ActionWindow *w, QWidget *parent) -> ToolPanel * {
            return new TestToolPanel(w, tool, parent);
        };
        def.setupPrefs = [tool](ActionWindow &w) {
            auto *panel = static_cast<TestToolPanel *>(w.panel(tool));
            w.options<test_opts>(test_opts_key)->holdMs = panel->m_hold_ms->value();
        };
        def.snapshot = optionsSnapshot<test_opts>(test_opts_key);
        def.run = runTestTool;
        ToolRunner::registerTool(tool, def);
    }
}

// A tool for tests of the run machinery: registered in the Ping slot (resolved target) and the
// Whois slot (host text). Each run records itself, writes a line, then waits on the run's
// condition for the hold time its panel gives, so a test sees whether runs overlap and how
// soon Stop ends one.
#pragma once

#include "ActionWindow.h"
#include "ToolPanel.h"

#include <QSpinBox>

#include <atomic>
#include <mutex>
#include <vector>

struct TestToolStats {
    std::atomic<int> live{0};
    std::atomic<int> maxLive{0};
    std::atomic<int> runs{0};
    std::atomic<int> finished{0};
    std::mutex mutex; // guards the fields below
    std::vector<QString> hosts;
    std::vector<nadr> addresses;

    void reset();
};

TestToolStats &testToolStats();

class TestToolPanel final : public ToolPanel
{
public:
    TestToolPanel(ActionWindow *owner, ActionMenu::ActionType tool, QWidget *parent);
    void loadDefaults() override;
    void saveDefaults() override;

    QSpinBox *m_hold_ms;
};

// The options record of the test tool, one per window.
struct test_opts {
    int holdMs = 0;
};

void registerTestTool();

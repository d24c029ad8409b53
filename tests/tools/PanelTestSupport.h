// Shared by the tests of the tool window's panels: choosing a tool as the window's pop-up does,
// and running a test's body again in a namespace of its own with one veth pair.
#pragma once

#include "ActionWindow.h"
#include "childtest.h"
#include "testnet.h"

#include <QComboBox>

#include <string>

namespace toolstest
{

inline void selectTool(ActionWindow &w, ActionMenu::ActionType tool)
{
    w.toolPopUp()->setCurrentIndex(ActionMenu::raw(tool));
    w.changeFunction(ActionMenu::raw(tool));
}

inline void selectTool(ActionWindow *w, ActionMenu::ActionType tool)
{
    selectTool(*w, tool);
}

// The current test again, in a child inside a new namespace with the veth pair a–b.
inline void runInVethNamespace(const std::string &tag, const std::string &a, const std::string &b,
                               const char *childEnv)
{
    testnet::ScopedNetns ns(tag);
    ns.vethPair(a, b);
    testnet::runCurrentTestIn(ns.name(), childEnv);
}

} // namespace toolstest

// Opens a test body that runs only in the child; the parent starts it and takes its verdict.
#define PANEL_TEST_IN_CHILD(env, tag, a, b)                                                        \
    if (!testnet::inChild(env)) {                                                                  \
        toolstest::runInVethNamespace(tag, a, b, env);                                             \
        return;                                                                                    \
    }

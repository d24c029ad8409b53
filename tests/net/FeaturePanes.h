// For tests of windows that use the settings window: the map and bandwidth features register
// their panes (and the menu-bar item) with the shell before any test runs, as the application's
// start-up does, so the settings window has every pane.
#pragma once

#include "BandwidthInstall.h"
#include "MapInstall.h"

#include <gtest/gtest.h>

namespace testnet
{
class FeaturePanes : public ::testing::Environment
{
public:
    void SetUp() override
    {
        installMapSettingsPane();
        installBandwidth();
    }
};

inline ::testing::Environment *const kFeaturePanes =
    ::testing::AddGlobalTestEnvironment(new FeaturePanes);
} // namespace testnet

// The repeater statistics window lists live repeaters, their labels whole (offscreen).
#include "AppInfo.h"
#include "Repeater.h"
#include "RepeaterStatsWindow.h"

#include <QApplication>
#include <QTableWidget>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

// Fontconfig keeps a cache for the life of the process that LeakSanitizer reports as a leak.
extern "C" const char *__lsan_default_suppressions()
{
    return "leak:libfontconfig\n";
}

TEST(RepeaterStatsWindow, ListsRepeatersWithTheirPasses)
{
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    static int argc = 1;
    static char name[] = "statswindow_test";
    static char *argv[] = {name, nullptr};
    QApplication app(argc, argv);
    // A label as long as the application's own: its column shows it whole.
    const QString label = QStringLiteral("org.pathlark.stats.probe.longer.than.the.column");
    Repeater r(label);
    std::atomic<int> passes{0};
    r.start(0.01, [&] { ++passes; });
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (passes.load() < 3 && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    r.stop();
    RepeaterStatsWindow window;
    window.refresh();
    bool found = false;
    for (int row = 0; row < window.table()->rowCount(); ++row) {
        if (window.table()->item(row, 0)->text().startsWith(label)) {
            found = true;
            EXPECT_GE(window.table()->item(row, 2)->text().toInt(), 3);
            EXPECT_EQ(window.table()->item(row, 1)->text(), QStringLiteral("0.010"));
        }
    }
    EXPECT_TRUE(found);
    EXPECT_GT(window.table()->columnWidth(0),
              window.table()->fontMetrics().horizontalAdvance(label + QStringLiteral(" (stopped)")));
}

TEST(AppInfo, NameVersionAndProgramIcons)
{
    const QString name = AppBundleVersionName();
    EXPECT_TRUE(name.startsWith(QStringLiteral("Pathlark "))) << name.toStdString();
    EXPECT_GT(name.size(), 9);
    EXPECT_FALSE(bundleIcon(QString()).has_value());
    EXPECT_FALSE(bundleIcon(QStringLiteral("/nonexistent/no-such-program-xyz")).has_value());
}

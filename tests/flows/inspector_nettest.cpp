// The statistics inspector beside real flow monitors, offscreen, in a child process inside a
// test namespace: one monitor captures a veth end with the real helper while the peer namespace
// sends UDP, another stays idle. The panel opened from the Window menu shows the front
// monitor's counts and source, follows the other when it is activated, clears when the shown
// monitor closes, and its repeater stops and starts with the panel.
#include "../helper/HelperProcess.h"
#include "../tools/QtTestMain.h"
#include "AppDelegate.h"
#include "FlowMonitor.h"
#include "FlowMonitors.h"
#include "Inspector.h"
#include "NetworkMonitor.h"
#include "PathlarkHelper.h"
#include "childtest.h"
#include "testnet.h"
#include "ui_FlowMonitor.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QGroupBox>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

namespace
{
constexpr const char *CHILD_ENV = "PATHLARK_INSPECTOR_NET_CHILD";
constexpr const char *kHere = "10.99.234.1";
constexpr const char *kPeer = "10.99.234.2";

bool waitFor(const std::function<bool()> &done, int ms = 15000)
{
    QElapsedTimer t;
    t.start();
    while (!done() && t.elapsed() < ms)
        QTest::qWait(20);
    return done();
}

void udpFromPeer(int port, int n)
{
    testnet::sendUdpFrom(std::getenv("PATHLARK_INSPECTOR_PEER_NS"), kHere, port, "inspect", n);
}

QAction *windowMenuItem(QMenuBar &bar, const QString &item)
{
    for (QAction *m : bar.actions())
        if (m->menu() != nullptr && m->text().remove('&') == QStringLiteral("Window"))
            for (QAction *a : m->menu()->actions())
                if (a->text() == item)
                    return a;
    return nullptr;
}

// Brings a monitor's window to the front as a click on it would.
void activate(FlowMonitor *w)
{
    w->raise();
    w->activateWindow();
    ASSERT_TRUE(waitFor([&] { return FlowMonitors::shared().first() == w; }, 5000));
}
} // namespace

TEST(InspectorCapture, FollowsTheFrontMonitor)
{
    if (!testnet::inChild(CHILD_ENV)) {
        testnet::ScopedNetns here{"insa"};
        testnet::ScopedNetns peer{"insp"};
        const testnet::VethEnds ends = testnet::joinNamespaces(
            here, "in", std::string(kHere) + "/24", peer, "ip", std::string(kPeer) + "/24");
        setenv("PATHLARK_INSPECTOR_PEER_NS", peer.name().c_str(), 1);
        setenv("PATHLARK_INSPECTOR_HERE_END", ends.a.c_str(), 1);
        testnet::runCurrentTestIn(here.name(), CHILD_ENV, "");
        return;
    }
    helpertest::HelperProcess helper("");
    ASSERT_TRUE(PathlarkHelper::shared().start(QString::fromStdString(helper.socket())));
    Inspector::registerWithApplication();
    AppDelegate delegate;
    ASSERT_TRUE(Inspector::current());
    const QString end = QString::fromLocal8Bit(std::getenv("PATHLARK_INSPECTOR_HERE_END"));

    // The capturing monitor and an idle one beside it.
    auto *capturing = new FlowMonitor;
    capturing->setAttribute(Qt::WA_DeleteOnClose);
    capturing->setDefaults(QString(), false);
    capturing->show();
    int item = -1;
    for (int i = 2; i < capturing->form()->m_data_source->count(); ++i)
        if (capturing->form()->m_data_source->itemText(i).contains(end))
            item = i;
    ASSERT_GE(item, 2);
    capturing->form()->m_data_source->setCurrentIndex(item);
    capturing->doMonitor();
    ASSERT_TRUE(capturing->running()) << capturing->stopReason().toStdString();
    auto *idle = new FlowMonitor;
    idle->setAttribute(Qt::WA_DeleteOnClose);
    idle->setDefaults(QString(), false);
    idle->show();
    // Another interface (the namespace's loopback), never started.
    for (int i = 2; i < idle->form()->m_data_source->count(); ++i)
        if (i != item)
            idle->form()->m_data_source->setCurrentIndex(i);
    ASSERT_NE(idle->dataSourceTitle(), capturing->dataSourceTitle());
    activate(capturing);

    // The panel from the Window menu.
    QMenuBar bar;
    delegate.buildMainMenu(&bar);
    QAction *menu = windowMenuItem(bar, QStringLiteral("Flow Inspector"));
    ASSERT_NE(menu, nullptr);
    menu->trigger();
    Inspector &inspector = *Inspector::current();
    ASSERT_TRUE(inspector.visible());
    FlowInspector &panel = *inspector.m_inspector;
    const QString boxTitle = panel.m_flow_stats->title();
    activate(capturing); // the panel took the focus: the monitor is still the front one

    // The capturing monitor's counts, and its source after the box's title.
    ASSERT_TRUE(waitFor([&] {
        udpFromPeer(41000, 2);
        return panel.m_flows_active->text().toLongLong() > 0 &&
               panel.m_packets_received->text().toLongLong() > 0;
    }));
    EXPECT_EQ(panel.m_flow_stats->title(), boxTitle + " - " + capturing->dataSourceTitle());
    ASSERT_TRUE(waitFor([&] {
        return panel.m_flows_active->text().toLongLong() ==
               capturing->engine().m_flowdb.stats().m_total_size;
    }));

    // The idle monitor in front: its zeros and its source.
    activate(idle);
    ASSERT_TRUE(waitFor([&] {
        return panel.m_flow_stats->title() == boxTitle + " - " + idle->dataSourceTitle();
    }));
    EXPECT_EQ(panel.m_flows_active->text(), "0");
    EXPECT_EQ(panel.m_packets_received->text(), "0");
    EXPECT_EQ(panel.m_flows_per_sec->text(), "0.0");

    // Back to the capturing one, then it closes: the panel lets go of its numbers at once.
    activate(capturing);
    ASSERT_TRUE(waitFor([&] {
        udpFromPeer(41001, 1);
        return panel.m_flow_stats->title().endsWith(" - " + capturing->dataSourceTitle()) &&
               panel.m_flows_active->text().toLongLong() > 0;
    }));
    EXPECT_EQ(panel.m_flows_per_sec->text(), "0.0"); // another monitor's count is no base
    capturing->close();
    EXPECT_EQ(panel.m_flows_active->text(), "0");
    EXPECT_EQ(panel.m_flows_displayed->text(), "0");
    EXPECT_TRUE(waitFor([&] {
        return panel.m_flow_stats->title() == boxTitle + " - " + idle->dataSourceTitle();
    }));

    // Closing the panel stops its repeater; the menu starts it again.
    panel.close();
    EXPECT_FALSE(panel.running());
    EXPECT_FALSE(inspector.visible());
    menu->trigger();
    EXPECT_TRUE(panel.running());
    EXPECT_TRUE(inspector.visible());

    idle->close();
    panel.close();
    QTest::qWait(1);
    EXPECT_TRUE(NetworkMonitor::waitForLoops(5000));
    PathlarkHelper::shared().shutdown();
}

int main(int argc, char **argv)
{
    return testenv::runQtWidgetTestsInChild(CHILD_ENV, argc, argv);
}

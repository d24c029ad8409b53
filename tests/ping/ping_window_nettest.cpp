// Pings through the tool window: a real ActionWindow (offscreen) runs the Ping tool with the
// real helper, the whole test process inside the client namespace of the shared topology. Each
// test re-runs itself in a child process started with "ip netns exec" and a private
// /etc/resolv.conf that points at no server, so no name query leaves the namespace.
#include "../helper/HelperProcess.h"
#include "../tools/ToolsTestEnv.h"
#include "ActionWindow.h"
#include "CacheDNS.h"
#include "Defaults.h"
#include "PathlarkHelper.h"
#include "Ping.h"
#include "PingControls.h"
#include "SettingsSnapshot.h"
#include "Timeval.h"
#include "childtest.h"
#include "testnet.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QMessageBox>
#include <QRegularExpression>

#include <unistd.h>

#include <chrono>
#include <memory>

using namespace std::chrono_literals;

namespace
{

constexpr const char *CHILD_ENV = "PATHLARK_PING_CHILD";

// Runs the current test again in the client namespace; the child's result is this test's.
void runInClient()
{
    testnet::runCurrentTestIn(testnet::Topology::get().ns("client"), CHILD_ENV,
                              "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n");
}

#define CHILD_ONLY()                                                                               \
    if (!testnet::inChild(CHILD_ENV)) {                                                            \
        runInClient();                                                                             \
        return;                                                                                    \
    }

// The helper, the settings of the Trace and Ping pane and a Ping window.
struct PingWindow {
    std::unique_ptr<helpertest::HelperProcess> helper;
    ActionWindow w;

    explicit PingWindow(bool continuous, int delayMs, int maxpings)
        : helper(std::make_unique<helpertest::HelperProcess>(""))
    {
        EXPECT_TRUE(PathlarkHelper::shared().start(QString::fromStdString(helper->socket())));
        Ping::setPingIdent(uint16_t(getpid() * 11 + 3));
        Defaults::shared().saveBool(QStringLiteral("PREFS_ShowTimestamp"), false);
        // The source address's name comes from the name cache.
        CacheDNS::shared().storeAddress(QStringLiteral("10.99.1.2"), QStringLiteral("client.test"),
                                        Timeval::nowTv(), 3600, false);
        SettingsSnapshot::update([&](SettingsSnapshot &s) {
            s.ping = {{QStringLiteral("continuous"), continuous ? 1 : 0},
                      {QStringLiteral("zerofill"), 0}};
            s.pingnumbers = {{QStringLiteral("max_ttl"), 64},
                             {QStringLiteral("timeout"), 1000},
                             {QStringLiteral("delay"), delayMs},
                             {QStringLiteral("packet_size"), 64},
                             {QStringLiteral("maxpings"), maxpings}};
        });
        w.show();
        w.toolPopUp()->setCurrentIndex(ActionMenu::raw(ActionMenu::ActionType::ACT_PING));
        w.changeFunction(ActionMenu::raw(ActionMenu::ActionType::ACT_PING));
    }
    ~PingWindow() { PathlarkHelper::shared().shutdown(); }

    PingControls *panel()
    {
        return static_cast<PingControls *>(w.panel(ActionMenu::ActionType::ACT_PING));
    }
    bool idle() { return !w.isBusy(); }
    void start(const char *host)
    {
        w.hostEntry()->setEditText(QString::fromLatin1(host));
        w.performAction();
    }
    QString out() const { return w.outputText(); }
};

TEST(PingWindowTest, FivePingsToTarget)
{
    CHILD_ONLY();
    PingWindow t(false, 100, 5);
    t.start("10.99.3.2");
    ASSERT_TRUE(toolstest::waitFor([&] { return t.idle(); }, 20000)) << t.out().toStdString();
    const QString out = t.out();
    EXPECT_TRUE(out.startsWith(QStringLiteral("PING (icmp)   ")));
    EXPECT_TRUE(out.contains(QStringLiteral(" --> 10.99.3.2 (10.99.3.2):64 data bytes\n")))
        << out.toStdString();
    EXPECT_EQ(out.count(QRegularExpression(
                  QStringLiteral("\n112 bytes from 10\\.99\\.3\\.2, icmp_seq=\\d time="))),
              5)
        << out.toStdString();
    EXPECT_TRUE(
        out.contains(QStringLiteral("5 packets transmitted, 5 packets received, 0.0% packet loss")))
        << out.toStdString();
    EXPECT_TRUE(
        out.contains(QRegularExpression(QStringLiteral("\nElapsed \\(sec\\): \\d+\\.\\d{3}$"))))
        << out.toStdString();
    EXPECT_EQ(t.w.progressBar()->maximum(), 5);
    EXPECT_EQ(t.w.progressBar()->value(), 5);
    EXPECT_EQ(t.w.hostEntry()->itemText(0), QStringLiteral("10.99.3.2"));
}

// A helper stopped and started again (a crash, an update) is reached by the next run; while it
// is gone, a run says that it is not running.
TEST(PingWindowTest, AHelperStartedAgainServesTheNextRun)
{
    CHILD_ONLY();
    PingWindow t(false, 100, 2);
    const QString done = QStringLiteral("2 packets transmitted, 2 packets received");
    t.start("10.99.3.2");
    ASSERT_TRUE(toolstest::waitFor([&] { return t.idle(); }, 20000)) << t.out().toStdString();
    EXPECT_TRUE(t.out().contains(done)) << t.out().toStdString();

    t.helper->killNow();
    t.start("10.99.3.2");
    ASSERT_TRUE(toolstest::waitFor([&] { return t.idle(); }, 20000)) << t.out().toStdString();
    QMessageBox *sheet = t.w.sheet();
    ASSERT_NE(sheet, nullptr) << t.out().toStdString();
    EXPECT_TRUE(sheet->informativeText().contains(QStringLiteral("not running")) ||
                sheet->text().contains(QStringLiteral("not running")))
        << sheet->text().toStdString() << " " << sheet->informativeText().toStdString();
    sheet->close();
    sheet->deleteLater();
    QTest::qWait(50);

    t.helper->restart();
    t.start("10.99.3.2");
    ASSERT_TRUE(toolstest::waitFor([&] { return t.idle(); }, 20000)) << t.out().toStdString();
    EXPECT_TRUE(t.out().contains(done)) << t.out().toStdString();
    EXPECT_EQ(t.w.sheet(), nullptr);
}

TEST(PingWindowTest, IPv6)
{
    CHILD_ONLY();
    PingWindow t(false, 100, 2);
    t.start("fd99:3::2");
    ASSERT_TRUE(toolstest::waitFor([&] { return t.idle(); }, 20000)) << t.out().toStdString();
    EXPECT_TRUE(t.out().startsWith(QStringLiteral("PING (icmp6)   "))) << t.out().toStdString();
    EXPECT_TRUE(t.out().contains(QStringLiteral("2 packets transmitted, 2 packets received")))
        << t.out().toStdString();
}

// The user's Stop during a long pause of a continuous ping: the statistics come at once.
TEST(PingWindowTest, ContinuousStopDuringPause)
{
    CHILD_ONLY();
    PingWindow t(true, 60000, 5);
    t.start("10.99.3.2");
    ASSERT_TRUE(toolstest::waitFor(
        [&] { return t.out().contains(QStringLiteral("icmp_seq=0 time=")); }, 10000))
        << t.out().toStdString();
    QTest::qWait(100);
    const auto pressed = std::chrono::steady_clock::now();
    t.w.performAction(); // Stop
    ASSERT_TRUE(toolstest::waitFor(
        [&] {
            return t.out().contains(
                QStringLiteral("1 packets transmitted, 1 packets received, 0.0% packet loss"));
        },
        30000))
        << t.out().toStdString();
    // Far below the minute's pause, far above what a loaded machine adds.
    EXPECT_LT(std::chrono::steady_clock::now() - pressed, 10s);
    EXPECT_TRUE(toolstest::waitFor([&] { return t.idle(); }, 30000));
}

// A chosen interface stands in the header in place of the source interface and address; the
// jitter box comes into the statistics and is kept in the settings.
TEST(PingWindowTest, ChosenInterfaceAndJitter)
{
    CHILD_ONLY();
    std::string route;
    testnet::run("ip route get 10.99.3.2", &route);
    const auto at = route.find(" dev ");
    ASSERT_NE(at, std::string::npos) << route;
    std::string devText = route.substr(at + 5);
    const QString dev = QString::fromStdString(devText.substr(0, devText.find(' ')));
    PingWindow t(false, 100, 1);
    QComboBox *box = t.panel()->m_interface;
    int index = box->findText(dev);
    if (index < 0) {
        box->addItem(dev);
        index = box->count() - 1;
    }
    box->setCurrentIndex(index);
    t.panel()->m_show_jitter->setChecked(true);
    t.start("10.99.3.2");
    ASSERT_TRUE(toolstest::waitFor([&] { return t.idle(); }, 20000)) << t.out().toStdString();
    const QString out = t.out();
    EXPECT_TRUE(out.startsWith(QStringLiteral("PING (icmp)   %1 --> 10.99.3.2 ").arg(dev)))
        << out.toStdString();
    EXPECT_TRUE(out.contains(QStringLiteral("jitter min/avg/max/stddev = 0/0/0/0 usec\n")))
        << out.toStdString();
    EXPECT_TRUE(Defaults::shared().loadBool(QStringLiteral("PING_show_jitter"), false));
    // The panel came back after the run with the box set and the interface still chosen.
    EXPECT_TRUE(t.panel()->m_show_jitter->isChecked());
    EXPECT_EQ(box->currentText(), dev);
    t.start("10.99.3.2");
    ASSERT_TRUE(toolstest::waitFor([&] { return t.idle(); }, 20000)) << t.out().toStdString();
    EXPECT_TRUE(t.out().startsWith(QStringLiteral("PING (icmp)   %1 --> ").arg(dev)))
        << t.out().toStdString();
}

} // namespace

PATHLARK_TOOLS_CHILD_TEST_MAIN(testnet::inChild(CHILD_ENV), Ping::registerTool())

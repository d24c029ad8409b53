// The tool window: host history, output trimming and scrolling, numbering, saving, settings,
// the unavailable-tool panel, and runs driven through the test tool (overlap, Stop, outside
// requests, name resolution failures, window closing).
#include "ActionWindow.h"
#include "AppDelegate.h"
#include "HelpViewer.h"
#include "CacheDNS.h"
#include "Defaults.h"
#include "TestTool.h"
#include "ToolPanel.h"
#include "PanelTestSupport.h"
#include "ToolsTestEnv.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QLabel>
#include <QMenuBar>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>

#include <algorithm>
#include <memory>

using toolstest::waitFor;

namespace
{

// A window that is closed (and so freed) at the end of the test.
struct Window {
    QPointer<ActionWindow> w;
    Window() : w(new ActionWindow) { w->show(); }
    ~Window()
    {
        if (w) {
            w->close();
            waitFor([&] { return w.isNull(); }, 10000);
        }
    }
    ActionWindow *operator->() const { return w; }
    ActionWindow *get() const { return w; }
};

using toolstest::selectTool;

void setHold(ActionWindow *w, ActionType tool, int ms)
{
    static_cast<TestToolPanel *>(w->panel(tool))->m_hold_ms->setValue(ms);
}

QString lines(int from, int count)
{
    QString s;
    s.reserve(count * 12);
    for (int i = from; i < from + count; ++i) {
        s += QStringLiteral("line %1\n").arg(i);
    }
    return s;
}

int outputLines(ActionWindow *w)
{
    QString t = w->outputText();
    if (t.isEmpty()) {
        return 0;
    }
    int n = int(t.count(QLatin1Char('\n')));
    if (!t.endsWith(QLatin1Char('\n'))) {
        ++n;
    }
    return n;
}

// A sheet's text without the invisible break chances it was given.
QString shown(QString text)
{
    return text.remove(QChar(0x200B));
}

bool idle(ActionWindow *w)
{
    return !w->isBusy();
}

class ActionWindowTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        Defaults &d = Defaults::shared();
        for (const char *key :
             {"ACTION_Hosts", "ACTION_Function", "ACTION_UseIPv6", "PING_Hold", "WHOIS_Hold"}) {
            d.remove(QString::fromLatin1(key));
        }
        d.saveBool("PREFS_ShowTimestamp", false);
        testToolStats().reset();
        // The source address's name comes from the name cache, not from a resolver.
        CacheDNS::shared().storeAddress("127.0.0.1", "localhost", Timeval::nowTv(), 3600, false);
    }
};

} // namespace

TEST_F(ActionWindowTest, HostHistoryRules)
{
    Window w;
    w->updateHostCombo("  example.test \t");
    EXPECT_EQ(w->hostEntry()->itemText(0), "example.test");
    EXPECT_EQ(w->hostEntry()->currentText(), "example.test");
    w->updateHostCombo("other.test");
    w->updateHostCombo("example.test");
    EXPECT_EQ(w->hostEntry()->count(), 2);
    EXPECT_EQ(w->hostEntry()->itemText(0), "example.test");
    // Case matters: a name in other case is another entry.
    w->updateHostCombo("EXAMPLE.test");
    EXPECT_EQ(w->hostEntry()->count(), 3);
    w->updateHostCombo("   ");
    EXPECT_EQ(w->hostEntry()->count(), 3);

    for (int i = 0; i < 140; ++i) {
        w->updateHostCombo(QStringLiteral("h%1.test").arg(i));
    }
    ASSERT_EQ(w->hostEntry()->count(), ActionWindow::MAX_HOST_NAMES);
    EXPECT_EQ(w->hostEntry()->itemText(0), "h139.test");
    EXPECT_EQ(w->hostEntry()->itemText(127), "h12.test");

    // Saved at close, most recent first; the next window starts with it.
    w->close();
    waitFor([&] { return w.get() == nullptr; });
    const QStringList saved = Defaults::shared().loadStringArray("ACTION_Hosts", {});
    ASSERT_EQ(saved.size(), 128);
    EXPECT_EQ(saved.first(), "h139.test");
    Window again;
    EXPECT_EQ(again->hostEntry()->count(), 128);
    EXPECT_EQ(again->hostEntry()->currentText(), "h139.test");
}

// A very long host name scrolls in its field and is cut in the header status that names it while
// it is resolved: neither the window it is run in nor a window that opens with it in its history
// gets wider.
TEST_F(ActionWindowTest, LongHostNameKeepsTheWindowWidth)
{
    const QString longName = QString(QStringLiteral("a")).repeated(280) + QStringLiteral(".test");
    Window w;
    w->show();
    w->resize(900, w->height());
    QApplication::processEvents();
    ASSERT_EQ(w->width(), 900);
    w->hostEntry()->setEditText(longName);
    w->setTitleStatus(longName);
    EXPECT_TRUE(waitFor([&] { return w->headerStatus()->text().endsWith(longName); }));
    w->updateHostCombo(longName);
    QApplication::processEvents();
    EXPECT_EQ(w->width(), 900);
    EXPECT_LE(w->minimumSizeHint().width(), 900);
    w->close();
    waitFor([&] { return w.get() == nullptr; });

    Window again;
    ASSERT_EQ(again->hostEntry()->itemText(0), longName);
    again->show();
    QApplication::processEvents();
    EXPECT_LE(again->minimumSizeHint().width(), 900);
    EXPECT_LE(again->width(), 900);
}

TEST_F(ActionWindowTest, OutputTrimming)
{
    Window w;
    struct Case {
        const char *what;
        int first;  // lines written first (replacing)
        int second; // lines appended next (0: none)
        int expect;
    } cases[] = {
        {"12500 lines stay whole", 12500, 0, 12500},
        {"12501 replaced leave 10000", 12501, 0, 10000},
        {"12500 then one more leave 10000", 12500, 1, 10000},
        {"12000 then 5000 leave 10000", 12000, 5000, 10000},
        {"100 then 30000 leave 10000", 100, 30000, 10000},
        {"2500 then 10000 stay whole", 2500, 10000, 12500},
        {"2501 then 10000 leave 10000", 2501, 10000, 10000},
        {"2502 then 9999 leave 10000", 2502, 9999, 10000},
    };
    for (const Case &c : cases) {
        w->setText(lines(0, c.first), false, false);
        if (c.second > 0) {
            w->setText(lines(c.first, c.second), true, true);
        }
        ASSERT_EQ(outputLines(w.get()), c.expect) << c.what;
        // The lines kept are the last ones.
        const int last = c.first + c.second - 1;
        EXPECT_TRUE(w->outputText().endsWith(QStringLiteral("line %1\n").arg(last))) << c.what;
        if (c.expect == 10000) {
            EXPECT_TRUE(w->outputText().startsWith(QStringLiteral("line %1\n").arg(last - 9999)))
                << c.what;
        }
    }
}

TEST_F(ActionWindowTest, TimeStampLineOnReplacingWritesOnly)
{
    Defaults::shared().saveBool("PREFS_ShowTimestamp", true);
    Window w;
    w->setText("first\n", false, false);
    const QStringList out = w->outputText().split('\n');
    ASSERT_GE(out.size(), 2);
    EXPECT_NE(out[0], "first");
    EXPECT_TRUE(out[0].contains(QString::number(QDate::currentDate().year()))) << out[0];
    EXPECT_EQ(out[1], "first");
    w->setText("second\n", true, true);
    EXPECT_TRUE(w->outputText().endsWith("first\nsecond\n"));
    Defaults::shared().saveBool("PREFS_ShowTimestamp", false);
    w->setText("plain\n", false, false);
    EXPECT_EQ(w->outputText(), "plain\n");
}

TEST_F(ActionWindowTest, ScrollFollowRule)
{
    Window w;
    w->resize(700, 500);
    QScrollBar *bar = w->outputView()->verticalScrollBar();
    w->setText(lines(0, 400), false, true);
    ASSERT_GT(bar->maximum(), 0);
    EXPECT_EQ(bar->value(), bar->maximum()) << "a scrolling write ends at the last line";

    // In the middle: stays put.
    bar->setValue(bar->maximum() / 2);
    const int middle = bar->value();
    w->setText(lines(400, 50), true, true);
    EXPECT_EQ(bar->value(), middle);
    EXPECT_LT(bar->value(), bar->maximum());

    // At the bottom: follows.
    bar->setValue(bar->maximum());
    w->setText(lines(450, 50), true, true);
    EXPECT_EQ(bar->value(), bar->maximum());

    // At the very top: follows too.
    bar->setValue(0);
    w->setText(lines(500, 50), true, true);
    EXPECT_EQ(bar->value(), bar->maximum());

    // A write without scroll returns to the start.
    w->setText(lines(550, 10), true, false);
    EXPECT_EQ(bar->value(), 0);
}

TEST_F(ActionWindowTest, ThirdWindowIsNumberedThreeAfterClosingTwo)
{
    // ctest runs each test in a process of its own, where this is the first window; run
    // together with the other tests the numbers start later.
    const int before = ActionWindow::windowCount();
    auto title = [&](int n) {
        return before + n == 1 ? QStringLiteral("Network Tools")
                               : QStringLiteral("Network Tools (%1)").arg(before + n);
    };
    {
        Window first;
        EXPECT_EQ(first->windowTitle(), title(1));
    }
    {
        Window second;
        EXPECT_EQ(second->windowTitle(), title(2));
    }
    Window third;
    EXPECT_EQ(third->windowTitle(), title(3));
    if (before == 0) {
        EXPECT_EQ(third->windowTitle(), "Network Tools (3)");
    }
}

TEST_F(ActionWindowTest, SaveProposesToolNameAndWritesTheOutput)
{
    Window w;
    selectTool(w.get(), ActionType::ACT_TRACE);
    EXPECT_EQ(w->proposedSaveName(), "Trace-Untitled.txt");
    selectTool(w.get(), ActionType::ACT_PORTSCAN);
    EXPECT_EQ(w->proposedSaveName(), "Port Scan-Untitled.txt");

    w->setText("saved text\n", false, false);
    w->saveDocument(); // no file yet: Save As
    QFileDialog *panel = w->savePanel();
    ASSERT_NE(panel, nullptr);
    const QString path = toolstest::tempDir() + "/out.txt";
    panel->selectFile(path);
    QMetaObject::invokeMethod(panel, "accept");
    ASSERT_TRUE(w->document().has_value());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), "saved text\n");
    EXPECT_EQ(w->proposedSaveName(), "out.txt");

    // Save writes to the same file without asking.
    w->setText("more\n", true, false);
    waitFor([&] { return w->savePanel() == nullptr; }, 2000);
    w->saveDocument();
    EXPECT_EQ(w->savePanel(), nullptr);
    f.close();
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), "saved text\nmore\n");
}

TEST_F(ActionWindowTest, SaveAsWhereNothingCanBeWrittenSaysWhyAndKeepsTheOutput)
{
    Window w;
    selectTool(w.get(), ActionType::ACT_TRACE);
    w->setText("kept text\n", false, false);
    const QString missing = toolstest::tempDir() + "/no/such/folder/out.txt";
    w->saveDocumentAs();
    QFileDialog *panel = w->savePanel();
    ASSERT_NE(panel, nullptr);
    panel->selectFile(missing);
    QMetaObject::invokeMethod(panel, "accept");
    QMessageBox *sheet = w->sheet();
    ASSERT_NE(sheet, nullptr);
    EXPECT_TRUE(shown(sheet->informativeText()).contains(missing)) << sheet->informativeText();
    EXPECT_FALSE(w->document().has_value());
    EXPECT_FALSE(QFile::exists(missing));
    EXPECT_EQ(w->outputText(), "kept text\n");
    sheet->close();
}

// One F1 in a tool window with the main menu, and every help item opens an installed page.
TEST_F(ActionWindowTest, OneF1AndEveryHelpItemOpensAnInstalledPage)
{
    Window w;
    AppDelegate delegate;
    delegate.buildMainMenu(w->menuBar());
    int f1 = 0;
    QList<QAction *> help;
    for (QAction *a : w->menuBar()->findChildren<QAction *>()) {
        f1 += a->shortcuts().contains(QKeySequence(Qt::Key_F1)) ? 1 : 0;
        if (a->text().contains(QStringLiteral("Help")) && a->menu() == nullptr) {
            help << a;
        }
    }
    EXPECT_EQ(f1, 1);
    ASSERT_GE(help.size(), 2);
    for (QAction *a : help) {
        a->trigger();
        HelpViewer *viewer = HelpViewer::current();
        ASSERT_NE(viewer, nullptr) << a->text();
        const QUrl page = viewer->currentPage();
        EXPECT_TRUE(page.isLocalFile() && QFile::exists(page.toLocalFile()))
            << a->text() << " " << page.toString();
        viewer->close();
    }
}

TEST_F(ActionWindowTest, StoredToolOutsideTheTwelveSelectsTrace)
{
    for (qint64 stored : {-1LL, 12LL, 99LL}) {
        Defaults::shared().saveInteger("ACTION_Function", stored);
        Window w;
        EXPECT_EQ(w->toolPopUp()->currentIndex(), 0) << stored;
        EXPECT_EQ(w->shownTool(), ActionType::ACT_TRACE) << stored;
        EXPECT_EQ(w->actionButton()->text(), "Trace") << stored;
    }
}

TEST_F(ActionWindowTest, ToolsNotBuiltSayItAndCannotStart)
{
    Window w;
    selectTool(w.get(), ActionType::ACT_NETSTAT);
    ToolPanel *p = w->shownPanel();
    ASSERT_NE(p, nullptr);
    EXPECT_FALSE(p->available());
    auto *label = p->findChild<QLabel *>("m_unavailable");
    ASSERT_NE(label, nullptr);
    EXPECT_TRUE(label->text().contains("Netstat")) << label->text().toStdString();
    EXPECT_TRUE(label->text().contains("not available"));
    EXPECT_FALSE(w->actionButton()->isEnabled());
    EXPECT_TRUE(w->hostEntry()->isHidden());
    w->doFunction();
    EXPECT_FALSE(w->isBusy());
    // A built tool enables the button again.
    selectTool(w.get(), ActionType::ACT_PING);
    EXPECT_TRUE(w->actionButton()->isEnabled());
    EXPECT_FALSE(w->hostEntry()->isHidden());
    EXPECT_FALSE(w->ipv6Box()->isHidden());
    selectTool(w.get(), ActionType::ACT_NETSCAN);
    EXPECT_EQ(w->hostLabel()->text(), "Network:");
    // A tool whose run went away after the window made its panel: the runner refuses the
    // start and the button does not stay at "Stop".
    selectTool(w.get(), ActionType::ACT_PING);
    const ToolDefinition ping = ToolRunner::toolDefinition(ActionType::ACT_PING);
    ToolDefinition noRun = ping;
    noRun.run = nullptr;
    ToolRunner::registerTool(ActionType::ACT_PING, noRun);
    w->hostEntry()->setEditText("127.0.0.1");
    w->doFunction();
    ToolRunner::registerTool(ActionType::ACT_PING, ping);
    EXPECT_FALSE(w->isBusy());
    EXPECT_EQ(w->actionButton()->text(), "Ping");
    EXPECT_EQ(testToolStats().runs.load(), 0);
}

TEST_F(ActionWindowTest, RunWritesElapsedLineAndHistory)
{
    Window w;
    selectTool(w.get(), ActionType::ACT_PING);
    w->hostEntry()->setEditText("127.0.0.1");
    w->ipv6Box()->setChecked(true); // an IPv4 literal switches it off
    w->doFunction();
    EXPECT_EQ(w->actionButton()->text(), "Stop");
    ASSERT_TRUE(waitFor([&] { return idle(w.get()); }));
    EXPECT_FALSE(w->ipv6Box()->isChecked());
    EXPECT_EQ(testToolStats().runs.load(), 1);
    {
        std::lock_guard<std::mutex> hold(testToolStats().mutex);
        EXPECT_EQ(testToolStats().addresses.at(0).family, AF_INET);
    }
    EXPECT_TRUE(w->outputText().startsWith("test tool ran for 127.0.0.1\n"));
    EXPECT_TRUE(w->outputText().contains(QRegularExpression("\nElapsed \\(sec\\): \\d+\\.\\d{3}$")))
        << w->outputText().toStdString();
    EXPECT_EQ(w->hostEntry()->itemText(0), "127.0.0.1");
    EXPECT_EQ(w->actionButton()->text(), "Ping");
    ASSERT_TRUE(waitFor([&] { return w->headerStatus()->text() == "Ping : Completed"; }, 2000))
        << w->headerStatus()->text().toStdString();
}

TEST_F(ActionWindowTest, StartStopStartNeverOverlaps)
{
    Window w;
    selectTool(w.get(), ActionType::ACT_WHOIS);
    setHold(w.get(), ActionType::ACT_WHOIS, 60000);
    w->hostEntry()->setEditText("overlap.test");
    // Start, Stop and Start again well within 50 ms: the second start waits for the end step
    // of the first run.
    for (int round = 0; round < 5; ++round) {
        w->doFunction(); // start
        QTest::qWait(round * 10);
        w->doFunction(); // stop
        w->doFunction(); // start again at once
        EXPECT_LE(testToolStats().live.load(), 1);
        ASSERT_TRUE(waitFor([&] { return w->isRunning(); }, 2000));
        QTest::qWait(20);
        EXPECT_LE(testToolStats().maxLive.load(), 1);
        w->doFunction(); // stop
        ASSERT_TRUE(waitFor([&] { return idle(w.get()); }, 2000));
    }
    EXPECT_EQ(testToolStats().maxLive.load(), 1);
    EXPECT_EQ(testToolStats().runs.load(), 10);
    EXPECT_EQ(testToolStats().finished.load(), 10);
}

TEST_F(ActionWindowTest, StopEndsALongWaitQuickly)
{
    Window w;
    selectTool(w.get(), ActionType::ACT_PING);
    setHold(w.get(), ActionType::ACT_PING, 600000);
    w->hostEntry()->setEditText("127.0.0.1");
    w->doFunction();
    ASSERT_TRUE(waitFor([&] { return testToolStats().live.load() == 1; }));
    EXPECT_TRUE(w->doCancelled());
    EXPECT_EQ(w->actionButton()->text(), "Ping");
    // Far inside the held wait: only the Stop can have ended it.
    ASSERT_TRUE(waitFor([&] { return testToolStats().finished.load() == 1; }, 10000));
    ASSERT_TRUE(waitFor([&] { return idle(w.get()); }));
    EXPECT_TRUE(w->outputText().contains("Elapsed (sec): "));
    EXPECT_TRUE(waitFor([&] { return w->headerStatus()->text() == "Ping : Cancelled"; }, 2000))
        << w->headerStatus()->text().toStdString();
}

TEST_F(ActionWindowTest, UnresolvableNameGivesSheetElapsedLineAndNoHistory)
{
    Window w;
    selectTool(w.get(), ActionType::ACT_PING);
    // A name longer than DNS allows fails in the resolver library, before any query is sent.
    QString name;
    while (name.size() < 300) {
        name += QStringLiteral("unresolvable.");
    }
    name += QStringLiteral("test");
    w->hostEntry()->setEditText(name);
    w->doFunction();
    ASSERT_TRUE(waitFor([&] { return idle(w.get()); }));
    EXPECT_EQ(testToolStats().runs.load(), 0);
    ASSERT_NE(w->sheet(), nullptr);
    EXPECT_EQ(w->sheet()->text(), "Cannot find address for host");
    EXPECT_EQ(shown(w->sheet()->informativeText()),
              QStringLiteral("Cannot find IP address for host: \"%1\"").arg(name));
    // The name wraps: the sheet stays within the window and the screen.
    EXPECT_TRUE(waitFor([&] { return w->sheet()->isVisible(); }));
    EXPECT_LE(w->sheet()->width(), std::max(w->width(), 640));
    EXPECT_LE(w->sheet()->width(), w->screen()->availableGeometry().width());
    EXPECT_TRUE(w->outputText().startsWith(
        QStringLiteral("Cannot find IP address for host: \"%1\"\nElapsed (sec): ").arg(name)))
        << w->outputText().toStdString();
    EXPECT_EQ(w->hostEntry()->findText(name), -1);
    EXPECT_EQ(w->hostEntry()->count(), 0);
    EXPECT_TRUE(waitFor([&] { return w->headerStatus()->text() == "Ping : Failed"; }, 2000))
        << w->headerStatus()->text().toStdString();

    // With IPv6 asked for, the sheet and the output name it.
    w->ipv6Box()->setChecked(true);
    w->doFunction();
    ASSERT_TRUE(waitFor([&] { return idle(w.get()); }));
    EXPECT_EQ(shown(w->sheet()->informativeText()),
              QStringLiteral("Cannot find IPv6 address for host: \"%1\"").arg(name));
    EXPECT_TRUE(w->outputText().startsWith("Cannot find IPv6 address for host: "));
}

// A tool that resolves its host refuses, before any lookup, text that cannot name a machine;
// the host part of a user@host or URL form still runs.
TEST_F(ActionWindowTest, TextThatCannotBeAHostIsRefusedBeforeAnyLookup)
{
    Window w;
    selectTool(w.get(), ActionType::ACT_PING);
    struct Case {
        QString entry;
        QString says; // empty: the run goes ahead with `host`
        QString host;
    } cases[] = {
        {"", "No host: enter a host name or IP address.\n", {}},
        {"   ", "No host: enter a host name or IP address.\n", {}},
        {"!!@@ ## $$", "Refused host \"!!@@ ## $$\": it is not a host name or IP address.\n", {}},
        {"999.1.1.1", "Refused host \"999.1.1.1\": it is not a host name or IP address.\n", {}},
        {"a..pl.test", "Refused host \"a..pl.test\": it is not a host name or IP address.\n", {}},
        {"two words", "Refused host \"two words\": it is not a host name or IP address.\n", {}},
        {"fe80::zz", "Refused host \"fe80::zz\": it is not a host name or IP address.\n", {}},
        {"user@127.0.0.1", {}, "127.0.0.1"},
        {"http://127.0.0.1:8080/index.html", {}, "127.0.0.1"},
        {" 127.0.0.1 ", {}, "127.0.0.1"},
    };
    int runs = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.entry.toStdString());
        w->hostEntry()->setEditText(c.entry);
        w->doFunction();
        if (!c.says.isEmpty()) {
            EXPECT_FALSE(w->isBusy());
            EXPECT_EQ(w->outputText(), c.says);
            EXPECT_EQ(w->sheet(), nullptr);
            EXPECT_TRUE(
                waitFor([&] { return w->headerStatus()->text() == "Ping : Failed"; }, 2000))
                << w->headerStatus()->text().toStdString();
            continue;
        }
        ASSERT_TRUE(waitFor([&] { return idle(w.get()); }));
        ++runs;
        std::lock_guard<std::mutex> hold(testToolStats().mutex);
        EXPECT_EQ(testToolStats().hosts.back(), c.host);
    }
    EXPECT_EQ(testToolStats().runs.load(), runs);
    // Tools that take the host text as it is (Whois, Lookup) leave it to their commands.
    selectTool(w.get(), ActionType::ACT_WHOIS);
    w->hostEntry()->setEditText("AS64500");
    w->doFunction();
    ASSERT_TRUE(waitFor([&] { return idle(w.get()); }));
    EXPECT_EQ(testToolStats().runs.load(), runs + 1);
}

TEST_F(ActionWindowTest, HostStartingWithDashIsRefused)
{
    Window w;
    selectTool(w.get(), ActionType::ACT_WHOIS);
    w->hostEntry()->setEditText("-h");
    w->doFunction();
    EXPECT_FALSE(w->isBusy());
    EXPECT_TRUE(w->outputText().contains("cannot begin with \"-\""));
    EXPECT_EQ(testToolStats().runs.load(), 0);
    EXPECT_EQ(w->hostEntry()->count(), 0);
}

TEST_F(ActionWindowTest, OutsideRequestRunsIdleWindowAndStopsRunningOne)
{
    Window idleWindow;
    Window running;
    selectTool(running.get(), ActionType::ACT_WHOIS);
    setHold(running.get(), ActionType::ACT_WHOIS, 60000);
    running->hostEntry()->setEditText("busy.test");
    running->doFunction();
    ASSERT_TRUE(waitFor([&] { return testToolStats().live.load() == 1; }));

    Broadcast(ACTION_KEY, ActionArgs(ActionType::ACT_PING, "127.0.0.1", "4"), true);
    // The idle window runs the tool on the host; the running one stops and runs nothing.
    ASSERT_TRUE(waitFor([&] { return testToolStats().runs.load() == 2; }));
    ASSERT_TRUE(waitFor([&] { return idle(idleWindow.get()) && idle(running.get()); }));
    EXPECT_EQ(idleWindow->shownTool(), ActionType::ACT_PING);
    EXPECT_EQ(idleWindow->hostEntry()->itemText(0), "127.0.0.1");
    EXPECT_EQ(running->shownTool(), ActionType::ACT_WHOIS);
    EXPECT_EQ(running->hostEntry()->findText("127.0.0.1"), -1);
    QTest::qWait(100);
    EXPECT_EQ(testToolStats().runs.load(), 2);

    // A request for a tool without a name is ignored.
    Broadcast(ACTION_KEY, ActionArgs(static_cast<ActionType>(42), "127.0.0.1", "4"), true);
    QTest::qWait(100);
    EXPECT_EQ(testToolStats().runs.load(), 2);
}

TEST_F(ActionWindowTest, RequestBetweenStopAndRunEndWaitsForTheEnd)
{
    Window w;
    selectTool(w.get(), ActionType::ACT_WHOIS);
    setHold(w.get(), ActionType::ACT_WHOIS, 60000);
    w->hostEntry()->setEditText("first.test");
    w->doFunction();
    ASSERT_TRUE(waitFor([&] { return testToolStats().live.load() == 1; }));
    w->doCancelled();
    ASSERT_TRUE(w->isBusy());
    // Idle in the sense of not running, but the stopped run has not ended yet.
    w->runExternal("Whois", "second.test", "4", {});
    ASSERT_TRUE(waitFor([&] { return testToolStats().runs.load() == 2; }));
    EXPECT_EQ(testToolStats().maxLive.load(), 1);
    w->doCancelled();
    ASSERT_TRUE(waitFor([&] { return idle(w.get()); }));
    std::lock_guard<std::mutex> hold(testToolStats().mutex);
    EXPECT_EQ(testToolStats().hosts, (std::vector<QString>{"first.test", "second.test"}));
}

TEST_F(ActionWindowTest, SwitchingToolStopsRunAndClearsOutput)
{
    Window w;
    selectTool(w.get(), ActionType::ACT_WHOIS);
    setHold(w.get(), ActionType::ACT_WHOIS, 60000);
    w->hostEntry()->setEditText("switch.test");
    w->doFunction();
    ASSERT_TRUE(waitFor([&] { return testToolStats().live.load() == 1; }));
    selectTool(w.get(), ActionType::ACT_WHOIS); // the same tool: nothing happens
    EXPECT_TRUE(w->isRunning());
    selectTool(w.get(), ActionType::ACT_PING);
    EXPECT_FALSE(w->isRunning());
    ASSERT_TRUE(waitFor([&] { return idle(w.get()); }));
    EXPECT_EQ(w->outputText(), "");
}

TEST_F(ActionWindowTest, ClosedWindowIsFreedOnlyAfterItsRunAndHandlers)
{
    QPointer<ActionWindow> w(new ActionWindow);
    w->show();
    selectTool(w, ActionType::ACT_WHOIS);
    setHold(w, ActionType::ACT_WHOIS, 300);
    w->hostEntry()->setEditText("close.test");
    w->captureHandlerAdded();
    w->doFunction();
    ASSERT_TRUE(waitFor([&] { return testToolStats().live.load() == 1; }));
    w->close();
    QTest::qWait(50);
    ASSERT_FALSE(w.isNull()) << "the run has not ended yet";
    ASSERT_TRUE(waitFor([&] { return testToolStats().finished.load() == 1; }));
    QTest::qWait(100);
    ASSERT_FALSE(w.isNull()) << "a capture handler is still registered";
    w->captureHandlerRemoved();
    EXPECT_TRUE(waitFor([&] { return w.isNull(); }, 2000));
}

TEST_F(ActionWindowTest, OptionsRecordsArePerWindowAndPanelSettingsPersist)
{
    Window a;
    Window b;
    selectTool(a.get(), ActionType::ACT_WHOIS);
    selectTool(b.get(), ActionType::ACT_WHOIS);
    setHold(a.get(), ActionType::ACT_WHOIS, 7);
    setHold(b.get(), ActionType::ACT_WHOIS, 9);
    a->setPreferences(ActionType::ACT_WHOIS);
    b->setPreferences(ActionType::ACT_WHOIS);
    EXPECT_EQ(a->options<test_opts>("test_opts_key")->holdMs, 7);
    EXPECT_EQ(b->options<test_opts>("test_opts_key")->holdMs, 9);
    EXPECT_EQ(a->options<test_opts>("test_opts_key").get(),
              a->options<test_opts>("test_opts_key").get());

    // Switching away saves the panel; a new window shows the value.
    selectTool(a.get(), ActionType::ACT_TRACE);
    EXPECT_EQ(Defaults::shared().loadInteger("WHOIS_Hold", 0), 7);
    Window c;
    selectTool(c.get(), ActionType::ACT_WHOIS);
    EXPECT_EQ(static_cast<TestToolPanel *>(c->panel(ActionType::ACT_WHOIS))->m_hold_ms->value(), 7);
}

TEST_F(ActionWindowTest, MenuValidation)
{
    Window w;
    selectTool(w.get(), ActionType::ACT_TRACE);
    EXPECT_TRUE(w->validateMenuItem(ActionWindow::TAG_EDIT_HOSTS));
    EXPECT_FALSE(w->validateMenuItem(ActionWindow::TAG_EDIT_DNS));
    EXPECT_FALSE(w->validateMenuItem(ActionWindow::TAG_EDIT_WHOIS));
    EXPECT_TRUE(w->validateMenuItem(1));
    selectTool(w.get(), ActionType::ACT_INTERFACES);
    EXPECT_FALSE(w->validateMenuItem(ActionWindow::TAG_EDIT_HOSTS));
}

PATHLARK_TOOLS_TEST_MAIN(registerTestTool())

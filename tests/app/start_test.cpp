// The application's start-up and shutdown with a real test helper on a temporary socket, every
// feature installed as main() installs them, the tool-window list, the quit on each termination
// signal, a settings folder that cannot be written, the NetFlow collector left by an earlier
// run, and uninstalling (in child processes, since the settings are wiped only when the process
// exits).
#include "AppTestEnv.h"

#include "HelperProcess.h"
#include "testnet.h"

#include "ActionMenu.h"
#include "ActionWindow.h"
#include "AppDelegate.h"
#include "ChildProcess.h"
#include "Constants.h"
#include "Defaults.h"
#include "Donation.h"
#include "GeoLocation.h"
#include "Logger.h"
#include "Path.h"
#include "PathlarkHelper.h"
#include "Preferences.h"
#include "PreferencesGeneral.h"
#include "PreferencesTracePing.h"
#include "Shell.h"
#include "ToolPanel.h"
#include "UninstallWindow.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QLineEdit>
#include <QMenuBar>
#include <QMessageBox>
#include <QProcess>
#include <QSettings>
#include <QTemporaryDir>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>

namespace
{

QString readLog()
{
    QFile f(Logger::directory() + "/" + Logger::TMP_LOG);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

// True when this process holds the log file open.
bool logIsOpen()
{
    const QString log = QFileInfo(Logger::directory() + "/" + Logger::TMP_LOG).canonicalFilePath();
    QDirIterator it("/proc/self/fd", QDir::Files | QDir::System);
    while (it.hasNext())
        if (QFileInfo(it.next()).symLinkTarget() == log)
            return true;
    return false;
}

QStringList trashed()
{
    QStringList names;
    for (const QString &dir : {apptest::xdgRoot() + "/data/Trash/files",
                               QStringLiteral("/tmp/.Trash-%1/files").arg(getuid())})
        for (const QString &n : QDir(dir).entryList(QDir::AllEntries | QDir::NoDotAndDotDot))
            if (n.startsWith("Pathlark"))
                names << dir + "/" + n;
    return names;
}

class StartTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_helper = std::make_unique<helpertest::HelperProcess>("");
        setenv("PATHLARK_HELPER_SOCKET", m_helper->socket().c_str(), 1);
    }
    // Starts the executable with this public-address service, waits until it runs, and ends it
    // with the signal.
    void runAndTerminate(const QByteArray &publicAddressUrl, int signal = SIGTERM);
    std::unique_ptr<helpertest::HelperProcess> m_helper;
};

QList<QWidget *> visibleTopLevels()
{
    QList<QWidget *> out;
    for (QWidget *w : QApplication::topLevelWidgets())
        if (w->isVisible())
            out << w;
    return out;
}

} // namespace

// Runs first: the process's settings and log are still empty.
TEST_F(StartTest, FirstStartAndQuit)
{
    ASSERT_FALSE(Defaults::shared().contains("PREFS_DNS_Timout"));
    apptest::keepPublicAddressLocal();
    auto delegate = std::make_unique<AppDelegate>();
    delegate->applicationDidFinishLaunching();

    EXPECT_TRUE(readLog().contains("Pathlark starts."));
    EXPECT_TRUE(PathlarkHelper::shared().connected());
    // The services come up in one order (and go down in the reverse one).
    EXPECT_EQ(delegate->services().started(),
              QStringList({"settings", "helper client", "network configuration monitor",
                           "capture monitors", "settings panes", "lookup caches",
                           "bandwidth collector", "hardware address statistics"}));
    // Exactly the tool window and the donation reminder.
    const QList<QWidget *> shown = visibleTopLevels();
    int tools = 0, donations = 0;
    for (QWidget *w : shown) {
        if (w->objectName() == "ActionWindow")
            ++tools;
        else if (qobject_cast<Donation *>(w) != nullptr)
            ++donations;
        else
            ADD_FAILURE() << "unexpected window " << w->metaObject()->className();
    }
    EXPECT_EQ(tools, 1);
    EXPECT_EQ(donations, 1);
    EXPECT_EQ(delegate->m_action_windows.size(), 1);
    // The panes' defaults are written.
    EXPECT_EQ(Defaults::shared().loadInteger("PREFS_DNS_Timout", -1), 5000);
    EXPECT_TRUE(Defaults::shared().loadBool("PREFS_ShowTimestamp", false));
    EXPECT_EQ(Defaults::shared().loadInteger("PREFS_menubar_type2", -1), 1);

    // Three tool windows; closing the middle one keeps the others in order.
    delegate->newActionWindow();
    delegate->newActionWindow();
    ASSERT_EQ(delegate->m_action_windows.size(), 3);
    QMainWindow *first = delegate->m_action_windows[0];
    QMainWindow *third = delegate->m_action_windows[2];
    delegate->m_action_windows[1]->close();
    ASSERT_EQ(delegate->m_action_windows.size(), 2);
    EXPECT_EQ(delegate->m_action_windows[0].data(), first);
    EXPECT_EQ(delegate->m_action_windows[1].data(), third);

    // Quit: the window flags are written, the helper quits, the log is closed.
    for (const QString &key : AppDelegate::kWindowVisibleKeys)
        Defaults::shared().saveBool(key, true);
    delegate->applicationWillTerminate();
    // The database set-up the start began (the bundled database copied into the cache and
    // opened) has ended: none of it runs on past the quit, into the application's end.
    EXPECT_TRUE(GeoLocation::shared().usesDatabase());
    for (const QString &key : AppDelegate::kWindowVisibleKeys) {
        EXPECT_TRUE(Defaults::shared().contains(key)) << key.toStdString();
        EXPECT_FALSE(Defaults::shared().loadBool(key, true)) << key.toStdString();
    }
    EXPECT_NE(m_helper->waitExit(std::chrono::seconds(10)), -1) << "the helper did not quit";
    EXPECT_FALSE(PathlarkHelper::shared().connected());
    EXPECT_FALSE(logIsOpen());
    EXPECT_TRUE(readLog().trimmed().endsWith("Pathlark quits."));
    EXPECT_TRUE(delegate->services().started().isEmpty());
    delegate.reset();
    Preferences::destroyShared();
}

// Started again: the launch shows the windows itself; then a minimised tool window comes back,
// the reminder over it active; with no tool window left a new one opens and is the active one.
TEST_F(StartTest, StartedAgainBringsTheWindowsForward)
{
    apptest::keepPublicAddressLocal();
    auto delegate = std::make_unique<AppDelegate>();
    delegate->applicationShouldHandleReopen();
    EXPECT_TRUE(delegate->m_action_windows.isEmpty());
    delegate->applicationDidFinishLaunching();
    ASSERT_EQ(delegate->m_action_windows.size(), 1);
    ASSERT_FALSE(delegate->m_donation.isNull());

    QMainWindow *tools = delegate->m_action_windows.first();
    tools->showMinimized();
    delegate->applicationShouldHandleReopen();
    EXPECT_FALSE(tools->isMinimized());
    EXPECT_TRUE(apptest::waitFor(
        [&] { return QApplication::activeWindow() == delegate->m_donation.data(); }, 5000));
    EXPECT_EQ(delegate->m_action_windows.size(), 1);

    delegate->m_donation->close();
    tools->close();
    ASSERT_TRUE(delegate->m_action_windows.isEmpty());
    delegate->applicationShouldHandleReopen();
    ASSERT_EQ(delegate->m_action_windows.size(), 1);
    EXPECT_TRUE(delegate->m_action_windows.first()->isVisible());
    EXPECT_TRUE(apptest::waitFor(
        [&] { return QApplication::activeWindow() == delegate->m_action_windows.first(); }, 5000));
    EXPECT_TRUE(readLog().contains("Started again: 1 window(s) brought forward, a new tool "
                                   "window among them."))
        << readLog().right(500).toStdString();

    delegate->applicationWillTerminate();
    delegate.reset();
    Preferences::destroyShared();
}

void StartTest::runAndTerminate(const QByteArray &publicAddressUrl, int signal)
{
    // No outside service: the public address is asked of a closed loopback port. Windows of
    // three features that were open at the last quit: they reopen (their features are installed)
    // and are still open when the quit comes.
    const QStringList reopened = {"MAP_WindowVisible", "APP_FlowUsageVisible",
                                  "INSPECTOR_WindowVisible"};
    QByteArray settings = "PREFS_Ext_IP_url=" + publicAddressUrl + "\n";
    for (const QString &key : reopened)
        settings += key.toUtf8() + "=true\n";
    const apptest::ExecutableDirs dirs(settings);

    QProcess app;
    app.setProcessEnvironment(dirs.environment(QByteArray::fromStdString(m_helper->socket())));
    app.setProcessChannelMode(QProcess::MergedChannels);
    app.start(PATHLARK_APP_BIN, {});
    ASSERT_TRUE(app.waitForStarted());
    auto logText = [&dirs] { return dirs.log(); };
    EXPECT_TRUE(apptest::waitFor([&] { return logText().contains("Pathlark starts."); }, 30000));
    // Start-up has reached the helper: the shutdown has a connection to tell it to quit on. The
    // rest of the start-up runs before the event loop reads the signal.
    const std::string connected = "pid " + std::to_string(app.processId()) + ")";
    ASSERT_TRUE(apptest::waitFor(
        [&] { return m_helper->log().find(connected) != std::string::npos; }, 30000))
        << m_helper->log();
    ::kill(static_cast<pid_t>(app.processId()), signal);
    ASSERT_TRUE(app.waitForFinished(30000)) << app.readAll().constData();
    EXPECT_EQ(app.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(app.exitCode(), 0) << app.readAll().constData();
    // The shutdown ran to its end. Work still out at the quit (a lookup on a worker thread) may
    // log a line after it: the log opens again for it.
    const QString text = logText();
    EXPECT_GT(text.indexOf("Pathlark quits."), text.indexOf("Pathlark starts."))
        << text.right(1500).toStdString();
    EXPECT_NE(m_helper->waitExit(std::chrono::seconds(10)), -1) << "the helper did not quit";
    const QSettings saved(dirs.filePath("config/Pathlark/Pathlark.conf"), QSettings::IniFormat);
    for (const QString &key : reopened)
        EXPECT_EQ(saved.value(key).toString(), "true") << key.toStdString();
}


// A loopback listener that takes connections into its backlog and never answers them.
struct SilentListener {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int port = 0;
    SilentListener()
    {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 && ::listen(fd, 8) == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0)
            port = ntohs(a.sin_port);
    }
    ~SilentListener() { ::close(fd); }
};

// The real executable: started offscreen with its own XDG directories, it starts, and a
// SIGTERM ends it through the normal shutdown (helper told to quit, log closed), whether the
// public-address request has failed already (a closed port) or is still out (a server that
// never answers) when the quit comes.
TEST_F(StartTest, ExecutableStartsAndEndsOnSigterm)
{
    SilentListener silent;
    ASSERT_GT(silent.port, 0);
    const QByteArray urls[] = {"http://127.0.0.1:9/",
                               "http://127.0.0.1:" + QByteArray::number(silent.port) + "/"};
    for (const QByteArray &url : urls) {
        SCOPED_TRACE(url.toStdString());
        if (&url != &urls[0]) { // the last run told its helper to quit
            m_helper = std::make_unique<helpertest::HelperProcess>("");
            setenv("PATHLARK_HELPER_SOCKET", m_helper->socket().c_str(), 1);
        }
        runAndTerminate(url);
    }
}

// The launching terminal closed or the session ending (SIGHUP), and Ctrl-C (SIGINT), take the
// same quit path as SIGTERM: the shutdown runs to its end and the open windows are recorded.
TEST_F(StartTest, ExecutableQuitsThroughItsShutdownOnEachSignal)
{
    for (const int signal : {SIGHUP, SIGINT}) {
        SCOPED_TRACE(strsignal(signal));
        if (signal != SIGHUP) { // the last run told its helper to quit
            m_helper = std::make_unique<helpertest::HelperProcess>("");
            setenv("PATHLARK_HELPER_SOCKET", m_helper->socket().c_str(), 1);
        }
        runAndTerminate("http://127.0.0.1:9/", signal);
    }
}

// The start-up as main() makes it: every feature installs itself, so the first window is the
// tool window with every tool available, the Window menu opens every window the features
// register, and the settings window gets the features' panes and the menu-bar item.
TEST_F(StartTest, EveryFeatureIsInstalled)
{
    apptest::keepPublicAddressLocal();
    AppDelegate::installFeatures();
    auto delegate = std::make_unique<AppDelegate>();
    delegate->applicationDidFinishLaunching();
    ASSERT_EQ(delegate->m_action_windows.size(), 1);
    auto *tools = qobject_cast<ActionWindow *>(delegate->m_action_windows.first().data());
    ASSERT_NE(tools, nullptr) << "the first window is not the tool window";
    EXPECT_EQ(tools->toolPopUp()->count(), ActionMenu::COUNT);
    for (int i = 0; i < ActionMenu::COUNT; ++i) {
        const ActionType tool = *ActionMenu::fromRaw(i);
        EXPECT_TRUE(tools->panel(tool)->available())
            << ActionMenu::shared().actionToName(tool).value_or("?").toStdString();
    }

    QMenu *windowMenu = nullptr;
    for (QAction *a : tools->menuBar()->actions())
        if (a->text() == "&Window")
            windowMenu = a->menu();
    ASSERT_NE(windowMenu, nullptr);
    QStringList titles;
    for (QAction *a : windowMenu->actions())
        if (!a->isSeparator())
            titles << a->text();
    EXPECT_EQ(titles.join(", ").toStdString(),
              "New Tool Window, Bandwidth Monitor, Flow Monitor, New Flow Monitor, Flow Columns, "
              "Flow Distribution, Flow Usage, World Map, Flow Inspector, Local Network, "
              "Wi-Fi Monitor, DNS Server Benchmark, Repeaters");

    QList<int> panes;
    for (const Shell::Pane &pane : Shell::shared().panes())
        panes << pane.order;
    EXPECT_EQ(panes, QList<int>({30, 40})); // the map's and the bandwidth monitor's
    EXPECT_TRUE(Shell::shared().menubarItem.show);

    delegate->applicationWillTerminate();
    delegate.reset();
    Preferences::destroyShared();
}

namespace
{
QByteArray fileBytes(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

int visibleAlerts(const QString &title)
{
    int n = 0;
    for (QWidget *w : visibleTopLevels())
        if (qobject_cast<QMessageBox *>(w) != nullptr && w->windowTitle() == title)
            ++n;
    return n;
}

// In a child process: the settings folder is read-only (a read-only bind in a mount namespace of
// this thread, which the threads it starts from now on share, the settings store's writer among
// them: root passes a folder's mode bits), the application starts and saves its settings, and
// saves more after the alert. With midSession the folder can be written at the start and turns
// read-only while the application runs, as the user types a tile server in Settings. Exits 0
// when the user was told once and the file was left alone.
[[noreturn]] void runWithReadOnlySettings(bool midSession)
{
    const QString path = Defaults::defaultPath();
    const QByteArray folder = QFileInfo(path).absolutePath().toLocal8Bit();
    QDir().mkpath(QString::fromLocal8Bit(folder));
    {
        QFile f(path);
        if (f.open(QIODevice::WriteOnly | QIODevice::Truncate))
            f.write("[General]\nPREFS_Ext_IP_url=http://127.0.0.1:9/\n");
    }
    QByteArray before = fileBytes(path);
    const qsizetype logBefore = readLog().size(); // the other runs' lines are not this run's
    QStringList failures;
    const auto makeReadOnly = [&] {
        if (mount(folder, folder, nullptr, MS_BIND, nullptr) != 0 ||
            mount(nullptr, folder, nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0)
            failures << QStringLiteral("no read-only folder: ") + strerror(errno);
    };
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        failures << QStringLiteral("no mount namespace: ") + strerror(errno);
    if (!midSession)
        makeReadOnly();
    Defaults::shared(); // made now: its writer starts in this namespace
    {
        AppDelegate delegate;
        delegate.applicationDidFinishLaunching();
        const QString title = QStringLiteral("Settings Cannot Be Saved");
        if (midSession) {
            Defaults::shared().sync();
            if (visibleAlerts(title) != 0)
                failures << QStringLiteral("an alert while the folder could be written");
            makeReadOnly();
            before = fileBytes(path);
            Preferences::shared().prefsTracePing->m_tile_url[0]->setText(
                QStringLiteral("http://127.0.0.1:8/{z}/{x}/{y}.png"));
        }
        if (!apptest::waitFor([&] { return visibleAlerts(title) == 1; }, 30000))
            failures << QStringLiteral("no alert");
        // More saves and writes tried again: no second alert.
        for (int i = 0; i < 100; ++i)
            Defaults::shared().saveInteger(QStringLiteral("test_count"), i);
        Defaults::shared().sync();
        QTest::qWait(200);
        if (visibleAlerts(title) != 1)
            failures << QStringLiteral("%1 alerts").arg(visibleAlerts(title));
        const QString text =
            delegate.m_settings_alert.isNull() ? QString() : delegate.m_settings_alert->text();
        if (!text.contains(path + ": Read-only file system"))
            failures << QStringLiteral("the alert says: ") + text;
        if (readLog().mid(logBefore).count(QStringLiteral("Settings cannot be saved: ") + path) !=
            1)
            failures << QStringLiteral("the log says: ") + readLog().right(2000);
        if (fileBytes(path) != before)
            failures << QStringLiteral("the file changed");
        delegate.applicationWillTerminate();
    }
    for (const QString &f : failures)
        fprintf(stderr, "%s\n", qPrintable(f));
    qApp->~QCoreApplication();
    std::exit(failures.isEmpty() ? 0 : 1);
}
} // namespace

TEST_F(StartTest, AnUnwritableSettingsFolderIsToldOnce)
{
    EXPECT_EXIT(runWithReadOnlySettings(false), ::testing::ExitedWithCode(0), "");
}

TEST_F(StartTest, ASettingsFolderThatTurnsReadOnlyIsToldOnceWhenAChangeCannotBeSaved)
{
    EXPECT_EXIT(runWithReadOnlySettings(true), ::testing::ExitedWithCode(0), "");
}

TEST(LeftoverCollector, EndsOnlyTheRecordedCollector)
{
    auto writeRecord = [](const QByteArray &text) {
        QFile f(AppDelegate::collectorPidFile());
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(text);
    };
    auto recordOf = [](qint64 pid, unsigned long long start) {
        return QByteArray::number(pid) + ' ' + QByteArray::number(start) + '\n';
    };

    // Another program with its true start time: not the collector, left alone.
    QProcess other;
    other.start("/usr/bin/sleep", {"30"});
    ASSERT_TRUE(other.waitForStarted());
    writeRecord(recordOf(other.processId(), ChildProcess::startTime(pid_t(other.processId()))));
    EXPECT_FALSE(AppDelegate::stopLeftoverCollector());
    EXPECT_EQ(other.state(), QProcess::Running);
    EXPECT_FALSE(QFile::exists(AppDelegate::collectorPidFile()));

    // A real collector in a group of its own, as the NetFlow import starts it.
    const QString conf = apptest::xdgRoot() + "/nfacctd-test.conf";
    {
        QFile f(conf);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("plugins: print[data]\nprint_output[data]: csv\n");
    }
    QString why;
    auto collector = ChildProcess::start(
        NFACCTD, {"-l", QString::number(testnet::freeUdpPort()), "-f", conf}, {}, &why);
    ASSERT_TRUE(collector) << why.toStdString();
    const pid_t pid = collector->pid();
    const unsigned long long started = ChildProcess::startTime(pid);
    // Same pid, another start time: a later process that got the number, left alone.
    writeRecord(recordOf(pid, started + 1));
    EXPECT_FALSE(AppDelegate::stopLeftoverCollector());
    EXPECT_TRUE(collector->running());

    writeRecord(recordOf(other.processId(), 1) + recordOf(pid, started));
    EXPECT_TRUE(AppDelegate::stopLeftoverCollector());
    EXPECT_TRUE(apptest::waitFor([&] { return !ChildProcess::groupAlive(pid); }, 5000));
    EXPECT_EQ(other.state(), QProcess::Running);

    for (const QByteArray &junk : {QByteArray("garbage"), QByteArray("-1 5"), QByteArray("1 1"),
                                   QByteArray(""), QByteArray("123"), QByteArray("12 x")}) {
        writeRecord(junk);
        EXPECT_FALSE(AppDelegate::stopLeftoverCollector()) << junk.constData();
    }
    EXPECT_FALSE(AppDelegate::stopLeftoverCollector()); // no file
    other.kill();
    other.waitForFinished();
}

namespace
{
// In a child process: start, tick the boxes, uninstall, quit as the application does.
[[noreturn]] void uninstallAndExit(bool cache, bool prefs)
{
    apptest::keepPublicAddressLocal();
    AppDelegate delegate;
    delegate.applicationDidFinishLaunching();
    const auto dir = Path::cache();
    if (dir) {
        QFile f(*dir + "/marker");
        if (f.open(QIODevice::WriteOnly))
            f.write("x");
    }
    delegate.showUninstall();
    UninstallWindow *w = delegate.m_uninstall;
    w->m_remove_helper->setChecked(false);
    w->m_remove_bundle->setChecked(false);
    w->m_remove_cached->setChecked(cache);
    w->m_remove_prefs->setChecked(prefs);
    w->performUninstall();
    delegate.applicationWillTerminate();
    // The application object ends as in the application's main(); exit() does not unwind to
    // main's frame, so it is not ended twice.
    qApp->~QCoreApplication();
    std::exit(0);
}
} // namespace

TEST_F(StartTest, UninstallSettingsAndCache)
{
    const QString settings = Defaults::defaultPath();
    const QStringList before = trashed();
    EXPECT_EXIT(uninstallAndExit(true, true), ::testing::ExitedWithCode(0), "");
    // The settings saved at quit are gone too; the cache folder is in the Trash.
    EXPECT_FALSE(QFile::exists(settings) && QFileInfo(settings).size() > 0);
    const QStringList after = trashed();
    EXPECT_EQ(after.size(), before.size() + 1);
    for (const QString &t : after)
        if (!before.contains(t)) {
            EXPECT_TRUE(QFile::exists(t + "/marker")) << t.toStdString();
        }
}

TEST_F(StartTest, UninstallOnlySettingsTrashesNothing)
{
    const QStringList before = trashed();
    EXPECT_EXIT(uninstallAndExit(false, true), ::testing::ExitedWithCode(0), "");
    EXPECT_EQ(trashed(), before);
    EXPECT_TRUE(QFile::exists(apptest::xdgRoot() + "/cache/Pathlark/marker"));
    const QString settings = Defaults::defaultPath();
    EXPECT_FALSE(QFile::exists(settings) && QFileInfo(settings).size() > 0);
}

PATHLARK_APP_TEST_MAIN()

// The real Pathlark, offscreen, in a child process inside a namespace of its own: two flow
// monitors saved at the last quit (NetFlow on a port, capture on a veth) reopen started, the one
// through the real nfacctd, the other with its capture open; a SIGTERM ends the application
// through its normal shutdown, leaves no collector behind and saves the two keys again. Two
// monitors of one interface, made, changed and quit by a program that runs the application's
// start and quit, reopen each as it was.
#include "../helper/HelperProcess.h"
#include "../tools/XdgTestDirs.h"
#include "Defaults.h"
#include "FlowMonitors.h"
#include "childtest.h"
#include "nadr.h"
#include "testnet.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QSet>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <signal.h>

#include <functional>

namespace
{
constexpr const char *CHILD_ENV = "PATHLARK_FLOWMONITOR_APP_CHILD";

bool waitFor(const std::function<bool()> &done, int ms)
{
    QElapsedTimer t;
    t.start();
    do {
        if (done())
            return true;
        QThread::msleep(50);
    } while (t.elapsed() < ms);
    return false;
}

// The application's log, for failures.
QString appLog()
{
    QFile f(QString::fromLocal8Bit(qgetenv("XDG_STATE_HOME")) + QStringLiteral("/pathlark/pathlark.log"));
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll().right(4000)) : QString();
}

// Processes by /proc/PID/stat: (pid, parent, process group) of those named nfacctd.
struct Proc {
    int pid, ppid, pgrp;
};
QList<Proc> nfacctds()
{
    QList<Proc> out;
    for (const QString &e : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        bool number = false;
        const int pid = e.toInt(&number);
        QFile stat(QStringLiteral("/proc/%1/stat").arg(e));
        if (!number || !stat.open(QIODevice::ReadOnly))
            continue;
        const QByteArray text = stat.readAll();
        const qsizetype open = text.indexOf('('), close = text.lastIndexOf(')');
        if (open < 0 || close < open || !text.mid(open + 1, close - open - 1).startsWith("nfacctd"))
            continue;
        const QList<QByteArray> fields = text.mid(close + 2).split(' ');
        if (fields.size() > 2)
            out.append({pid, fields[1].toInt(), fields[2].toInt()});
    }
    return out;
}

// The collectors the application started (its children), as process groups.
QList<int> collectors(qint64 app)
{
    QList<int> groups;
    for (const Proc &p : nfacctds())
        if (p.ppid == app && !groups.contains(p.pgrp))
            groups << p.pgrp;
    return groups;
}

// Whether any process of these groups is left.
bool anyLeft(const QList<int> &groups)
{
    for (const Proc &p : nfacctds())
        if (groups.contains(p.pgrp))
            return true;
    return false;
}

// Whether the process holds a packet socket (a capture) of this namespace.
bool holdsCapture(qint64 pid)
{
    QSet<QString> packetInodes;
    QFile packet(QStringLiteral("/proc/%1/net/packet").arg(pid));
    if (!packet.open(QIODevice::ReadOnly))
        return false;
    const QList<QByteArray> lines = packet.readAll().split('\n');
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QList<QByteArray> fields = lines[i].simplified().split(' ');
        if (fields.size() >= 9)
            packetInodes.insert(QString::fromLatin1(fields.last()));
    }
    const QDir fds(QStringLiteral("/proc/%1/fd").arg(pid));
    for (const QString &fd : fds.entryList(QDir::Files | QDir::System)) {
        const QString target = QFile::symLinkTarget(fds.filePath(fd));
        if (target.contains(QStringLiteral("socket:[")) &&
            packetInodes.contains(target.section(QLatin1Char('['), 1).chopped(1)))
            return true;
    }
    return false;
}
} // namespace

TEST(FlowMonitorApp, ReopensSavedMonitorsStartedAndLeavesNoCollector)
{
    if (!testnet::inChild(CHILD_ENV)) {
        testnet::ScopedNetns ns("flap");
        ns.vethPair("ro0", "ro1");
        ns.ip("addr add 10.99.235.1/24 dev ro0");
        testnet::runCurrentTestIn(ns.name(), CHILD_ENV);
        return;
    }
    helpertest::HelperProcess helper("");
    const int port = testnet::freeUdpPort();
    const QString netflowKey = QStringLiteral("Netflow :%1.").arg(port);
    const QString captureKey = QStringLiteral("Ethernet (ro0).");
    {
        Defaults &d = Defaults::shared();
        d.saveString(QStringLiteral("PREFS_Ext_IP_url"), QStringLiteral("http://127.0.0.1:9/"));
        d.saveBool(QStringLiteral("PREFS_ResumeFlowMonitor"), true);
        d.saveBool(QStringLiteral("APP_FlowMonitorVisible"), true);
        d.saveStringArray(FlowMonitors::KEYS, {netflowKey, captureKey});
        d.saveBool(netflowKey + QStringLiteral("FLOW_MONITOR_Use_Netflow"), true);
        d.saveInteger(netflowKey + QStringLiteral("FLOW_MONITOR_Netflow_port"), port);
        d.saveString(captureKey + QStringLiteral("FLOW_MONITOR_interface"),
                     QStringLiteral("Ethernet (ro0)"));
        d.sync();
    }

    QProcess app;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("PATHLARK_HELPER_SOCKET"), QString::fromStdString(helper.socket()));
    env.insert(QStringLiteral("ASAN_OPTIONS"), QStringLiteral("detect_leaks=0"));
    app.setProcessEnvironment(env);
    app.setProcessChannelMode(QProcess::ForwardedChannels);
    app.start(QStringLiteral(PATHLARK_APP_BIN), {});
    ASSERT_TRUE(app.waitForStarted());

    // Both monitors run: the collector listens on the port, the capture is open.
    EXPECT_TRUE(waitFor(
        [&] { return !collectors(app.processId()).isEmpty() && port_inuse(17, uint16_t(port)) != 0; },
        60000))
        << appLog().toStdString();
    EXPECT_TRUE(waitFor([&] { return holdsCapture(app.processId()); }, 30000));
    // And keeps running.
    QThread::msleep(3000);
    const QList<int> running = collectors(app.processId());
    EXPECT_FALSE(running.isEmpty());
    EXPECT_NE(port_inuse(17, uint16_t(port)), 0);

    ::kill(pid_t(app.processId()), SIGTERM);
    ASSERT_TRUE(app.waitForFinished(60000));
    EXPECT_EQ(app.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(app.exitCode(), 0);
    EXPECT_TRUE(waitFor([&] { return !anyLeft(running); }, 10000));

    // The quit saved the open monitors again (front first: activation may have reordered them).
    Defaults after(Defaults::defaultPath());
    EXPECT_TRUE(after.loadBool(QStringLiteral("APP_FlowMonitorVisible"), false));
    QStringList saved = after.loadStringArray(FlowMonitors::KEYS, {});
    saved.sort();
    EXPECT_EQ(saved, (QStringList{captureKey, netflowKey}));
}

namespace
{
// The settings the relaunch program starts with: no public address asked of the world, and
// whether the monitors open at launch start.
void storeLaunchSettings(bool resume)
{
    Defaults &d = Defaults::shared();
    d.saveString(QStringLiteral("PREFS_Ext_IP_url"), QStringLiteral("http://127.0.0.1:9/"));
    d.saveBool(QStringLiteral("PREFS_ResumeFlowMonitor"), resume);
    d.sync();
}

// Runs the relaunch program to its end; its standard output.
QString relaunch(const QStringList &args, const std::string &helperSocket)
{
    QProcess prog;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("PATHLARK_HELPER_SOCKET"), QString::fromStdString(helperSocket));
    env.insert(QStringLiteral("ASAN_OPTIONS"), QStringLiteral("detect_leaks=0"));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    prog.setProcessEnvironment(env);
    prog.setProcessChannelMode(QProcess::SeparateChannels);
    prog.start(QStringLiteral(PATHLARK_RELAUNCHPROG), args);
    EXPECT_TRUE(prog.waitForFinished(120000)) << args.join(' ').toStdString();
    EXPECT_EQ(prog.exitCode(), 0) << prog.readAllStandardError().toStdString();
    return QString::fromLocal8Bit(prog.readAllStandardOutput());
}
} // namespace

TEST(FlowMonitorApp, TwoMonitorsOfOneSourceReopenEachAsItWas)
{
    if (!testnet::inChild(CHILD_ENV)) {
        testnet::ScopedNetns ns("flrl");
        ns.vethPair("rl0", "rl1");
        ns.ip("addr add 10.99.236.1/24 dev rl0");
        testnet::runCurrentTestIn(ns.name(), CHILD_ENV);
        return;
    }
    helpertest::HelperProcess helper("");
    storeLaunchSettings(false);
    EXPECT_EQ(relaunch({QStringLiteral("make"), QStringLiteral("rl0")}, helper.socket()), QString());
    // Both were saved, each under a key of its own; the first keeps the key of its source, which
    // is where settings of earlier versions are.
    Defaults saved(Defaults::defaultPath());
    const QStringList keys = saved.loadStringArray(FlowMonitors::KEYS, {});
    ASSERT_EQ(keys.size(), 2) << keys.join(',').toStdString();
    EXPECT_TRUE(keys[0].endsWith(QStringLiteral("(rl0).")) || keys[1].endsWith(QStringLiteral("(rl0).")))
        << keys.join(',').toStdString();

    // Each reopens as it was, the first with the PID column it was given; twice, so that a
    // reopened pair saves itself as it was read.
    for (int launch = 0; launch < 2; ++launch) {
        QStringList lines = relaunch({QStringLiteral("show")}, helper.socket())
                                .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        ASSERT_EQ(lines.size(), 2) << lines.join('\n').toStdString();
        for (QString &line : lines)
            line = line.section(QLatin1Char('|'), 1); // the keys' order is the front order
        lines.sort();
        const QString source = lines[0].section(QLatin1Char('|'), 0, 0);
        EXPECT_TRUE(source.contains(QStringLiteral("rl0"))) << source.toStdString();
        const QStringList expected = {source + QStringLiteral("|1000x520|idle 45|tcp 0|merge 1|pid 1"),
                                      source + QStringLiteral("|820x700|idle 120|tcp 1|merge 0|pid 0")};
        EXPECT_EQ(lines.join(QLatin1Char('\n')).toStdString(),
                  expected.join(QLatin1Char('\n')).toStdString())
            << "launch " << launch;
    }
}

// A monitor whose captured interface was removed keeps its own key, saves no settings under an
// empty one, and at the next launches comes back idle without a source, as it was, although the
// monitors resume at launch and another interface holds the default route.
TEST(FlowMonitorApp, AMonitorWhoseInterfaceWentAwayComesBackWithoutASource)
{
    if (!testnet::inChild(CHILD_ENV)) {
        testnet::ScopedNetns ns("flgn");
        ns.vethPair("gn0", "gn1");
        ns.ip("addr add 10.99.238.1/24 dev gn0");
        ns.vethPair("st0", "st1");
        ns.ip("addr add 10.99.239.1/24 dev st0");
        ns.ip("route add default via 10.99.239.2 dev st0");
        testnet::runCurrentTestIn(ns.name(), CHILD_ENV);
        return;
    }
    helpertest::HelperProcess helper("");
    storeLaunchSettings(true);
    ASSERT_EQ(relaunch({QStringLiteral("gone"), QStringLiteral("gn0")}, helper.socket()), QString());

    for (int launch = 0; launch < 2; ++launch) {
        SCOPED_TRACE(launch);
        Defaults saved(Defaults::defaultPath());
        const QStringList keys = saved.loadStringArray(FlowMonitors::KEYS, {});
        ASSERT_EQ(keys.size(), 1) << keys.join(',').toStdString();
        const QString key = keys[0];
        EXPECT_TRUE(key.endsWith(QStringLiteral("(gn0).")) || key == QStringLiteral("gn0."))
            << key.toStdString();
        EXPECT_TRUE(saved.contains(key + QStringLiteral("FLOW_MONITOR_Idle")));
        EXPECT_EQ(saved.loadString(key + QStringLiteral("FLOW_MONITOR_interface"),
                                   QStringLiteral("unset")),
                  QString());
        // Nothing under an empty key.
        EXPECT_FALSE(saved.contains(QStringLiteral(".FLOW_MONITOR_interface")));
        EXPECT_FALSE(saved.contains(QStringLiteral(".FLOW_MONITOR_Idle")));

        // Idle, without a source, the pop-up holding every listed interface.
        const QStringList lines =
            relaunch({QStringLiteral("state")}, helper.socket()).split('\n', Qt::SkipEmptyParts);
        ASSERT_EQ(lines.size(), 1) << lines.join('\n').toStdString();
        EXPECT_TRUE(lines[0].startsWith(key + QStringLiteral("||running 0|items ")))
            << lines[0].toStdString();
    }
}

int main(int argc, char **argv)
{
    if (testnet::inChild(CHILD_ENV)) {
        static QTemporaryDir root;
        testenv::useXdgRoot(QFile::encodeName(root.path()));
    }
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

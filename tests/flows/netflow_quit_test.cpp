// NetFlow collectors and the application's life: the shutdown stops every running collector,
// and the collectors of a killed run are gone once the next launch's check has run.
#include "../app/AppTestEnv.h"
#include "AppDelegate.h"
#include "ChildProcess.h"
#include "HelperProcess.h"
#include "testnet.h"

#include <QProcess>

#include <csignal>

namespace
{
class NetflowQuit : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_helper = std::make_unique<helpertest::HelperProcess>("");
        m_env = QProcessEnvironment::systemEnvironment();
        m_env.insert("PATHLARK_HELPER_SOCKET", QString::fromStdString(m_helper->socket()));
        m_env.insert("ASAN_OPTIONS", "detect_leaks=0");
        apptest::keepPublicAddressLocal();
        Defaults::shared().sync();
    }

    // Starts the program and reads the two collectors' process ids.
    QList<pid_t> run(QProcess &prog, const char *mode)
    {
        prog.setProcessEnvironment(m_env);
        prog.start(PATHLARK_QUITPROG,
                   {mode, QString::number(testnet::freeUdpPort()),
                    QString::number(testnet::freeUdpPort())});
        QList<pid_t> pids;
        if (!prog.waitForStarted() ||
            !apptest::waitFor([&] { return prog.canReadLine() || prog.state() != QProcess::Running; },
                              60000))
            return pids;
        for (const QByteArray &p : prog.readLine().trimmed().split(' '))
            if (p.toInt() > 0)
                pids << pid_t(p.toInt());
        return pids;
    }

    std::unique_ptr<helpertest::HelperProcess> m_helper;
    QProcessEnvironment m_env;
};
} // namespace

TEST_F(NetflowQuit, ShutdownStopsEveryCollector)
{
    QProcess prog;
    const QList<pid_t> pids = run(prog, "quit");
    ASSERT_EQ(pids.size(), 2) << prog.readAllStandardError().constData();
    ASSERT_TRUE(prog.waitForFinished(30000));
    EXPECT_EQ(prog.exitCode(), 0);
    EXPECT_EQ(prog.readAll().trimmed(), "quit");
    for (pid_t pid : pids)
        EXPECT_FALSE(ChildProcess::groupAlive(pid)) << pid;
    // Nothing is left to end at the next launch.
    EXPECT_FALSE(AppDelegate::stopLeftoverCollector());
}

TEST_F(NetflowQuit, AKilledRunLeavesNoneOnceTheNextLaunchChecked)
{
    QProcess prog;
    const QList<pid_t> pids = run(prog, "hang");
    ASSERT_EQ(pids.size(), 2) << prog.readAllStandardError().constData();
    ::kill(pid_t(prog.processId()), SIGKILL);
    ASSERT_TRUE(prog.waitForFinished(10000));
    // The next launch's check, with the same cache directory.
    AppDelegate::stopLeftoverCollector();
    for (pid_t pid : pids)
        EXPECT_TRUE(apptest::waitFor([pid] { return !ChildProcess::groupAlive(pid); }, 1000))
            << pid;
}

PATHLARK_APP_TEST_MAIN()

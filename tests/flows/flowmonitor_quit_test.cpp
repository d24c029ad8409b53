// A quit while a flow monitor's refresh is in its rows: the application's own way out ends with
// status 0 and no sanitizer report, whether the refresh ends between rows (the exit then goes
// through the static destructors) or is held past the exit's wait (then nothing is destroyed
// under it).
#include "../app/AppTestEnv.h"
#include "HelperProcess.h"

#include <QProcess>

namespace
{
class FlowMonitorQuit : public ::testing::Test
{
protected:
    // Runs the quit program in `mode` with a helper of its own; its output, once it has ended
    // with status 0.
    static std::string quit(const char *mode)
    {
        helpertest::HelperProcess helper("");
        apptest::keepPublicAddressLocal();
        Defaults::shared().sync();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("PATHLARK_HELPER_SOCKET", QString::fromStdString(helper.socket()));
        env.insert("QT_QPA_PLATFORM", "offscreen");
        // The window kept for its refresh is never freed: the quit leaves it, as it leaves the
        // process.
        env.insert("ASAN_OPTIONS", "detect_leaks=0");
        QProcess prog;
        prog.setProcessEnvironment(env);
        prog.setProcessChannelMode(QProcess::MergedChannels);
        prog.start(PATHLARK_FLOW_QUITPROG, {QString::fromLatin1(mode)});
        EXPECT_TRUE(prog.waitForStarted());
        EXPECT_TRUE(prog.waitForFinished(120000)) << "the quit did not end";
        const std::string out = prog.readAll().toStdString();
        EXPECT_EQ(prog.exitStatus(), QProcess::NormalExit) << out;
        EXPECT_EQ(prog.exitCode(), 0) << out;
        EXPECT_NE(out.find("quitting"), std::string::npos) << out;
        EXPECT_EQ(out.find("Sanitizer"), std::string::npos) << out;
        return out;
    }
};
} // namespace

// Rows of 50 ms each: the refresh stops at the next row once its window closes, so the exit's
// wait sees it end and the exit destroys the static objects.
TEST_F(FlowMonitorQuit, ARefreshEndedBetweenRowsIsWaitedFor)
{
    const std::string out = quit("slow");
    EXPECT_NE(out.find("destroyed"), std::string::npos) << out;
}

// A row held past the exit's wait: the process ends there, and the row, let go only once the
// static objects would be gone, never runs on into them.
TEST_F(FlowMonitorQuit, ARefreshHeldPastTheWaitReachesNothingDestroyed)
{
    const std::string out = quit("held");
    EXPECT_EQ(out.find("destroyed"), std::string::npos) << out;
}

PATHLARK_APP_TEST_MAIN()

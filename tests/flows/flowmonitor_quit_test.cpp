// A quit while a flow monitor's refresh is in its rows: the application's own way out ends with
// status 0 and no sanitizer report, whether the refresh ends between rows (the exit then goes
// through the static destructors) or is held past the exit's wait (then nothing is destroyed
// under it).
#include "../app/AppTestEnv.h"
#include "HelperProcess.h"

#include <QProcess>

namespace
{
class FlowMonitorQuit : public ::testing::TestWithParam<const char *>
{
};
} // namespace

TEST_P(FlowMonitorQuit, EndsCleanlyWhileARefreshIsInItsRows)
{
    const std::string mode = GetParam();
    helpertest::HelperProcess helper("");
    apptest::keepPublicAddressLocal();
    Defaults::shared().sync();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("PATHLARK_HELPER_SOCKET", QString::fromStdString(helper.socket()));
    env.insert("QT_QPA_PLATFORM", "offscreen");
    // The window kept for its refresh is never freed: the quit leaves it, as it leaves the process.
    env.insert("ASAN_OPTIONS", "detect_leaks=0");
    QProcess prog;
    prog.setProcessEnvironment(env);
    prog.setProcessChannelMode(QProcess::MergedChannels);
    prog.start(PATHLARK_FLOW_QUITPROG, {QString::fromStdString(mode)});
    ASSERT_TRUE(prog.waitForStarted());
    ASSERT_TRUE(prog.waitForFinished(120000)) << "the quit did not end";
    const std::string out = prog.readAll().toStdString();
    EXPECT_EQ(prog.exitStatus(), QProcess::NormalExit) << out;
    EXPECT_EQ(prog.exitCode(), 0) << out;
    EXPECT_NE(out.find("quitting"), std::string::npos) << out;
    EXPECT_EQ(out.find("Sanitizer"), std::string::npos) << out;
    // A refresh that ends between rows is waited for and the exit destroys its objects; one held
    // past the wait leaves the process ending at once, with nothing destroyed.
    EXPECT_EQ(out.find("destroyed") != std::string::npos, mode == "slow") << out;
}

INSTANTIATE_TEST_SUITE_P(Refreshes, FlowMonitorQuit, ::testing::Values("slow", "held"),
                         [](const ::testing::TestParamInfo<const char *> &info) {
                             return std::string(info.param);
                         });

PATHLARK_APP_TEST_MAIN()

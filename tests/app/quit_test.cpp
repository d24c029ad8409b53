// The application's quit with a run under way (quit_prog.cpp in the quit laboratory): the run's
// last steps on its way out (its final text, a lookup it waits for) no longer hold the exit, so
// the exit's wait ends within its bound, main returns and the static objects are destroyed,
// with status 0 and no sanitizer report.
#include "AppTestEnv.h"
#include "QuitLab.h"

// A ping whose summary is its last text; the DNS benchmark with a lookup to a server that never
// answers in flight; a name lookup asked as the exit begins; a location database refresh whose
// download never finishes.
TEST(QuitWithARun, TheExitWaitEndsAndTheExitCleansUp)
{
    apptest::keepPublicAddressLocal();
    Defaults::shared().sync();
    quitlab::Lab lab;
    for (const char *mode : {"ping", "dnsbench", "lookup-queued", "mmdbrefresh"}) {
        SCOPED_TRACE(mode);
        const quitlab::Run run = lab.run(PATHLARK_QUITPROG, mode);
        const std::string &out = run.out;
        EXPECT_EQ(run.status, 0) << out;
        EXPECT_NE(out.find("quitting at "), std::string::npos) << out;
        EXPECT_EQ(out.find("work still running"), std::string::npos) << out;
        EXPECT_NE(out.find("exit wait ended"), std::string::npos) << out;
        EXPECT_NE(out.find("destroyed at "), std::string::npos) << out;
        EXPECT_EQ(out.find("Sanitizer"), std::string::npos) << out;
    }
}

PATHLARK_APP_TEST_MAIN()

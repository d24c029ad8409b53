// The application's quit with a run under way (quit_prog.cpp in the quit laboratory): the run's
// last steps on its way out (its final text, a lookup it waits for) no longer hold the exit, so
// the exit's wait ends within its bound, main returns and the static objects are destroyed,
// with status 0 and no sanitizer report. A quit whose teardown waits for the network ends
// within the quit's bound, its settings and its log written.
#include "AppDelegate.h"
#include "AppTestEnv.h"
#include "Logger.h"
#include "QuitLab.h"

#include <QFile>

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

// Qt's own host lookup, unanswered at the quit with a name server that never answers, holds
// Qt's teardown (which waits for its lookup threads) for the resolver's whole time-out, 30 s
// here: the quit's bound ends the process, after the settings' last write and the log.
TEST(QuitWithARun, AHostLookupNeverAnsweredEndsWithinTheQuitBound)
{
    apptest::keepPublicAddressLocal();
    Defaults::shared().saveBool(QStringLiteral("BW_WindowVisible"), false);
    Defaults::shared().sync();
    const auto quits = [] {
        QFile log(Logger::directory() + QLatin1Char('/') + Logger::TMP_LOG);
        return log.open(QIODevice::ReadOnly) ? log.readAll().count("Pathlark quits.") : 0;
    };
    const qsizetype quitsBefore = quits();
    quitlab::Lab lab(true, 30);
    const quitlab::Run run = lab.run(PATHLARK_QUITPROG, "hostlookup");
    const std::string &out = run.out;
    const size_t at = out.find("quitting at ");
    ASSERT_NE(at, std::string::npos) << out;
    const double quitAt = std::stod(out.substr(at + 12));
    EXPECT_EQ(run.status, 0) << out;
    // A failure bound, not a measure: the lookup alone holds the teardown ten times as long.
    EXPECT_LT(run.endedMs - quitAt, double(AppDelegate::kQuitBound.count()) + 3000) << out;
    EXPECT_NE(out.find("exit wait ended"), std::string::npos) << out;
    EXPECT_NE(out.find("the quit still running"), std::string::npos) << out;
    // The bandwidth window was open at the quit, which saves that for the next launch.
    EXPECT_TRUE(
        Defaults(Defaults::defaultPath()).loadBool(QStringLiteral("BW_WindowVisible"), false))
        << out;
    EXPECT_EQ(quits(), quitsBefore + 1) << out;
    EXPECT_EQ(out.find("Sanitizer"), std::string::npos) << out;
}

PATHLARK_APP_TEST_MAIN()

// One Pathlark per user, with the executable and a real helper: a second start for the same
// settings brings the running one forward and ends before it reaches the helper or the log; a
// start after the running one was killed takes its place; of two starts at once one runs; a
// start with other settings is apart.
#include "AppTestEnv.h"

#include "HelperProcess.h"

#include <QProcess>

#include <signal.h>

#include <memory>

namespace
{
using apptest::ExecutableDirs;
using helpertest::HelperProcess;

std::unique_ptr<QProcess> start(const ExecutableDirs &dirs, const HelperProcess &helper)
{
    auto app = std::make_unique<QProcess>();
    app->setProcessEnvironment(dirs.environment(QByteArray::fromStdString(helper.socket())));
    app->start(QStringLiteral(PATHLARK_APP_BIN), {});
    return app;
}

bool reachedHelper(const HelperProcess &helper, const QProcess &app)
{
    return helper.log().find("pid " + std::to_string(app.processId()) + ")") != std::string::npos;
}

// Waits until `app` has started up: its start is the log's `starts`th, and it is connected to
// its helper.
bool startedUp(const ExecutableDirs &dirs, const HelperProcess &helper, const QProcess &app,
               int starts = 1)
{
    return apptest::waitFor(
        [&] {
            return dirs.log().count("Pathlark starts.") == starts && reachedHelper(helper, app);
        },
        60000);
}

bool helperRuns(HelperProcess &helper)
{
    return helper.waitExit(std::chrono::milliseconds(0)) == -1;
}

// A start that ends by itself, within the hand-over's bound and some time to start up.
void expectEndsAtOnce(QProcess &app)
{
    ASSERT_TRUE(app.state() == QProcess::NotRunning || app.waitForFinished(20000))
        << "still running";
    EXPECT_EQ(app.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(app.exitCode(), 0) << app.readAllStandardError().constData();
}

void expectQuitsOnSigterm(QProcess &app)
{
    ::kill(static_cast<pid_t>(app.processId()), SIGTERM);
    ASSERT_TRUE(app.waitForFinished(60000));
    EXPECT_EQ(app.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(app.exitCode(), 0);
}
} // namespace

TEST(OnePathlarkPerUser, ASecondStartBringsTheFirstForwardAndEnds)
{
    HelperProcess helper("");
    const ExecutableDirs dirs;
    auto first = start(dirs, helper);
    ASSERT_TRUE(startedUp(dirs, helper, *first)) << dirs.log().toStdString();

    auto second = start(dirs, helper);
    expectEndsAtOnce(*second);
    EXPECT_TRUE(second->readAllStandardError().contains("brings its windows forward"));
    // The first brought its windows forward and runs on with its helper, which the second never
    // reached (its quit would have ended the helper); the second wrote nothing to the log.
    EXPECT_TRUE(apptest::waitFor([&] { return dirs.log().contains("Started again: "); }))
        << dirs.log().toStdString();
    EXPECT_EQ(first->state(), QProcess::Running);
    EXPECT_TRUE(helperRuns(helper));
    EXPECT_FALSE(reachedHelper(helper, *second));
    EXPECT_EQ(dirs.log().count("Pathlark starts."), 1);

    // Killed, the first leaves its lock and socket file: the next start runs, and is the one a
    // start after it brings forward.
    first->kill();
    ASSERT_TRUE(first->waitForFinished());
    auto third = start(dirs, helper);
    ASSERT_TRUE(startedUp(dirs, helper, *third, 2)) << dirs.log().toStdString();
    auto fourth = start(dirs, helper);
    expectEndsAtOnce(*fourth);
    EXPECT_TRUE(apptest::waitFor([&] { return dirs.log().count("Started again: ") == 2; }))
        << dirs.log().toStdString();
    EXPECT_EQ(third->state(), QProcess::Running);
    EXPECT_TRUE(helperRuns(helper));
    expectQuitsOnSigterm(*third);
}

TEST(OnePathlarkPerUser, OfTwoStartsAtOnceOneRunsAndOtherSettingsAreApart)
{
    HelperProcess helper(""), otherHelper("");
    const ExecutableDirs dirs, otherDirs;
    std::unique_ptr<QProcess> starts[] = {start(dirs, helper), start(dirs, helper),
                                          start(otherDirs, otherHelper)};
    ASSERT_TRUE(apptest::waitFor(
        [&] {
            return starts[0]->state() == QProcess::NotRunning ||
                   starts[1]->state() == QProcess::NotRunning;
        },
        30000));
    const bool firstEnded = starts[0]->state() == QProcess::NotRunning;
    QProcess &ended = *starts[firstEnded ? 0 : 1];
    QProcess &runs = *starts[firstEnded ? 1 : 0];
    expectEndsAtOnce(ended);
    ASSERT_TRUE(startedUp(dirs, helper, runs)) << dirs.log().toStdString();
    ASSERT_TRUE(startedUp(otherDirs, otherHelper, *starts[2])) << otherDirs.log().toStdString();
    EXPECT_FALSE(reachedHelper(helper, ended));
    EXPECT_EQ(runs.state(), QProcess::Running);
    expectQuitsOnSigterm(runs);
    expectQuitsOnSigterm(*starts[2]);
}

PATHLARK_APP_TEST_MAIN()

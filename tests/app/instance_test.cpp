// One Pathlark per user, with the executable and a real helper: a second start for the same
// settings brings the running one forward and ends before it reaches the helper or the log; a
// start after the running one was killed takes its place; of two starts at once one runs; a
// start with other settings is apart; a start during a long quit runs once it ends; a start that
// cannot reach the running one says so on screen and fails; read-only settings still hand over.
#include "AppTestEnv.h"

#include "HelperProcess.h"
#include "SingleInstance.h"
#include "XSession.h"

#include <QCryptographicHash>
#include <QFileInfo>
#include <QProcess>
#include <QScopeGuard>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <unistd.h>

#include <memory>

namespace
{
using apptest::ExecutableDirs;
using helpertest::HelperProcess;

// Offscreen, or on the X server of `display`.
std::unique_ptr<QProcess> start(const ExecutableDirs &dirs, const HelperProcess &helper,
                                const std::string &display = {})
{
    auto app = std::make_unique<QProcess>();
    QProcessEnvironment env = dirs.environment(QByteArray::fromStdString(helper.socket()));
    if (!display.empty()) {
        env.insert("QT_QPA_PLATFORM", "xcb");
        env.insert("DISPLAY", QString::fromStdString(display));
    }
    app->setProcessEnvironment(env);
    app->start(QStringLiteral(PATHLARK_APP_BIN), {});
    return app;
}

// A display no other X server uses.
std::string freeDisplay()
{
    for (int n = 171; n < 400; ++n) {
        const std::string number = std::to_string(n);
        if (access(("/tmp/.X11-unix/X" + number).c_str(), F_OK) != 0 &&
            access(("/tmp/.X" + number + "-lock").c_str(), F_OK) != 0)
            return ":" + number;
    }
    return ":171";
}

QString settingsFolder(const ExecutableDirs &dirs)
{
    return dirs.filePath("config/Pathlark");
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

// A running copy that is stopped (or hung) listens but does not answer: a later start says so on
// screen and on standard error, naming the process, and fails once the message is closed; no
// second copy runs.
TEST(OnePathlarkPerUser, AStartThatCannotReachTheRunningOneSaysSoAndFails)
{
    if (!xsession::have("Xvfb") || !xsession::have("xdotool"))
        GTEST_SKIP() << "Xvfb and xdotool are needed";
    xsession::XServer x(freeDisplay(), "1024x768");
    ASSERT_TRUE(x.ok()) << "Xvfb did not start on " << x.display();
    HelperProcess helper("");
    const ExecutableDirs dirs;
    auto first = start(dirs, helper);
    ASSERT_TRUE(startedUp(dirs, helper, *first)) << dirs.log().toStdString();
    const auto firstPid = static_cast<pid_t>(first->processId());
    ::kill(firstPid, SIGSTOP);
    const auto resume = qScopeGuard([&] { ::kill(firstPid, SIGCONT); });

    auto second = start(dirs, helper, x.display());
    QByteArray said;
    std::string box;
    ASSERT_TRUE(apptest::waitFor(
        [&] {
            said += second->readAllStandardError();
            if (second->state() == QProcess::NotRunning)
                return true;
            box = x.x("xdotool search --onlyvisible --name '^Pathlark$'");
            return !box.empty();
        },
        60000))
        << said.constData();
    EXPECT_TRUE(said.contains("process " + QByteArray::number(firstPid))) << said.constData();
    ASSERT_FALSE(box.empty()) << "no message on screen; " << said.constData();
    // Closed with its button, the message ends the start with a failure.
    x.x("xdotool windowfocus --sync " + box.substr(0, box.find('\n')) + " key Return");
    ASSERT_TRUE(second->waitForFinished(20000)) << "the message did not close";
    EXPECT_EQ(second->exitStatus(), QProcess::NormalExit);
    EXPECT_NE(second->exitCode(), 0);
    EXPECT_FALSE(reachedHelper(helper, *second));
    EXPECT_EQ(dirs.log().count("Pathlark starts."), 1);

    ::kill(firstPid, SIGCONT);
    expectQuitsOnSigterm(*first);
}

// A copy whose quit takes longer than a start waits for an answer (it holds the lock and no
// longer listens, as a quitting copy does): a start made during the quit waits and runs once it
// ends.
TEST(OnePathlarkPerUser, AStartDuringALongQuitRunsOnceItEnds)
{
    HelperProcess helper("");
    const ExecutableDirs dirs;
    const QByteArray lockPath = QFile::encodeName(SingleInstance::lockPath(settingsFolder(dirs)));
    const int lock = ::open(lockPath.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
    const QByteArray pid = QByteArray::number(::getpid()) + '\n';
    ASSERT_EQ(::write(lock, pid.constData(), size_t(pid.size())), pid.size());

    auto app = start(dirs, helper);
    const int quitMs = int(SingleInstance::kHandOverWait.count()) + 2000;
    EXPECT_FALSE(apptest::waitFor(
        [&] {
            return app->state() == QProcess::NotRunning || dirs.log().contains("Pathlark starts.");
        },
        quitMs))
        << app->readAllStandardError().constData();
    ::close(lock); // the quit ends
    ASSERT_TRUE(startedUp(dirs, helper, *app))
        << app->readAllStandardError().constData() << dirs.log().toStdString();
    expectQuitsOnSigterm(*app);
}

// A read-only settings folder (a read-only mount: root writes through any mode), with a lock
// file from before or none: the lock and the socket are in the user's runtime folder, and a
// second start hands over.
TEST(OnePathlarkPerUser, ReadOnlySettingsStillHandOver)
{
    // Mounts of this test process (and the copies it starts) only.
    ASSERT_EQ(::unshare(CLONE_NEWNS), 0) << std::strerror(errno);
    ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
    for (const bool lockFromBefore : {true, false}) {
        SCOPED_TRACE(lockFromBefore ? "a lock file from before" : "no lock file");
        HelperProcess helper("");
        const ExecutableDirs dirs;
        const QString settings = settingsFolder(dirs);
        if (lockFromBefore)
            QFile(SingleInstance::lockPath(settings)).open(QIODevice::WriteOnly);
        const QByteArray mountPoint = QFile::encodeName(settings);
        ASSERT_EQ(
            ::mount(mountPoint.constData(), mountPoint.constData(), nullptr, MS_BIND, nullptr), 0);
        const auto unmount = qScopeGuard([&] {
            ::umount2(mountPoint.constData(), MNT_DETACH);
            // The lock stays where it was held; it is this test's to remove.
            const QByteArray hash =
                QCryptographicHash::hash(QFile::encodeName(QFileInfo(settings).canonicalFilePath()),
                                         QCryptographicHash::Sha256)
                    .toHex();
            QFile::remove(SingleInstance::runtimeFolder() + "/pathlark-" + hash.left(20) + ".lock");
        });
        ASSERT_EQ(::mount(nullptr, mountPoint.constData(), nullptr,
                          MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr),
                  0);

        auto first = start(dirs, helper);
        ASSERT_TRUE(startedUp(dirs, helper, *first)) << dirs.log().toStdString();
        auto second = start(dirs, helper);
        expectEndsAtOnce(*second);
        EXPECT_TRUE(second->readAllStandardError().contains("brings its windows forward"));
        EXPECT_TRUE(apptest::waitFor([&] { return dirs.log().contains("Started again: "); }))
            << dirs.log().toStdString();
        EXPECT_FALSE(reachedHelper(helper, *second));
        EXPECT_EQ(dirs.log().count("Pathlark starts."), 1);
        expectQuitsOnSigterm(*first);
    }
}

PATHLARK_APP_TEST_MAIN()

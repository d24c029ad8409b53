// Running programs: argv without a shell, merged output, exit statuses, one completion after
// the child has ended, no zombie, nothing inherited.
#include "Execute.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <fcntl.h>
#include <mutex>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace std::chrono;

namespace
{
QString writeScript(const QString &path, const QByteArray &body)
{
    QFile f(path);
    EXPECT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("#!/bin/sh\n" + body);
    f.close();
    f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    return path;
}

struct Completion {
    std::mutex m;
    std::condition_variable cv;
    int calls = 0;
    QString output;
    int status = -99;
    bool wait(int ms = 10000)
    {
        std::unique_lock<std::mutex> lock(m);
        return cv.wait_for(lock, milliseconds(ms), [&] { return calls > 0; });
    }
    std::function<void(const QString &, int)> callback()
    {
        return [this](const QString &out, int st) {
            std::lock_guard<std::mutex> hold(m);
            ++calls;
            output = out;
            status = st;
            cv.notify_all();
        };
    }
};

bool isGone(pid_t pid)
{
    // Reaped: no longer our child, and no zombie entry left.
    errno = 0;
    const pid_t r = waitpid(pid, nullptr, WNOHANG);
    return r == -1 && errno == ECHILD;
}
} // namespace

TEST(Execute, ProgramPathWithABlankAndArgumentsAsGiven)
{
    QTemporaryDir dir;
    QDir().mkpath(dir.filePath(QStringLiteral("with blank")));
    const QString prog = writeScript(dir.filePath(QStringLiteral("with blank/show args")),
                                     "for a in \"$@\"; do echo \"[$a]\"; done\n");
    int status = -1;
    const QString out = Execute(
        prog, {QStringLiteral("a b"), QStringLiteral("$(id)"), QStringLiteral("*"), QString()},
        &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(out, QStringLiteral("[a b]\n[$(id)]\n[*]\n[]\n"));
}

TEST(Execute, StatusesOfFailingPrograms)
{
    int status = 0;
    Execute(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), QStringLiteral("exit 3")}, &status);
    EXPECT_EQ(status, 3);
    Execute(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), QStringLiteral("kill -TERM $$")},
            &status);
    EXPECT_EQ(status, 128 + SIGTERM);
    QString out = Execute(QStringLiteral("/nonexistent/program"), {}, &status);
    EXPECT_EQ(status, -1);
    EXPECT_TRUE(out.contains(QStringLiteral("No such file"))) << out.toStdString();
    out = Execute(QStringLiteral("sh"), {QStringLiteral("-c"), QStringLiteral("true")}, &status);
    EXPECT_EQ(status, -1);
    EXPECT_TRUE(out.contains(QStringLiteral("absolute"))) << out.toStdString();
}

TEST(Execute, StderrIsMergedIntoStdout)
{
    int status = -1;
    const QString out = Execute(
        QStringLiteral("/bin/sh"),
        {QStringLiteral("-c"), QStringLiteral("echo one; echo two >&2; echo three")}, &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(out, QStringLiteral("one\ntwo\nthree\n"));
    // Without the warnings; a program that cannot start still says why.
    EXPECT_EQ(ExecuteStdout(QStringLiteral("/bin/sh"),
                            {QStringLiteral("-c"),
                             QStringLiteral("echo one; echo two >&2; echo three; exit 3")},
                            &status),
              QStringLiteral("one\nthree\n"));
    EXPECT_EQ(status, 3);
    EXPECT_FALSE(ExecuteStdout(QStringLiteral("/nonexistent/prog"), {}, &status).isEmpty());
    EXPECT_EQ(status, -1);
}

TEST(Execute, ChildInheritsNoDescriptors)
{
    const int leaky = ::open("/dev/null", O_RDONLY); // without O_CLOEXEC on purpose
    ASSERT_GE(leaky, 0);
    const QString out = Execute(QStringLiteral("/bin/ls"), {QStringLiteral("/proc/self/fd")});
    ::close(leaky);
    // 0, 1, 2 and the descriptor ls opens for the listing itself.
    QStringList fds = out.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    EXPECT_LE(fds.size(), 4) << out.toStdString();
    EXPECT_FALSE(fds.contains(QString::number(leaky)) && leaky > 3) << out.toStdString();
}

TEST(ExecuteAsync, CompletesOnceWithWholeOutputAfterTheChildEnded)
{
    Completion c;
    std::atomic<int> chunks{0};
    auto p = ExecuteAsync(
        QStringLiteral("/bin/sh"),
        {QStringLiteral("-c"), QStringLiteral("i=0; while [ $i -lt 500 ]; do echo line$i; "
                                              "i=$((i+1)); done; echo err >&2; exit 4")},
        c.callback(), [&](const QByteArray &) { ++chunks; });
    ASSERT_TRUE(c.wait());
    EXPECT_EQ(c.status, 4);
    EXPECT_TRUE(c.output.startsWith(QStringLiteral("line0\n")));
    EXPECT_TRUE(c.output.endsWith(QStringLiteral("line499\nerr\n")));
    EXPECT_GE(chunks.load(), 1);
    EXPECT_TRUE(isGone(p->pid()));
    EXPECT_FALSE(p->running());
    std::this_thread::sleep_for(milliseconds(50));
    std::lock_guard<std::mutex> hold(c.m);
    EXPECT_EQ(c.calls, 1);
}

TEST(ExecuteAsync, AGrandchildHoldingTheOutputDoesNotDelayCompletion)
{
    Completion c;
    const auto begin = steady_clock::now();
    auto p = ExecuteAsync(QStringLiteral("/bin/sh"),
                          {QStringLiteral("-c"), QStringLiteral("echo start; sleep 5 & exit 0")},
                          c.callback());
    ASSERT_TRUE(c.wait());
    EXPECT_LT(duration_cast<milliseconds>(steady_clock::now() - begin).count(), 4000);
    EXPECT_EQ(c.status, 0);
    EXPECT_EQ(c.output, QStringLiteral("start\n"));
    EXPECT_TRUE(isGone(p->pid()));
}

TEST(ExecuteAsync, CleanupEndsARunningChild)
{
    Completion c;
    auto p = ExecuteAsync(QStringLiteral("/bin/sleep"), {QStringLiteral("30")}, c.callback());
    EXPECT_TRUE(p->running());
    p->cleanup(2000);
    ASSERT_TRUE(c.wait());
    EXPECT_EQ(c.status, 128 + SIGTERM);
    EXPECT_TRUE(isGone(p->pid()));
    p->cleanup(); // harmless once ended
}

TEST(ExecuteAsync, UnstartableProgramCompletesWithFailure)
{
    Completion c;
    auto p = ExecuteAsync(QStringLiteral("/nonexistent"), {}, c.callback());
    ASSERT_TRUE(c.wait());
    EXPECT_EQ(c.status, -1);
    EXPECT_FALSE(p->running());
}

TEST(Processes, NamesAndPathsFromProc)
{
    EXPECT_EQ(pidname(getpid()), QStringLiteral("toolbench_execu"));
    EXPECT_TRUE(pidpath(getpid()).endsWith(QStringLiteral("/toolbench_execute_test")));
    EXPECT_EQ(bundlepathforpid(getpid()), pidpath(getpid()));
    EXPECT_TRUE(pidname(-5).isEmpty());
    EXPECT_TRUE(pidpath(0).isEmpty());
    int status = -1;
    EXPECT_EQ(syscmd(QStringLiteral("echo fixed | tr a-z A-Z"), &status),
              QStringLiteral("FIXED\n"));
    EXPECT_EQ(status, 0);
}

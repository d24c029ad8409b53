// One copy per settings folder: a later claim hands over to the holder, the holder takes only
// its user's one request, and what a killed holder or its children leave does not stop the next.
#include "SingleInstance.h"
#include "qtapp.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QScopeGuard>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstring>
#include <future>

#include <poll.h>
#include <time.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{
// The holder is asked on its event loop: the later claim runs on a thread of its own while this
// one turns the loop.
std::unique_ptr<SingleInstance> claimElsewhere(const QString &folder,
                                               std::chrono::milliseconds wait)
{
    auto later = std::async(std::launch::async,
                            [&] { return SingleInstance::claim(folder, nullptr, wait); });
    spinUntil([&] { return later.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
              30000);
    return later.get();
}

// What a peer of `uid` that sends `bytes` on `socket` gets before the holder closes the
// connection, which it must do within its own wait for a request and a little more: in a child
// process, so that it can be another user.
enum class Peer { Answered, Closed, StillOpen, NoConnection, Failed };
Peer ask(const QString &socketPath, const QByteArray &bytes, uid_t uid)
{
    const QByteArray path = QFile::encodeName(socketPath);
    const QByteArray &answer = SingleInstance::kReopened;
    const long closeBound = long(SingleInstance::kRequestWait.count()) + 1000;
    const pid_t pid = fork();
    if (pid == 0) {
        if (setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0)
            _exit(int(Peer::Failed));
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        memcpy(addr.sun_path, path.constData(), size_t(path.size()));
        const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0)
            _exit(int(Peer::NoConnection));
        if (!bytes.isEmpty() &&
            send(fd, bytes.constData(), size_t(bytes.size()), MSG_NOSIGNAL) != bytes.size())
            _exit(int(Peer::Closed)); // dropped while still sending
        char got[64];
        size_t have = 0;
        pollfd p{fd, POLLIN, 0};
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        const long deadline = now.tv_sec * 1000 + now.tv_nsec / 1000000 + closeBound;
        for (;;) {
            clock_gettime(CLOCK_MONOTONIC, &now);
            const long left = deadline - (now.tv_sec * 1000 + now.tv_nsec / 1000000);
            if (left <= 0 || poll(&p, 1, int(left)) != 1)
                _exit(int(Peer::StillOpen));
            const ssize_t n = recv(fd, got + have, sizeof got - have, 0);
            if (n <= 0)
                break;
            have += size_t(n);
        }
        // Nothing that allocates: other threads of this process may have held a lock at fork().
        const bool answered =
            have == size_t(answer.size()) && memcmp(got, answer.constData(), have) == 0;
        _exit(int(answered ? Peer::Answered : Peer::Closed));
    }
    int status = 0;
    spinUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 30000);
    return WIFEXITED(status) ? Peer(WEXITSTATUS(status)) : Peer::Failed;
}

class SingleInstanceTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        qtApp();
        ASSERT_TRUE(m_dir.isValid());
        // The runtime folder (for socket paths too long for the settings folder) is this test's.
        QDir().mkpath(m_dir.filePath("runtime"));
        QFile::setPermissions(m_dir.filePath("runtime"),
                              QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        setenv("XDG_RUNTIME_DIR", QFile::encodeName(m_dir.filePath("runtime")).constData(), 1);
    }
    QString folder(const QString &name) const { return m_dir.filePath(name); }
    QTemporaryDir m_dir;
};
} // namespace

// Where the runtime folder keeps the lock or socket of `folder`.
QString inRuntimeFolder(const QString &folder, const char *suffix)
{
    QString canonical = QFileInfo(folder).canonicalFilePath();
    if (canonical.isEmpty())
        canonical = QDir::cleanPath(QFileInfo(folder).absoluteFilePath());
    const QByteArray hash =
        QCryptographicHash::hash(QFile::encodeName(canonical), QCryptographicHash::Sha256).toHex();
    return SingleInstance::runtimeFolder() + "/pathlark-" + hash.left(20) + suffix;
}

// A later claim of the folder hands over: the holder is asked once. That holds for a folder whose
// path is too long for a socket address beside it, and for one that cannot be made, whose lock
// and socket are in the user's runtime folder: a claim from an environment with no
// XDG_RUNTIME_DIR finds them there too.
TEST_F(SingleInstanceTest, LaterClaimHandsOverToTheHolder)
{
    ASSERT_FALSE(SingleInstance::runtimeFolder().isEmpty());
    const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
    QFile(folder("file")).open(QIODevice::WriteOnly);
    const struct {
        const char *what;
        QString name;
        bool lockInRuntimeFolder;
    } cases[] = {
        {"a folder", QStringLiteral("Pathlark"), false},
        {"a long path", QString(120, QLatin1Char('p')) + QStringLiteral("/Pathlark"), false},
        {"a folder that cannot be made", QStringLiteral("file/Pathlark"), true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const QString settings = folder(c.name);
        setenv("XDG_RUNTIME_DIR", runtime.constData(), 1);
        auto holder = SingleInstance::claim(settings);
        ASSERT_NE(holder, nullptr);
        ASSERT_TRUE(holder->listening());
        EXPECT_LT(QFile::encodeName(SingleInstance::socketPath(settings)).size(),
                  int(sizeof(sockaddr_un::sun_path)));
        const QString runtimeLock = inRuntimeFolder(settings, ".lock");
        EXPECT_EQ(QFile::exists(runtimeLock), c.lockInRuntimeFolder);
        int asked = 0;
        QObject::connect(holder.get(), &SingleInstance::reopenRequested, [&] { ++asked; });
        // The same folder spelled another way, from a shell with no runtime folder set.
        unsetenv("XDG_RUNTIME_DIR");
        EXPECT_EQ(claimElsewhere(settings + "/", SingleInstance::kHandOverWait), nullptr);
        EXPECT_EQ(asked, 1);
        // Another folder is not this one's: its claim does not wait on this holder.
        EXPECT_NE(SingleInstance::claim(settings + "-other"), nullptr);
        EXPECT_EQ(asked, 1);
        holder.reset();
        QFile::remove(runtimeLock);
        QFile::remove(inRuntimeFolder(settings + "-other", ".lock"));
    }
    setenv("XDG_RUNTIME_DIR", runtime.constData(), 1);
}

// A start that cannot hand over says why and names the holder: one that listens but does not
// answer, and one that holds the lock and listens nowhere (a quit that does not end).
TEST_F(SingleInstanceTest, AStartThatCannotHandOverNamesTheHolder)
{
    const QString settings = folder("Pathlark");
    auto holder = SingleInstance::claim(settings);
    ASSERT_NE(holder, nullptr);
    const auto wait = std::chrono::milliseconds(300);
    for (const bool listening : {true, false}) {
        SCOPED_TRACE(listening ? "listening" : "not listening");
        if (!listening)
            holder->stopListening();
        // This thread does not turn the holder's event loop, so it cannot answer.
        QString failure;
        EXPECT_EQ(SingleInstance::claim(settings, &failure, wait, wait), nullptr);
        EXPECT_TRUE(failure.contains(QStringLiteral("process %1").arg(getpid())))
            << failure.toStdString();
    }
}

// Only the fixed request of this user is taken; anything else is dropped unanswered.
TEST_F(SingleInstanceTest, TakesOnlyItsUsersRequest)
{
    // A folder others may enter and a socket others may write: what keeps them out is the
    // holder's check of who connected.
    QFile::setPermissions(m_dir.path(),
                          QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ExeOther);
    const QString settings = folder("Pathlark");
    auto holder = SingleInstance::claim(settings);
    ASSERT_NE(holder, nullptr);
    QFile::setPermissions(settings,
                          QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ExeOther);
    const QString socket = SingleInstance::socketPath(settings);
    chmod(QFile::encodeName(socket).constData(), 0666);
    int asked = 0;
    QObject::connect(holder.get(), &SingleInstance::reopenRequested, [&] { ++asked; });

    const struct {
        const char *what;
        QByteArray bytes;
        uid_t uid;
        Peer expected;
    } cases[] = {
        {"another request", "pathlark quit\n", getuid(), Peer::Closed},
        {"the request cut short, then silence", SingleInstance::kReopen.left(5), getuid(),
         Peer::Closed},
        {"a flood", QByteArray(1 << 20, 'p'), getuid(), Peer::Closed},
        {"another user's request", SingleInstance::kReopen, 65534, Peer::Closed},
        {"the request", SingleInstance::kReopen, getuid(), Peer::Answered},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const int before = asked;
        EXPECT_EQ(ask(socket, c.bytes, c.uid), c.expected);
        EXPECT_EQ(asked - before, c.expected == Peer::Answered ? 1 : 0);
    }
}

// A socket file left by a holder that was killed is replaced, and a child the holder started
// (which outlives it) does not keep the lock.
TEST_F(SingleInstanceTest, WhatAHolderLeavesDoesNotStopTheNext)
{
    const QString settings = folder("Pathlark");
    QDir().mkpath(settings);
    {
        const QByteArray path = QFile::encodeName(SingleInstance::socketPath(settings));
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        memcpy(addr.sun_path, path.constData(), size_t(path.size()));
        const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
        close(fd); // the file stays, as after a kill -9
    }
    auto holder = SingleInstance::claim(settings);
    ASSERT_NE(holder, nullptr);
    ASSERT_TRUE(holder->listening());

    pid_t child = -1;
    const char *const argv[] = {"/bin/sleep", "60", nullptr};
    ASSERT_EQ(posix_spawn(&child, argv[0], nullptr, nullptr, const_cast<char **>(argv), environ),
              0);
    EXPECT_EQ(claimElsewhere(settings, SingleInstance::kHandOverWait), nullptr);
    holder.reset();
    // With the child still running the lock is free.
    EXPECT_NE(SingleInstance::claim(settings, nullptr, std::chrono::milliseconds(1000)), nullptr);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
}

// Where the user's runtime folder is not safe (here another user's, open to others), a settings
// folder that cannot hold the lock leaves nowhere to hold it: the claim fails and says so rather
// than running unguarded. As another user, in a process of its own.
TEST_F(SingleInstanceTest, NowhereSafeForTheLockFailsClosed)
{
    ::testing::GTEST_FLAG(death_test_style) = "threadsafe";
    const uid_t nobody = 65534;
    const QByteArray runtime = "/tmp/pathlark-" + QByteArray::number(nobody);
    struct stat st {
    };
    if (lstat(runtime.constData(), &st) == 0 && st.st_uid == nobody)
        GTEST_SKIP() << runtime.constData() << " is that user's own";
    ASSERT_TRUE(mkdir(runtime.constData(), 0777) == 0 || errno == EEXIST);
    const auto removeRuntime =
        qScopeGuard([&] { QDir(QString::fromLatin1(runtime)).removeRecursively(); });
    ASSERT_EQ(chmod(runtime.constData(), 0777), 0);
    // This test's folder is root's alone: the other user cannot make the settings folder in it.
    const QString settings = folder("Pathlark");
    EXPECT_EXIT(
        {
            if (setresgid(nobody, nobody, nobody) != 0 || setresuid(nobody, nobody, nobody) != 0)
                _exit(2);
            QString failure;
            const bool runs = SingleInstance::claim(settings, &failure) != nullptr;
            _exit(!runs && failure.contains("cannot hold its lock") ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "cannot hold its lock");
}

// One copy per settings folder: a later claim hands over to the holder, the holder takes only
// its user's one request, and what a killed holder or its children leave does not stop the next.
#include "SingleInstance.h"
#include "qtapp.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstring>
#include <future>

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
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
    auto later =
        std::async(std::launch::async, [&] { return SingleInstance::claim(folder, wait); });
    spinUntil([&] { return later.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
              30000);
    return later.get();
}

// What a peer of `uid` that sends `bytes` on `socket` gets before the holder closes the
// connection: in a child process, so that it can be another user.
enum class Peer { Answered, Closed, NoConnection, Failed };
Peer ask(const QString &socketPath, const QByteArray &bytes, uid_t uid)
{
    const QByteArray path = QFile::encodeName(socketPath);
    const QByteArray &answer = SingleInstance::kReopened;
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
        while (poll(&p, 1, 20000) == 1) {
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

// A later claim of the folder hands over: the holder is asked once; and that holds for a folder
// whose path is too long for a socket address beside it, whose socket goes to the runtime folder.
TEST_F(SingleInstanceTest, LaterClaimHandsOverToTheHolder)
{
    const QString longName = QString(120, QLatin1Char('p'));
    for (const QString &name :
         {QStringLiteral("Pathlark"), longName + QStringLiteral("/Pathlark")}) {
        SCOPED_TRACE(name.size());
        const QString settings = folder(name);
        auto holder = SingleInstance::claim(settings);
        ASSERT_NE(holder, nullptr);
        ASSERT_TRUE(holder->listening());
        EXPECT_LT(QFile::encodeName(SingleInstance::socketPath(settings)).size(),
                  int(sizeof(sockaddr_un::sun_path)));
        int asked = 0;
        QObject::connect(holder.get(), &SingleInstance::reopenRequested, [&] { ++asked; });
        // The same folder spelled another way.
        EXPECT_EQ(claimElsewhere(settings + "/", SingleInstance::kHandOverWait), nullptr);
        EXPECT_EQ(asked, 1);
        // Another folder is not this one's: its claim does not wait on this holder.
        EXPECT_NE(SingleInstance::claim(settings + "-other"), nullptr);
        EXPECT_EQ(asked, 1);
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
    EXPECT_NE(SingleInstance::claim(settings, std::chrono::milliseconds(1000)), nullptr);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
}

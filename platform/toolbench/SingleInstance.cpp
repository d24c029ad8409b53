// One running copy per settings folder: an flock()ed lock file (released by the kernel however
// the holder ends, and close-on-exec so that no child keeps it) and a user-only Unix socket on
// which the holder takes the one request of a later start.
#include "SingleInstance.h"
#include "Execute.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QScopeGuard>
#include <QStringList>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

const QByteArray SingleInstance::kReopen = QByteArrayLiteral("pathlark reopen\n");
const QByteArray SingleInstance::kReopened = QByteArrayLiteral("reopened\n");

namespace
{
using Clock = std::chrono::steady_clock;

// A Unix socket address for `path`; none when the path does not fit.
std::optional<sockaddr_un> socketAddress(const QByteArray &path)
{
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.isEmpty() || static_cast<size_t>(path.size()) >= sizeof addr.sun_path)
        return std::nullopt;
    std::memcpy(addr.sun_path, path.constData(), static_cast<size_t>(path.size()));
    return addr;
}

// Only this user may ask (and be asked): the socket's mode keeps others out where the folder
// lets them in, and this keeps them out where a socket of theirs stands at the path.
bool sameUser(int fd)
{
    ucred cred{};
    socklen_t len = sizeof cred;
    return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && len == sizeof cred &&
           cred.uid == ::geteuid();
}

// The holder's process id as it wrote it into the lock file; 0 when not (yet) known.
long holderPid(const QString &lockPath)
{
    QFile f(lockPath);
    if (!f.open(QIODevice::ReadOnly))
        return 0;
    bool ok = false;
    const long pid = f.read(24).trimmed().toLong(&ok);
    return ok && pid > 0 ? pid : 0;
}

// What a later start found on a socket path.
enum class Reached {
    Answered, // the holder brings its windows forward
    NoOne,    // nothing listens (yet, or any more), or it closed without answering (quitting)
    Silent,   // something listens (or its backlog is full) but gave no answer by the deadline
};

// Asks the process listening on `path` to bring its windows forward.
Reached askToReopen(const QString &path, Clock::time_point deadline)
{
    const auto addr = socketAddress(QFile::encodeName(path));
    if (!addr)
        return Reached::NoOne;
    for (;;) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0)
            return Reached::NoOne;
        const auto closeFd = qScopeGuard([fd] { ::close(fd); });
        if (::connect(fd, reinterpret_cast<const sockaddr *>(&*addr), sizeof *addr) != 0) {
            // A full backlog: it listens but does not take connections; ask again until the
            // deadline. Refused or missing: no one listens.
            if (errno != EAGAIN)
                return Reached::NoOne;
            if (Clock::now() >= deadline)
                return Reached::Silent;
            std::this_thread::sleep_for(
                std::min<Clock::duration>(std::chrono::milliseconds(50), deadline - Clock::now()));
            continue;
        }
        if (!sameUser(fd))
            return Reached::NoOne;
        if (::send(fd, SingleInstance::kReopen.constData(),
                   static_cast<size_t>(SingleInstance::kReopen.size()),
                   MSG_NOSIGNAL) != SingleInstance::kReopen.size())
            return Reached::NoOne;
        QByteArray got;
        while (got.size() < SingleInstance::kReopened.size()) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now())
                    .count();
            if (left <= 0)
                return Reached::Silent;
            pollfd p{fd, POLLIN, 0};
            const int ready = ::poll(&p, 1, static_cast<int>(left));
            if (ready < 0 && errno == EINTR)
                continue;
            if (ready < 0)
                return Reached::NoOne;
            if (ready == 0)
                return Reached::Silent;
            char buf[16];
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n < 0 && (errno == EINTR || errno == EAGAIN))
                continue;
            if (n <= 0)
                return Reached::NoOne; // closed without the answer: it is quitting
            got.append(buf, n);
        }
        return got == SingleInstance::kReopened ? Reached::Answered : Reached::NoOne;
    }
}

// The user's runtime folder (made when missing and `make`); empty when it is not there or not safe.
QString userRuntimeFolder(bool make)
{
    // Not XDG_RUNTIME_DIR: a start from a shell where it differs or is unset must find the same
    // folder. logind's folder of the user where it has one (it lasts as long as the user's
    // sessions), else one of the user's own in /tmp (sticky: no one else can move it away).
    const uid_t uid = ::geteuid();
    QByteArray path = "/run/user/" + QByteArray::number(uid);
    struct stat st {
    };
    if (::lstat(path.constData(), &st) != 0) {
        path = "/tmp/pathlark-" + QByteArray::number(uid);
        if (make && ::mkdir(path.constData(), 0700) != 0 && errno != EEXIST)
            return {};
        if (::lstat(path.constData(), &st) != 0)
            return {};
    }
    // Another user's folder, a link or a folder others may enter could hand this user's lock
    // and socket to them.
    if (!S_ISDIR(st.st_mode) || st.st_uid != uid || (st.st_mode & 077) != 0)
        return {};
    return QFile::decodeName(path);
}

// The runtime folder's file for `folder`, named after it; empty where that folder is.
QString runtimeFile(const QString &folder, const char *suffix, bool make)
{
    const QString runtime = userRuntimeFolder(make);
    if (runtime.isEmpty())
        return {};
    const QByteArray name =
        QCryptographicHash::hash(QFile::encodeName(folder), QCryptographicHash::Sha256)
            .toHex()
            .left(20);
    return runtime + QStringLiteral("/pathlark-") + QString::fromLatin1(name) +
           QString::fromLatin1(suffix);
}

void dropPeer(QLocalSocket *peer)
{
    peer->disconnect();
    peer->abort();
    peer->deleteLater();
}
} // namespace

QString SingleInstance::lockPath(const QString &folder)
{
    return folder + QStringLiteral("/pathlark.lock");
}

QString SingleInstance::socketPath(const QString &folder)
{
    const QString beside = folder + QStringLiteral("/pathlark.sock");
    if (socketAddress(QFile::encodeName(beside)))
        return beside;
    return runtimeFile(folder, ".sock", true);
}

QString SingleInstance::runtimeFolder()
{
    return userRuntimeFolder(true);
}

std::unique_ptr<SingleInstance> SingleInstance::claim(const QString &folderPath, QString *failure,
                                                      std::chrono::milliseconds answerWait,
                                                      std::chrono::milliseconds quitWait)
{
    const QString name = QCoreApplication::applicationName();
    QDir().mkpath(folderPath);
    // One folder however it is spelled (a trailing slash, a link on the way).
    QString folder = QFileInfo(folderPath).canonicalFilePath();
    if (folder.isEmpty())
        folder = QDir::cleanPath(QFileInfo(folderPath).absoluteFilePath());
    const auto fail = [&](const QString &text) {
        std::fprintf(stderr, "%s\n", qPrintable(text));
        if (failure != nullptr)
            *failure = text;
        return std::unique_ptr<SingleInstance>();
    };

    // The lock in the folder; where the folder cannot hold it (read-only, not creatable, a file
    // system without locks), in the user's runtime folder. Every start decides alike, so they
    // meet on one lock.
    QString lock;
    int fd = -1;
    QString why;
    for (const bool beside : {true, false}) {
        const QString path = beside ? lockPath(folder) : runtimeFile(folder, ".lock", true);
        if (path.isEmpty()) {
            why += QStringLiteral("; no runtime folder of this user's own");
            continue;
        }
        const QByteArray pathName = QFile::encodeName(path);
        fd = ::open(pathName.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd >= 0 && (::flock(fd, LOCK_EX | LOCK_NB) == 0 || errno == EWOULDBLOCK)) {
            lock = path;
            break;
        }
        why += QStringLiteral("; %1: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno)));
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
    if (fd < 0)
        return fail(QStringLiteral("%1 cannot hold its lock for %2%3. It does not start, as it "
                                   "could not tell whether it already runs for these settings: "
                                   "make one of these places writable and start it again.")
                        .arg(name, folder, why));

    // A holder listens beside the folder's lock or in the runtime folder: a later start asks
    // both (nothing listens in a runtime folder that is not there).
    QStringList sockets;
    for (const QString &path :
         {folder + QStringLiteral("/pathlark.sock"), runtimeFile(folder, ".sock", false)})
        if (!path.isEmpty() && socketAddress(QFile::encodeName(path)) && !sockets.contains(path))
            sockets.append(path);
    const Clock::time_point quitDeadline = Clock::now() + quitWait;
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            const QByteArray pid = QByteArray::number(::getpid()) + '\n';
            if (::ftruncate(fd, 0) != 0 ||
                ::pwrite(fd, pid.constData(), static_cast<size_t>(pid.size()), 0) < 0)
                std::fprintf(stderr, "%s: %s: %s\n", qPrintable(name), qPrintable(lock),
                             std::strerror(errno));
            std::unique_ptr<SingleInstance> one(new SingleInstance(fd, folder));
            one->listen();
            return one;
        }
        if (errno != EWOULDBLOCK && errno != EINTR) {
            const QString text =
                QStringLiteral("%1 cannot lock %2: %3. It does not start, as it "
                               "could not tell whether it already runs for %4.")
                    .arg(name, lock, QString::fromLocal8Bit(std::strerror(errno)), folder);
            ::close(fd);
            return fail(text);
        }
        // Another process holds the lock: it listens, or is about to (it started at the same
        // time), or is quitting and lets go of the lock once its quit ends.
        Reached reached = Reached::NoOne;
        for (const QString &path : sockets) {
            reached = askToReopen(path, Clock::now() + answerWait);
            if (reached != Reached::NoOne)
                break;
        }
        if (reached == Reached::Answered) {
            ::close(fd);
            const long pid = holderPid(lock);
            const QString who = pid > 0 ? QStringLiteral("%1 (process %2)").arg(name).arg(pid)
                                        : QStringLiteral("another %1").arg(name);
            std::fprintf(stderr,
                         "%s already runs for %s and brings its windows forward; "
                         "this start ends\n",
                         qPrintable(who), qPrintable(folder));
            return nullptr;
        }
        if (reached == Reached::Silent || Clock::now() >= quitDeadline) {
            ::close(fd);
            const long pid = holderPid(lock);
            const QString program = pid > 0 ? pidname(static_cast<pid_t>(pid)) : QString();
            QString who = QStringLiteral("Another %1").arg(name);
            if (pid > 0)
                who =
                    program.isEmpty()
                        ? QStringLiteral("%1 (process %2)").arg(name).arg(pid)
                        : QStringLiteral("%1 (process %2, \"%3\")").arg(name).arg(pid).arg(program);
            const QString end =
                pid > 0 ? QStringLiteral("End that process (kill %1, or kill -9 %1 if it stays) "
                                         "and start %2 again.")
                              .arg(pid)
                              .arg(name)
                        : QStringLiteral("End that process and start %1 again.").arg(name);
            const long waited = reached == Reached::Silent ? static_cast<long>(answerWait.count())
                                                           : static_cast<long>(quitWait.count());
            return fail(QStringLiteral("%1 runs for %2 but has not answered within %3 s: it may "
                                       "be stopped or hung. This start ends without opening a "
                                       "window. %4")
                            .arg(who, folder)
                            .arg(waited / 1000.0)
                            .arg(end));
        }
        std::this_thread::sleep_for(
            std::min<Clock::duration>(std::chrono::milliseconds(50), quitDeadline - Clock::now()));
    }
}

SingleInstance::SingleInstance(int lock, QString folder) : m_lock(lock), m_folder(std::move(folder))
{
}

SingleInstance::~SingleInstance()
{
    stopListening();
    if (m_lock >= 0)
        ::close(m_lock);
}

void SingleInstance::listen()
{
    // Beside the lock where the folder takes a socket, else in the runtime folder (a later start
    // asks both).
    QString why;
    for (const bool beside : {true, false}) {
        const QString socket = beside ? m_folder + QStringLiteral("/pathlark.sock")
                                      : runtimeFile(m_folder, ".sock", true);
        if (socket.isEmpty()) {
            why += QStringLiteral("; no runtime folder of this user's own");
            continue;
        }
        const QByteArray path = QFile::encodeName(socket);
        const char *failed = listenOn(path);
        if (failed == nullptr)
            return;
        why += QStringLiteral("; %1 %2: %3")
                   .arg(QString::fromLatin1(failed), socket,
                        QString::fromLocal8Bit(std::strerror(errno)));
    }
    std::fprintf(stderr, "%s: cannot listen%s; a later start cannot reach this one\n",
                 qPrintable(QCoreApplication::applicationName()), qPrintable(why));
}

const char *SingleInstance::listenOn(const QByteArray &path)
{
    const auto addr = socketAddress(path);
    if (!addr) {
        errno = ENAMETOOLONG;
        return "socket";
    }
    // A socket left by a copy that was killed: the lock says no one else listens on it. Anything
    // else at the path is not ours to remove.
    struct stat st {
    };
    if (::lstat(path.constData(), &st) == 0 && S_ISSOCK(st.st_mode))
        ::unlink(path.constData());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return "socket";
    if (::bind(fd, reinterpret_cast<const sockaddr *>(&*addr), sizeof *addr) != 0) {
        const int error = errno;
        ::close(fd);
        errno = error;
        return "bind";
    }
    if (::chmod(path.constData(), 0600) != 0 || ::listen(fd, 8) != 0) {
        const int error = errno;
        ::close(fd);
        ::unlink(path.constData());
        errno = error;
        return "listen";
    }
    m_server = new QLocalServer(this);
    if (!m_server->listen(fd)) {
        delete m_server;
        m_server = nullptr;
        ::close(fd);
        ::unlink(path.constData());
        errno = EINVAL;
        return "listen";
    }
    connect(m_server, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket *peer = m_server->nextPendingConnection())
            answer(peer);
    });
    return nullptr;
}

bool SingleInstance::listening() const
{
    return m_server != nullptr && m_server->isListening();
}

void SingleInstance::stopListening()
{
    if (m_server == nullptr)
        return;
    for (QLocalSocket *peer : m_server->findChildren<QLocalSocket *>(Qt::FindDirectChildrenOnly))
        dropPeer(peer);
    m_server->close(); // removes the socket file
}

void SingleInstance::answer(QLocalSocket *peer)
{
    if (!sameUser(static_cast<int>(peer->socketDescriptor()))) {
        dropPeer(peer);
        return;
    }
    // Nothing more than the request is read, and a peer that does not send it is dropped.
    peer->setReadBufferSize(kReopen.size());
    QTimer::singleShot(kRequestWait, peer, [peer] { dropPeer(peer); });
    connect(peer, &QLocalSocket::disconnected, peer, &QObject::deleteLater);
    connect(peer, &QLocalSocket::readyRead, this, [this, peer] {
        const QByteArray got = peer->peek(kReopen.size());
        if (!kReopen.startsWith(got)) {
            dropPeer(peer);
            return;
        }
        if (got.size() < kReopen.size())
            return;
        peer->read(kReopen.size());
        emit reopenRequested();
        peer->write(kReopened);
        peer->disconnectFromServer();
    });
}

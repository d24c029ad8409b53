// One running copy per settings folder: an flock()ed lock file (released by the kernel however
// the holder ends, and close-on-exec so that no child keeps it) and a user-only Unix socket on
// which the holder takes the one request of a later start.
#include "SingleInstance.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QScopeGuard>
#include <QStandardPaths>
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

// Asks the process listening on `path` to bring its windows forward; true once it answered.
bool askToReopen(const QString &path, Clock::time_point deadline)
{
    const auto addr = socketAddress(QFile::encodeName(path));
    if (!addr)
        return false;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return false;
    const auto closeFd = qScopeGuard([fd] { ::close(fd); });
    // Refused or missing: no one listens (yet, or any more); a full backlog says "again".
    if (::connect(fd, reinterpret_cast<const sockaddr *>(&*addr), sizeof *addr) != 0 ||
        !sameUser(fd))
        return false;
    if (::send(fd, SingleInstance::kReopen.constData(),
               static_cast<size_t>(SingleInstance::kReopen.size()),
               MSG_NOSIGNAL) != SingleInstance::kReopen.size())
        return false;
    QByteArray got;
    while (got.size() < SingleInstance::kReopened.size()) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            return false;
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return false;
        char buf[16];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n <= 0)
            return false; // closed without the answer: it is quitting, or refused the request
        got.append(buf, n);
    }
    return got == SingleInstance::kReopened;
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
    // The runtime folder is the user's own (Qt makes one, mode 0700, where XDG has none).
    const QByteArray name =
        QCryptographicHash::hash(QFile::encodeName(folder), QCryptographicHash::Sha256)
            .toHex()
            .left(20);
    return QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation) +
           QStringLiteral("/pathlark-") + QString::fromLatin1(name) + QStringLiteral(".sock");
}

std::unique_ptr<SingleInstance> SingleInstance::claim(const QString &folderPath,
                                                      std::chrono::milliseconds wait)
{
    const QString name = QCoreApplication::applicationName();
    QDir().mkpath(folderPath);
    // One folder however it is spelled (a trailing slash, a link on the way).
    QString folder = QFileInfo(folderPath).canonicalFilePath();
    if (folder.isEmpty())
        folder = QFileInfo(folderPath).absoluteFilePath();
    const QString lock = lockPath(folder);
    const QByteArray lockName = QFile::encodeName(lock);
    bool writable = true;
    int fd = ::open(lockName.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        // A read-only folder can still hold a lock file made before.
        writable = false;
        fd = ::open(lockName.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    }
    if (fd < 0) {
        std::fprintf(stderr, "%s: %s: %s; runs without checking for another copy\n",
                     qPrintable(name), lockName.constData(), std::strerror(errno));
        return std::unique_ptr<SingleInstance>(new SingleInstance(-1, {}));
    }
    const QString socket = socketPath(folder);
    const Clock::time_point deadline = Clock::now() + wait;
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            if (writable) {
                const QByteArray pid = QByteArray::number(::getpid()) + '\n';
                if (::ftruncate(fd, 0) != 0 ||
                    ::pwrite(fd, pid.constData(), static_cast<size_t>(pid.size()), 0) < 0)
                    std::fprintf(stderr, "%s: %s: %s\n", qPrintable(name), lockName.constData(),
                                 std::strerror(errno));
            }
            std::unique_ptr<SingleInstance> one(new SingleInstance(fd, socket));
            one->listen();
            return one;
        }
        if (errno != EWOULDBLOCK && errno != EINTR) {
            std::fprintf(stderr, "%s: cannot lock %s: %s; runs without checking for another copy\n",
                         qPrintable(name), lockName.constData(), std::strerror(errno));
            ::close(fd);
            return std::unique_ptr<SingleInstance>(new SingleInstance(-1, {}));
        }
        // Another process holds the lock: it listens, or is about to (it started at the same
        // time), or is quitting and lets go of the lock soon.
        const bool answered = askToReopen(socket, deadline);
        if (answered || Clock::now() >= deadline) {
            ::close(fd);
            const long pid = holderPid(lock);
            const QString who = pid > 0 ? QStringLiteral("%1 (process %2)").arg(name).arg(pid)
                                        : QStringLiteral("another %1").arg(name);
            if (answered)
                std::fprintf(stderr,
                             "%s already runs for %s and brings its windows forward; "
                             "this start ends\n",
                             qPrintable(who), qPrintable(folder));
            else
                std::fprintf(stderr,
                             "%s holds %s but did not answer on %s within %lld ms; "
                             "this start ends\n",
                             qPrintable(who), lockName.constData(), qPrintable(socket),
                             static_cast<long long>(wait.count()));
            return nullptr;
        }
        std::this_thread::sleep_for(
            std::min<Clock::duration>(std::chrono::milliseconds(50), deadline - Clock::now()));
    }
}

SingleInstance::SingleInstance(int lock, QString socket) : m_lock(lock), m_socket(std::move(socket))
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
    const QByteArray path = QFile::encodeName(m_socket);
    const auto addr = socketAddress(path);
    const QString name = QCoreApplication::applicationName();
    auto fail = [&](const char *what) {
        std::fprintf(stderr, "%s: %s %s: %s; a later start cannot reach this one\n",
                     qPrintable(name), what, path.constData(), std::strerror(errno));
    };
    if (!addr) {
        errno = ENAMETOOLONG;
        return fail("socket");
    }
    // A socket left by a copy that was killed: the lock says no one else listens on it. Anything
    // else at the path is not ours to remove.
    struct stat st {
    };
    if (::lstat(path.constData(), &st) == 0 && S_ISSOCK(st.st_mode))
        ::unlink(path.constData());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return fail("socket");
    if (::bind(fd, reinterpret_cast<const sockaddr *>(&*addr), sizeof *addr) != 0) {
        fail("bind");
        ::close(fd);
        return;
    }
    if (::chmod(path.constData(), 0600) != 0 || ::listen(fd, 8) != 0) {
        fail("listen");
        ::close(fd);
        ::unlink(path.constData());
        return;
    }
    m_server = new QLocalServer(this);
    if (!m_server->listen(fd)) {
        std::fprintf(stderr, "%s: %s: %s\n", qPrintable(name), path.constData(),
                     qPrintable(m_server->errorString()));
        delete m_server;
        m_server = nullptr;
        ::close(fd);
        ::unlink(path.constData());
        return;
    }
    connect(m_server, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket *peer = m_server->nextPendingConnection())
            answer(peer);
    });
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

// The NetFlow import: the collector's configuration, its life as a child process group, and the
// reader of its comma-separated output.
#include "Netflow.h"

#include "Constants.h"
#include "Files.h"
#include "Logger.h"
#include "MainThread.h"
#include "Path.h"
#include "Shell.h"

#include <QFile>
#include <QScopeGuard>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <mutex>
#include <netinet/in.h>
#include <thread>
#include <vector>

namespace
{
// Longest unfinished error line kept.
constexpr qsizetype kMaxCarry = 64 * 1024;
// How long start waits for the collector to say it listens (it takes a fraction of a second).
constexpr auto kStartWait = std::chrono::seconds(5);
const QString kReady = QStringLiteral("waiting for NetFlow/IPFIX data");

std::mutex s_liveMutex;
std::vector<std::weak_ptr<ChildProcess>> s_live; // collectors running in this process

// The cache's record of running collectors, one "PID STARTTIME" line each, read at the next
// launch to end collectors a crashed run left behind.
std::mutex s_recordMutex;

void recordCollector(pid_t pid, unsigned long long startTime, bool add)
{
    std::lock_guard<std::mutex> hold(s_recordMutex);
    const QString path = Netflow::collectorPidFile();
    if (path.isEmpty())
        return;
    QStringList lines;
    QFile f(path);
    if (f.open(QIODevice::ReadOnly))
        lines = QString::fromLatin1(f.read(64 * 1024)).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    f.close();
    const QString pidText = QString::number(pid);
    lines.removeIf([&](const QString &l) { return l.section(QLatin1Char(' '), 0, 0) == pidText; });
    if (add)
        lines.append(pidText + QLatin1Char(' ') + QString::number(startTime));
    if (lines.isEmpty())
        QFile::remove(path);
    else if (SaveAsTextFile(path, lines.join(QLatin1Char('\n')) + QLatin1Char('\n')))
        log(QStringLiteral("Cant write ") + path);
}

} // namespace

Netflow::Netflow() : m_launch(std::make_shared<Launch>())
{
    // Made on the GUI thread before any collector starts: the quit ends what runs.
    static std::once_flag wired;
    std::call_once(wired, [] { Shell::shared().stopNetflowCollectors = &Netflow::stopAll; });
}

Netflow::~Netflow()
{
    // A collector left running would hold the port and outlive its owner.
    stop();
}

std::optional<QString> Netflow::configPath()
{
    const std::optional<QString> cache = Path::cache();
    if (!cache)
        return std::nullopt;
    return *cache + QStringLiteral("/nfacctd.conf");
}

QString Netflow::configText()
{
    static const char *const keys[] = {"peer_src_ip", "src_host",  "dst_host",
                                       "src_port",    "dst_port",  "proto",
                                       "timestamp_start", "timestamp_end"};
    QString aggregate = QStringLiteral("aggregate[data]:");
    for (const char *key : keys) {
        aggregate += QLatin1Char(' ') + QLatin1String(key);
        if (key != keys[std::size(keys) - 1])
            aggregate += QLatin1Char(',');
    }
    return QStringLiteral("plugins: print[data]\n") + aggregate +
           QStringLiteral("\nprint_output[data]: csv\nprint_refresh_time[data]: 10\n");
}

void Netflow::setEndHandler(EndHandler handler)
{
    std::lock_guard<std::mutex> hold(m_launch->mutex);
    m_launch->onEnd = std::move(handler);
}

void Netflow::prepare(const QString &addr, Receiver receiver)
{
    m_reader.prepare(addr, std::move(receiver));
}

void Netflow::readData(const QByteArray &chunk)
{
    m_reader.readData(chunk);
}

bool Netflow::listening() const
{
    std::lock_guard<std::mutex> hold(m_launch->mutex);
    return m_launch->ready && !m_launch->ended;
}

pid_t Netflow::collectorPid() const
{
    return m_collector ? m_collector->pid() : -1;
}

bool Netflow::start(int port, const QString &addr, Receiver receiver)
{
    if (port < 0 || port > 65535 || m_collector)
        return false;
    {
        std::lock_guard<std::mutex> hold(m_launch->mutex);
        if (m_launch->stopping)
            return false;
    }
    if (port_inuse(IPPROTO_UDP, port) != 0)
        return false;
    prepare(addr, std::move(receiver));
    const std::optional<QString> path = configPath();
    if (!path)
        return false;
    if (SaveAsTextFile(*path, configText())) {
        log(QStringLiteral("Cant write nfacctd.conf: ") + *path);
        return false;
    }
    m_read.emplace(QStringLiteral("Netflow"));
    ChildProcess::Handlers handlers;
    handlers.output = [this](const QByteArray &chunk) {
        m_read->async([this, chunk] { readData(chunk); });
    };
    handlers.error = [this](const QByteArray &chunk) { onError(chunk); };
    handlers.ended = [this](int status) { onEnded(status); };
    QString why;
    // The collector gets SIGKILL when the application dies.
    std::unique_lock<std::mutex> stopLock(m_stop_mutex);
    m_collector = ChildProcess::start(
        NFACCTD, {QStringLiteral("-l"), QString::number(port), QStringLiteral("-f"), *path},
        std::move(handlers), &why);
    if (!m_collector) {
        log(QStringLiteral("Exception caught in ") + NFACCTD + QStringLiteral(": ") + why);
        m_read.reset();
        return false;
    }
    recordCollector(m_collector->pid(), ChildProcess::startTime(m_collector->pid()), true);
    stopLock.unlock();
    {
        std::lock_guard<std::mutex> hold(s_liveMutex);
        std::erase_if(s_live, [](const std::weak_ptr<ChildProcess> &c) { return c.expired(); });
        s_live.push_back(m_collector);
    }
    std::unique_lock<std::mutex> lock(m_launch->mutex);
    m_launch->cond.wait_for(
        lock, kStartWait, [&] { return m_launch->ready || m_launch->ended || m_launch->stopping; });
    m_launch->starting = false;
    if (m_launch->stopping && !m_launch->ready) {
        lock.unlock();
        stop();
        return false;
    }
    if (m_launch->ended && !m_launch->ready) {
        // The port may be held by a socket the IPv4 test cannot see (an IPv6-only one).
        const QString said = m_launch->said;
        lock.unlock();
        log(QStringLiteral("Cannot start Netflow: ") + said);
        stop();
        return false;
    }
    return true;
}

void Netflow::onError(const QByteArray &chunk)
{
    // The lines are logged after the lock is let go: a write to the log file can wait for the
    // disk, and a stop on the GUI thread takes this lock.
    QStringList lines;
    const auto logLines = qScopeGuard([&lines] {
        for (const QString &line : std::as_const(lines))
            log(QStringLiteral("nfacctd: ") + line);
    });
    std::unique_lock<std::mutex> lock(m_launch->mutex);
    QByteArray &carry = m_launch->errCarry;
    carry += chunk;
    qsizetype nl;
    bool ready = false;
    while ((nl = carry.indexOf('\n')) >= 0) {
        const QString line = QString::fromUtf8(carry.left(nl)).trimmed();
        carry.remove(0, nl + 1);
        if (line.isEmpty())
            continue;
        lines.append(line);
        if (line.contains(kReady))
            ready = true;
        else if (line.contains(QLatin1String("ERROR")))
            m_launch->said = line;
    }
    if (carry.size() > kMaxCarry)
        carry.clear();
    if (ready && !m_launch->ready) {
        m_launch->ready = true;
        m_launch->cond.notify_all();
    }
}

void Netflow::onEnded(int status)
{
    std::unique_lock<std::mutex> lock(m_launch->mutex);
    m_launch->ended = true;
    m_launch->cond.notify_all();
    if (m_launch->stopping || m_launch->starting)
        return;
    const bool failedStart = !m_launch->ready;
    const QString reason = m_launch->said.isEmpty()
                               ? QStringLiteral("nfacctd ended with status %1").arg(status)
                               : m_launch->said;
    lock.unlock();
    log(QStringLiteral("NetFlow collector ended: ") + reason);
    // Told on the GUI thread, unless the owner stopped the collector in the meantime.
    main_async([launch = m_launch, failedStart, reason] {
        EndHandler handler;
        {
            std::lock_guard<std::mutex> hold(launch->mutex);
            if (!launch->stopping)
                handler = launch->onEnd;
        }
        if (handler)
            handler(failedStart, reason);
    });
}

void Netflow::abandonStart()
{
    std::lock_guard<std::mutex> hold(m_launch->mutex);
    m_launch->stopping = true;
    m_launch->cond.notify_all();
}

void Netflow::stop()
{
    {
        std::lock_guard<std::mutex> hold(m_launch->mutex);
        m_launch->stopping = true;
    }
    std::lock_guard<std::mutex> serial(m_stop_mutex);
    if (m_collector) {
        const pid_t pid = m_collector->pid();
        m_collector->end(kStopGraceMs, SIGINT);
        m_collector.reset();
        recordCollector(pid, 0, false);
    }
    if (m_read) {
        // Chunks already queued are parsed before stop returns. Once the application's exit has
        // begun the pool starts none of them: they are dropped, and a chunk being parsed may still
        // run after stop returns, which the exit's wait covers before anything it reaches goes.
        m_read->sync([] {});
        m_read.reset();
    }
}

QString Netflow::collectorPidFile()
{
    const auto cache = Path::cache();
    return cache ? *cache + QStringLiteral("/nfacctd.pid") : QString();
}

void Netflow::stopAll()
{
    std::vector<std::shared_ptr<ChildProcess>> live;
    {
        std::lock_guard<std::mutex> hold(s_liveMutex);
        for (const std::weak_ptr<ChildProcess> &c : s_live)
            if (std::shared_ptr<ChildProcess> running = c.lock())
                live.push_back(std::move(running));
        s_live.clear();
    }
    // Signalled all at once, so that the whole takes one grace period and not one each.
    std::vector<std::thread> enders;
    for (const std::shared_ptr<ChildProcess> &c : live) {
        enders.emplace_back([c] {
            const pid_t pid = c->pid();
            c->end(kStopGraceMs, SIGINT);
            recordCollector(pid, 0, false);
        });
    }
    for (std::thread &t : enders)
        t.join();
}

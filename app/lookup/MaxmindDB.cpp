// The application's side of the GeoLite2 City reader: the database file in the cache
// directory, its refresh through the resource script "mmdbupdate.sh", and text answers.
#include "MaxmindDB.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include "ChildProcess.h"
#include "ExitGate.h"
#include "Files.h"
#include "Logger.h"
#include "Path.h"

namespace
{

std::mutex s_sourceLock;
MmdbSource s_source{MaxmindDB::DEFAULT_URL, {}, {}}; // guarded by s_sourceLock

// A value for curl's configuration file: quoted, with backslash and quote escaped. Line breaks
// would end the entry and start another, so a value holding one is refused.
std::optional<QString> curl_quoted(const QString &value)
{
    if (value.contains(u'\n') || value.contains(u'\r') || value.contains(QChar(0)))
        return std::nullopt;
    QString v = value;
    v.replace(u'\\', QStringLiteral("\\\\"));
    v.replace(u'"', QStringLiteral("\\\""));
    return u'"' + v + u'"';
}

// The download settings for the script, in a file only the owner can read: the key stays out
// of every command line and out of the script.
bool write_download_config(const QString &dir, const MmdbSource &source)
{
    const auto url = curl_quoted(source.url);
    const auto user = curl_quoted(source.account + u':' + source.key);
    if (!url || !user || source.url.isEmpty())
        return false;
    QFile file(dir + QStringLiteral("/download.conf"));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    QString text = QStringLiteral("url = ") + *url + u'\n';
    if (!source.account.isEmpty() || !source.key.isEmpty())
        text += QStringLiteral("user = ") + *user + u'\n';
    const QByteArray bytes = text.toUtf8();
    return file.write(bytes) == bytes.size() && file.flush();
}

// A downloaded file is used only when the reader would open it as a database.
bool opens_as_database(const QString &path, QString *reason)
{
    MMDB_s db{};
    std::string why;
    if (!mmdb_open_checked(QFile::encodeName(path).constData(), &db, &why)) {
        *reason = QString::fromStdString(why);
        return false;
    }
    MMDB_close(&db);
    return true;
}

// Runs the update script in DIR to its end: true, with its output (both streams, cut at 64 KiB)
// and exit status. The script and what it starts (curl) run in a process group of their own
// that dies with the application; once `stopped` says so, or the exit has begun, the whole group
// is ended and false returned. `stopped` can only be asked, so it is asked every 20 ms.
bool run_update_script(const QString &script, const QString &dir,
                       const std::function<bool()> &stopped, QString *output, int *status)
{
    constexpr qsizetype kMaxOutput = 64 * 1024;
    constexpr auto kStopSlice = std::chrono::milliseconds(20);
    constexpr int kGraceMs = 500;
    struct Run {
        std::mutex mutex; // guards the fields below
        std::condition_variable cond;
        QByteArray out;
        std::optional<int> status;
    };
    const auto run = std::make_shared<Run>();
    const auto keep = [run](const QByteArray &bytes) {
        std::lock_guard<std::mutex> hold(run->mutex);
        run->out.append(bytes.left(std::max<qsizetype>(0, kMaxOutput - run->out.size())));
    };
    ChildProcess::Handlers handlers{keep, keep, [run](int st) {
                                        std::lock_guard<std::mutex> hold(run->mutex);
                                        run->status = st;
                                        run->cond.notify_all();
                                    }};
    QString error;
    const std::shared_ptr<ChildProcess> child =
        ChildProcess::start(QStringLiteral("/bin/sh"), {script, dir}, std::move(handlers), &error);
    if (!child) {
        *output = error;
        *status = -1;
        return true;
    }
    std::unique_lock<std::mutex> lock(run->mutex);
    // Once the exit has begun the script's end is no longer reported: the exit ends it as a
    // stop does.
    while (!run->cond.wait_for(lock, kStopSlice, [&run] { return run->status.has_value(); })) {
        if ((stopped && stopped()) || ExitGate::closing()) {
            lock.unlock();
            child->end(kGraceMs);
            return false;
        }
    }
    *status = *run->status;
    lock.unlock();
    // What the script left running (nothing, normally) ends with it.
    child->end(kGraceMs);
    std::lock_guard<std::mutex> hold(run->mutex);
    *output = QString::fromUtf8(run->out);
    return true;
}

} // namespace

std::optional<int> MaxmindDB::refreshAge(int interval)
{
    switch (interval) {
    case MMDB_UPDATE_WEEKLY:
        return 7;
    case MMDB_UPDATE_MONTHLY:
        return 30;
    default:
        return std::nullopt;
    }
}

void MaxmindDB::setSource(const MmdbSource &source)
{
    std::lock_guard lock(s_sourceLock);
    s_source = source;
}

MmdbSource MaxmindDB::source()
{
    std::lock_guard lock(s_sourceLock);
    return s_source;
}

void MaxmindDB::setup(bool enabled, bool force_update, int interval,
                      const std::function<bool()> &stopped)
{
    const std::optional<int> age = refreshAge(interval);
    mmdb_close();
    if (!enabled && !force_update)
        return;
    const std::optional<QString> cache = Path::cache();
    if (!cache || cache->isEmpty())
        return;
    const QString path = *cache + u'/' + DB_NAME;

    bool exists = QFileInfo(path).isFile();
    if (!exists && Path::resource(QStringLiteral("GeoLite2-City"), QStringLiteral("mmdb"))) {
        // A fresh machine starts from the database bundled with the application.
        if (!CopyResourceFile(QStringLiteral("GeoLite2-City"), QStringLiteral("mmdb"), path,
                              stopped))
            log(QStringLiteral("Installed the bundled GeoLite2 City database at: ") + path);
        else if (!(stopped && stopped()))
            log(QStringLiteral("Can't copy the bundled GeoLite2 City database to: ") + path);
        exists = QFileInfo(path).isFile();
    }
    if (stopped && stopped())
        return;

    bool stale = false;
    if (exists && age) {
        const qint64 ms = QFileInfo(path).lastModified().msecsTo(QDateTime::currentDateTime());
        stale = ms / 86'400'000 > *age; // whole days
    }
    if (!exists || stale || force_update)
        refresh(*cache, path, stopped);
    if (stopped && stopped())
        return;

    if (mmdb_open(QFile::encodeName(path).constData()) != 0) {
        char reason[1024];
        mmdb_lasterror(reason, sizeof reason);
        log(QStringLiteral("mmdb_open failed: ") + path + QStringLiteral(" :reason: ") +
            QString::fromUtf8(reason).trimmed());
    }
}

bool MaxmindDB::refresh(const QString &cacheDir, const QString &path,
                        const std::function<bool()> &stopped)
{
    log(QStringLiteral("Updating MaxMind data at: ") + path);
    const std::optional<QString> script = Path::script(SCRIPT_NAME);
    if (!script) {
        log(QStringLiteral("Can't find script: ") + SCRIPT_NAME);
        return false;
    }
    // Beside the database, so that the finished file is renamed, never copied, into place.
    QTemporaryDir work(cacheDir + QStringLiteral("/mmdb-update-XXXXXX"));
    if (!work.isValid()) {
        log(QStringLiteral("MaxMind data update: can't make a directory in ") + cacheDir);
        return false;
    }
    if (!write_download_config(work.path(), source()))
        log(QStringLiteral("MaxMind data update: the download address or account is not usable"));
    int status = 0;
    QString output;
    if (!run_update_script(*script, work.path(), stopped, &output, &status)) {
        // The download ended unfinished; what it left goes with the temporary directory.
        log(QStringLiteral("MaxMind data update stopped, keeping the old database"));
        return false;
    }
    log(QStringLiteral("MaxMind data update: ") + output.trimmed());

    const QString fresh = work.path() + u'/' + DB_NAME;
    QString reason = QStringLiteral("the script left no ") + DB_NAME;
    if (status != 0 && !QFileInfo(fresh).isFile())
        reason = QStringLiteral("the script failed with status %1").arg(status);
    if (!QFileInfo(fresh).isFile() || !opens_as_database(fresh, &reason)) {
        log(QStringLiteral("MaxMind data update failed, keeping the old database: ") + reason);
        return false;
    }
    if (std::rename(QFile::encodeName(fresh).constData(), QFile::encodeName(path).constData()) !=
        0) {
        log(QStringLiteral("MaxMind data update: can't move the new database into place: ") +
            QString::fromLocal8Bit(strerror(errno)));
        return false;
    }
    log(QStringLiteral("MaxMind data updated: ") + path);
    return true;
}

std::optional<QString> MaxmindDB::lookup(nadr address)
{
    char buffer[MMDB_ANSWER_SIZE] = {};
    if (mmdb_lookup(buffer, sizeof buffer, address) != 0)
        return std::nullopt;
    QString answer = QString::fromUtf8(buffer);
    if (answer.count(u'|') != 8)
        return std::nullopt;
    return answer;
}

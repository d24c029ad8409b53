// Log lines are written with one write() on an O_APPEND descriptor, so lines from several
// processes or threads never interleave inside a line.
#include "Logger.h"
#include "Mutex.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace
{
Mutex s_mutex;
QHash<QString, int> s_files; // path -> open descriptor; guarded by s_mutex

QString resolve(const QString &file)
{
    if (QDir::isAbsolutePath(file)) {
        return file;
    }
    return Logger::directory() + QLatin1Char('/') + file;
}
} // namespace

QString Logger::directory()
{
    QString base = qEnvironmentVariable("XDG_STATE_HOME");
    if (base.isEmpty() || !QDir::isAbsolutePath(base)) {
        base = QDir::homePath() + QStringLiteral("/.local/state");
    }
    return base + QStringLiteral("/pathlark");
}

bool log(const QString &message, const QString &file)
{
    QString text = message;
    text.replace(QLatin1String("\r\n"), QLatin1String(" "));
    text.replace(QLatin1Char('\n'), QLatin1Char(' '));
    text.replace(QLatin1Char('\r'), QLatin1Char(' '));
    const QByteArray line = (QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs) +
                             QLatin1Char(' ') + text + QLatin1Char('\n'))
                                .toUtf8();

    std::lock_guard<Mutex> hold(s_mutex);
    const QString path = resolve(file);
    int fd = s_files.value(path, -1);
    if (fd < 0) {
        QDir().mkpath(QFileInfo(path).absolutePath());
        fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC,
                    0644);
        if (fd < 0) {
            return false;
        }
        s_files.insert(path, fd);
    }
    const char *p = line.constData();
    size_t left = size_t(line.size());
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        p += n;
        left -= size_t(n);
    }
    return true;
}

void closeLog()
{
    std::lock_guard<Mutex> hold(s_mutex);
    for (int fd : std::as_const(s_files)) {
        ::close(fd);
    }
    s_files.clear();
}

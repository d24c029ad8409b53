// QSaveFile writes to a temporary file beside the target and renames it over the target.
#include "Files.h"
#include "Path.h"

#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

namespace
{
bool saveBytes(const QString &path, const QByteArray &bytes, QString *why = nullptr)
{
    const auto failed = [why](const QString &reason) {
        if (why != nullptr) {
            *why = reason;
        }
        return false;
    };
    if (path.isEmpty()) {
        return failed(QStringLiteral("no file name"));
    }
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        return failed(file.errorString());
    }
    if (file.write(bytes) != bytes.size()) {
        const QString reason = file.errorString();
        file.cancelWriting();
        return failed(reason);
    }
    if (!file.commit()) {
        return failed(file.errorString());
    }
    return true;
}
} // namespace

bool SaveAsTextFile(const QString &path, const QString &text, QString *why)
{
    return !saveBytes(path, text.toUtf8(), why);
}

bool SaveAsTextFile(const QUrl &url, const QString &text, QString *why)
{
    if (!url.isLocalFile()) {
        if (why != nullptr) {
            *why = QStringLiteral("not a local file");
        }
        return true;
    }
    return SaveAsTextFile(url.toLocalFile(), text, why);
}

bool CopyResourceFile(const QString &name, const QString &type, const QString &destination,
                      const std::function<bool()> &stopped)
{
    const auto source = Path::resource(name, type);
    if (!source) {
        return true;
    }
    QFile in(*source);
    if (!in.open(QIODevice::ReadOnly)) {
        return true;
    }
    QDir().mkpath(QFileInfo(destination).absolutePath());
    QSaveFile out(destination);
    if (!out.open(QIODevice::WriteOnly)) {
        return true;
    }
    // In chunks, so that a large resource (the location database) gives way to a stop at once.
    constexpr qint64 CHUNK = 1 << 20;
    while (!in.atEnd()) {
        const QByteArray chunk = in.read(CHUNK);
        if ((stopped && stopped()) || chunk.isEmpty() || out.write(chunk) != chunk.size()) {
            out.cancelWriting();
            return true;
        }
    }
    return !out.commit();
}

bool showinfinder(const QString &path)
{
    const QFileInfo info(path);
    const QString dir = info.isDir() ? info.absoluteFilePath() : info.absolutePath();
    return QDesktopServices::openUrl(QUrl::fromLocalFile(dir));
}

bool openurl(const QUrl &url)
{
    if (!url.isValid()) {
        return false;
    }
    return QDesktopServices::openUrl(url);
}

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
bool saveBytes(const QString &path, const QByteArray &bytes)
{
    if (path.isEmpty()) {
        return false;
    }
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        return false;
    }
    if (file.write(bytes) != bytes.size()) {
        file.cancelWriting();
        return false;
    }
    return file.commit();
}
} // namespace

bool SaveAsTextFile(const QString &path, const QString &text)
{
    return !saveBytes(path, text.toUtf8());
}

bool SaveAsTextFile(const QUrl &url, const QString &text)
{
    if (!url.isLocalFile()) {
        return true;
    }
    return SaveAsTextFile(url.toLocalFile(), text);
}

bool CopyResourceFile(const QString &name, const QString &type, const QString &destination)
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
    return !saveBytes(destination, in.readAll());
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

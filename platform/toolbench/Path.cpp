// Resource lookup order: the override, the build tree, the directory beside the running
// executable (../share/pathlark), the installed data directory.
#include "Path.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

namespace
{
bool usable(const QString &dir)
{
    return !dir.isEmpty() && QFileInfo(dir).isDir();
}
} // namespace

std::optional<QString> Path::cache()
{
    QString dir = QStandardPaths::writableLocation(QStandardPaths::CacheLocation);
    if (dir.isEmpty()) {
        return std::nullopt;
    }
    if (!QDir().mkpath(dir)) {
        return std::nullopt;
    }
    return dir;
}

QString Path::resourceDir()
{
    const QString env = qEnvironmentVariable("PATHLARK_SHARE_DIR");
    if (usable(env)) {
        return env;
    }
    if (usable(QStringLiteral(PATHLARK_BUILD_SHARE))) {
        return QStringLiteral(PATHLARK_BUILD_SHARE);
    }
    if (QCoreApplication::instance() != nullptr) {
        const QString beside =
            QCoreApplication::applicationDirPath() + QStringLiteral("/../share/pathlark");
        if (usable(beside)) {
            return QDir::cleanPath(beside);
        }
    }
    return QStringLiteral(PATHLARK_INSTALL_SHARE);
}

std::optional<QString> Path::resource(const QString &name, const QString &type)
{
    if (name.isEmpty() || name.contains(QLatin1String(".."))) {
        return std::nullopt;
    }
    const QString file = type.isEmpty() ? name : name + QLatin1Char('.') + type;
    const QString path = resourceDir() + QLatin1Char('/') + file;
    if (!QFileInfo(path).isFile()) {
        return std::nullopt;
    }
    return path;
}

std::optional<QString> Path::script(const QString &name)
{
    if (auto p = resource(QStringLiteral("scripts/") + name)) {
        return p;
    }
    return resource(name);
}

QString Path::documents()
{
    const QString docs = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    return usable(docs) ? docs : QDir::homePath();
}

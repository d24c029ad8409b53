// Name, version and program icons. Linux programs carry no icon of their own: desktops find
// one by the program's name in the icon theme or in /usr/share/pixmaps.
#include "AppInfo.h"

#include <QCoreApplication>
#include <QFileInfo>

QString AppBundleVersionName()
{
    // The product's name is fixed; the version is the build's unless the application set one.
    QString version = QCoreApplication::applicationVersion();
    if (version.isEmpty()) {
        version = QStringLiteral(PATHLARK_VERSION);
    }
    return QStringLiteral("Pathlark ") + version;
}

std::optional<QIcon> bundleIcon(const QString &path)
{
    const QString name = QFileInfo(path).fileName();
    if (name.isEmpty() || name.startsWith(QLatin1Char('.'))) {
        return std::nullopt;
    }
    const QIcon themed = QIcon::fromTheme(name);
    if (!themed.isNull()) {
        return themed;
    }
    for (const char *ext : {".png", ".svg", ".xpm"}) {
        const QString file = QStringLiteral("/usr/share/pixmaps/") + name + QLatin1String(ext);
        if (QFileInfo(file).isFile()) {
            QIcon icon(file);
            if (!icon.isNull()) {
                return icon;
            }
        }
    }
    return std::nullopt;
}

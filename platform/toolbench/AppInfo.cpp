// Name, version and program icons. Linux programs carry no icon of their own: desktops find
// one by the program's name in the icon theme or in /usr/share/pixmaps.
#include "AppInfo.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QImageReader>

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

std::optional<QImage> programIconImage(const QString &path, int size)
{
    const QString name = QFileInfo(path).fileName();
    if (name.isEmpty() || name.startsWith(QLatin1Char('.')))
        return std::nullopt;
    QStringList files;
    for (const char *dir : {"32x32", "48x48", "64x64", "128x128", "256x256", "24x24", "16x16"})
        files << QStringLiteral("/usr/share/icons/hicolor/%1/apps/%2.png")
                     .arg(QLatin1String(dir), name);
    files << QStringLiteral("/usr/share/icons/hicolor/scalable/apps/%1.svg").arg(name);
    for (const char *ext : {".png", ".svg", ".xpm"})
        files << QStringLiteral("/usr/share/pixmaps/") + name + QLatin1String(ext);
    for (const QString &file : files) {
        if (!QFileInfo(file).isFile())
            continue;
        QImageReader reader(file);
        if (reader.format() == "svg" || reader.format() == "svgz")
            reader.setScaledSize(QSize(size, size));
        QImage image = reader.read();
        if (image.isNull())
            continue;
        if (image.width() > size || image.height() > size)
            image = image.scaled(size, size, Qt::KeepAspectRatio, Qt::SmoothTransformation);
        return image;
    }
    return std::nullopt;
}

// Wi-Fi link state from sysfs. operstate "up" is up with carrier; a link that reports no
// operstate ("unknown") counts when its carrier file reads 1.
#include "WiFiState.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace
{
QString readSmall(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return QString::fromLatin1(f.read(64)).trimmed();
}
} // namespace

bool WiFi::isActive()
{
    return isActive(QStringLiteral("/sys/class/net"));
}

bool WiFi::isActive(const QString &classNetDir)
{
    const QDir dir(classNetDir);
    const QStringList names = dir.entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::System);
    for (const QString &name : names) {
        const QString base = dir.filePath(name);
        if (!QFileInfo::exists(base + QStringLiteral("/wireless")) &&
            !QFileInfo::exists(base + QStringLiteral("/phy80211")))
            continue;
        const QString state = readSmall(base + QStringLiteral("/operstate"));
        if (state == QLatin1String("up"))
            return true;
        if (state == QLatin1String("unknown") &&
            readSmall(base + QStringLiteral("/carrier")) == QLatin1String("1"))
            return true;
    }
    return false;
}

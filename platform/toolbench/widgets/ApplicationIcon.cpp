// The application's own icon.
#include "ApplicationIcon.h"

#include "Path.h"

QIcon applicationIcon()
{
    if (const auto svg = Path::resource(QStringLiteral("pathlark"), QStringLiteral("svg")))
        return QIcon(*svg);
    return QIcon::fromTheme(QStringLiteral("pathlark"));
}

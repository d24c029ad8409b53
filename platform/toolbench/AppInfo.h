// The application's name and version for display, and the icon that stands for another
// program (by its executable path) in process lists.
#pragma once

#include <QIcon>
#include <QString>

#include <optional>

// "Pathlark 0.1.0": the application's name and version.
QString AppBundleVersionName();
// The icon of the program at `path` from the desktop's icon theme or the shared pixmaps, by the
// executable's name; none when the desktop has no icon for it.
std::optional<QIcon> bundleIcon(const QString &path);

// The application's name and version for display, and the icon that stands for another
// program (by its executable path) in process lists.
#pragma once

#include <QIcon>
#include <QImage>
#include <QString>

#include <optional>

// "Pathlark 0.1.0": the application's name and version.
QString AppBundleVersionName();
// The icon of the program at `path` from the desktop's icon theme or the shared pixmaps, by the
// executable's name; none when the desktop has no icon for it.
std::optional<QIcon> bundleIcon(const QString &path);
// The same program's icon as an image, read from the files the desktop installs for programs
// (the hicolor theme, the shared pixmaps) at about `size` pixels: safe off the GUI thread, where
// the theme search of bundleIcon is not.
std::optional<QImage> programIconImage(const QString &path, int size = 32);

// The application's own icon.
#pragma once

#include <QIcon>

// "pathlark.svg" among the resources, else the icon theme's "pathlark".
QIcon applicationIcon();

// Private XDG folders for a Qt test process: settings, caches, state, data and the runtime
// folder all live below one temporary root, so no test reads or writes the user's own; Qt draws
// offscreen.
#pragma once

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>

#include <cstdlib>

namespace testenv
{

// Call before any Qt object reads the environment.
inline void useXdgRoot(const QByteArray &root)
{
    for (const char *name : {"config", "cache", "state", "data", "runtime"}) {
        QDir().mkpath(QString::fromLocal8Bit(root + '/' + name));
    }
    // Qt refuses a runtime folder that others may enter.
    QFile::setPermissions(QString::fromLocal8Bit(root + "/runtime"),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    setenv("XDG_CONFIG_HOME", (root + "/config").constData(), 1);
    setenv("XDG_CACHE_HOME", (root + "/cache").constData(), 1);
    setenv("XDG_STATE_HOME", (root + "/state").constData(), 1);
    setenv("XDG_DATA_HOME", (root + "/data").constData(), 1);
    setenv("XDG_RUNTIME_DIR", (root + "/runtime").constData(), 1);
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
}

} // namespace testenv

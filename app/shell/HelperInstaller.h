// Installing pathlark2helper on Linux (what BlessHelper does on the system the design came
// from): where systemd runs, socket and service units written by the helper's own --install
// routine under pkexec; elsewhere an application running as root starts the helper itself.
#pragma once

#include <QString>

class HelperInstaller
{
public:
    // The helper executable shipped with the application: PATHLARK_HELPER_BIN, else beside the
    // application, in the build tree, or in libexec. Empty when none is found.
    static QString bundledHelper();

    // Installs (or starts) the helper when it is missing or out of date, so that a client can
    // connect to socketPath. Returns false with the reason in why.
    static bool bless(const QString &socketPath, QString *why = nullptr);

    // True when something accepts connections on socketPath.
    static bool answers(const QString &socketPath);
};

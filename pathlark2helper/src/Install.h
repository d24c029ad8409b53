// Installing and removing the helper as a system service: the fixed routines behind
// "pathlark2helper --install UID" (run through pkexec) and the UNINSTALL request.
#pragma once

#include "HelperWire.h"

#include <sys/types.h>

#include <string>

namespace helper
{

// True when systemd runs the system (socket activation is available).
using helperwire::systemdRuns;

// Copies this executable to its installed place, writes the configuration file admitting uid,
// and (where systemd runs) writes, enables and starts the socket and service units.
// Returns 0 or 1 (the reason logged).
int runInstall(uid_t uid, const std::string &configPath);

// Stops and removes the units, the installed executable and the configuration file.
void runUninstall(const std::string &configPath);

// The unit files' text, exposed for tests.
std::string socketUnitText(const std::string &socketPath);
std::string serviceUnitText(const std::string &helperPath);

} // namespace helper

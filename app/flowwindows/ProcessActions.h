// What the flow table's pop-up menu does with a row's process and port: the terminate sheet (by
// pid and start time through the helper, never by name), showing the executable in the file
// manager, the port of a port cell.
#pragma once

#include <QString>

#include <cstdint>
#include <optional>

class QMessageBox;
class QWidget;

namespace ProcessActions
{

// The process a terminate sheet names: its pid and its start time read when the sheet opened.
struct Target {
    int32_t pid = -1;
    uint64_t startTime = 0;
    QString name;
};
// The target of a row's name and pid texts: none unless the pid text is a decimal pid above 1
// of a process that still exists.
std::optional<Target> terminateTarget(const QString &name, const QString &pidText);

// Opens the window-modal sheet "Terminate process: NAME (pid N)" with Terminate, Force Quit and
// Cancel on `window`; Terminate sends SIGTERM, Force Quit SIGKILL, through the helper. The
// helper is asked on a queue: `window` shows a busy cursor until its answer, and a refusal is
// shown in a second sheet. Returns the sheet (it deletes itself when closed), or null when the
// row names no process.
QMessageBox *alertTerminate(QWidget *window, const QString &name, const QString &pidText);

// Reveals the process in the file manager: the bundle path, else the executable's path. False
// when both are empty or opening failed.
bool showInFinder(const QString &bundlePath, const QString &procPath);

// The port of a port cell: its number, or the port of the service name it shows; none for a
// name the services table does not know (nothing is sent then).
std::optional<uint16_t> portOfCell(const QString &cell);

} // namespace ProcessActions

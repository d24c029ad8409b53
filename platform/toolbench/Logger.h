// The application log: one append-only file, $XDG_STATE_HOME/pathlark/pathlark.log, one line
// per message with a UTC time stamp. Safe from any thread; closeLog() at shutdown, a later
// log() opens the file again.
#pragma once

#include <QString>

namespace Logger
{
// The file name of the application log inside the log directory.
inline const QString TMP_LOG = QStringLiteral("pathlark.log");
// The directory log files go to.
QString directory();
} // namespace Logger

// Appends `message` as one line (line breaks inside it become blanks) to `file`, a name inside
// Logger::directory() or an absolute path. Returns false when the line could not be written.
bool log(const QString &message, const QString &file = Logger::TMP_LOG);
void closeLog();

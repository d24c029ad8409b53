// The helper's log: syslog when /dev/log exists, else standard error (and both in foreground
// runs, so that a test or an administrator sees it on the terminal).
#pragma once

namespace helper
{

void logInit(const char *ident, bool alsoStderr);
void logf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

} // namespace helper

// Logging for pathlark2helper.
#include "HelperLog.h"

#include <syslog.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace helper
{

namespace
{
bool g_syslog = false;
bool g_stderr = true;
std::mutex g_mutex;
} // namespace

void logInit(const char *ident, bool alsoStderr)
{
    g_syslog = access("/dev/log", W_OK) == 0;
    g_stderr = alsoStderr || !g_syslog;
    if (g_syslog)
        openlog(ident, LOG_PID | LOG_NDELAY, LOG_DAEMON);
}

void logf(const char *fmt, ...)
{
    char text[2048];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_syslog)
        syslog(LOG_NOTICE, "%s", text);
    if (g_stderr)
        fprintf(stderr, "pathlark2helper[%d]: %s\n", static_cast<int>(getpid()), text);
}

} // namespace helper

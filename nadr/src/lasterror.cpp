// libnadrdyn: the last-error text. Each thread keeps its own, so a failure on one thread never
// garbles the reason another thread is about to read.
#include "nadr_addr.h"
#include "nadr_internal.h"

#include <time.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {
thread_local char s_lastnetworkerror[1024];
}

extern "C" const char *getlastnetworkerror(void) { return s_lastnetworkerror; }

namespace nadr_internal {

void set_lasterror(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(s_lastnetworkerror, sizeof s_lastnetworkerror, fmt, ap);
    va_end(ap);
}

int fail_errno(int err)
{
    char buf[256];
    // GNU strerror_r returns the text, which may or may not be buf.
    set_lasterror("%s", strerror_r(err, buf, sizeof buf));
    return -1;
}

int fail_family()
{
    set_lasterror("%s", "Invalid network family");
    return -1;
}

int64_t monotonic_ms()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t{ts.tv_sec} * 1000 + ts.tv_nsec / 1000000;
}

} // namespace nadr_internal

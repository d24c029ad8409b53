// libnadrdyn internals shared by the facilities: setting the last-error text, and the clock of
// every wait's deadline.
#pragma once

#include <cerrno>
#include <cstdint>

namespace nadr_internal {

// Formats the thread's last-error text (printf style, cut to 1,023 bytes).
void set_lasterror(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// strerror(err) as the last-error text; returns -1 so callers can "return fail_errno();".
int fail_errno(int err = errno);
// "Invalid network family" as the last-error text; returns -1.
int fail_family();
// Milliseconds of CLOCK_MONOTONIC, the clock of every wait's deadline.
int64_t monotonic_ms();

} // namespace nadr_internal

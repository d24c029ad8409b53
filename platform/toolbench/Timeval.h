// Wall-clock time values in seconds and microseconds, read from a clock that tests can replace,
// and the strptime-style date parser timestamp_tv.
#pragma once

#include <QString>

#include <compare>
#include <cstdint>
#include <sys/time.h>

class Timeval final
{
public:
    // The source of "now": the system clock unless a test installs its own.
    using ClockFunction = timeval (*)();
    static void setClock(ClockFunction clock);
    static void resetClock() { setClock(nullptr); }
    static timeval nowTv();

    Timeval() : m_tv(nowTv()) {}
    explicit Timeval(const timeval &tv);
    static Timeval fromUsec(int64_t usec);

    // Microseconds from this value to now; negative for a time in the future.
    int64_t elapsed() const;
    // The value as microseconds since the epoch.
    int64_t usec() const { return int64_t(m_tv.tv_sec) * 1000000 + m_tv.tv_usec; }
    double seconds() const { return double(usec()) / 1e6; }
    timeval tv() const { return m_tv; }
    // The running time since this value as hours:minutes:seconds ("1:02:03"); 0:00:00 for a
    // time in the future.
    QString hhmmss() const;

    Timeval operator+(int64_t usecs) const { return fromUsec(usec() + usecs); }
    Timeval operator-(int64_t usecs) const { return fromUsec(usec() - usecs); }
    Timeval &operator+=(int64_t usecs) { return *this = *this + usecs; }
    Timeval &operator-=(int64_t usecs) { return *this = *this - usecs; }
    int64_t operator-(const Timeval &other) const { return usec() - other.usec(); }

    // Ordered by seconds, then microseconds.
    std::strong_ordering operator<=>(const Timeval &other) const { return usec() <=> other.usec(); }
    bool operator==(const Timeval &other) const { return usec() == other.usec(); }

private:
    timeval m_tv;
};

// Options of timestamp_tv (bits): TIMESTAMP_LOCAL reads the time in the local time zone;
// TIMESTAMP_FRACTION accepts "." and one to six digits of a second after the format.
enum : unsigned { TIMESTAMP_LOCAL = 1, TIMESTAMP_FRACTION = 2 };

// Parses `text` with a strptime format into `out`; 0 on success, -1 when the text does not match
// the whole format (trailing blanks allowed). Times are UTC unless the format has %z or the
// options ask for local time.
int timestamp_tv(const char *format, const QString &text, timeval &out, unsigned options = 0);

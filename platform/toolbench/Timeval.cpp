// Timeval arithmetic over a replaceable clock.
#include "Timeval.h"

#include <atomic>
#include <cctype>
#include <cstring>
#include <ctime>

namespace
{
std::atomic<Timeval::ClockFunction> s_clock{nullptr};

timeval normalised(int64_t usec)
{
    timeval tv{};
    int64_t sec = usec / 1000000;
    int64_t rest = usec % 1000000;
    if (rest < 0) {
        rest += 1000000;
        sec -= 1;
    }
    tv.tv_sec = time_t(sec);
    tv.tv_usec = suseconds_t(rest);
    return tv;
}
} // namespace

void Timeval::setClock(ClockFunction clock)
{
    s_clock.store(clock);
}

timeval Timeval::nowTv()
{
    if (ClockFunction clock = s_clock.load()) {
        return clock();
    }
    timeval tv{};
    gettimeofday(&tv, nullptr);
    return tv;
}

Timeval::Timeval(const timeval &tv) : m_tv(normalised(int64_t(tv.tv_sec) * 1000000 + tv.tv_usec)) {}

Timeval Timeval::fromUsec(int64_t usec)
{
    return Timeval(normalised(usec));
}

int64_t Timeval::elapsed() const
{
    return Timeval().usec() - usec();
}

QString Timeval::hhmmss() const
{
    int64_t secs = elapsed() / 1000000;
    if (secs < 0) {
        secs = 0;
    }
    return QString::asprintf("%lld:%02d:%02d", static_cast<long long>(secs / 3600),
                             int((secs / 60) % 60), int(secs % 60));
}

int timestamp_tv(const char *format, const QString &text, timeval &out, unsigned options)
{
    if (format == nullptr) {
        return -1;
    }
    const QByteArray bytes = text.toUtf8();
    struct tm tm {
    };
    const char *end = strptime(bytes.constData(), format, &tm);
    if (end == nullptr) {
        return -1;
    }
    suseconds_t usec = 0;
    if ((options & TIMESTAMP_FRACTION) != 0 && *end == '.') {
        int digits = 0;
        for (++end; isdigit(static_cast<unsigned char>(*end)) && digits < 6; ++end, ++digits) {
            usec = usec * 10 + (*end - '0');
        }
        if (digits == 0 || isdigit(static_cast<unsigned char>(*end))) {
            return -1;
        }
        for (; digits < 6; ++digits) {
            usec *= 10;
        }
    }
    while (*end != '\0' && isspace(static_cast<unsigned char>(*end))) {
        ++end;
    }
    if (*end != '\0') {
        return -1;
    }
    const bool zone = strstr(format, "%z") != nullptr;
    const long offset = zone ? tm.tm_gmtoff : 0;
    const bool local = (options & TIMESTAMP_LOCAL) != 0 && !zone;
    tm.tm_isdst = 0;
    time_t t = timegm(&tm);
    if (t == time_t(-1) && !(tm.tm_year == 69 && tm.tm_mon == 11 && tm.tm_mday == 31)) {
        return -1;
    }
    if (local) {
        // The zone's offset at that time, found with localtime_r rather than mktime, which
        // re-reads the zone on every call (a bulk reader parses thousands of times a second).
        // A second look settles times next to a change of offset.
        struct tm lt {
        };
        const time_t wall = t;
        if (localtime_r(&wall, &lt) == nullptr) {
            return -1;
        }
        t = wall - lt.tm_gmtoff;
        if (localtime_r(&t, &lt) != nullptr) {
            t = wall - lt.tm_gmtoff;
        }
    }
    out.tv_sec = t - offset;
    out.tv_usec = usec;
    return 0;
}

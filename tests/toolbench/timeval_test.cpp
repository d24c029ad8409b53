// Time values over a settable clock, and the date parser.
#include "Timeval.h"

#include <gtest/gtest.h>

#include <QByteArray>

#include <ctime>

namespace
{
timeval fixedNow()
{
    return timeval{1000, 500000};
}
} // namespace

TEST(Timeval, ReadsTheInstalledClock)
{
    Timeval::setClock(&fixedNow);
    const Timeval now;
    EXPECT_EQ(now.usec(), 1000500000);
    const Timeval earlier = Timeval::fromUsec(1000500000 - 3723 * 1000000LL);
    EXPECT_EQ(earlier.elapsed(), 3723 * 1000000LL);
    EXPECT_EQ(earlier.hhmmss(), QStringLiteral("1:02:03"));
    const Timeval later = now + 2000000;
    EXPECT_EQ(later.elapsed(), -2000000);
    EXPECT_EQ(later.hhmmss(), QStringLiteral("0:00:00"));
    Timeval::resetClock();
    EXPECT_GT(Timeval().usec(), 1600000000LL * 1000000);
}

TEST(Timeval, ArithmeticNormalisesMicroseconds)
{
    const Timeval a(timeval{5, 100});
    const Timeval b(timeval{3, 200});
    EXPECT_EQ(a - b, 1999900);
    const Timeval c = b - 300;
    EXPECT_EQ(c.tv().tv_sec, 2);
    EXPECT_EQ(c.tv().tv_usec, 999900);
    const Timeval d = a + 999900;
    EXPECT_EQ(d.tv().tv_sec, 6);
    EXPECT_EQ(d.tv().tv_usec, 0);
    const Timeval odd(timeval{1, 2500000}); // unnormalised input
    EXPECT_EQ(odd.tv().tv_sec, 3);
    EXPECT_EQ(odd.tv().tv_usec, 500000);
}

TEST(Timeval, OrderedBySecondsThenMicroseconds)
{
    EXPECT_LT(Timeval(timeval{1, 999999}), Timeval(timeval{2, 0}));
    EXPECT_LT(Timeval(timeval{2, 1}), Timeval(timeval{2, 2}));
    EXPECT_EQ(Timeval(timeval{2, 2}), Timeval(timeval{2, 2}));
}

TEST(TimestampTv, ParsesFormats)
{
    struct Case {
        const char *format;
        const char *text;
        int rc;
        time_t sec;
    } cases[] = {
        {"%Y-%m-%d %H:%M:%S", "2026-12-12 18:25:23", 0, 1797099923},
        {"%Y-%m-%d %H:%M:%S", "2026-12-12 18:25:23  ", 0, 1797099923},
        {"%Y-%m-%dT%H:%M:%S%z", "2026-12-12T19:25:23+0100", 0, 1797099923},
        {"%Y-%m-%d", "1970-01-01", 0, 0},
        {"%Y-%m-%d", "2026-13-40", -1, 0},
        {"%Y-%m-%d", "2026-12-12 junk", -1, 0},
        {"%Y-%m-%d", "", -1, 0},
    };
    for (const auto &c : cases) {
        timeval out{77, 77};
        EXPECT_EQ(timestamp_tv(c.format, QString::fromLatin1(c.text), out), c.rc) << c.text;
        if (c.rc == 0) {
            EXPECT_EQ(out.tv_sec, c.sec) << c.text;
            EXPECT_EQ(out.tv_usec, 0);
        }
    }
}

TEST(TimestampTv, FractionsAndLocalTime)
{
    // A zone far from UTC (+05:30, no daylight saving), restored afterwards.
    const QByteArray oldTz = qgetenv("TZ");
    qputenv("TZ", "Asia/Kolkata");
    tzset();
    const char *f = "%Y-%m-%d %H:%M:%S";
    const unsigned frac = TIMESTAMP_FRACTION, both = TIMESTAMP_FRACTION | TIMESTAMP_LOCAL;
    struct Case {
        unsigned options;
        const char *text;
        int rc;
        time_t sec;
        suseconds_t usec;
    } cases[] = {
        {frac, "2026-12-12 18:25:23.5", 0, 1797099923, 500000},
        {frac, "2026-12-12 18:25:23.000001", 0, 1797099923, 1},
        {frac, "2026-12-12 18:25:23.123456 ", 0, 1797099923, 123456},
        {frac, "2026-12-12 18:25:23", 0, 1797099923, 0},
        {frac, "2026-12-12 18:25:23.1234567", -1, 0, 0},
        {frac, "2026-12-12 18:25:23.", -1, 0, 0},
        {frac, "2026-12-12 18:25:23.x", -1, 0, 0},
        {0, "2026-12-12 18:25:23.5", -1, 0, 0},
        {TIMESTAMP_LOCAL, "2026-12-12 23:55:23", 0, 1797099923, 0},
        {both, "2026-12-12 23:55:23.250000", 0, 1797099923, 250000},
    };
    for (const auto &c : cases) {
        timeval out{77, 77};
        EXPECT_EQ(timestamp_tv(f, QString::fromLatin1(c.text), out, c.options), c.rc) << c.text;
        if (c.rc == 0) {
            EXPECT_EQ(out.tv_sec, c.sec) << c.text;
            EXPECT_EQ(out.tv_usec, c.usec) << c.text;
        }
    }
    if (oldTz.isNull())
        qunsetenv("TZ");
    else
        qputenv("TZ", oldTz);
    tzset();
}

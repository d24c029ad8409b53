// The tray item's rate arithmetic.
#include "MenubarRates.h"

#include <cmath>
#include <limits>

uint64_t MenubarRates::counterDelta(uint64_t previous, uint64_t now)
{
    return now >= previous ? now - previous : now;
}

int64_t MenubarRates::rawRate(uint64_t previous, uint64_t now, int64_t dtUsec, bool kbits)
{
    if (dtUsec <= 0)
        return 0;
    using wide = unsigned __int128;
    wide amount = counterDelta(previous, now);
    if (kbits)
        amount = (amount * 8 + 999) / 1000;
    const wide rate = amount * 1000000 / wide(dtUsec);
    constexpr auto most = wide(std::numeric_limits<int64_t>::max());
    return int64_t(rate > most ? most : rate);
}

double MenubarRates::weight(int interval)
{
    return interval < 2 ? 1.0 : 1.0 / (interval / 3.0 + 1.0);
}

std::optional<std::pair<int64_t, int64_t>> MenubarRates::update(const ifstats &sample,
                                                                int interval, bool kbits)
{
    if (!m_prev_stats) {
        m_prev_stats = sample;
        return std::nullopt;
    }
    // Intervals on the boot-time clock: a change of the wall clock gives no false rate.
    const int64_t dt = sample.uptime - m_prev_stats->uptime;
    const auto type = kbits ? ifstats::stats_bytes : ifstats::stats_packets;
    const int64_t in = rawRate(m_prev_stats->value(ifstats::stats_in, type),
                               sample.value(ifstats::stats_in, type), dt, kbits);
    const int64_t out = rawRate(m_prev_stats->value(ifstats::stats_out, type),
                                sample.value(ifstats::stats_out, type), dt, kbits);
    const double w = weight(interval);
    m_in_rate += (double(in) - m_in_rate) * w;
    m_out_rate += (double(out) - m_out_rate) * w;
    m_prev_stats = sample;
    return std::make_pair(int64_t(std::floor(m_in_rate + 0.5)), int64_t(std::floor(m_out_rate + 0.5)));
}

void MenubarRates::reset()
{
    m_prev_stats.reset();
    m_in_rate = 0;
    m_out_rate = 0;
}

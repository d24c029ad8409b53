// The tray item's rate arithmetic: from two samples of one interface's counters, the raw
// incoming and outgoing rate in kbit/s (the byte difference in kilobits, rounded up) or
// packets/s, smoothed toward each new value by a weight that the smoothing interval sets.
#pragma once

#include "BandwidthCollector.h"

#include <cstdint>
#include <optional>
#include <utility>

struct MenubarRates {
    // The running state of one display: the previous sample and the smoothed rates.
    std::optional<ifstats> m_prev_stats;
    double m_in_rate = 0;
    double m_out_rate = 0;

    // A counter's growth; a counter smaller than before started again (the interface was made
    // anew) and its whole value is the growth.
    static uint64_t counterDelta(uint64_t previous, uint64_t now);
    // The rate of a counter over dt microseconds: kilobits (rounded up) per second for byte
    // counters in kbit/s, else counts per second; 0 when dt is not positive.
    static int64_t rawRate(uint64_t previous, uint64_t now, int64_t dtUsec, bool kbits);
    // The smoothing weight: 1 below an interval of 2, else 1 / (interval / 3 + 1).
    static double weight(int interval);

    // One update with a new sample: the first only takes the baseline (nothing to show);
    // later ones give the smoothed rates rounded half up.
    std::optional<std::pair<int64_t, int64_t>> update(const ifstats &sample, int interval,
                                                      bool kbits);
    // Forgets the baseline and the smoothed rates.
    void reset();
};

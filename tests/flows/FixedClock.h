// A fixed "now" for the flow tests' ages and rates: the library's clock reads kNow while a
// FixedClock lives.
#pragma once

#include "Timeval.h"

#include <cstdint>

namespace flowtest
{

constexpr int64_t kNow = 1797099923LL * 1000000 + 250000;

inline timeval fixedNow()
{
    return Timeval::fromUsec(kNow).tv();
}

struct FixedClock {
    FixedClock() { Timeval::setClock(&fixedNow); }
    ~FixedClock() { Timeval::resetClock(); }
    FixedClock(const FixedClock &) = delete;
    FixedClock &operator=(const FixedClock &) = delete;
};

} // namespace flowtest

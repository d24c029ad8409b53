// An address and port as read from a socket listing.
#pragma once

#include "nadr_addr.h"

#include <cstdint>
#include <cstring>

struct EndPoint {
    nadr ip{};         // the address, with its family
    uint16_t port = 0; // host order; 0 stands for any port

    bool operator==(const EndPoint &o) const
    {
        return port == o.port && ip.family == o.ip.family &&
               memcmp(ip.addr, o.ip.addr, sizeof ip.addr) == 0;
    }
};

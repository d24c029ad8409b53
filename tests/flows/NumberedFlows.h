// Distinct flows by number for the flow monitor's engine and window: the source address and port
// count up from 10.99.240.1:1024 towards 198.18.240.1:443 (both ranges bogons, so no row looks
// anything up outside), TCP for even numbers and UDP for odd, bytes in 100 + the number.
#pragma once

#include "Flow.h"
#include "Timeval.h"
#include "nadr_addr.h"

namespace flowtest
{

inline Flow flowNumber(int i)
{
    flow_t f{};
    string_to_address("10.99.240.1", &f.hdr.src_ip);
    string_to_address("198.18.240.1", &f.hdr.dst_ip);
    f.hdr.src_ip.addr[3] = uint8_t(i % 250);
    f.hdr.src_ip.addr[2] = uint8_t(i / 250);
    f.hdr.prot = i % 2 == 0 ? 6 : 17;
    f.hdr.src_port = uint16_t(1024 + i);
    f.hdr.dst_port = 443;
    f.packets_in = 1;
    f.bytes_in = uint64_t(100 + i);
    f.ts_start = f.ts_end = Timeval::nowTv();
    flow_set_signature(&f);
    return Flow(f);
}

} // namespace flowtest

// Fuzzes address parsing and what follows from a parsed address: printing and parsing back,
// reverse names into buffers of every size, masks with any prefix length, network matching,
// and probe building with sizes taken from the input.
#include "nadr_addr.h"
#include "nadr_packet.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace
{

void check(bool ok)
{
    if (!ok)
        abort();
}

void exercise(const nadr &a, int32_t prefix, size_t room)
{
    char text[64];
    if (address_to_string(text, sizeof text, a)) {
        nadr back;
        check(string_to_address(text, &back) != nullptr);
        check(memcmp(&back, &a, sizeof a) == 0);
    }
    // Reverse names into a heap buffer of exactly `room` bytes, so ASan sees any overrun.
    std::vector<char> buf(room ? room : 1);
    int n = reverse_address(buf.data(), room, a);
    check(n < 0 || (static_cast<size_t>(n) < room && buf[n] == '\0'));
    n = reverse_ip_v4(buf.data(), room, a);
    check(n < 0 || static_cast<size_t>(n) < room);
    n = reverse_ip_v6(buf.data(), room, a);
    check(n < 0 || static_cast<size_t>(n) < room);

    if (a.family != AF_INET && a.family != AF_INET6) {
        check(ip_mask(prefix, a).family == 0 && ip_masklen(a) == -1);
        return;
    }
    nadr lo = ip_mask(prefix, a), hi = ip_broadcast(prefix, a);
    check(ip_compare(lo, a) <= 0 && ip_compare(a, hi) <= 0);
    check(ip_match(prefix, lo, hi) == 0 && ip_match(prefix, a, lo) == 0);
    check(ip_compare(ip_increment(-1, ip_increment(1, a)), a) == 0);
    if (a.family == AF_INET)
        for (int i = 4; i < 16; ++i)
            check(lo.addr[i] == 0 && hi.addr[i] == 0);
    ip_masklen(a);
    ip_ismulticast(a);
    ip_islinklocal(a);
    ip_isloopback(a);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 4)
        return 0;
    const int32_t prefix = static_cast<int8_t>(data[0]) * 3; // negatives and past the width too
    const size_t room = data[1];
    const uint16_t payload = static_cast<uint16_t>(data[2] << 4 | data[3]);
    const std::string text(reinterpret_cast<const char *>(data + 4), size - 4);

    nadr a;
    if (string_to_address(text.c_str(), &a)) {
        check(a.family == AF_INET || a.family == AF_INET6);
        exercise(a, prefix, room);
        // Probes to the parsed address into a buffer of exactly `room` times 4 bytes.
        std::vector<uint8_t> pkt(room * 4 + 1);
        for (trace_probe_t kind : {TRACE_PROBE_ICMP, TRACE_PROBE_UDP, TRACE_PROBE_TCP}) {
            int32_t len = create_trace(kind, data[1] & 1, 1, 2, 3, 4, a, payload, pkt.data(),
                                       static_cast<int32_t>(room * 4));
            check(len <= static_cast<int32_t>(room * 4));
        }
    }
    // The same text as a network of either family.
    for (const char *base : {"10.1.2.3", "2001:db8::1"}) {
        nadr b;
        string_to_address(base, &b);
        match_network(text.c_str(), prefix, b);
    }
    // Raw bytes as an address of each family and of none.
    for (int32_t family : {AF_INET, AF_INET6, 0}) {
        uint8_t raw[16] = {};
        memcpy(raw, text.data(), text.size() < 16 ? text.size() : 16);
        nadr r = nadr_make(family, raw);
        exercise(r, prefix, room);
    }
    return 0;
}

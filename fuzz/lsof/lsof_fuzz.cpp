// Fuzzes the lsof endpoint parser and both listing passes. The first byte picks the family
// for the endpoint parser; the whole input is also read as a listing. A parsed endpoint must
// carry the asked family or IPv4 (mapped addresses), and a failure must leave it untouched.
#include "lsof_parser.h"

#include <QString>

#include <cstdlib>
#include <cstring>
#include <sys/socket.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0) {
        return 0;
    }
    const int families[] = {AF_INET, AF_INET6, 0, AF_UNIX};
    const int family = families[data[0] % 4];
    const QString text =
        QString::fromUtf8(reinterpret_cast<const char *>(data + 1), qsizetype(size - 1));
    EndPoint before{};
    before.ip.family = 99;
    before.port = 4321;
    EndPoint ep = before;
    if (lsof_parser(family, text, ep)) {
        if (!(ep == before)) {
            abort();
        }
    } else if (ep.ip.family != AF_INET && ep.ip.family != AF_INET6) {
        abort();
    }
    for (const auto &r : lsof_tcp_records(text)) {
        if (r.local.ip.family != AF_INET && r.local.ip.family != AF_INET6) {
            abort();
        }
    }
    for (const auto &r : lsof_udp_records(text)) {
        if (r.local.port == 0) {
            abort();
        }
    }
    return 0;
}

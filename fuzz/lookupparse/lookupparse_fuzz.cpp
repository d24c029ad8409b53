// Fuzzes the lookup services' parsers of outside text. The first byte picks the parser, the
// rest is the text: dig +short output read as origin records or AS descriptions, a whois
// routes answer, or a bogon list (parsed, validated and searched like a loaded list).
#include "Bogons.h"
#include "CacheASN.h"

#include <QString>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 || size > 64 * 1024) {
        return 0;
    }
    const uint8_t selector = data[0];
    const QString text =
        QString::fromUtf8(reinterpret_cast<const char *>(data + 1), qsizetype(size - 1));
    nadr probe{};
    string_to_address((selector & 0x80) ? "fd99:53::5" : "10.99.53.10", &probe);
    switch (selector % 4) {
    case 0: {
        QList<asn_rec> records;
        QString error;
        asn_parse_origin(asn_answer_lines(text), records, error);
        (void)asn_best_origin(probe, records);
        break;
    }
    case 1: {
        QList<asn_desc> descs;
        QString error;
        asn_parse_description(asn_answer_lines(text), 64500, descs, error);
        break;
    }
    case 2: {
        const QList<netmask_t> routes = asn_parse_routes(text);
        for (qsizetype i = 1; i < routes.size(); ++i) {
            if (ip_compare(routes[i - 1].addr, routes[i].addr) > 0) {
                __builtin_trap(); // the routes must come back sorted
            }
        }
        break;
    }
    default: {
        const int family = (selector & 0x80) ? AF_INET6 : AF_INET;
        std::vector<bogon_item> items = parse_bogon_text(text, family);
        (void)validate_bogon_text(text, family, 1);
        std::sort(items.begin(), items.end());
        for (const bogon_item &i : items) {
            if (i.mask.addr.family != family ||
                ip_compare(ip_mask(i.mask.prefixlen, i.mask.addr), i.mask.addr) != 0) {
                __builtin_trap(); // every item is a masked prefix of the list's family
            }
        }
        break;
    }
    }
    return 0;
}

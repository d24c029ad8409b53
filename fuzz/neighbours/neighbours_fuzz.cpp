// Fuzzes the neighbour list parser with arbitrary script output, then makes the listing of what
// it accepted (names and hardware addresses shown or not, as the first byte says); and the local
// network map's parser of the same output into hosts by hardware address, with the broadcast
// pseudo-host when the first byte asks for it.
#include "LocalNetworkData.h"
#include "Neighbours.h"

#include <QString>

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 || size > 64 * 1024) {
        return 0;
    }
    const QString text =
        QString::fromUtf8(reinterpret_cast<const char *>(data + 1), qsizetype(size - 1));
    neighbours_opts opts;
    opts.show_names = (data[0] & 1) != 0;
    opts.show_mac = (data[0] & 2) != 0;
    Neighbours::Naming naming;
    naming.interfaceName = [](const QString &name) { return name; };
    naming.hostName = [](const nadr &) -> std::optional<QString> { return QStringLiteral("h"); };
    const QMap<QString, QList<neighbour_t>> dict = NeighboursDict(text);
    for (auto it = dict.cbegin(); it != dict.cend(); ++it) {
        if (it.value().isEmpty() || it.key().isEmpty()) {
            __builtin_trap();
        }
    }
    (void)Neighbours::showData(text, opts, naming);

    netmask_t lan{};
    string_to_address("192.168.1.10", &lan.addr);
    lan.prefixlen = 24;
    NeighbourDict hosts;
    MacAddressDict(text, hosts, (data[0] & 4) != 0, {{QStringLiteral("eth0"), {lan}}}, {});
    for (auto it = hosts.cbegin(); it != hosts.cend(); ++it) {
        if (it.value().isEmpty()) {
            __builtin_trap();
        }
        for (const neighbour_t &n : it.value()) {
            if (n.mac != it.key() || (n.family != QLatin1String("ipv4") &&
                                      n.family != QLatin1String("ipv6"))) {
                __builtin_trap();
            }
        }
    }
    return 0;
}

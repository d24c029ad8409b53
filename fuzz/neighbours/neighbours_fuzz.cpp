// Fuzzes the neighbour list parser with arbitrary script output, then makes the listing of what
// it accepted (names and hardware addresses shown or not, as the first byte says).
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
    return 0;
}

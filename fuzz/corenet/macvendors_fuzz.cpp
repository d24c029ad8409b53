// Fuzzes the vendor cache reader and the hardware-address text parser. Whatever the reader
// accepts must be written back as a file it accepts again; an accepted address text must print
// as text that parses to the same address.
#include "MACVendor.h"

#include <QByteArray>
#include <QString>

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));

    if (const auto cache = MACVendor::parseCache(bytes)) {
        const auto again = MACVendor::parseCache(MACVendor::serialiseCache(*cache));
        if (!again || again->size() > cache->size())
            abort();
        for (auto it = again->cbegin(); it != again->cend(); ++it) {
            if (!cache->contains(it.key()))
                abort();
        }
    }

    const QString text = QString::fromUtf8(bytes.left(64));
    if (const auto mac = MACVendor::parseCache(QByteArray()); mac)
        abort(); // an empty file is no property list
    if (const auto parsed = MACAddress::macFromString(text)) {
        if (parsed->size() != 6)
            abort();
        const MACAddress m(*parsed);
        const auto back = MACAddress::macFromString(m.toString());
        if (!back || MACAddress(*back) != m)
            abort();
    }
    return 0;
}

// The Wi-Fi decoders over arbitrary bytes: the first byte chooses information elements alone,
// one netlink message (its length field set to the input's), or a recording file.
#include "ReplayBackend.h"
#include "WiFi.h"

#include <linux/netlink.h>
#include <linux/nl80211.h>

#include <cstdint>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const uint8_t mode = data[0] % 3;
    const uint8_t *p = data + 1;
    const size_t n = size - 1;
    if (mode == 0) {
        wifi::BssInfo info;
        info.freq = 2412 + (n % 2) * 2768;
        wifi::parseIEs(p, n, info);
        (void)WiFi::supportedModes(info.modes);
        (void)WiFi::securityModes(info.securities);
    } else if (mode == 1) {
        std::vector<uint8_t> buf(p, p + n);
        if (buf.size() >= sizeof(nlmsghdr)) {
            const auto len = static_cast<uint32_t>(buf.size());
            std::memcpy(buf.data(), &len, sizeof len);
        }
        wifi::BssInfo info;
        (void)wifi::parseBss(reinterpret_cast<const nlmsghdr *>(buf.data()), buf.size(), info);
    } else {
        ReplayBackend replay;
        if (replay.load(QByteArray(reinterpret_cast<const char *>(p), static_cast<int>(n))))
            replay.request(NL80211_CMD_GET_SCAN, 0, [](const nlmsghdr *m, size_t s) {
                wifi::BssInfo info;
                (void)wifi::parseBss(m, s, info);
            });
    }
    return 0;
}

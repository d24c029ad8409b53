// The hardware address value type and its text form.
#include "MACAddress.h"

#include "Strings.h"

#include <algorithm>

const std::vector<uint8_t> MACAddress::empty = {0, 0, 0, 0, 0, 0};
const std::vector<uint8_t> MACAddress::e_bcast = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
const std::vector<uint8_t> MACAddress::ipv4_mcast = {0x01, 0x00, 0x5e};
const std::vector<uint8_t> MACAddress::ipv6_mcast = {0x33, 0x33};

MACAddress::MACAddress(const uint8_t (&bytes)[6]) : m_mac{}
{
    std::copy(bytes, bytes + 6, m_mac.begin());
}

MACAddress::MACAddress(const std::vector<uint8_t> &mac) : m_mac{}
{
    if (mac.size() == m_mac.size())
        std::copy(mac.begin(), mac.end(), m_mac.begin());
}

QString MACAddress::toString() const
{
    static const char digits[] = "0123456789abcdef";
    QString out;
    out.reserve(17);
    for (size_t i = 0; i < m_mac.size(); ++i) {
        if (i > 0)
            out += QLatin1Char(':');
        out += QLatin1Char(digits[m_mac[i] >> 4]);
        out += QLatin1Char(digits[m_mac[i] & 0xf]);
    }
    return out;
}

int MACAddress::compare(const std::vector<uint8_t> &mac) const
{
    const size_t n = std::min(mac.size(), m_mac.size());
    for (size_t i = 0; i < n; ++i) {
        if (m_mac[i] != mac[i])
            return m_mac[i] > mac[i] ? 1 : -1;
    }
    return 0;
}

int MACAddress::compare(const MACAddress &other) const
{
    return compare(std::vector<uint8_t>(other.m_mac.begin(), other.m_mac.end()));
}

bool MACAddress::isBroadcastOrMulticast() const
{
    return compare(e_bcast) == 0 || compare(ipv4_mcast) == 0 || compare(ipv6_mcast) == 0;
}

uint64_t MACAddress::hashValue() const
{
    uint64_t h = 0;
    for (uint8_t b : m_mac)
        h = h << 8 | b;
    return h;
}

std::optional<std::vector<uint8_t>> MACAddress::macFromString(const QString &text)
{
    const std::optional<QStringList> pieces = split(trim(text), QStringLiteral(":"));
    if (!pieces || pieces->size() != 6)
        return std::nullopt;
    std::vector<uint8_t> out;
    out.reserve(6);
    for (const QString &piece : *pieces) {
        // Neighbour tables print one or two digits; leading zeros beyond that are tolerated as
        // long as the value fits a byte. No sign, blank or "0x": every character is a digit.
        if (piece.isEmpty() || piece.size() > 8)
            return std::nullopt;
        unsigned value = 0;
        for (QChar c : piece) {
            const char16_t u = c.unicode();
            unsigned d;
            if (u >= '0' && u <= '9')
                d = u - '0';
            else if (u >= 'a' && u <= 'f')
                d = u - 'a' + 10;
            else if (u >= 'A' && u <= 'F')
                d = u - 'A' + 10;
            else
                return std::nullopt;
            value = value * 16 + d;
        }
        if (value > 255)
            return std::nullopt;
        out.push_back(static_cast<uint8_t>(value));
    }
    return out;
}

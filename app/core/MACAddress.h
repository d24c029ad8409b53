// MACAddress: a six-byte link-layer (Ethernet) address, ordered and hashed by its bytes, read
// from and written as the colon-separated hexadecimal text.
#pragma once

#include <QString>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

class MACAddress final
{
public:
    using Bytes = std::array<uint8_t, 6>;

    // Prefixes and special values; the prefix constants are shorter than an address.
    static const std::vector<uint8_t> empty;
    static const std::vector<uint8_t> e_bcast;
    static const std::vector<uint8_t> ipv4_mcast;
    static const std::vector<uint8_t> ipv6_mcast;

    // Six zero bytes: the value for "no address".
    MACAddress() : m_mac{} {}
    explicit MACAddress(const Bytes &bytes) : m_mac(bytes) {}
    // From six bytes as the library's fixed fields hold them (a flow's src_mac).
    explicit MACAddress(const uint8_t (&bytes)[6]);
    // From the bytes of macFromString or a filled buffer. Only exactly six bytes make an
    // address; anything else gives the zero address, so a short value never equals a real one.
    explicit MACAddress(const std::vector<uint8_t> &m_mac);

    // "00:1b:63:aa:02:ff".
    QString toString() const;
    // Byte-wise over the shorter length: 1, -1, or 0 when one is a prefix of the other.
    int compare(const std::vector<uint8_t> &mac) const;
    int compare(const MACAddress &other) const;
    bool isBroadcastOrMulticast() const;
    bool isEmpty() const { return m_mac == Bytes{}; }

    // Exactly six pieces separated by ":" (empty pieces dropped), each hexadecimal digits only
    // (no sign, blank or "0x") of a value 0-255: one digit as neighbour tables print it, or
    // more with leading zeros. Blanks around the whole text are allowed. None otherwise.
    static std::optional<std::vector<uint8_t>> macFromString(const QString &text);

    // The 48-bit value of the address.
    uint64_t hashValue() const;

    const Bytes &bytes() const { return m_mac; }

    friend bool operator==(const MACAddress &a, const MACAddress &b) { return a.m_mac == b.m_mac; }
    friend auto operator<=>(const MACAddress &a, const MACAddress &b)
    {
        return a.m_mac <=> b.m_mac;
    }

    Bytes m_mac;
};

template <> struct std::hash<MACAddress> {
    size_t operator()(const MACAddress &m) const noexcept { return m.hashValue(); }
};

inline size_t qHash(const MACAddress &m, size_t seed = 0) noexcept
{
    return std::hash<uint64_t>{}(m.hashValue()) ^ seed;
}

// SpookyHash V2 and the library's 32-bit hash of bytes built on it. Words are read little-end
// first through memcpy, so unaligned input is fine and the results match the published
// test vectors on this (little-endian) platform.
#include "spooky.h"

#include "nadr_flow.h"

#include <cstring>

namespace
{

using u64 = uint64_t;

inline u64 rot64(u64 x, int k)
{
    return (x << k) | (x >> (64 - k));
}

inline u64 load64(const uint8_t *p)
{
    u64 v;
    memcpy(&v, p, 8);
    return v;
}

inline u64 load32(const uint8_t *p)
{
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

// One block of 12 words into the 12-word state.
inline void mix(const uint8_t *data, u64 &s0, u64 &s1, u64 &s2, u64 &s3, u64 &s4, u64 &s5, u64 &s6,
                u64 &s7, u64 &s8, u64 &s9, u64 &s10, u64 &s11)
{
    // clang-format off
    s0 += load64(data + 0);   s2 ^= s10; s11 ^= s0;  s0 = rot64(s0, 11);   s11 += s1;
    s1 += load64(data + 8);   s3 ^= s11; s0 ^= s1;   s1 = rot64(s1, 32);   s0 += s2;
    s2 += load64(data + 16);  s4 ^= s0;  s1 ^= s2;   s2 = rot64(s2, 43);   s1 += s3;
    s3 += load64(data + 24);  s5 ^= s1;  s2 ^= s3;   s3 = rot64(s3, 31);   s2 += s4;
    s4 += load64(data + 32);  s6 ^= s2;  s3 ^= s4;   s4 = rot64(s4, 17);   s3 += s5;
    s5 += load64(data + 40);  s7 ^= s3;  s4 ^= s5;   s5 = rot64(s5, 28);   s4 += s6;
    s6 += load64(data + 48);  s8 ^= s4;  s5 ^= s6;   s6 = rot64(s6, 39);   s5 += s7;
    s7 += load64(data + 56);  s9 ^= s5;  s6 ^= s7;   s7 = rot64(s7, 57);   s6 += s8;
    s8 += load64(data + 64);  s10 ^= s6; s7 ^= s8;   s8 = rot64(s8, 55);   s7 += s9;
    s9 += load64(data + 72);  s11 ^= s7; s8 ^= s9;   s9 = rot64(s9, 54);   s8 += s10;
    s10 += load64(data + 80); s0 ^= s8;  s9 ^= s10;  s10 = rot64(s10, 22); s9 += s11;
    s11 += load64(data + 88); s1 ^= s9;  s10 ^= s11; s11 = rot64(s11, 46); s10 += s0;
    // clang-format on
}

inline void endPartial(u64 &h0, u64 &h1, u64 &h2, u64 &h3, u64 &h4, u64 &h5, u64 &h6, u64 &h7,
                       u64 &h8, u64 &h9, u64 &h10, u64 &h11)
{
    // clang-format off
    h11 += h1;  h2 ^= h11;  h1 = rot64(h1, 44);
    h0 += h2;   h3 ^= h0;   h2 = rot64(h2, 15);
    h1 += h3;   h4 ^= h1;   h3 = rot64(h3, 34);
    h2 += h4;   h5 ^= h2;   h4 = rot64(h4, 21);
    h3 += h5;   h6 ^= h3;   h5 = rot64(h5, 38);
    h4 += h6;   h7 ^= h4;   h6 = rot64(h6, 33);
    h5 += h7;   h8 ^= h5;   h7 = rot64(h7, 10);
    h6 += h8;   h9 ^= h6;   h8 = rot64(h8, 13);
    h7 += h9;   h10 ^= h7;  h9 = rot64(h9, 38);
    h8 += h10;  h11 ^= h8;  h10 = rot64(h10, 53);
    h9 += h11;  h0 ^= h9;   h11 = rot64(h11, 42);
    h10 += h0;  h1 ^= h10;  h0 = rot64(h0, 54);
    // clang-format on
}

// The last (zero-padded, length-tagged) block is added, not mixed, then three final rounds.
inline void end(const uint8_t *data, u64 &h0, u64 &h1, u64 &h2, u64 &h3, u64 &h4, u64 &h5, u64 &h6,
                u64 &h7, u64 &h8, u64 &h9, u64 &h10, u64 &h11)
{
    h0 += load64(data + 0);
    h1 += load64(data + 8);
    h2 += load64(data + 16);
    h3 += load64(data + 24);
    h4 += load64(data + 32);
    h5 += load64(data + 40);
    h6 += load64(data + 48);
    h7 += load64(data + 56);
    h8 += load64(data + 64);
    h9 += load64(data + 72);
    h10 += load64(data + 80);
    h11 += load64(data + 88);
    endPartial(h0, h1, h2, h3, h4, h5, h6, h7, h8, h9, h10, h11);
    endPartial(h0, h1, h2, h3, h4, h5, h6, h7, h8, h9, h10, h11);
    endPartial(h0, h1, h2, h3, h4, h5, h6, h7, h8, h9, h10, h11);
}

inline void shortMix(u64 &h0, u64 &h1, u64 &h2, u64 &h3)
{
    // clang-format off
    h2 = rot64(h2, 50); h2 += h3; h0 ^= h2;
    h3 = rot64(h3, 52); h3 += h0; h1 ^= h3;
    h0 = rot64(h0, 30); h0 += h1; h2 ^= h0;
    h1 = rot64(h1, 41); h1 += h2; h3 ^= h1;
    h2 = rot64(h2, 54); h2 += h3; h0 ^= h2;
    h3 = rot64(h3, 48); h3 += h0; h1 ^= h3;
    h0 = rot64(h0, 38); h0 += h1; h2 ^= h0;
    h1 = rot64(h1, 37); h1 += h2; h3 ^= h1;
    h2 = rot64(h2, 62); h2 += h3; h0 ^= h2;
    h3 = rot64(h3, 34); h3 += h0; h1 ^= h3;
    h0 = rot64(h0, 5);  h0 += h1; h2 ^= h0;
    h1 = rot64(h1, 36); h1 += h2; h3 ^= h1;
    // clang-format on
}

inline void shortEnd(u64 &h0, u64 &h1, u64 &h2, u64 &h3)
{
    // clang-format off
    h3 ^= h2; h2 = rot64(h2, 15); h3 += h2;
    h0 ^= h3; h3 = rot64(h3, 52); h0 += h3;
    h1 ^= h0; h0 = rot64(h0, 26); h1 += h0;
    h2 ^= h1; h1 = rot64(h1, 51); h2 += h1;
    h3 ^= h2; h2 = rot64(h2, 28); h3 += h2;
    h0 ^= h3; h3 = rot64(h3, 9);  h0 += h3;
    h1 ^= h0; h0 = rot64(h0, 47); h1 += h0;
    h2 ^= h1; h1 = rot64(h1, 54); h2 += h1;
    h3 ^= h2; h2 = rot64(h2, 32); h3 += h2;
    h0 ^= h3; h3 = rot64(h3, 25); h0 += h3;
    h1 ^= h0; h0 = rot64(h0, 63); h1 += h0;
    // clang-format on
}

} // namespace

void SpookyHash::Short(const void *message, size_t length, uint64_t *hash1, uint64_t *hash2)
{
    const uint8_t *p = static_cast<const uint8_t *>(message);
    size_t remainder = length % 32;
    u64 a = *hash1;
    u64 b = *hash2;
    u64 c = sc_const;
    u64 d = sc_const;

    if (length > 15) {
        const uint8_t *endp = p + (length / 32) * 32;
        // Whole 32-byte pieces.
        for (; p < endp; p += 32) {
            c += load64(p);
            d += load64(p + 8);
            shortMix(a, b, c, d);
            a += load64(p + 16);
            b += load64(p + 24);
        }
        // A further 16 bytes, if any.
        if (remainder >= 16) {
            c += load64(p);
            d += load64(p + 8);
            shortMix(a, b, c, d);
            p += 16;
            remainder -= 16;
        }
    }

    // The last 0..15 bytes, and the length in the top byte.
    d += static_cast<u64>(length) << 56;
    switch (remainder) {
    case 15:
        d += static_cast<u64>(p[14]) << 48;
        [[fallthrough]];
    case 14:
        d += static_cast<u64>(p[13]) << 40;
        [[fallthrough]];
    case 13:
        d += static_cast<u64>(p[12]) << 32;
        [[fallthrough]];
    case 12:
        d += load32(p + 8);
        c += load64(p);
        break;
    case 11:
        d += static_cast<u64>(p[10]) << 16;
        [[fallthrough]];
    case 10:
        d += static_cast<u64>(p[9]) << 8;
        [[fallthrough]];
    case 9:
        d += static_cast<u64>(p[8]);
        [[fallthrough]];
    case 8:
        c += load64(p);
        break;
    case 7:
        c += static_cast<u64>(p[6]) << 48;
        [[fallthrough]];
    case 6:
        c += static_cast<u64>(p[5]) << 40;
        [[fallthrough]];
    case 5:
        c += static_cast<u64>(p[4]) << 32;
        [[fallthrough]];
    case 4:
        c += load32(p);
        break;
    case 3:
        c += static_cast<u64>(p[2]) << 16;
        [[fallthrough]];
    case 2:
        c += static_cast<u64>(p[1]) << 8;
        [[fallthrough]];
    case 1:
        c += static_cast<u64>(p[0]);
        break;
    case 0:
        c += sc_const;
        d += sc_const;
    }
    shortEnd(a, b, c, d);
    *hash1 = a;
    *hash2 = b;
}

void SpookyHash::Hash128(const void *message, size_t length, uint64_t *hash1, uint64_t *hash2)
{
    if (length < sc_bufSize) {
        Short(message, length, hash1, hash2);
        return;
    }

    u64 h0, h1, h2, h3, h4, h5, h6, h7, h8, h9, h10, h11;
    h0 = h3 = h6 = h9 = *hash1;
    h1 = h4 = h7 = h10 = *hash2;
    h2 = h5 = h8 = h11 = sc_const;

    const uint8_t *p = static_cast<const uint8_t *>(message);
    const uint8_t *endp = p + (length / sc_blockSize) * sc_blockSize;
    for (; p < endp; p += sc_blockSize)
        mix(p, h0, h1, h2, h3, h4, h5, h6, h7, h8, h9, h10, h11);

    // The last partial block, zero-padded, with its length in the last byte.
    const size_t remainder = length - (endp - static_cast<const uint8_t *>(message));
    uint8_t buf[sc_blockSize];
    memcpy(buf, endp, remainder);
    memset(buf + remainder, 0, sc_blockSize - remainder);
    buf[sc_blockSize - 1] = static_cast<uint8_t>(remainder);
    end(buf, h0, h1, h2, h3, h4, h5, h6, h7, h8, h9, h10, h11);
    *hash1 = h0;
    *hash2 = h1;
}

void SpookyHash::Init(uint64_t seed1, uint64_t seed2)
{
    m_length = 0;
    m_remainder = 0;
    m_state[0] = seed1;
    m_state[1] = seed2;
}

void SpookyHash::Update(const void *message, size_t length)
{
    const uint8_t *p = static_cast<const uint8_t *>(message);
    uint8_t *data = reinterpret_cast<uint8_t *>(m_data);
    const size_t newLength = length + m_remainder;

    // Too short for a block yet: keep it.
    if (newLength < sc_bufSize) {
        if (length)
            memcpy(data + m_remainder, p, length);
        m_length += length;
        m_remainder = static_cast<uint8_t>(newLength);
        return;
    }

    u64 h0, h1, h2, h3, h4, h5, h6, h7, h8, h9, h10, h11;
    if (m_length < sc_bufSize) {
        h0 = h3 = h6 = h9 = m_state[0];
        h1 = h4 = h7 = h10 = m_state[1];
        h2 = h5 = h8 = h11 = sc_const;
    } else {
        h0 = m_state[0];
        h1 = m_state[1];
        h2 = m_state[2];
        h3 = m_state[3];
        h4 = m_state[4];
        h5 = m_state[5];
        h6 = m_state[6];
        h7 = m_state[7];
        h8 = m_state[8];
        h9 = m_state[9];
        h10 = m_state[10];
        h11 = m_state[11];
    }
    m_length += length;

    // Complete and consume the kept bytes first (two blocks' worth).
    if (m_remainder) {
        const size_t prefix = sc_bufSize - m_remainder;
        memcpy(data + m_remainder, p, prefix);
        mix(data, h0, h1, h2, h3, h4, h5, h6, h7, h8, h9, h10, h11);
        mix(data + sc_blockSize, h0, h1, h2, h3, h4, h5, h6, h7, h8, h9, h10, h11);
        p += prefix;
        length -= prefix;
    }

    const uint8_t *endp = p + (length / sc_blockSize) * sc_blockSize;
    const size_t remainder = length - (endp - p);
    for (; p < endp; p += sc_blockSize)
        mix(p, h0, h1, h2, h3, h4, h5, h6, h7, h8, h9, h10, h11);

    m_remainder = static_cast<uint8_t>(remainder);
    if (remainder)
        memcpy(data, endp, remainder);

    m_state[0] = h0;
    m_state[1] = h1;
    m_state[2] = h2;
    m_state[3] = h3;
    m_state[4] = h4;
    m_state[5] = h5;
    m_state[6] = h6;
    m_state[7] = h7;
    m_state[8] = h8;
    m_state[9] = h9;
    m_state[10] = h10;
    m_state[11] = h11;
}

void SpookyHash::Final(uint64_t *hash1, uint64_t *hash2) const
{
    if (m_length < sc_bufSize) {
        *hash1 = m_state[0];
        *hash2 = m_state[1];
        Short(m_data, m_length, hash1, hash2);
        return;
    }

    // Work on a copy of the kept bytes so that Final leaves the state as it was.
    uint8_t buf[sc_bufSize];
    memcpy(buf, m_data, sizeof buf);
    const uint8_t *data = buf;
    size_t remainder = m_remainder;

    u64 h0 = m_state[0], h1 = m_state[1], h2 = m_state[2], h3 = m_state[3];
    u64 h4 = m_state[4], h5 = m_state[5], h6 = m_state[6], h7 = m_state[7];
    u64 h8 = m_state[8], h9 = m_state[9], h10 = m_state[10], h11 = m_state[11];

    if (remainder >= sc_blockSize) {
        // The kept bytes can hold a whole first block.
        mix(data, h0, h1, h2, h3, h4, h5, h6, h7, h8, h9, h10, h11);
        data += sc_blockSize;
        remainder -= sc_blockSize;
    }

    uint8_t last[sc_blockSize];
    memcpy(last, data, remainder);
    memset(last + remainder, 0, sc_blockSize - remainder);
    last[sc_blockSize - 1] = static_cast<uint8_t>(remainder);
    end(last, h0, h1, h2, h3, h4, h5, h6, h7, h8, h9, h10, h11);
    *hash1 = h0;
    *hash2 = h1;
}

extern "C" uint32_t jenkins_spooky(const void *data, size_t length)
{
    uint64_t h1 = 1;
    uint64_t h2 = 1;
    SpookyHash::Hash128(data, length, &h1, &h2);
    return static_cast<uint32_t>(h1);
}

extern "C" uint32_t hash32(const void *data, size_t length)
{
    return jenkins_spooky(data, length);
}

extern "C" uint32_t flow_hash(const flow_header *header)
{
    return hash32(header, sizeof *header);
}

// SpookyHash V2: Bob Jenkins' public-domain 128-bit non-cryptographic hash, written from its
// published description. The library hashes flow keys with it (hash32, flow_hash).
#pragma once

#include <cstddef>
#include <cstdint>

class SpookyHash
{
public:
    // The 128-bit hash of a message; hash1 and hash2 carry the seeds in and the halves out.
    static void Hash128(const void *message, size_t length, uint64_t *hash1, uint64_t *hash2);
    // The path Hash128 takes for messages under sc_bufSize bytes.
    static void Short(const void *message, size_t length, uint64_t *hash1, uint64_t *hash2);

    // Streaming form: Init, any number of Update calls, Final. Same result as Hash128 over the
    // concatenated pieces.
    void Init(uint64_t seed1, uint64_t seed2);
    void Update(const void *message, size_t length);
    void Final(uint64_t *hash1, uint64_t *hash2) const;

    static constexpr size_t sc_numVars = 12;
    static constexpr size_t sc_blockSize = sc_numVars * 8;
    static constexpr size_t sc_bufSize = 2 * sc_blockSize;
    // An arbitrary odd constant with a mix of set and clear bits.
    static constexpr uint64_t sc_const = 0xdeadbeefdeadbeefULL;

private:
    uint64_t m_data[2 * sc_numVars] = {};
    uint64_t m_state[sc_numVars] = {};
    size_t m_length = 0;
    uint8_t m_remainder = 0;
};

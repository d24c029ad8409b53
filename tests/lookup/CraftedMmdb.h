// MaxMind DB files written byte by byte, for records the MaxMind writer does not make: pointers
// nested into arrays, containers where a value is wanted, pointers out of the file.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace crafted
{

// The data types written here (pointers have a form of their own below).
enum Type { Text = 2, Double = 3, Uint16 = 5, Uint32 = 6, Map = 7, Uint64 = 9, Array = 11 };

inline std::string big_endian(uint64_t v, int bytes)
{
    std::string out;
    for (int i = bytes - 1; i >= 0; --i)
        out += char(v >> (8 * i));
    return out;
}

// The control byte: the type in the top three bits (types past 7 in a byte of their own after
// it), the size in the low five, with one or two more bytes for sizes from 29 up to 65,820.
inline std::string control(int type, size_t size)
{
    const auto head = [type](unsigned bits) {
        std::string out(1, char((type < 8 ? type << 5 : 0) | bits));
        if (type >= 8)
            out += char(type - 7);
        return out;
    };
    if (size < 29)
        return head(unsigned(size));
    if (size < 285)
        return head(29) + big_endian(size - 29, 1);
    return head(30) + big_endian(size - 285, 2);
}

inline std::string text(std::string_view s)
{
    return control(Text, s.size()) + std::string(s);
}
inline std::string uint16(uint16_t v)
{
    return control(Uint16, 2) + big_endian(v, 2);
}
inline std::string uint32(uint32_t v)
{
    return control(Uint32, 4) + big_endian(v, 4);
}
inline std::string uint64(uint64_t v)
{
    return control(Uint64, 8) + big_endian(v, 8);
}
inline std::string real(double d)
{
    uint64_t bits;
    std::memcpy(&bits, &d, sizeof bits);
    return control(Double, 8) + big_endian(bits, 8);
}

// A pointer to an offset in the data section, in the two- or three-byte form.
inline std::string pointer(uint32_t offset)
{
    if (offset < 2048)
        return big_endian(0x2000 | offset, 2);
    return big_endian(0x280000 | (offset - 2048), 3);
}

inline std::string map(const std::vector<std::pair<std::string, std::string>> &entries)
{
    std::string out = control(Map, entries.size());
    for (const auto &[key, value] : entries)
        out += text(key) + value;
    return out;
}

inline std::string array(const std::vector<std::string> &items)
{
    std::string out = control(Array, items.size());
    for (const auto &item : items)
        out += item;
    return out;
}

// What the metadata says of the search tree, where a test wants it to differ from the tree
// written (24-bit records, one node per record, IPv4).
struct Claims {
    int64_t node_count = -1; // -1: the nodes written
    uint16_t record_size = 24;
    uint16_t ip_version = 4;
};

// An IPv4 database over `data` whose search tree has one node per record offset: node i sends
// an address whose first i bits are ones and the next a zero to records[i] (0.0.0.0/1 to the
// first, 128.0.0.0/2 to the second, 192.0.0.0/3 to the third...), the rest to no record.
inline std::string database(const std::string &data, const std::vector<uint32_t> &records,
                            const Claims &claims = {})
{
    const auto nodes = uint32_t(records.size());
    std::string tree;
    for (uint32_t i = 0; i < nodes; ++i) {
        tree += big_endian(nodes + 16 + records[i], 3); // 24-bit records
        tree += big_endian(i + 1, 3);                   // the last one is "not found"
    }
    const std::string metadata = map({
        {"binary_format_major_version", uint16(2)},
        {"binary_format_minor_version", uint16(0)},
        {"build_epoch", uint64(1700000000)}, // the library refuses 0
        {"database_type", text("Crafted-City")},
        {"description", map({{"en", text("crafted for tests")}})},
        {"ip_version", uint16(claims.ip_version)},
        {"languages", array({text("en")})},
        {"node_count", uint32(claims.node_count < 0 ? nodes : uint32_t(claims.node_count))},
        {"record_size", uint16(claims.record_size)},
    });
    return tree + std::string(16, '\0') + data + "\xAB\xCD\xEFMaxMind.com" + metadata;
}

} // namespace crafted

// A thread-safe map from 16-bit keys (port numbers) to values, able to list its entries in
// ascending key order. Keys are spread over 128 submaps of 512 keys (submap key >> 9, stored
// under key & 0x1FF). A value under key 0 can be stored and found but is never listed.
#pragma once

#include "Mutex.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

template <class T> struct u_shortkeyval {
    uint16_t key;
    T val;
};

template <class T> class u_short_dict final
{
public:
    static constexpr int max_key = 65535;
    static constexpr uint16_t submap_range = 512;
    static constexpr int submaps = (max_key + 1) / submap_range;

    u_short_dict() = default;
    u_short_dict(const u_short_dict &) = delete;
    u_short_dict &operator=(const u_short_dict &) = delete;

    static constexpr int submapOf(uint16_t key) { return key >> 9; }
    static constexpr uint16_t lowBits(uint16_t key) { return key & 0x1FF; }

    void store(uint16_t key, T val)
    {
        m_mutex.acquire_block(
            [&] { map[submapOf(key)].insert_or_assign(lowBits(key), std::move(val)); });
    }

    void removeValueForKey(uint16_t key)
    {
        m_mutex.acquire_block([&] { map[submapOf(key)].erase(lowBits(key)); });
    }

    std::optional<T> find(uint16_t key) const
    {
        return m_mutex.acquire_block([&]() -> std::optional<T> {
            const auto &sub = map[submapOf(key)];
            auto it = sub.find(lowBits(key));
            if (it == sub.end()) {
                return std::nullopt;
            }
            return it->second;
        });
    }

    // Every entry but key 0, ascending by key.
    std::vector<u_shortkeyval<T>> sortedKeyVal() const
    {
        return m_mutex.acquire_block([&] {
            std::vector<u_shortkeyval<T>> out;
            for (int s = 0; s < submaps; ++s) {
                std::vector<uint16_t> low;
                low.reserve(map[s].size());
                for (const auto &kv : map[s]) {
                    low.push_back(kv.first);
                }
                std::sort(low.begin(), low.end());
                for (uint16_t l : low) {
                    const uint16_t key = uint16_t(s * submap_range + l);
                    if (key != 0) {
                        out.push_back(u_shortkeyval<T>{key, map[s].at(l)});
                    }
                }
            }
            return out;
        });
    }

    size_t count() const
    {
        return m_mutex.acquire_block([&] {
            size_t n = 0;
            for (const auto &sub : map) {
                n += sub.size();
            }
            return n;
        });
    }

    void removeAll()
    {
        m_mutex.acquire_block([&] {
            for (auto &sub : map) {
                sub.clear();
            }
        });
    }

    // How many entries a submap holds (for tests of the key layout).
    size_t submapCount(int submap) const
    {
        return m_mutex.acquire_block([&] { return map.at(size_t(submap)).size(); });
    }

private:
    std::array<std::unordered_map<uint16_t, T>, submaps> map;
    mutable Mutex m_mutex; // serialises all access to map
};

// The port-keyed map: submap layout, replacement, removal, sorted listing without key 0, and
// concurrent writers.
#include "u_short_dict.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

TEST(u_short_dict, KeysLandInTheirSubmaps)
{
    struct Case {
        uint16_t key;
        int submap;
        uint16_t low;
    } cases[] = {{0, 0, 0}, {511, 0, 511}, {512, 1, 0}, {1023, 1, 511}, {65535, 127, 511}};
    for (const auto &c : cases) {
        EXPECT_EQ(u_short_dict<int>::submapOf(c.key), c.submap) << c.key;
        EXPECT_EQ(u_short_dict<int>::lowBits(c.key), c.low) << c.key;
    }
    u_short_dict<int> d;
    d.store(511, 1);
    d.store(512, 2);
    d.store(65535, 3);
    EXPECT_EQ(d.submapCount(0), 1u);
    EXPECT_EQ(d.submapCount(1), 1u);
    EXPECT_EQ(d.submapCount(127), 1u);
    EXPECT_EQ(d.find(511), 1);
    EXPECT_EQ(d.find(512), 2);
    EXPECT_EQ(d.find(65535), 3);
    EXPECT_FALSE(d.find(1023).has_value());
}

TEST(u_short_dict, StoreReplaceRemove)
{
    u_short_dict<std::string> d;
    d.store(80, "http");
    d.store(80, "www");
    EXPECT_EQ(d.find(80), "www");
    d.removeValueForKey(81); // absent: nothing changes
    EXPECT_EQ(d.count(), 1u);
    d.removeValueForKey(80);
    EXPECT_FALSE(d.find(80).has_value());
    EXPECT_TRUE(d.sortedKeyVal().empty());
}

TEST(u_short_dict, SortedListingSkipsKeyZero)
{
    u_short_dict<int> d;
    EXPECT_TRUE(d.sortedKeyVal().empty());
    for (uint16_t k : {443, 22, 80, 0, 65535, 512, 511}) {
        d.store(k, k + 1);
    }
    EXPECT_EQ(d.find(0), 1);
    std::vector<uint16_t> keys;
    for (const auto &kv : d.sortedKeyVal()) {
        keys.push_back(kv.key);
        EXPECT_EQ(kv.val, kv.key + 1);
    }
    EXPECT_EQ(keys, (std::vector<uint16_t>{22, 80, 443, 511, 512, 65535}));
}

TEST(u_short_dict, ConcurrentWritersAndReaders)
{
    u_short_dict<int> d;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&d, t] {
            for (int k = t; k < 65536; k += 4) {
                d.store(uint16_t(k), k);
                if (k % 3 == 0) {
                    d.removeValueForKey(uint16_t(k));
                }
            }
        });
    }
    threads.emplace_back([&d] {
        for (int i = 0; i < 20; ++i) {
            const auto list = d.sortedKeyVal();
            for (size_t j = 1; j < list.size(); ++j) {
                ASSERT_LT(list[j - 1].key, list[j].key);
            }
        }
    });
    for (auto &t : threads) {
        t.join();
    }
    size_t expected = 0;
    for (int k = 1; k < 65536; ++k) {
        expected += k % 3 != 0;
    }
    EXPECT_EQ(d.sortedKeyVal().size(), expected);
}

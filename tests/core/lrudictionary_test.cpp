// The write-ordered dictionary: order on writes (not reads), removal, delete_until, iteration.
#include "LRUDictionary.h"

#include <QString>

#include <gtest/gtest.h>

#include <set>
#include <string>

using Dict = LRUDictionary<std::string, int>;
using Keys = std::vector<std::string>;

TEST(LRUDictionary, WritesOrderKeysReadsDoNot)
{
    struct Step {
        char op; // 'w' write, 'r' read, 'd' write of nothing
        const char *key;
        Keys order;
    } steps[] = {
        {'w', "a", {"a"}},           {'w', "b", {"a", "b"}},      {'w', "c", {"a", "b", "c"}},
        {'r', "b", {"a", "b", "c"}}, {'w', "a", {"b", "c", "a"}}, {'d', "zz", {"b", "c", "a"}},
        {'d', "c", {"b", "a"}},      {'w', "b", {"a", "b"}},
    };
    Dict d;
    int n = 0;
    for (const auto &s : steps) {
        switch (s.op) {
        case 'w':
            d.set(s.key, ++n);
            break;
        case 'r':
            EXPECT_TRUE(d.get(s.key).has_value());
            break;
        case 'd':
            d.set(s.key, std::nullopt);
            break;
        }
        EXPECT_EQ(d.keysInWriteOrder(), s.order) << s.op << s.key;
        EXPECT_EQ(d.count(), s.order.size());
    }
    EXPECT_EQ(d.get("b"), 5);
    EXPECT_EQ(d.get("a"), 4); // the rewrite replaced the first value
    EXPECT_FALSE(d.get("c").has_value());
}

TEST(LRUDictionary, DeleteUntil)
{
    Dict empty;
    int calls = 0;
    empty.delete_until([&](const std::string &, int) { return ++calls, false; });
    EXPECT_EQ(calls, 0);

    Dict d;
    d.set("x", 1);
    d.set("y", 2);
    d.set("z", 3);
    calls = 0;
    d.delete_until([&](const std::string &, int) { return ++calls, true; });
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(d.count(), 3u);

    d.delete_until([](const std::string &, int) { return false; });
    EXPECT_EQ(d.count(), 0u);
    EXPECT_TRUE(d.keysInWriteOrder().empty());
}

TEST(LRUDictionary, DeleteUntilByAgeStopsAtTheFirstYoungEntry)
{
    // Values are write times in seconds; entries 2 s old or more go.
    LRUDictionary<int, double> d;
    d.set(10, 1.0);
    d.set(20, 2.0);
    d.set(30, 3.0);
    const double now = 3.5;
    std::vector<int> visited;
    d.delete_until([&](int key, double written) {
        visited.push_back(key);
        return now - written < 2.0;
    });
    EXPECT_EQ(visited, (std::vector<int>{10, 20}));
    EXPECT_EQ(d.keysInWriteOrder(), (std::vector<int>{20, 30}));
}

TEST(LRUDictionary, IteratesEveryEntryOnce)
{
    LRUDictionary<QString, int> d;
    for (int i = 0; i < 100; ++i) {
        d.set(QString::number(i), i);
    }
    d.set(QStringLiteral("5"), 500);
    std::set<QString> seen;
    int sum = 0;
    for (auto e : d) {
        EXPECT_TRUE(seen.insert(e.key).second);
        sum += e.value;
        if (e.key == QLatin1String("7")) {
            e.value = 70; // values are writable in place
        }
    }
    EXPECT_EQ(seen.size(), 100u);
    EXPECT_EQ(sum, 4950 - 5 + 500);
    EXPECT_EQ(d.get(QStringLiteral("7")), 70);
    EXPECT_EQ(d.oldest(), QStringLiteral("0"));
}

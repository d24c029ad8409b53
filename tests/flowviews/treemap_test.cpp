// The treemap engine: the worked examples of each algorithm, the dispatch, list operations, and a
// seeded property test over random nested lists in wide, tall and square rectangles.
#include "Treemap.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace
{
int idOf(const std::shared_ptr<TreemapItem<int>> &item)
{
    return item->member.value_or(-1);
}

using Map = Treemap<int>;
using Item = TreemapItem<int>;
using ItemPtr = std::shared_ptr<Item>;
using List = TreemapItemList<int>;

ItemPtr leaf(int id, double w)
{
    return std::make_shared<Item>(id, w);
}

List listOf(const std::vector<double> &weights)
{
    List list;
    for (std::size_t i = 0; i < weights.size(); ++i)
        list.append(leaf(int(i), weights[i]));
    return list;
}

struct Placed {
    int id;
    TreemapRect r;
};

void expectRects(const Map &map, const std::vector<Placed> &want, const std::string &what)
{
    ASSERT_EQ(map.mapItems.size(), want.size()) << what;
    for (std::size_t i = 0; i < want.size(); ++i) {
        const auto &got = map.mapItems[i];
        SCOPED_TRACE(what + " item " + std::to_string(i));
        EXPECT_EQ(*got->member, want[i].id);
        EXPECT_NEAR(got->bounds.x, want[i].r.x, 1e-4);
        EXPECT_NEAR(got->bounds.y, want[i].r.y, 1e-4);
        EXPECT_NEAR(got->bounds.width, want[i].r.width, 1e-4);
        EXPECT_NEAR(got->bounds.height, want[i].r.height, 1e-4);
    }
}

const TreemapRect kUnit{0, 0, 1, 1};

TEST(Treemap, WorkedExamples)
{
    struct Case {
        std::string name;
        int algorithm;
        std::vector<double> weights;
        TreemapRect rect;
        std::vector<Placed> want;
    };
    const std::vector<Case> cases = {
        {"squarify 6,6,4,3,2,2,1", 4, {6, 6, 4, 3, 2, 2, 1}, {0, 0, 6, 4},
         {{0, {0, 0, 3, 2}},
          {1, {0, 2, 3, 2}},
          {2, {3, 0, 1.7143, 2.3333}},
          {3, {4.7143, 0, 1.2857, 2.3333}},
          {4, {3, 2.3333, 1.2, 1.6667}},
          {5, {4.2, 2.3333, 1.2, 1.6667}},
          {6, {5.4, 2.3333, 0.6, 1.6667}}}},
        {"squarify two equal", 4, {1, 1}, kUnit, {{0, {0, 0, 0.5, 1}}, {1, {0.5, 0, 0.5, 1}}}},
        {"squarify three equal", 4, {1, 1, 1}, kUnit,
         {{0, {0, 0, 0.6667, 0.5}}, {1, {0, 0.5, 0.6667, 0.5}}, {2, {0.6667, 0, 0.3333, 1}}}},
        {"squarify 3,2,1 wide", 4, {3, 2, 1}, {0, 0, 2, 1},
         {{0, {0, 0, 1, 1}}, {1, {1, 0, 0.6667, 1}}, {2, {1.6667, 0, 0.3333, 1}}}},
        {"squarify zero between", 4, {2, 0, 2}, kUnit,
         {{0, {0, 0, 0.5, 1}}, {2, {0.5, 0, 0.5, 1}}}},
        {"pivot 3,1", 1, {3, 1}, kUnit, {{0, {0, 0, 0.75, 1}}, {1, {0.75, 0, 0.25, 1}}}},
        {"pivot 1,1,1,1", 1, {1, 1, 1, 1}, kUnit,
         {{0, {0, 0, 0.5, 0.5}},
          {1, {0, 0.5, 0.5, 0.5}},
          {2, {0.5, 0, 0.5, 0.5}},
          {3, {0.5, 0.5, 0.5, 0.5}}}},
        {"pivot five equal", 1, {1, 1, 1, 1, 1}, kUnit,
         {{0, {0, 0, 0.4, 0.5}},
          {1, {0, 0.5, 0.4, 0.5}},
          {2, {0.4, 0, 0.6, 0.3333}},
          {3, {0.4, 0.3333, 0.6, 0.3333}},
          {4, {0.4, 0.6667, 0.6, 0.3333}}}},
        {"pivot 1,2,3", 1, {1, 2, 3}, kUnit,
         {{0, {0, 0, 0.1667, 1}}, {1, {0.1667, 0, 0.8333, 0.4}}, {2, {0.1667, 0.4, 0.8333, 0.6}}}},
        {"pivot zero from the pivot on", 1, {2, 1, 0, 0}, kUnit,
         {{0, {0, 0, 0.6667, 1}}, {1, {0.6667, 0, 0.3333, 1}}}},
        {"aspect 3,1", 0, {3, 1}, kUnit, {{0, {0, 0, 0.75, 1}}, {1, {0.75, 0, 0.25, 1}}}},
        {"split 3,1", 3, {3, 1}, kUnit, {{0, {0, 0, 0.75, 1}}, {1, {0.75, 0, 0.25, 1}}}},
        {"simple 3,1", 2, {3, 1}, kUnit, {{0, {0, 0, 0.75, 1}}, {1, {0.75, 0, 0.25, 1}}}},
        {"split 1,1,1,1", 3, {1, 1, 1, 1}, kUnit,
         {{0, {0, 0, 0.5, 0.5}},
          {1, {0, 0.5, 0.5, 0.5}},
          {2, {0.5, 0, 0.5, 0.5}},
          {3, {0.5, 0.5, 0.5, 0.5}}}},
        {"split 5,1,1,1", 3, {5, 1, 1, 1}, kUnit,
         {{0, {0, 0, 0.625, 1}},
          {1, {0.625, 0, 0.375, 0.3333}},
          {2, {0.625, 0.3333, 0.375, 0.3333}},
          {3, {0.625, 0.6667, 0.375, 0.3333}}}},
        {"simple 2,1,1", 2, {2, 1, 1}, kUnit,
         {{0, {0, 0, 0.5, 1}}, {1, {0.5, 0, 0.5, 0.5}}, {2, {0.5, 0.5, 0.5, 0.5}}}},
        {"aspect 1,1,2", 0, {1, 1, 2}, kUnit,
         {{0, {0, 0, 0.25, 1}}, {1, {0.25, 0, 0.75, 0.3333}}, {2, {0.25, 0.3333, 0.75, 0.6667}}}},
        {"aspect 2,1,1,1,1", 0, {2, 1, 1, 1, 1}, kUnit,
         {{0, {0, 0, 0.5, 0.6667}},
          {1, {0, 0.6667, 0.5, 0.3333}},
          {2, {0.5, 0, 0.5, 0.3333}},
          {3, {0.5, 0.3333, 0.5, 0.3333}},
          {4, {0.5, 0.6667, 0.5, 0.3333}}}},
    };
    for (const Case &c : cases) {
        Map map;
        map.layout(c.algorithm, listOf(c.weights), c.rect);
        expectRects(map, c.want, c.name);
    }
}

TEST(Treemap, DispatchAndDegenerateLists)
{
    for (int algorithm : {5, -1, 100}) {
        Map map;
        map.layout(algorithm, listOf({1, 2, 3}), kUnit);
        EXPECT_TRUE(map.mapItems.empty()) << algorithm;
    }
    for (int algorithm = 0; algorithm <= 4; ++algorithm) {
        SCOPED_TRACE(algorithm);
        Map empty;
        empty.layout(algorithm, List(), kUnit);
        EXPECT_TRUE(empty.mapItems.empty());

        // A lone item takes the whole rectangle whatever it weighs.
        Map lone;
        lone.layout(algorithm, listOf({0}), {1, 2, 3, 4});
        ASSERT_EQ(lone.mapItems.size(), 1u);
        EXPECT_EQ(lone.mapItems[0]->bounds, (TreemapRect{1, 2, 3, 4}));

        Map zeros;
        zeros.layout(algorithm, listOf({0, 0, 0}), kUnit);
        EXPECT_TRUE(zeros.mapItems.empty());

        Map thin;
        thin.layout(algorithm, listOf({1}), {0, 0, 0, 1});
        EXPECT_TRUE(thin.mapItems.empty());
        Map undefined;
        undefined.layout(algorithm, listOf({1}), {0, 0, NAN, 1});
        EXPECT_TRUE(undefined.mapItems.empty());

        // A group is never placed itself: its leaves are, by the same algorithm.
        auto group = std::make_shared<Item>(std::nullopt, 0.0);
        group->children = listOf({1, 1, 1});
        Map grouped;
        grouped.layout(algorithm, List({group}), kUnit);
        EXPECT_EQ(grouped.mapItems.size(), 3u);
        EXPECT_EQ(group->bounds, TreemapRect{});

        // An empty group places nothing, but its own value still sizes its neighbours.
        auto hollow = std::make_shared<Item>(std::nullopt, 3.0);
        hollow->children = List();
        Map withHollow;
        withHollow.layout(algorithm, List({hollow, leaf(7, 1)}), kUnit);
        ASSERT_EQ(withHollow.mapItems.size(), 1u);
        EXPECT_NEAR(withHollow.mapItems[0]->bounds.w() * withHollow.mapItems[0]->bounds.h(), 0.25,
                    1e-12);
    }
}

TEST(Treemap, ListOperationsAndSplitRect)
{
    const List list = listOf({5, 6, 7});
    EXPECT_TRUE(list.sublist(2, 1).empty());
    ASSERT_EQ(list.sublist(0, 0).count(), 1u);
    EXPECT_EQ(list.sublist(0, 0)[0], list[0]);
    EXPECT_EQ(list.weight(), 18.0);
    EXPECT_EQ(List().weight(), 0.0);

    auto group = std::make_shared<Item>(std::nullopt, 2.0);
    group->children = listOf({1, 3});
    List nested({group, leaf(9, 4)});
    EXPECT_EQ(nested.weight(), 10.0);
    nested.sort();
    EXPECT_EQ(nested[0], group);

    List sorted = listOf({1, 7, 3, 7, 0});
    sorted.sort();
    std::vector<double> values;
    for (const auto &item : sorted)
        values.push_back(item->itemValue);
    EXPECT_EQ(values, (std::vector<double>{7, 7, 3, 1, 0}));

    struct Cut {
        TreemapRect rect;
        double ratio;
        TreemapRect first;
        TreemapRect second;
    };
    for (const Cut &c : {Cut{{0, 0, 4, 2}, 0.25, {0, 0, 1, 2}, {1, 0, 3, 2}},
                         Cut{{0, 0, 2, 4}, 0.25, {0, 0, 2, 1}, {0, 1, 2, 3}},
                         Cut{{0, 0, 2, 2}, 0.5, {0, 0, 1, 2}, {1, 0, 1, 2}}}) {
        TreemapRect a;
        TreemapRect b;
        Map::splitRect(c.rect, c.ratio, a, b);
        EXPECT_EQ(a, c.first);
        EXPECT_EQ(b, c.second);
    }
}

// Random nested lists: 1 to 200 items, a share of zero weights, groups with and without children.
struct RandomTree {
    std::mt19937_64 rng;
    int nextId = 0;

    explicit RandomTree(uint64_t seed) : rng(seed) {}

    double weight()
    {
        std::uniform_int_distribution<int> kind(0, 9);
        const int k = kind(rng);
        if (k < 2)
            return 0.0;
        if (k < 4)
            return double(std::uniform_int_distribution<int>(1, 20)(rng));
        return std::uniform_real_distribution<double>(0.001, 1000.0)(rng);
    }

    List make(int depth, int maxItems)
    {
        const int n = std::uniform_int_distribution<int>(1, maxItems)(rng);
        List list;
        for (int i = 0; i < n; ++i) {
            const int k = std::uniform_int_distribution<int>(0, 19)(rng);
            if (depth < 3 && k == 0) {
                auto group = std::make_shared<Item>(std::nullopt, k % 2 ? weight() : 0.0);
                group->itemValue = std::uniform_int_distribution<int>(0, 1)(rng) ? weight() : 0.0;
                if (std::uniform_int_distribution<int>(0, 4)(rng) != 0)
                    group->children = make(depth + 1, 12);
                list.append(group);
            } else {
                list.append(leaf(nextId++, weight()));
            }
        }
        return list;
    }
};

// Walks the tree as the layout should have: each item's share of its list's rectangle, a lone
// item taking all of it. Collects the leaves in list order with the area each must have.
void expectedLeaves(const List &list, double area, std::vector<std::pair<ItemPtr, double>> &out)
{
    const double total = list.weight();
    for (const auto &item : list) {
        double share;
        if (list.count() == 1)
            share = area;
        else if (total > 0)
            share = area * item->weight() / total;
        else
            share = 0;
        if (item->children)
            expectedLeaves(*item->children, share, out);
        else
            out.emplace_back(item, share);
    }
}

TEST(Treemap, RandomListsKeepAreasInsideWithoutOverlap)
{
    const std::vector<TreemapRect> rects = {{0, 0, 1, 1}, {2, 3, 16, 1.5}, {-1, 0, 0.7, 9}};
    for (uint64_t seed = 1; seed <= 60; ++seed) {
        RandomTree gen(seed);
        const List list = gen.make(0, 200);
        for (const TreemapRect &rect : rects) {
            const double rectArea = rect.w() * rect.h();
            std::vector<std::pair<ItemPtr, double>> leaves;
            expectedLeaves(list, rectArea, leaves);
            for (int algorithm = 0; algorithm <= 4; ++algorithm) {
                SCOPED_TRACE("seed " + std::to_string(seed) + " algorithm " +
                             std::to_string(algorithm) + " rect " + std::to_string(rect.width));
                for (const auto &[item, want] : leaves)
                    item->bounds = {};
                Map map;
                map.layout(algorithm, list, rect);
                const double tol = 1e-9 * rectArea;

                // Placed leaves are exactly those with area, in list order, each its share.
                std::vector<ItemPtr> wantOrder;
                for (const auto &[item, want] : leaves) {
                    if (want > tol)
                        wantOrder.push_back(item);
                }
                std::size_t next = 0;
                for (const auto &[item, want] : leaves) {
                    const bool placed = next < map.mapItems.size() && map.mapItems[next] == item;
                    if (placed)
                        ++next;
                    if (want > tol) {
                        ASSERT_TRUE(placed) << "leaf " << idOf(item) << " missing";
                        const TreemapRect &b = item->bounds;
                        EXPECT_NEAR(b.w() * b.h(), want, tol);
                    } else {
                        EXPECT_TRUE(!placed || want > 0)
                            << "zero-area leaf " << idOf(item) << " placed";
                    }
                }
                ASSERT_EQ(next, map.mapItems.size()) << "placed out of list order";

                for (std::size_t i = 0; i < map.mapItems.size(); ++i) {
                    const TreemapRect &a = map.mapItems[i]->bounds;
                    EXPECT_GE(a.x, rect.x - tol);
                    EXPECT_GE(a.y, rect.y - tol);
                    EXPECT_LE(a.x + a.width, rect.x + rect.w() + tol);
                    EXPECT_LE(a.y + a.height, rect.y + rect.h() + tol);
                    for (std::size_t j = i + 1; j < map.mapItems.size(); ++j) {
                        const TreemapRect &b = map.mapItems[j]->bounds;
                        const double ox = std::min(a.x + a.width, b.x + b.width) -
                                          std::max(a.x, b.x);
                        const double oy = std::min(a.y + a.height, b.y + b.height) -
                                          std::max(a.y, b.y);
                        if (ox > 0 && oy > 0) {
                            EXPECT_LE(ox * oy, tol) << "leaves " << i << " and " << j;
                        }
                    }
                }
            }
        }
    }
}

// Long lists lay out without recursion as deep as the list (a deep recursion would overflow
// this thread's stack): each algorithm over 100,000 sorted items.
TEST(Treemap, LongSortedListsLayOut)
{
    List list;
    for (int i = 0; i < 100000; ++i)
        list.append(leaf(i, 100000.0 - i));
    for (int algorithm = 0; algorithm <= 4; ++algorithm) {
        Map map;
        map.layout(algorithm, list, kUnit);
        EXPECT_EQ(map.mapItems.size(), list.count()) << algorithm;
    }
}
} // namespace

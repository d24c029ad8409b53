// The treemap engine: lays a list of weighted items (optionally grouped into nested lists) out as
// rectangles whose areas follow the weights, tiling a given rectangle, by one of five algorithms.
// Plain computation over doubles: no widgets, no state between layouts, no locks.
//
// Geometry convention: a rectangle's origin is its corner of smaller x and smaller y, and the
// first part of every cut lies at that origin side. Widths and heights are taken as absolute
// values. Algorithms run on an explicit work stack, so a list of any length lays out without
// recursion as deep as the list; sub-list weights come from prefix sums, computed once per list.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <memory>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

struct TreemapRect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;

    double w() const { return std::fabs(width); }
    double h() const { return std::fabs(height); }
    // Fails for zero, negative-zero and undefined (NaN) sizes alike.
    bool hasPositiveSize() const { return w() > 0 && h() > 0; }
    bool operator==(const TreemapRect &) const = default;
};

template <class T> class TreemapItem;

// An ordered list of items, held by reference: a list made from another shares its items.
template <class T> class TreemapItemList
{
public:
    using ItemPtr = std::shared_ptr<TreemapItem<T>>;

    TreemapItemList() = default;
    explicit TreemapItemList(std::vector<ItemPtr> items) : m_items(std::move(items)) {}

    // The sum of each item's own value plus its children's weight, in order; 0 when empty.
    double weight() const;
    // Items first...last inclusive (sharing them); empty when last < first. The caller keeps
    // 0 <= first and last < count().
    TreemapItemList sublist(std::ptrdiff_t first, std::ptrdiff_t last) const;
    // Largest weight first; items of equal weight in no particular order.
    void sort();

    void append(ItemPtr item) { m_items.push_back(std::move(item)); }
    std::size_t count() const { return m_items.size(); }
    bool empty() const { return m_items.empty(); }
    const ItemPtr &operator[](std::size_t i) const { return m_items[i]; }
    auto begin() const { return m_items.begin(); }
    auto end() const { return m_items.end(); }

    std::vector<ItemPtr> m_items;
};

// One item: a leaf with a payload, or a group whose children share its rectangle. A group's own
// itemValue adds to the area its children then share.
template <class T> class TreemapItem
{
public:
    TreemapItem() = default;
    TreemapItem(std::optional<T> member, double value)
        : member(std::move(member)), itemValue(value)
    {
    }

    double weight() const { return itemValue + (children ? children->weight() : 0.0); }

    TreemapRect bounds;
    std::optional<T> member;
    double itemValue = 0;
    std::optional<TreemapItemList<T>> children;
};

template <class T> double TreemapItemList<T>::weight() const
{
    double sum = 0.0;
    for (const ItemPtr &item : m_items)
        sum += item->weight();
    return sum;
}

template <class T>
TreemapItemList<T> TreemapItemList<T>::sublist(std::ptrdiff_t first, std::ptrdiff_t last) const
{
    if (last < first)
        return TreemapItemList();
    return TreemapItemList(std::vector<ItemPtr>(m_items.begin() + first, m_items.begin() + last + 1));
}

template <class T> void TreemapItemList<T>::sort()
{
    std::vector<std::pair<double, ItemPtr>> keyed;
    keyed.reserve(m_items.size());
    for (ItemPtr &item : m_items)
        keyed.emplace_back(item->weight(), std::move(item));
    std::sort(keyed.begin(), keyed.end(),
              [](const auto &a, const auto &b) { return a.first > b.first; });
    for (std::size_t i = 0; i < keyed.size(); ++i)
        m_items[i] = std::move(keyed[i].second);
}

template <class T> class Treemap
{
public:
    using Item = TreemapItem<T>;
    using ItemPtr = std::shared_ptr<Item>;
    using List = TreemapItemList<T>;

    enum Algorithm { Aspect = 0, Pivot = 1, Simple = 2, Split = 3, Squarify = 4 };

    // Runs algorithm `algorithm` (0 to 4; any other number does nothing) on the list within the
    // rectangle, appending the placed leaves to mapItems in the order they are placed.
    void layout(int algorithm, const List &list, const TreemapRect &rect)
    {
        if (algorithm < Aspect || algorithm > Squarify)
            return;
        run(static_cast<Algorithm>(algorithm), list, rect);
    }
    void aspectLayout(const List &list, const TreemapRect &rect) { run(Aspect, list, rect); }
    void pivotLayout(const List &list, const TreemapRect &rect) { run(Pivot, list, rect); }
    void simpleLayout(const List &list, const TreemapRect &rect) { run(Simple, list, rect); }
    void splitLayout(const List &list, const TreemapRect &rect) { run(Split, list, rect); }
    void squarifyLayout(const List &list, const TreemapRect &rect) { run(Squarify, list, rect); }

    // Cuts `rect` across its longer side (vertically when it is wide or square): `first` takes
    // `ratio` of it at the origin side, `second` the rest.
    static void splitRect(const TreemapRect &rect, double ratio, TreemapRect &first,
                          TreemapRect &second)
    {
        cut(rect, ratio, rect.w() >= rect.h(), first, second);
    }

    std::vector<ItemPtr> mapItems;

private:
    // A list's items with the prefix sums of their weights, made once per list laid out.
    struct ListData {
        std::vector<ItemPtr> items;
        std::vector<double> prefix; // prefix[i] = weight of items 0..i-1
    };
    // Items b..e-1 of a list. Sub-list weights are prefix differences, so a part whose
    // remaining items all weigh 0 has exactly the weight of the whole, and cuts by its ratio
    // leave exactly zero for the rest.
    struct Seg {
        std::shared_ptr<const ListData> data;
        std::size_t b = 0;
        std::size_t e = 0;
        std::size_t size() const { return e - b; }
        double weight(std::size_t from, std::size_t to) const // items from..to-1, absolute
        {
            return data->prefix[to] - data->prefix[from];
        }
        double weight() const { return weight(b, e); }
        const ItemPtr &item(std::size_t i) const { return data->items[i]; }
    };
    struct LayoutTask {
        Seg seg;
        TreemapRect rect;
    };
    struct PlaceTask {
        ItemPtr item;
        TreemapRect rect;
    };
    using Task = std::variant<LayoutTask, PlaceTask>;

    static Seg makeSeg(const List &list)
    {
        auto data = std::make_shared<ListData>();
        data->items = list.m_items;
        data->prefix.resize(data->items.size() + 1, 0.0);
        for (std::size_t i = 0; i < data->items.size(); ++i)
            data->prefix[i + 1] = data->prefix[i] + data->items[i]->weight();
        return Seg{std::move(data), 0, list.m_items.size()};
    }

    void run(Algorithm algorithm, const List &list, const TreemapRect &rect)
    {
        std::vector<Task> stack;
        stack.push_back(LayoutTask{makeSeg(list), rect});
        while (!stack.empty()) {
            Task task = std::move(stack.back());
            stack.pop_back();
            if (auto *place = std::get_if<PlaceTask>(&task)) {
                placeItem(place->item, place->rect, stack);
                continue;
            }
            const auto &lt = std::get<LayoutTask>(task);
            const std::size_t n = lt.seg.size();
            if (n == 0)
                continue;
            if (n == 1) {
                stack.push_back(PlaceTask{lt.seg.item(lt.seg.b), lt.rect});
                continue;
            }
            switch (algorithm) {
            case Aspect:
                aspectStep(lt.seg, lt.rect, stack);
                break;
            case Pivot:
                pivotStep(lt.seg, lt.rect, stack);
                break;
            case Simple:
                simpleStep(lt.seg, lt.rect, stack);
                break;
            case Split:
                splitStep(lt.seg, lt.rect, stack);
                break;
            case Squarify:
                squarifyStep(lt.seg, lt.rect, stack);
                break;
            }
        }
    }

    // The placing rule: nothing in a rectangle without positive size; a group's children by the
    // same algorithm (the run's); else the leaf takes the rectangle.
    void placeItem(const ItemPtr &item, const TreemapRect &rect, std::vector<Task> &stack)
    {
        if (!rect.hasPositiveSize())
            return;
        if (item->children) {
            stack.push_back(LayoutTask{makeSeg(*item->children), rect});
            return;
        }
        item->bounds = rect;
        mapItems.push_back(item);
    }

    // Lays the two parts out in the two pieces of a cut at their weight ratio, first part first.
    static void cutInTwo(const Seg &first, const Seg &second, double total,
                         const TreemapRect &rect, std::vector<Task> &stack)
    {
        TreemapRect a;
        TreemapRect b;
        splitRect(rect, first.weight() / total, a, b);
        stack.push_back(LayoutTask{second, b});
        stack.push_back(LayoutTask{first, a});
    }

    // Cuts `rect` vertically (its width shared) or horizontally: `first` takes `share` of it
    // at the origin side, `second` the rest.
    static void cut(const TreemapRect &rect, double share, bool vertical, TreemapRect &first,
                    TreemapRect &second)
    {
        first = rect;
        second = rect;
        if (vertical) {
            first.width = share * rect.w();
            second.x = rect.x + first.width;
            second.width = rect.w() - first.width;
        } else {
            first.height = share * rect.h();
            second.y = rect.y + first.height;
            second.height = rect.h() - first.height;
        }
    }

    static double aspect(const TreemapRect &r) { return std::max(r.w() / r.h(), r.h() / r.w()); }

    // Divides where the remainder becomes at least as elongated as the leading part; never
    // tries a division that leaves fewer than two items behind.
    static void aspectStep(const Seg &seg, const TreemapRect &rect, std::vector<Task> &stack)
    {
        const std::size_t n = seg.size();
        const double total = seg.weight();
        std::size_t s = 0;
        for (std::size_t i = 0; i + 3 <= n; ++i) {
            TreemapRect a;
            TreemapRect b;
            splitRect(rect, seg.weight(seg.b, seg.b + i + 1) / total, a, b);
            if (aspect(b) >= aspect(a)) {
                s = i;
                break;
            }
        }
        cutInTwo(Seg{seg.data, seg.b, seg.b + s + 1}, Seg{seg.data, seg.b + s + 1, seg.e}, total,
                 rect, stack);
    }

    // Divides after the last item whose running weight stays within half the total.
    static void splitStep(const Seg &seg, const TreemapRect &rect, std::vector<Task> &stack)
    {
        const double total = seg.weight();
        if (total <= 0)
            return;
        const double half = 0.5 * total;
        std::size_t k = 0;
        double running = seg.weight(seg.b, seg.b + 1);
        while (k + 1 < seg.size()) {
            const std::size_t next = seg.b + k + 1;
            const double w = seg.weight(next, next + 1);
            if (!(running + w <= half))
                break;
            running += w;
            ++k;
        }
        cutInTwo(Seg{seg.data, seg.b, seg.b + k + 1}, Seg{seg.data, seg.b + k + 1, seg.e}, total,
                 rect, stack);
    }

    // Peels the first item off across the longer side, then the rest.
    static void simpleStep(const Seg &seg, const TreemapRect &rect, std::vector<Task> &stack)
    {
        const double total = seg.weight();
        if (total == 0)
            return;
        cutInTwo(Seg{seg.data, seg.b, seg.b + 1}, Seg{seg.data, seg.b + 1, seg.e}, total, rect,
                 stack);
    }

    // The middle item is the pivot: the items before it take a strip at the origin side, the
    // pivot a band at the origin side of the remainder, and the items after it the rest.
    static void pivotStep(const Seg &seg, const TreemapRect &rect, std::vector<Task> &stack)
    {
        const std::size_t n = seg.size();
        const double total = seg.weight();
        const std::size_t p = seg.b + n / 2;
        const Seg first{seg.data, seg.b, p};
        const Seg last{seg.data, p + 1, seg.e};
        const bool wide = rect.w() >= rect.h();
        // The first group's strip holds its share of the area (weight × w × h / total).
        TreemapRect r1;
        TreemapRect r;
        cut(rect, first.weight() / total, wide, r1, r);
        if (!r.hasPositiveSize()) {
            stack.push_back(LayoutTask{first, r1});
            return;
        }
        // The pivot's band, across the remainder's full width in a wide rectangle (down its
        // full height in a tall one), holds its share of what the pivot and the last group weigh.
        TreemapRect rp;
        TreemapRect r2;
        cut(r, seg.weight(p, p + 1) / seg.weight(p, seg.e), !wide, rp, r2);
        stack.push_back(LayoutTask{last, r2});
        stack.push_back(PlaceTask{seg.item(p), rp});
        stack.push_back(LayoutTask{first, r1});
    }

    // The squarified layout: rows along the shorter side, each grown while its worst aspect
    // ratio does not get worse, never taking the list's last item.
    static void squarifyStep(const Seg &seg, const TreemapRect &rect, std::vector<Task> &stack)
    {
        const std::size_t n = seg.size();
        const double total = seg.weight();
        const double K = rect.w() * rect.h() / total;
        const bool wide = rect.w() >= rect.h();
        // The worst ratio of a candidate row: the row's thickness is fixed by its weight, so the
        // worst item is its lightest or its heaviest one.
        const auto itemRatio = [&](double rowWeight, double w, double worst) {
            double across; // the row's thickness
            double along;  // the item's length along the row
            if (wide) {
                across = rowWeight * K / rect.h();
                along = w * K / across;
            } else {
                across = rowWeight * K / rect.w();
                along = w * K / across;
            }
            const double a = across / along;
            const double b = along / across;
            const double r = a > b ? a : b;
            return r > worst ? r : worst;
        };
        const auto worstRatio = [&](double rowWeight, double lightest, double heaviest) {
            return itemRatio(rowWeight, heaviest, itemRatio(rowWeight, lightest, 0.0));
        };
        std::size_t k = 0;
        double rowWeight = seg.weight(seg.b, seg.b + 1);
        double lightest = rowWeight;
        double heaviest = rowWeight;
        for (std::size_t j = 1; j < n; ++j) {
            const double w = seg.weight(seg.b + j, seg.b + j + 1);
            const double rA = worstRatio(rowWeight, lightest, heaviest);
            const double grown = seg.weight(seg.b, seg.b + j + 1);
            const double rB = worstRatio(grown, std::min(lightest, w), std::max(heaviest, w));
            if (j == n - 1 || rB > rA) {
                k = j - 1;
                break;
            }
            rowWeight = grown;
            lightest = std::min(lightest, w);
            heaviest = std::max(heaviest, w);
        }
        const Seg row{seg.data, seg.b, seg.b + k + 1};
        const double rowW = row.weight();
        // The row takes its share of the rectangle at the origin side; the rest goes on.
        TreemapRect band;
        TreemapRect rest;
        cut(rect, rowW / total, wide, band, rest);
        std::vector<PlaceTask> placed;
        placed.reserve(row.size());
        double at = wide ? rect.y : rect.x;
        for (std::size_t i = row.b; i < row.e; ++i) {
            TreemapRect r = band;
            // Each item's length along the row is its share of the row's weight.
            if (wide) {
                r.y = at;
                r.height = rect.h() * (seg.weight(i, i + 1) / rowW);
                at += r.height;
            } else {
                r.x = at;
                r.width = rect.w() * (seg.weight(i, i + 1) / rowW);
                at += r.width;
            }
            placed.push_back(PlaceTask{seg.item(i), r});
        }
        stack.push_back(LayoutTask{Seg{seg.data, row.e, seg.e}, rest});
        for (auto it = placed.rbegin(); it != placed.rend(); ++it)
            stack.push_back(std::move(*it));
    }
};

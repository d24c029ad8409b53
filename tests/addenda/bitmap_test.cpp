// The bitmap run fillers: runs land where asked, are clipped to the bitmap, and refuse sizes
// that are negative or not finite.
#include "Bitmap.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace
{
constexpr int64_t W = 8, H = 4;
constexpr uint32_t V = 0xff112233u;

int64_t filled(const std::vector<uint32_t> &px)
{
    int64_t n = 0;
    for (uint32_t p : px) {
        n += p == V;
    }
    return n;
}
} // namespace

TEST(Bitmap, HorizontalRuns)
{
    struct Case {
        int64_t first;
        double count;
        int64_t written;
        std::vector<int64_t> set; // pixel indexes expected set
    } cases[] = {
        {9, 3, 3, {9, 10, 11}},
        {14, 5, 2, {14, 15}},  // clipped at the row's end
        {30, 10, 2, {30, 31}}, // clipped at the bitmap's end
        {32, 1, 0, {}},        // past the bitmap
        {-2, 4, 2, {0, 1}},    // starts before the bitmap
        {-5, 2, 0, {}},
        {3, 0, 0, {}},
        {3, 2.9, 2, {3, 4}}, // fractional counts are cut
        {0, 1e300, 8, {0, 1, 2, 3, 4, 5, 6, 7}},
    };
    for (const auto &c : cases) {
        std::vector<uint32_t> px(W * H, 0);
        EXPECT_EQ(setBitmapHorizValues(px.data(), W, H, c.first, c.count, V), c.written)
            << c.first << " " << c.count;
        EXPECT_EQ(filled(px), int64_t(c.set.size()));
        for (int64_t i : c.set) {
            EXPECT_EQ(px[size_t(i)], V) << i;
        }
    }
}

TEST(Bitmap, VerticalRuns)
{
    struct Case {
        int64_t first;
        double extent;
        int64_t written;
        std::vector<int64_t> set;
    } cases[] = {
        {2, 3 * W, 3, {2, 10, 18}},
        {2, 100 * W, 4, {2, 10, 18, 26}}, // clipped at the bottom
        {-W + 5, 3 * W, 2, {5, 13}},      // starts a row above the bitmap
        {40, W, 0, {}},
        {1, 0, 0, {}},
    };
    for (const auto &c : cases) {
        std::vector<uint32_t> px(W * H, 0);
        EXPECT_EQ(setBitmapVertValues(px.data(), W, H, c.first, c.extent, V), c.written) << c.first;
        EXPECT_EQ(filled(px), int64_t(c.set.size()));
        for (int64_t i : c.set) {
            EXPECT_EQ(px[size_t(i)], V) << i;
        }
    }
}

TEST(Bitmap, RefusesBadSizesAndBitmaps)
{
    std::vector<uint32_t> px(W * H, 0);
    const double bad[] = {-1.0, std::nan(""), std::numeric_limits<double>::infinity(),
                          -std::numeric_limits<double>::infinity()};
    for (double b : bad) {
        EXPECT_EQ(setBitmapHorizValues(px.data(), W, H, 0, b, V), -1) << b;
        EXPECT_EQ(setBitmapVertValues(px.data(), W, H, 0, b, V), -1) << b;
    }
    EXPECT_EQ(setBitmapHorizValues(nullptr, W, H, 0, 1, V), -1);
    EXPECT_EQ(setBitmapHorizValues(px.data(), 0, H, 0, 1, V), -1);
    EXPECT_EQ(setBitmapVertValues(px.data(), W, -1, 0, 1, V), -1);
    EXPECT_EQ(setBitmapVertValues(px.data(), INT64_MAX, 2, 0, 1, V), -1);
    EXPECT_EQ(filled(px), 0);
}

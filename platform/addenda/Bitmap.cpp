// The bitmap run fillers. Positions come from floating-point geometry, so every value is
// checked before it becomes an index.
#include "Bitmap.h"

#include <cmath>

namespace
{
bool validBitmap(const uint32_t *data, int64_t pixelsPerRow, int64_t rows)
{
    return data != nullptr && pixelsPerRow > 0 && rows > 0 && pixelsPerRow <= INT64_MAX / rows;
}

// A finite, non-negative size as a whole number, capped; -1 when refused.
int64_t wholeSize(double size, int64_t cap)
{
    if (!std::isfinite(size) || size < 0) {
        return -1;
    }
    return size >= double(cap) ? cap : int64_t(size);
}
} // namespace

int64_t setBitmapHorizValues(uint32_t *data, int64_t pixelsPerRow, int64_t rows, int64_t first,
                             double count, uint32_t value)
{
    if (!validBitmap(data, pixelsPerRow, rows)) {
        return -1;
    }
    const int64_t total = pixelsPerRow * rows;
    int64_t n = wholeSize(count, total);
    if (n < 0) {
        return -1;
    }
    if (first < 0) {
        // Start before the bitmap: only the part of the run inside the first row is kept when
        // the run reaches into it.
        if (first + n <= 0) {
            return 0;
        }
        n += first;
        first = 0;
    }
    if (first >= total) {
        return 0;
    }
    const int64_t rowEnd = (first / pixelsPerRow + 1) * pixelsPerRow;
    if (n > rowEnd - first) {
        n = rowEnd - first;
    }
    for (int64_t i = 0; i < n; ++i) {
        data[first + i] = value;
    }
    return n;
}

int64_t setBitmapVertValues(uint32_t *data, int64_t pixelsPerRow, int64_t rows, int64_t first,
                            double extent, uint32_t value)
{
    if (!validBitmap(data, pixelsPerRow, rows)) {
        return -1;
    }
    const int64_t total = pixelsPerRow * rows;
    const int64_t e = wholeSize(extent, total + pixelsPerRow);
    if (e < 0) {
        return -1;
    }
    int64_t end = first > INT64_MAX - e ? INT64_MAX : first + e;
    if (end > total) {
        end = total;
    }
    int64_t i = first;
    if (i < 0) {
        // Skip whole rows above the bitmap, staying in the same column.
        const int64_t skip = (-i + pixelsPerRow - 1) / pixelsPerRow;
        i += skip * pixelsPerRow;
    }
    int64_t written = 0;
    for (; i < end; i += pixelsPerRow) {
        data[i] = value;
        ++written;
    }
    return written;
}

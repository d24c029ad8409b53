/* Filling runs of 32-bit pixels in a bitmap, for gradient fills. The bitmap is `rows` rows of
 * `pixelsPerRow` pixels, row after row. Runs are clipped to the bitmap (a horizontal run also to
 * its row); a size that is negative, NaN or infinite is refused. Each returns the number of
 * pixels written, or -1 when refused. */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* `count` pixels from pixel index `first` along its row. */
int64_t setBitmapHorizValues(uint32_t *data, int64_t pixelsPerRow, int64_t rows, int64_t first,
                             double count, uint32_t value);
/* One pixel per row from pixel index `first` down the same column, while the index is below
 * first + `extent` (extent = number of rows × pixels per row). */
int64_t setBitmapVertValues(uint32_t *data, int64_t pixelsPerRow, int64_t rows, int64_t first,
                            double extent, uint32_t value);

#ifdef __cplusplus
}
#endif

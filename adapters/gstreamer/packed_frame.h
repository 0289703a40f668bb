// Frames of packed 8-bit pixels - 3 or 4 bytes, blue, green and red at any
// three of their offsets, rows any number of bytes apart - adjusted in
// place by a filter object, in strips of rows on the shared row-strip
// runner. The filter works on its own buffer layout (blue, green, red; rows
// RowStride(width) bytes apart): a frame already in that layout goes to it
// directly, any other one row at a time through a copy in that layout, made
// and taken back by the library's register shuffles (pixel_shuffle.h).
//
// Copyright (c) 2026 The hlsfilter developers
// This file is free software under the GNU Lesser General Public License,
// version 2.1 or (at your option) any later version; see COPYING in this
// folder.
#ifndef HLSFILTER_ADAPTERS_GSTREAMER_PACKED_FRAME_H
#define HLSFILTER_ADAPTERS_GSTREAMER_PACKED_FRAME_H

#include <stddef.h>
#include <stdint.h>

#include "hlsfilter.h"

namespace hlsgst {

struct PackedFrame {
    uint8_t* pixels;      // the first pixel of the first row
    uint32_t width;
    uint32_t height;
    ptrdiff_t rowStride;  // bytes from one row to the next
    uint32_t pixelBytes;  // 3 or 4
    uint32_t blue, green, red;  // byte offsets within a pixel
};

// Adjusts every pixel's blue, green and red on up to `threads` threads,
// leaving every other byte (a fourth channel, the bytes after each row's
// last pixel) untouched. Returns false for any other layout, and when a
// strip's row buffer cannot be allocated or the filter fails (rows done by
// then stay done).
bool AdjustPackedFrame(const Filter& filter, const PackedFrame& frame, unsigned threads) noexcept;

}  // namespace hlsgst

#endif

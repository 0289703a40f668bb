// Copyright (c) 2026 The hlsfilter developers
// This file is free software under the GNU Lesser General Public License,
// version 2.1 or (at your option) any later version; see COPYING in this
// folder.
#include "packed_frame.h"

#include <stdlib.h>

#include "row_strips.h"

namespace hlsgst {

namespace {

// One pixel layout, fixed at compile time: the copies into and out of the
// filter's layout on constant offsets ran twice as fast as on offsets read
// from the frame.
template <uint32_t kPixelBytes, uint32_t kBlue, uint32_t kGreen, uint32_t kRed>
struct FixedLayout {
    static constexpr uint32_t pixelBytes = kPixelBytes;
    static constexpr uint32_t blue = kBlue, green = kGreen, red = kRed;
};

template <typename Layout>
void GatherRow(const Layout& layout, const uint8_t* row, uint32_t width, uint8_t* packed)
{
    for (uint32_t x = 0; x < width; ++x) {
        const uint8_t* pixel = row + size_t(x) * layout.pixelBytes;
        packed[3 * size_t(x) + 0] = pixel[layout.blue];
        packed[3 * size_t(x) + 1] = pixel[layout.green];
        packed[3 * size_t(x) + 2] = pixel[layout.red];
    }
}

template <typename Layout>
void ScatterRow(const Layout& layout, const uint8_t* packed, uint32_t width, uint8_t* row)
{
    for (uint32_t x = 0; x < width; ++x) {
        uint8_t* pixel = row + size_t(x) * layout.pixelBytes;
        pixel[layout.blue] = packed[3 * size_t(x) + 0];
        pixel[layout.green] = packed[3 * size_t(x) + 1];
        pixel[layout.red] = packed[3 * size_t(x) + 2];
    }
}

uint8_t* Row(const PackedFrame& frame, uint32_t y)
{
    return frame.pixels + ptrdiff_t(y) * frame.rowStride;
}

// Rows already in the filter's layout, one after another: whole strips.
bool AdjustContiguous(const Filter& filter, const PackedFrame& frame, unsigned threads)
{
    auto work = [&](uint32_t firstRow, uint32_t rows) {
        uint8_t* first = Row(frame, firstRow);
        return filter.Process(int32_t(frame.width), int32_t(rows), first, first, 0) == 1;
    };
    return hlsparallel::RunInStrips(frame.width, frame.height, threads, work).succeeded;
}

// Blue, green, red rows at another distance: each row alone, in place (the
// filter never touches the bytes after a row's last pixel).
bool AdjustEachRow(const Filter& filter, const PackedFrame& frame, unsigned threads)
{
    auto work = [&](uint32_t firstRow, uint32_t rows) {
        for (uint32_t y = firstRow; y < firstRow + rows; ++y) {
            if (filter.Process(int32_t(frame.width), 1, Row(frame, y), Row(frame, y), 0) != 1)
                return false;
        }
        return true;
    };
    return hlsparallel::RunInStrips(frame.width, frame.height, threads, work).succeeded;
}

// Any other layout: each row copied into a row of the filter's layout, which
// stays in the thread's cache, adjusted there and copied back.
template <typename Layout>
bool AdjustThroughRow(const Filter& filter, const PackedFrame& frame, const Layout& layout,
                      unsigned threads)
{
    const size_t rowBytes = size_t(RowStride(frame.width));
    auto work = [&](uint32_t firstRow, uint32_t rows) {
        uint8_t* packed = static_cast<uint8_t*>(malloc(rowBytes));
        if (packed == nullptr) return false;
        bool done = true;
        for (uint32_t y = firstRow; done && y < firstRow + rows; ++y) {
            GatherRow(layout, Row(frame, y), frame.width, packed);
            done = filter.Process(int32_t(frame.width), 1, packed, packed, 0) == 1;
            ScatterRow(layout, packed, frame.width, Row(frame, y));
        }
        free(packed);
        return done;
    };
    return hlsparallel::RunInStrips(frame.width, frame.height, threads, work).succeeded;
}

template <typename Layout>
bool Matches(const PackedFrame& frame)
{
    return frame.pixelBytes == Layout::pixelBytes && frame.blue == Layout::blue &&
           frame.green == Layout::green && frame.red == Layout::red;
}

}  // namespace

bool AdjustPackedFrame(const Filter& filter, const PackedFrame& frame, unsigned threads) noexcept
{
    if (frame.width == 0 || frame.height == 0) return true;
    using Bgr = FixedLayout<3, 0, 1, 2>;
    using Rgb = FixedLayout<3, 2, 1, 0>;
    using Bgrx = FixedLayout<4, 0, 1, 2>;
    using Rgbx = FixedLayout<4, 2, 1, 0>;
    using Xbgr = FixedLayout<4, 1, 2, 3>;
    using Xrgb = FixedLayout<4, 3, 2, 1>;
    if (Matches<Bgr>(frame)) {
        if (frame.rowStride == ptrdiff_t(RowStride(frame.width)))
            return AdjustContiguous(filter, frame, threads);
        return AdjustEachRow(filter, frame, threads);
    }
    if (Matches<Rgb>(frame)) return AdjustThroughRow(filter, frame, Rgb(), threads);
    if (Matches<Bgrx>(frame)) return AdjustThroughRow(filter, frame, Bgrx(), threads);
    if (Matches<Rgbx>(frame)) return AdjustThroughRow(filter, frame, Rgbx(), threads);
    if (Matches<Xbgr>(frame)) return AdjustThroughRow(filter, frame, Xbgr(), threads);
    if (Matches<Xrgb>(frame)) return AdjustThroughRow(filter, frame, Xrgb(), threads);
    return false;
}

}  // namespace hlsgst

// Copyright (c) 2026 The hlsfilter developers
// This file is free software under the GNU Lesser General Public License,
// version 2.1 or (at your option) any later version; see COPYING in this
// folder.
#include "packed_frame.h"

#include <stdlib.h>

#include "kernel_choice.h"
#include "pixel_shuffle.h"
#include "row_strips.h"

namespace hlsgst {

namespace {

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

// The frame as a view of the register shuffles, with the fourth byte of a
// 4-byte pixel as its alpha, so that it is carried across unchanged.
hlscolor::PixelView ViewOf(const PackedFrame& frame)
{
    return hlscolor::PixelView{frame.pixels, 1, frame.height, frame.width, frame.pixelBytes,
                               0, frame.rowStride, ptrdiff_t(frame.pixelBytes), 1};
}

hlscolor::ChannelMap ChannelsOf(const PackedFrame& frame)
{
    const int32_t fourth = int32_t(0 + 1 + 2 + 3 - frame.blue - frame.green - frame.red);
    return hlscolor::ChannelMap{{frame.blue, frame.green, frame.red},
                                frame.pixelBytes == 4 ? fourth : -1};
}

// Any other layout: each row shuffled into a row of the filter's layout
// (and its fourth bytes aside), which stays in the thread's cache, adjusted
// there and shuffled back.
bool AdjustThroughRow(const Filter& filter, const PackedFrame& frame, unsigned threads)
{
    const hlscolor::PixelView view = ViewOf(frame);
    const hlscolor::ChannelMap channels = ChannelsOf(frame);
    const hlscolor::RowShuffle shuffle =
        hlscolor::PlanRowShuffle(view, channels, hlscolor::ProcessShuffleRegisterBytes());
    const size_t packedBytes = size_t(RowStride(frame.width)) + hlscolor::kPackedRowSlack;
    const size_t fourthBytes = channels.alpha >= 0 ? frame.width : 0;
    auto work = [&](uint32_t firstRow, uint32_t rows) {
        uint8_t* packed = static_cast<uint8_t*>(malloc(packedBytes + fourthBytes));
        if (packed == nullptr) return false;
        uint8_t* fourth = fourthBytes != 0 ? packed + packedBytes : nullptr;
        bool done = true;
        for (uint32_t y = firstRow; done && y < firstRow + rows; ++y) {
            hlscolor::GatherRow(view, channels, shuffle, y, packed, fourth);
            done = filter.Process(int32_t(frame.width), 1, packed, packed, 0) == 1;
            hlscolor::ScatterRow(packed, fourth, view, channels, shuffle, y);
        }
        free(packed);
        return done;
    };
    return hlsparallel::RunInStrips(frame.width, frame.height, threads, work).succeeded;
}

// Blue, green and red at three distinct offsets within a pixel of 3 or 4 bytes.
bool IsPackedLayout(const PackedFrame& frame)
{
    const uint32_t bytes = frame.pixelBytes;
    return (bytes == 3 || bytes == 4) && frame.blue < bytes && frame.green < bytes &&
           frame.red < bytes && frame.blue != frame.green && frame.blue != frame.red &&
           frame.green != frame.red;
}

}  // namespace

bool AdjustPackedFrame(const Filter& filter, const PackedFrame& frame, unsigned threads) noexcept
{
    if (frame.width == 0 || frame.height == 0) return true;
    if (!IsPackedLayout(frame)) return false;
    if (frame.pixelBytes == 3 && frame.blue == 0 && frame.green == 1 && frame.red == 2) {
        if (frame.rowStride == ptrdiff_t(RowStride(frame.width)))
            return AdjustContiguous(filter, frame, threads);
        return AdjustEachRow(filter, frame, threads);
    }
    return AdjustThroughRow(filter, frame, threads);
}

}  // namespace hlsgst

#include "strided_pixels.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "hlsfilter.h"
#include "kernel_choice.h"
#include "row_strips.h"

namespace hlspython {

using hlscolor::ChannelOrder;
using hlscolor::RowShuffle;

namespace {

constexpr size_t kChunkBytes = 8 * 1024;

void RunOperation(const StripTask& task, uint32_t rows, const uint8_t* source,
                  uint8_t* destination)
{
    const uint32_t width = task.source.width;
    switch (task.operation) {
    case Operation::kAdjust:
        hlscolor::AdjustImage(task.kernel, task.adjustment, static_cast<int32_t>(width),
                              static_cast<int32_t>(rows), source, destination);
        return;
    case Operation::kRgbToHls:
        hlscolor::RgbToHlsImage(task.kernel, width, rows, source, destination);
        return;
    case Operation::kHlsToRgb:
        hlscolor::HlsToRgbImage(task.kernel, width, rows, source, destination);
        return;
    }
}

// The order of a view's colour pixels when they lie 3 bytes each side by
// side, blue, green, red or red, green, blue (a packed HLS view in its own
// order counts as the first), so that the kernels read and write its rows
// in place, at any row stride.
bool InPlaceOrder(const PixelView& view, const ChannelMap& map, ChannelOrder* order)
{
    if (view.channels != 3 || view.channelStride != 1 || view.pixelStride != 3) return false;
    if (map.channel[1] != 1) return false;
    if (map.channel[0] == 0 && map.channel[2] == 2) {
        *order = ChannelOrder::kBgr;
        return true;
    }
    if (map.channel[0] == 2 && map.channel[2] == 0) {
        *order = ChannelOrder::kRgb;
        return true;
    }
    return false;
}

// The colour order in which the task's rows all run in place, if they can:
// the pass reads and writes one order; a conversion's packed HLS side keeps
// its own.
bool TaskInPlaceOrder(const StripTask& task, ChannelOrder* order)
{
    ChannelOrder source, destination;
    if (!InPlaceOrder(task.source, task.sourceChannels, &source) ||
        !InPlaceOrder(task.destination, task.destinationChannels, &destination)) {
        return false;
    }
    switch (task.operation) {
    case Operation::kAdjust: *order = source; return source == destination;
    case Operation::kRgbToHls: *order = source; return destination == ChannelOrder::kBgr;
    case Operation::kHlsToRgb: *order = destination; return source == ChannelOrder::kBgr;
    }
    return false;
}

// `rows` rows of one frame from `row` on, in place in both views.
void RunRowsInPlace(const StripTask& task, ChannelOrder order, uint32_t row, uint32_t rows)
{
    const uint32_t width = task.source.width;
    const uint8_t* source = RowStart(task.source, row);
    uint8_t* destination = RowStart(task.destination, row);
    const ptrdiff_t in = task.source.rowStride;
    const ptrdiff_t out = task.destination.rowStride;
    switch (task.operation) {
    case Operation::kAdjust:
        hlscolor::AdjustRows(task.kernel, order, task.adjustment, width, rows, source, in,
                             destination, out);
        return;
    case Operation::kRgbToHls:
        hlscolor::RgbToHlsRows(task.kernel, order, width, rows, source, in, destination, out);
        return;
    case Operation::kHlsToRgb:
        hlscolor::HlsToRgbRows(task.kernel, order, width, rows, source, in, destination, out);
        return;
    }
}

// Whether a view already is an image buffer: 3 bytes a pixel in packed
// order, rows RowStride(width) apart through every frame (OpenCV's BGR
// images whose width is a multiple of 4, for one).
bool IsImageBuffer(const PixelView& view, const ChannelMap& map)
{
    const ptrdiff_t stride = static_cast<ptrdiff_t>(RowStride(view.width));
    return view.channels == 3 && view.channelStride == 1 && view.pixelStride == 3 &&
           view.rowStride == stride &&
           (view.frames == 1 || view.frameStride == stride * view.height) &&
           map.channel[0] == 0 && map.channel[1] == 1 && map.channel[2] == 2;
}

// Whether a view's rows follow each other in memory as packed rows do in
// the buffer (3 x width a multiple of 4): then a run of rows is shuffled as
// one long row, with one call and one tail.
bool RowsRunOn(const PixelView& view)
{
    const ptrdiff_t row = static_cast<ptrdiff_t>(view.width) * view.channels;
    return view.pixelStride == static_cast<ptrdiff_t>(view.channels) && view.rowStride == row &&
           (view.frames == 1 || view.frameStride == row * view.height) &&
           RowStride(view.width) == 3 * view.width;
}

// `rows` rows from `row` on of a view of which RowsRunOn, as one row.
PixelView RowsAsOne(const PixelView& view, uint32_t row, uint32_t rows)
{
    PixelView run = view;
    run.data = RowStart(view, row);
    run.frames = 1;
    run.height = 1;
    run.width = view.width * rows;
    return run;
}

uint32_t registerBytesLimit = 64;

uint32_t RegisterBytes()
{
    return std::min(hlscolor::ProcessShuffleRegisterBytes(),
                    __atomic_load_n(&registerBytesLimit, __ATOMIC_RELAXED));
}

}  // namespace

bool ColourChannels(const char* order, uint32_t channels, ChannelMap* map)
{
    const size_t letters = strlen(order);
    if (letters != 3 && !(letters == 4 && channels == 4)) return false;
    const char* named = letters == 3 ? "bgr" : "bgra";
    ChannelMap found{{0, 0, 0}, channels == 4 ? 3 : -1};
    uint32_t seen = 0;
    for (uint32_t i = 0; i < letters; ++i) {
        const char* letter = strchr(named, order[i]);
        if (letter == nullptr) return false;
        const uint32_t which = static_cast<uint32_t>(letter - named);
        if ((seen & (1u << which)) != 0) return false;
        seen |= 1u << which;
        if (which == 3) {
            found.alpha = static_cast<int32_t>(i);
        } else {
            found.channel[which] = i;
        }
    }
    *map = found;
    return true;
}

ChannelMap PackedChannels()
{
    return ChannelMap{{0, 1, 2}, -1};
}

void LimitRegisterBytes(uint32_t bytes) noexcept
{
    __atomic_store_n(&registerBytesLimit, bytes, __ATOMIC_RELAXED);
}

bool RunStripTask(const StripTask& task, unsigned threads) noexcept
{
    const uint32_t width = task.source.width;
    const size_t stride = static_cast<size_t>(RowStride(width));
    const bool sourceDirect = IsImageBuffer(task.source, task.sourceChannels);
    const bool destinationDirect = IsImageBuffer(task.destination, task.destinationChannels);
    const bool withAlpha = task.sourceChannels.alpha >= 0 && task.destinationChannels.alpha >= 0;
    const bool sourceRunsOn = !sourceDirect && RowsRunOn(task.source);
    const bool destinationRunsOn = !destinationDirect && RowsRunOn(task.destination);
    ChannelOrder inPlaceOrder = ChannelOrder::kBgr;
    if (TaskInPlaceOrder(task, &inPlaceOrder)) {
        const uint32_t height = task.source.height;
        auto strip = [&](uint32_t firstRow, uint32_t rows) {
            // Frame by frame: rows are evenly spaced only within one.
            for (uint32_t row = firstRow; row < firstRow + rows;) {
                const uint32_t count = std::min(firstRow + rows - row, height - row % height);
                RunRowsInPlace(task, inPlaceOrder, row, count);
                row += count;
            }
            return true;
        };
        const uint32_t rows = task.source.frames * height;
        return hlsparallel::RunInStrips(width, rows, threads, strip).succeeded;
    }
    const uint32_t registerBytes = RegisterBytes();
    RowShuffle gather{};
    if (!sourceDirect) gather = PlanRowShuffle(task.source, task.sourceChannels, registerBytes);
    RowShuffle scatter{};
    if (!destinationDirect) {
        scatter = PlanRowShuffle(task.destination, task.destinationChannels, registerBytes);
    }
    auto strip = [&](uint32_t firstRow, uint32_t rows) {
        if (sourceDirect && destinationDirect) {
            RunOperation(task, rows, RowStart(task.source, firstRow),
                         RowStart(task.destination, firstRow));
            return true;
        }
        // A few rows at a time, so that the packed copy stays in the cache
        // between gathering, processing and scattering.
        const uint32_t chunk = static_cast<uint32_t>(
            std::max<size_t>(1, std::min<size_t>(rows, kChunkBytes / stride)));
        const size_t packedBytes = stride * chunk + hlscolor::kPackedRowSlack;
        const size_t alphaBytes = withAlpha ? size_t(width) * chunk : 0;
        uint8_t* packed = static_cast<uint8_t*>(malloc(packedBytes + alphaBytes));
        if (packed == nullptr) return false;
        uint8_t* alpha = withAlpha ? packed + packedBytes : nullptr;
        for (uint32_t row = firstRow; row < firstRow + rows; row += chunk) {
            const uint32_t count = std::min(chunk, firstRow + rows - row);
            const uint8_t* in = packed;
            if (sourceDirect) {
                in = RowStart(task.source, row);
            } else if (sourceRunsOn) {
                GatherRow(RowsAsOne(task.source, row, count), task.sourceChannels, gather, 0,
                          packed, alpha);
            } else {
                for (uint32_t y = 0; y < count; ++y) {
                    GatherRow(task.source, task.sourceChannels, gather, row + y,
                              packed + y * stride, alpha == nullptr ? nullptr : alpha + y * width);
                }
            }
            // The next rows' memory comes into the cache while these are processed.
            const uint32_t next = row + count;
            const uint32_t nextCount = std::min(chunk, firstRow + rows - next);
            for (uint32_t y = 0; y < nextCount; ++y) {
                if (!sourceDirect) PrefetchRow(task.source, gather, next + y, false);
                if (!destinationDirect) PrefetchRow(task.destination, scatter, next + y, true);
            }
            uint8_t* out = destinationDirect ? RowStart(task.destination, row) : packed;
            RunOperation(task, count, in, out);
            if (destinationRunsOn) {
                ScatterRow(packed, alpha, RowsAsOne(task.destination, row, count),
                           task.destinationChannels, scatter, 0);
            } else if (!destinationDirect) {
                for (uint32_t y = 0; y < count; ++y) {
                    ScatterRow(packed + y * stride, alpha == nullptr ? nullptr : alpha + y * width,
                               task.destination, task.destinationChannels, scatter, row + y);
                }
            }
        }
        free(packed);
        return true;
    };
    const uint32_t rows = task.source.frames * task.source.height;
    return hlsparallel::RunInStrips(width, rows, threads, strip).succeeded;
}

}  // namespace hlspython

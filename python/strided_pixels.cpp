#include "strided_pixels.h"

#include <stdlib.h>

#include <algorithm>

#include "hls_image.h"
#include "row_strips.h"

namespace hlspython {

namespace {

constexpr size_t kChunkBytes = 32 * 1024;

uint8_t* PixelAt(const PixelView& view, uint32_t row, uint32_t column)
{
    return view.data + static_cast<ptrdiff_t>(row) * view.rowStride +
           static_cast<ptrdiff_t>(column) * view.pixelStride;
}

// The byte steps of a pixel and of a channel: compile-time constants for
// the common interleaved layouts, so that their loops compile tight, and
// the view's own steps for any other.
template <ptrdiff_t kPixel>
struct Steps {
    ptrdiff_t pixel;
    ptrdiff_t channel;
    explicit Steps(const PixelView&) : pixel(kPixel), channel(1) {}
};

template <>
struct Steps<0> {
    ptrdiff_t pixel;
    ptrdiff_t channel;
    explicit Steps(const PixelView& view) : pixel(view.pixelStride), channel(view.channelStride) {}
};

template <ptrdiff_t kPixel>
void GatherRowsWith(const PixelView& view, const ChannelMap& map, uint32_t firstRow,
                    uint32_t rows, uint8_t* packed, size_t packedStride)
{
    const Steps<kPixel> step(view);
    const ptrdiff_t c0 = map.channel[0] * step.channel;
    const ptrdiff_t c1 = map.channel[1] * step.channel;
    const ptrdiff_t c2 = map.channel[2] * step.channel;
    for (uint32_t y = 0; y < rows; ++y) {
        const uint8_t* in = PixelAt(view, firstRow + y, 0);
        uint8_t* out = packed + y * packedStride;
        for (uint32_t x = 0; x < view.width; ++x, in += step.pixel, out += 3) {
            out[0] = in[c0];
            out[1] = in[c1];
            out[2] = in[c2];
        }
    }
}

template <ptrdiff_t kPixel>
void ScatterRowsWith(const uint8_t* packed, size_t packedStride, uint32_t firstRow,
                     uint32_t rows, const PixelView& view, const ChannelMap& map)
{
    const Steps<kPixel> step(view);
    const ptrdiff_t c0 = map.channel[0] * step.channel;
    const ptrdiff_t c1 = map.channel[1] * step.channel;
    const ptrdiff_t c2 = map.channel[2] * step.channel;
    for (uint32_t y = 0; y < rows; ++y) {
        const uint8_t* in = packed + y * packedStride;
        uint8_t* out = PixelAt(view, firstRow + y, 0);
        for (uint32_t x = 0; x < view.width; ++x, in += 3, out += step.pixel) {
            out[c0] = in[0];
            out[c1] = in[1];
            out[c2] = in[2];
        }
    }
}

// 3 or 4 for an interleaved view (pixels of 3 or 4 adjacent bytes), else 0.
ptrdiff_t InterleavedPixel(const PixelView& view)
{
    if (view.channelStride != 1 || view.pixelStride != view.channels) return 0;
    return view.pixelStride;
}

void GatherRows(const PixelView& view, const ChannelMap& map, uint32_t firstRow, uint32_t rows,
                uint8_t* packed, size_t packedStride)
{
    switch (InterleavedPixel(view)) {
    case 3: return GatherRowsWith<3>(view, map, firstRow, rows, packed, packedStride);
    case 4: return GatherRowsWith<4>(view, map, firstRow, rows, packed, packedStride);
    default: return GatherRowsWith<0>(view, map, firstRow, rows, packed, packedStride);
    }
}

void ScatterRows(const uint8_t* packed, size_t packedStride, uint32_t firstRow, uint32_t rows,
                 const PixelView& view, const ChannelMap& map)
{
    switch (InterleavedPixel(view)) {
    case 3: return ScatterRowsWith<3>(packed, packedStride, firstRow, rows, view, map);
    case 4: return ScatterRowsWith<4>(packed, packedStride, firstRow, rows, view, map);
    default: return ScatterRowsWith<0>(packed, packedStride, firstRow, rows, view, map);
    }
}

void CopyAlphaRows(const PixelView& source, const PixelView& destination, uint32_t firstRow,
                   uint32_t rows)
{
    for (uint32_t y = firstRow; y < firstRow + rows; ++y) {
        for (uint32_t x = 0; x < source.width; ++x) {
            uint8_t* out = PixelAt(destination, y, x);
            out[3 * destination.channelStride] = PixelAt(source, y, x)[3 * source.channelStride];
        }
    }
}

bool RunOperation(const StripTask& task, uint32_t rows, const uint8_t* source,
                  uint8_t* destination)
{
    const uint32_t width = task.source.width;
    switch (task.operation) {
    case Operation::kAdjust:
        return task.filter->Process(static_cast<int32_t>(width), static_cast<int32_t>(rows),
                                    source, destination, 0) == 1;
    case Operation::kRgbToHls:
        return RgbToHlsImage(width, rows, source, destination) == 1;
    case Operation::kHlsToRgb:
        return HlsToRgbImage(width, rows, source, destination) == 1;
    }
    return false;
}

// Whether a view already is an image buffer: 3 bytes a pixel in packed
// order, rows RowStride(width) apart (OpenCV's BGR images whose width is a
// multiple of 4, for one).
bool IsImageBuffer(const PixelView& view, const ChannelMap& map)
{
    return view.channels == 3 && view.channelStride == 1 && view.pixelStride == 3 &&
           view.rowStride == static_cast<ptrdiff_t>(RowStride(view.width)) &&
           map.channel[0] == 0 && map.channel[1] == 1 && map.channel[2] == 2;
}

}  // namespace

ChannelMap ColourChannels(bool bgr)
{
    return bgr ? ChannelMap{{0, 1, 2}} : ChannelMap{{2, 1, 0}};
}

ChannelMap PackedChannels()
{
    return ChannelMap{{0, 1, 2}};
}

bool RunStripTask(const StripTask& task, unsigned threads) noexcept
{
    const size_t stride = static_cast<size_t>(RowStride(task.source.width));
    const bool direct = IsImageBuffer(task.source, task.sourceChannels) &&
                        IsImageBuffer(task.destination, task.destinationChannels);
    auto strip = [&task, stride, direct](uint32_t firstRow, uint32_t rows) {
        if (direct) {
            const ptrdiff_t offset = static_cast<ptrdiff_t>(firstRow) * task.source.rowStride;
            return RunOperation(task, rows, task.source.data + offset,
                                task.destination.data + offset);
        }
        // A few rows at a time, so that the packed copy stays in the cache
        // between gathering, processing and scattering.
        const uint32_t chunk = static_cast<uint32_t>(
            std::max<size_t>(1, std::min<size_t>(rows, kChunkBytes / stride)));
        uint8_t* packed = static_cast<uint8_t*>(malloc(stride * chunk));
        if (packed == nullptr) return false;
        bool ran = true;
        for (uint32_t row = firstRow; ran && row < firstRow + rows; row += chunk) {
            const uint32_t count = std::min(chunk, firstRow + rows - row);
            GatherRows(task.source, task.sourceChannels, row, count, packed, stride);
            ran = RunOperation(task, count, packed, packed);
            if (ran) {
                if (task.copyAlpha) CopyAlphaRows(task.source, task.destination, row, count);
                ScatterRows(packed, stride, row, count, task.destination,
                            task.destinationChannels);
            }
        }
        free(packed);
        return ran;
    };
    return hlsparallel::RunInStrips(task.source.width, task.source.height, threads, strip)
        .succeeded;
}

}  // namespace hlspython

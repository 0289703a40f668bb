#include "strided_pixels.h"

#include <stdlib.h>

#include "hls_image.h"
#include "row_strips.h"

namespace hlspython {

namespace {

uint8_t* PixelAt(const PixelView& view, uint32_t row, uint32_t column)
{
    return view.data + static_cast<ptrdiff_t>(row) * view.rowStride +
           static_cast<ptrdiff_t>(column) * view.pixelStride;
}

void GatherRows(const PixelView& view, const ChannelMap& map, uint32_t firstRow, uint32_t rows,
                uint8_t* packed, size_t packedStride)
{
    const ptrdiff_t c = view.channelStride;
    for (uint32_t y = 0; y < rows; ++y) {
        uint8_t* out = packed + y * packedStride;
        for (uint32_t x = 0; x < view.width; ++x, out += 3) {
            const uint8_t* in = PixelAt(view, firstRow + y, x);
            out[0] = in[map.channel[0] * c];
            out[1] = in[map.channel[1] * c];
            out[2] = in[map.channel[2] * c];
        }
    }
}

void ScatterRows(const uint8_t* packed, size_t packedStride, uint32_t firstRow, uint32_t rows,
                 const PixelView& view, const ChannelMap& map)
{
    const ptrdiff_t c = view.channelStride;
    for (uint32_t y = 0; y < rows; ++y) {
        const uint8_t* in = packed + y * packedStride;
        for (uint32_t x = 0; x < view.width; ++x, in += 3) {
            uint8_t* out = PixelAt(view, firstRow + y, x);
            out[map.channel[0] * c] = in[0];
            out[map.channel[1] * c] = in[1];
            out[map.channel[2] * c] = in[2];
        }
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

bool RunOperation(const StripTask& task, uint32_t rows, uint8_t* packed)
{
    const uint32_t width = task.source.width;
    switch (task.operation) {
    case Operation::kAdjust:
        return task.filter->Process(static_cast<int32_t>(width), static_cast<int32_t>(rows),
                                    packed, packed, 0) == 1;
    case Operation::kRgbToHls:
        return RgbToHlsImage(width, rows, packed, packed) == 1;
    case Operation::kHlsToRgb:
        return HlsToRgbImage(width, rows, packed, packed) == 1;
    }
    return false;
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
    auto strip = [&task, stride](uint32_t firstRow, uint32_t rows) {
        uint8_t* packed = static_cast<uint8_t*>(malloc(stride * rows));
        if (packed == nullptr) return false;
        GatherRows(task.source, task.sourceChannels, firstRow, rows, packed, stride);
        const bool ran = RunOperation(task, rows, packed);
        if (ran) {
            if (task.copyAlpha) CopyAlphaRows(task.source, task.destination, firstRow, rows);
            ScatterRows(packed, stride, firstRow, rows, task.destination, task.destinationChannels);
        }
        free(packed);
        return ran;
    };
    return hlsparallel::RunInStrips(task.source.width, task.source.height, threads, strip)
        .succeeded;
}

}  // namespace hlspython

// Pixels of a numpy array - any strides, 3 or 4 channels in any order -
// run through the library's packed image buffers one strip of rows at a
// time, on the shared row-strip runner.
#ifndef HLSFILTER_PYTHON_STRIDED_PIXELS_H
#define HLSFILTER_PYTHON_STRIDED_PIXELS_H

#include <stddef.h>
#include <stdint.h>

#include "hlsfilter.h"

namespace hlspython {

// height x width pixels of `channels` bytes; strides in bytes, any sign.
struct PixelView {
    uint8_t* data;
    uint32_t height;
    uint32_t width;
    uint32_t channels;
    ptrdiff_t rowStride;
    ptrdiff_t pixelStride;
    ptrdiff_t channelStride;
};

// Which channel of a view lands in each byte of a packed pixel (and comes
// back from it).
struct ChannelMap {
    uint32_t channel[3];
};

// Packed bytes blue, green, red from an image in RGB or BGR order.
ChannelMap ColourChannels(bool bgr);
// Packed bytes in the view's own order (packed HLS: hue, saturation, lightness).
ChannelMap PackedChannels();

// What runs over a strip of packed rows, in place.
enum class Operation { kAdjust, kRgbToHls, kHlsToRgb };

struct StripTask {
    Operation operation;
    const Filter* filter;  // for kAdjust
    PixelView source;
    ChannelMap sourceChannels;
    PixelView destination;  // same height and width as source
    ChannelMap destinationChannels;
    // Copies channel 3 from source to destination (both of 4 channels).
    bool copyAlpha;
};

// Runs the task over every row on up to `threads` threads. The views must
// not overlap unless they are the same view. Returns false when a strip's
// buffer cannot be allocated or the operation fails. Never throws.
bool RunStripTask(const StripTask& task, unsigned threads) noexcept;

}  // namespace hlspython

#endif

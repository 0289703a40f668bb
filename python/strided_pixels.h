// Pixels of numpy arrays run through the library's passes and conversions
// one strip of rows at a time, on the shared row-strip runner: views that
// already are image buffers in place, any other through packed rows that
// stay in the cache.
#ifndef HLSFILTER_PYTHON_STRIDED_PIXELS_H
#define HLSFILTER_PYTHON_STRIDED_PIXELS_H

#include "hls_adjust.h"
#include "pixel_shuffle.h"

namespace hlspython {

using hlscolor::ChannelMap;
using hlscolor::PixelView;

// Packed bytes blue, green, red from the channels named by an order such
// as "rgb", "bgra" or "argb" (a or nothing for the fourth channel, which is
// then alpha); false for any other text. `channels` is the view's count.
bool ColourChannels(const char* order, uint32_t channels, ChannelMap* map);
// Packed bytes in the view's own order (packed HLS: hue, saturation, lightness).
ChannelMap PackedChannels();

enum class Operation { kAdjust, kRgbToHls, kHlsToRgb };

struct StripTask {
    Operation operation;
    hlscolor::HlsKernel kernel;
    hlscolor::HlsAdjustment adjustment;  // for kAdjust
    PixelView source;
    ChannelMap sourceChannels;
    PixelView destination;  // the same frames, height and width as source
    // With alpha only where the source has it too; alpha is copied across.
    ChannelMap destinationChannels;
};

// Caps the register shuffles at `bytes` (64, 16 or 0 for byte by byte), for
// tests that compare what each width writes; the CPU's own limit still holds.
void LimitRegisterBytes(uint32_t bytes) noexcept;

// Runs the task over every row on up to `threads` threads. The views must
// not overlap unless they are the same view. Returns false when a strip's
// buffer cannot be allocated. Never throws.
bool RunStripTask(const StripTask& task, unsigned threads) noexcept;

}  // namespace hlspython

#endif

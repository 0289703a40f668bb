// Moving pixels between the rows of a numpy array's view - any strides, 3
// or 4 channels in any order - and packed rows of 3 bytes a pixel, the
// layout the library's passes and conversions work on.
#ifndef HLSFILTER_PYTHON_PIXEL_SHUFFLE_H
#define HLSFILTER_PYTHON_PIXEL_SHUFFLE_H

#include <stddef.h>
#include <stdint.h>

namespace hlspython {

// frames x height x width pixels of `channels` bytes; strides in bytes, any
// sign. Rows are numbered through the frames: row r is row r % height of
// frame r / height.
struct PixelView {
    uint8_t* data;
    uint32_t frames;
    uint32_t height;
    uint32_t width;
    uint32_t channels;
    ptrdiff_t frameStride;
    ptrdiff_t rowStride;
    ptrdiff_t pixelStride;
    ptrdiff_t channelStride;
};

uint8_t* RowStart(const PixelView& view, uint32_t row);

// Which channel of a view goes to each byte of a packed pixel (blue, green,
// red; or packed HLS's hue, saturation, lightness) and comes back from it,
// and which one is alpha (-1: none).
struct ChannelMap {
    uint32_t channel[3];
    int32_t alpha;
};

// How the rows of one view are shuffled. Rows whose pixels lie side by side
// (forward or backward, channels either way round) go four pixels at a time
// through one byte shuffle in a vector register; any other layout, and the
// few pixels at a row's end, go byte by byte.
struct RowShuffle {
    bool grouped;
    // The offset of a row's lowest byte from its pixel 0, and the offset of
    // a group's memory within a 16-byte register (0 forward, 16 - 4 x channels
    // backward, so that a load never reaches past the group's last byte).
    ptrdiff_t lowest;
    uint32_t registerOffset;
    bool reversed;  // memory runs from the row's last pixel to its first
    // Register byte sources (0x80: zero) from a view's group to 4 packed
    // pixels and to their 4 alpha bytes, and back.
    uint8_t toPacked[16];
    uint8_t toAlpha[16];
    uint8_t fromPacked[16];
    uint8_t fromAlpha[16];
};

// `vectorCpu`: whether this CPU runs the register shuffles (on x86, any CPU
// with a vector kernel has them).
RowShuffle PlanRowShuffle(const PixelView& view, const ChannelMap& map, bool vectorCpu);

// Asks the CPU to bring one row of a view into its caches, for reading or
// for writing, while it works on others; only rows of side-by-side pixels.
void PrefetchRow(const PixelView& view, const RowShuffle& shuffle, uint32_t row, bool forWriting);

// One row of a view into `packed` (3 x width bytes and 16 of slack) and, if
// `alpha` is not null, its alpha bytes into `alpha` (width bytes).
void GatherRow(const PixelView& view, const ChannelMap& map, const RowShuffle& shuffle,
               uint32_t row, uint8_t* packed, uint8_t* alpha);

// The packed row (with its 16 bytes of slack) and, for a view with alpha,
// the alpha bytes back into one row of the view.
void ScatterRow(const uint8_t* packed, const uint8_t* alpha, const PixelView& view,
                const ChannelMap& map, const RowShuffle& shuffle, uint32_t row);

}  // namespace hlspython

#endif

// Moving pixels between the rows of any view of 8-bit pixels - any
// strides, 3 or 4 channels in any order (a numpy array's, a video frame's)
// - and packed rows of 3 bytes a pixel, the layout the library's passes and
// conversions work on.
#ifndef HLSFILTER_COLOR_PIXEL_SHUFFLE_H
#define HLSFILTER_COLOR_PIXEL_SHUFFLE_H

#include <stddef.h>
#include <stdint.h>

namespace hlscolor {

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

// The byte shuffles of one register width between a view's group of
// side-by-side pixels and packed pixels: a register of kBytes bytes holds
// kBytes / 4 pixels of the group (12 or 16 bytes of 4 pixels in 16).
struct GroupTables {
    // Where the group's memory starts in the register: 0 forward, the
    // register's unused bytes backward, so that a load never reaches past
    // the group's last byte.
    uint32_t registerOffset;
    // Register byte sources (0x80: zero) from a view's group to packed
    // pixels and to their alpha bytes, and back.
    uint8_t toPacked[64];
    uint8_t toAlpha[64];
    uint8_t fromPacked[64];
    uint8_t fromAlpha[64];
};

// How the rows of one view are shuffled. Rows whose pixels lie side by side
// (forward or backward, channels either way round) go a register at a time
// through one byte shuffle, in the widest register the CPU has and then in
// 16 bytes; any other layout, and the few pixels at a row's end, go byte by
// byte.
struct RowShuffle {
    uint32_t registerBytes;  // 64, 16, or 0 for byte by byte
    ptrdiff_t lowest;        // the offset of a row's lowest byte from its pixel 0
    bool reversed;           // memory runs from the row's last pixel to its first
    GroupTables narrow;      // 16-byte registers
    GroupTables wide;        // 64-byte registers
};

// `registerBytes`: the widest register shuffle to use (64, 16 or 0), at most
// ProcessShuffleRegisterBytes() (kernel_choice.h).
RowShuffle PlanRowShuffle(const PixelView& view, const ChannelMap& map, uint32_t registerBytes);

// Asks the CPU to bring one row of a view into its caches, for reading or
// for writing, while it works on others; only rows of side-by-side pixels.
void PrefetchRow(const PixelView& view, const RowShuffle& shuffle, uint32_t row, bool forWriting);

// What a packed row's last register store may write, or load read, past it.
constexpr size_t kPackedRowSlack = 64;

// One row of a view into `packed` (3 x width bytes and kPackedRowSlack
// more, which may be overwritten) and, if
// `alpha` is not null, its alpha bytes into `alpha` (width bytes).
void GatherRow(const PixelView& view, const ChannelMap& map, const RowShuffle& shuffle,
               uint32_t row, uint8_t* packed, uint8_t* alpha);

// The packed row (with its kPackedRowSlack bytes) and, for a view with alpha,
// the alpha bytes (never null then) back into one row of the view.
void ScatterRow(const uint8_t* packed, const uint8_t* alpha, const PixelView& view,
                const ChannelMap& map, const RowShuffle& shuffle, uint32_t row);

}  // namespace hlscolor

#endif

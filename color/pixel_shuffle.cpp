/*
 * Copies rows between a strided pixel view and packed 3-byte pixels, with alpha in a row of its
 * own. The plan holds byte tables worked out from one view and channel map, so gathering and
 * scattering must be given that same pair. Both directions pass one column index through the
 * 64-byte groups, the 16-byte groups and a byte loop, each starting where the one before stopped.
 * A plan whose registerBytes is 0 leaves the whole row to the byte loop.
 */
#include "pixel_shuffle.h"

#include <string.h>

#include "pixel_groups.h"

namespace hlscolor {

namespace {

constexpr uint8_t kZero = 0x80;  // a shuffle source that gives 0

uint8_t* PixelAt(const PixelView& view, uint32_t row, uint32_t column)
{
    return RowStart(view, row) + static_cast<ptrdiff_t>(column) * view.pixelStride;
}

// The tables of registers of `registerBytes` bytes.
GroupTables PlanGroups(const PixelView& view, const ChannelMap& map, bool reversed,
                       uint32_t registerBytes)
{
    GroupTables tables;
    const uint32_t pixels = registerBytes / 4;
    const bool channelsReversed = view.channelStride < 0;
    // Backward, 4 pixels of 3 channels leave 16 - 12 = 4 unused bytes, which then lie below the
    // group.
    tables.registerOffset = reversed ? registerBytes - pixels * view.channels : 0;
    // Entries not set below stay zero sources, so the colour shuffle gives 0 in the alpha bytes
    // and the alpha shuffle can be joined to it with an OR.
    memset(tables.toPacked, kZero, sizeof tables.toPacked);
    memset(tables.toAlpha, kZero, sizeof tables.toAlpha);
    memset(tables.fromPacked, kZero, sizeof tables.fromPacked);
    memset(tables.fromAlpha, kZero, sizeof tables.fromAlpha);
    // The register byte of channel c of the group's pixel j (in row order).
    auto byteOf = [&](uint32_t j, uint32_t c) {
        // In a reversed row the group's first pixel is its highest in memory: with 3 forward
        // channels in 16 bytes, channel 0 of pixel 0 is byte 4 + 3 x 3 + 0 = 13.
        const uint32_t memoryPixel = reversed ? pixels - 1 - j : j;
        const uint32_t memoryChannel = channelsReversed ? view.channels - 1 - c : c;
        return tables.registerOffset + memoryPixel * view.channels + memoryChannel;
    };
    for (uint32_t j = 0; j < pixels; ++j) {
        for (uint32_t b = 0; b < 3; ++b) {
            tables.toPacked[3 * j + b] = static_cast<uint8_t>(byteOf(j, map.channel[b]));
            tables.fromPacked[byteOf(j, map.channel[b])] = static_cast<uint8_t>(3 * j + b);
        }
        if (map.alpha >= 0) {
            const uint32_t alpha = static_cast<uint32_t>(map.alpha);
            tables.toAlpha[j] = static_cast<uint8_t>(byteOf(j, alpha));
            tables.fromAlpha[byteOf(j, alpha)] = static_cast<uint8_t>(j);
        }
    }
    return tables;
}

#if defined(HLSFILTER_HAVE_REGISTER_SHUFFLES)
// Rebases the row from its pixel 0 to its lowest byte, from which the group functions count in
// both directions.
GroupRow GroupRowOf(const PixelView& view, const RowShuffle& shuffle, uint32_t row)
{
    return GroupRow{RowStart(view, row) + shuffle.lowest, shuffle.reversed, view.width,
                    view.channels};
}
#endif

}  // namespace

uint8_t* RowStart(const PixelView& view, uint32_t row)
{
    // A single frame needs no division; otherwise, at height 480, row 1000 is row 40 of frame 2.
    const uint32_t frame = view.frames == 1 ? 0 : row / view.height;
    const uint32_t rowInFrame = view.frames == 1 ? row : row % view.height;
    return view.data + static_cast<ptrdiff_t>(frame) * view.frameStride +
           static_cast<ptrdiff_t>(rowInFrame) * view.rowStride;
}

RowShuffle PlanRowShuffle(const PixelView& view, const ChannelMap& map, uint32_t registerBytes)
{
    RowShuffle shuffle{};
    const ptrdiff_t channels = view.channels;
    const bool sideBySide = (view.channelStride == 1 || view.channelStride == -1) &&
                            (view.pixelStride == channels || view.pixelStride == -channels);
#if !defined(HLSFILTER_HAVE_REGISTER_SHUFFLES)
    registerBytes = 0;
#endif
    if (!sideBySide || registerBytes == 0) return shuffle;
    shuffle.registerBytes = registerBytes;
    shuffle.reversed = view.pixelStride < 0;
    // For 10 pixels of 3 channels with both strides negative this is 9 x -3 + 2 x -1 = -29: the
    // row's 30 bytes run from -29 to 0.
    shuffle.lowest = (shuffle.reversed ? (view.width - 1) * view.pixelStride : 0) +
                     (view.channelStride < 0 ? (channels - 1) * view.channelStride : 0);
    // Needed at either width, because the 16-byte groups also follow the 64-byte ones.
    shuffle.narrow = PlanGroups(view, map, shuffle.reversed, 16);
    if (registerBytes == 64) shuffle.wide = PlanGroups(view, map, shuffle.reversed, 64);
    return shuffle;
}

void PrefetchRow(const PixelView& view, const RowShuffle& shuffle, uint32_t row, bool forWriting)
{
    if (shuffle.registerBytes == 0) return;
    const uint8_t* lowest = RowStart(view, row) + shuffle.lowest;
    const size_t bytes = static_cast<size_t>(view.width) * view.channels;
    for (size_t offset = 0; offset < bytes; offset += 64) {
        // The builtin wants its read-or-write argument as a compile-time constant, hence two
        // calls.
        if (forWriting) {
            __builtin_prefetch(lowest + offset, 1);
        } else {
            __builtin_prefetch(lowest + offset, 0);
        }
    }
}

void GatherRow(const PixelView& view, const ChannelMap& map,
               [[maybe_unused]] const RowShuffle& shuffle,
               uint32_t row, uint8_t* packed, uint8_t* alpha)
{
    uint32_t x = 0;
#if defined(HLSFILTER_HAVE_REGISTER_SHUFFLES)
    // For 100 pixels of 3 channels, a 64-byte load spans 22 pixels, so the wide groups stop at 80;
    // a 16-byte load spans 6, so the narrow ones stop at 96, and the loop below does the last 4.
    if (shuffle.registerBytes != 0) {
        const GroupRow groups = GroupRowOf(view, shuffle, row);
        if (shuffle.registerBytes == 64) {
            x = GatherGroups64(groups, shuffle.wide, x, packed, alpha);
        }
        x = GatherGroups16(groups, shuffle.narrow, x, packed, alpha);
    }
#endif
    const ptrdiff_t step = view.channelStride;
    const ptrdiff_t c0 = map.channel[0] * step, c1 = map.channel[1] * step,
                    c2 = map.channel[2] * step, ca = map.alpha * step;
    const uint8_t* in = PixelAt(view, row, x);
    for (; x < view.width; ++x, in += view.pixelStride) {
        packed[3 * x] = in[c0];
        packed[3 * x + 1] = in[c1];
        packed[3 * x + 2] = in[c2];
        if (alpha != nullptr) alpha[x] = in[ca];
    }
}

void ScatterRow(const uint8_t* packed, const uint8_t* alpha, const PixelView& view,
                const ChannelMap& map, [[maybe_unused]] const RowShuffle& shuffle,
                uint32_t row)
{
    uint32_t x = 0;
#if defined(HLSFILTER_HAVE_REGISTER_SHUFFLES)
    // Wide, narrow, then single bytes must stay in this order: a store may write zeros over pixels
    // past its group, and the later steps put the right bytes there.
    if (shuffle.registerBytes != 0) {
        const GroupRow groups = GroupRowOf(view, shuffle, row);
        if (shuffle.registerBytes == 64) {
            x = ScatterGroups64(groups, shuffle.wide, x, packed, alpha);
        }
        x = ScatterGroups16(groups, shuffle.narrow, x, packed, alpha);
    }
#endif
    const ptrdiff_t step = view.channelStride;
    const ptrdiff_t c0 = map.channel[0] * step, c1 = map.channel[1] * step,
                    c2 = map.channel[2] * step, ca = map.alpha * step;
    uint8_t* out = PixelAt(view, row, x);
    for (; x < view.width; ++x, out += view.pixelStride) {
        out[c0] = packed[3 * x];
        out[c1] = packed[3 * x + 1];
        out[c2] = packed[3 * x + 2];
        if (alpha != nullptr) out[ca] = alpha[x];
    }
}

}  // namespace hlscolor

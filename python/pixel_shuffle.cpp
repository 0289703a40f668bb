/*
 * Moves one row at a time between an image of any byte strides and a packed row of 3 bytes per
 * pixel, with alpha in a row of its own. PlanRowShuffle first decides whether the pixels lie close
 * enough together for register shuffles and builds the byte tables for both directions. GatherRow
 * and ScatterRow then move groups of 4 pixels with these tables and finish, or do the whole row,
 * through the strides. A plan fits only the view layout and channel map it was made from; nothing
 * else is kept between calls.
 */
#include "pixel_shuffle.h"

#include <string.h>

#if defined(__x86_64__) || defined(__i386__)
#include <tmmintrin.h>
// Says only that the shuffles can be compiled. The target attributes confine SSSE3 to the
// functions that use it, and vectorCpu decides at run time.
#define HLSPYTHON_REGISTER_SHUFFLES 1
#else
#define HLSPYTHON_REGISTER_SHUFFLES 0
#endif

namespace hlspython {

namespace {

constexpr uint8_t kZero = 0x80;  // a shuffle source that gives 0

uint8_t* PixelAt(const PixelView& view, uint32_t row, uint32_t column)
{
    // The column is made signed first, so that a negative pixel stride steps backwards.
    return RowStart(view, row) + static_cast<ptrdiff_t>(column) * view.pixelStride;
}

// Pixels from a register load to the end of the register: a group of 4 is
// shuffled only where a 16-byte load or store stays within the row.
uint32_t PixelsALoadSpans(uint32_t channels)
{
    // Rounds 16 / channels up: 6 pixels for 3 channels, where the register ends inside the sixth,
    // and 4 for 4 channels.
    return (16 + channels - 1) / channels;
}

#if HLSPYTHON_REGISTER_SHUFFLES
// The row's memory pixel that holds the first of the 4 pixels from `x` on.
__attribute__((target("ssse3"))) inline const uint8_t* GroupRegister(
    const uint8_t* lowest, const RowShuffle& shuffle, uint32_t width, uint32_t channels,
    uint32_t x)
{
    // In a reversed row, pixel x lies at memory pixel width - 1 - x, so the group starts at its
    // last pixel. With width 10, 3 channels and x 0 that is pixel 6 at byte 18; the offset of 4
    // makes the load cover bytes 14 to 29, ending with the row.
    const ptrdiff_t pixel = shuffle.reversed ? width - 4 - x : x;
    return lowest + pixel * static_cast<ptrdiff_t>(channels) - shuffle.registerOffset;
}

// Groups of 4 pixels in row order; returns the first pixel not done. Each
// store also writes zeros past its group, into pixels done after it.
__attribute__((target("ssse3"))) uint32_t GatherGroups(const uint8_t* lowest,
                                                       const RowShuffle& shuffle, uint32_t width,
                                                       uint32_t channels, uint8_t* packed,
                                                       uint8_t* alpha)
{
    const __m128i toPacked = _mm_loadu_si128(reinterpret_cast<const __m128i*>(shuffle.toPacked));
    const __m128i toAlpha = _mm_loadu_si128(reinterpret_cast<const __m128i*>(shuffle.toAlpha));
    const uint32_t spans = PixelsALoadSpans(channels);
    uint32_t x = 0;
    for (; x + spans <= width; x += 4) {
        const __m128i group = _mm_loadu_si128(
            reinterpret_cast<const __m128i*>(GroupRegister(lowest, shuffle, width, channels, x)));
        // Stores 16 bytes for 12 of use. With 4 channels the last group reaches 4 bytes past 3 *
        // width, so packed needs that much room behind the row; ScatterGroups reads as far.
        _mm_storeu_si128(reinterpret_cast<__m128i*>(packed + 3 * x),
                         _mm_shuffle_epi8(group, toPacked));
        if (alpha != nullptr) {
            const int32_t bytes = _mm_cvtsi128_si32(_mm_shuffle_epi8(group, toAlpha));
            memcpy(alpha + x, &bytes, 4);
        }
    }
    return x;
}

__attribute__((target("ssse3"))) uint32_t ScatterGroups(const uint8_t* packed,
                                                        const uint8_t* alpha,
                                                        const RowShuffle& shuffle, uint32_t width,
                                                        uint32_t channels, uint8_t* lowest)
{
    const __m128i fromPacked =
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(shuffle.fromPacked));
    const __m128i fromAlpha = _mm_loadu_si128(reinterpret_cast<const __m128i*>(shuffle.fromAlpha));
    const uint32_t spans = PixelsALoadSpans(channels);
    uint32_t x = 0;
    for (; x + spans <= width; x += 4) {
        __m128i group = _mm_shuffle_epi8(
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(packed + 3 * x)), fromPacked);
        if (alpha != nullptr) {
            int32_t bytes;
            memcpy(&bytes, alpha + x, 4);
            // The two tables fill different bytes and give 0 elsewhere, so OR merges colour and
            // alpha.
            group = _mm_or_si128(group, _mm_shuffle_epi8(_mm_cvtsi32_si128(bytes), fromAlpha));
        }
        uint8_t* at = const_cast<uint8_t*>(GroupRegister(lowest, shuffle, width, channels, x));
        // With 3 channels, 4 of the 16 bytes are zeros outside the group. They fall on pixels
        // later in row order, also when reversed, so groups must run by rising x and the caller
        // must finish the row afterwards.
        _mm_storeu_si128(reinterpret_cast<__m128i*>(at), group);
    }
    return x;
}
#endif

}  // namespace

uint8_t* RowStart(const PixelView& view, uint32_t row)
{
    // Rows count through the frames: with a height of 480, row 1000 is row 40 of frame 2.
    const uint32_t frame = view.frames == 1 ? 0 : row / view.height;
    const uint32_t rowInFrame = view.frames == 1 ? row : row % view.height;
    return view.data + static_cast<ptrdiff_t>(frame) * view.frameStride +
           static_cast<ptrdiff_t>(rowInFrame) * view.rowStride;
}

RowShuffle PlanRowShuffle(const PixelView& view, const ChannelMap& map,
                          [[maybe_unused]] bool vectorCpu)
{
    RowShuffle shuffle{};
    const ptrdiff_t channels = view.channels;
    // Either direction will do, and the row stride does not matter, so cropped and flipped views
    // qualify; a view of every second column does not.
    const bool sideBySide = (view.channelStride == 1 || view.channelStride == -1) &&
                            (view.pixelStride == channels || view.pixelStride == -channels);
    shuffle.grouped = HLSPYTHON_REGISTER_SHUFFLES && vectorCpu && sideBySide;
    if (!shuffle.grouped) return shuffle;
    shuffle.reversed = view.pixelStride < 0;
    const bool channelsReversed = view.channelStride < 0;
    // The distance from the row's first pixel to its lowest byte: -27 for a mirrored row of 10 RGB
    // pixels, and 2 less if the channels run backwards too.
    shuffle.lowest = (shuffle.reversed ? (view.width - 1) * view.pixelStride : 0) +
                     (channelsReversed ? (channels - 1) * view.channelStride : 0);
    // Puts a reversed group at the register's end, so the 4 surplus bytes of 3-channel pixels lie
    // below it, where the later pixels are.
    shuffle.registerOffset = shuffle.reversed ? static_cast<uint32_t>(16 - 4 * channels) : 0;
    memset(shuffle.toPacked, kZero, 16);
    memset(shuffle.toAlpha, kZero, 16);
    memset(shuffle.fromPacked, kZero, 16);
    memset(shuffle.fromAlpha, kZero, 16);
    // The register byte of channel c of the group's pixel j (in row order).
    auto byteOf = [&](uint32_t j, uint32_t c) {
        const uint32_t memoryPixel = shuffle.reversed ? 3 - j : j;
        const uint32_t memoryChannel = channelsReversed ? view.channels - 1 - c : c;
        return static_cast<uint8_t>(shuffle.registerOffset + memoryPixel * view.channels +
                                    memoryChannel);
    };
    for (uint8_t j = 0; j < 4; ++j) {
        for (uint8_t b = 0; b < 3; ++b) {
            // The tables are inverses. With 4 forward channels and channel[0] = 2, pixel 1 gives
            // byte 6: toPacked[3] is 6 and fromPacked[6] is 3.
            shuffle.toPacked[3 * j + b] = byteOf(j, map.channel[b]);
            shuffle.fromPacked[byteOf(j, map.channel[b])] = static_cast<uint8_t>(3 * j + b);
        }
        if (map.alpha >= 0) {
            shuffle.toAlpha[j] = byteOf(j, static_cast<uint32_t>(map.alpha));
            shuffle.fromAlpha[byteOf(j, static_cast<uint32_t>(map.alpha))] = j;
        }
    }
    return shuffle;
}

void PrefetchRow(const PixelView& view, const RowShuffle& shuffle, uint32_t row, bool forWriting)
{
    // Only a grouped row is known to fill width * channels bytes without gaps from its lowest
    // byte.
    if (!shuffle.grouped) return;
    const uint8_t* lowest = RowStart(view, row) + shuffle.lowest;
    const size_t bytes = static_cast<size_t>(view.width) * view.channels;
    for (size_t offset = 0; offset < bytes; offset += 64) {
        // The builtin wants a constant as its second argument, hence the branch.
        if (forWriting) {
            __builtin_prefetch(lowest + offset, 1);
        } else {
            __builtin_prefetch(lowest + offset, 0);
        }
    }
}

void GatherRow(const PixelView& view, const ChannelMap& map, const RowShuffle& shuffle,
               uint32_t row, uint8_t* packed, uint8_t* alpha)
{
    // Counts the pixels done: of 10 RGB pixels the groups take 8, and the loop below the last 2.
    uint32_t x = 0;
#if HLSPYTHON_REGISTER_SHUFFLES
    if (shuffle.grouped) {
        x = GatherGroups(RowStart(view, row) + shuffle.lowest, shuffle, view.width,
                         view.channels, packed, alpha);
    }
#endif
    const ptrdiff_t step = view.channelStride;
    // ca means something only when the map has an alpha channel; without one, alpha must be null.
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
                const ChannelMap& map, const RowShuffle& shuffle, uint32_t row)
{
    // Groups come first, because the loop below overwrites the zeros that the last one spills.
    uint32_t x = 0;
#if HLSPYTHON_REGISTER_SHUFFLES
    if (shuffle.grouped) {
        x = ScatterGroups(packed, alpha, shuffle, view.width, view.channels,
                          RowStart(view, row) + shuffle.lowest);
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

}  // namespace hlspython

// The steps that the AVX2 and AVX-512 kernels of the pass and the
// conversions share, written once over an instruction set's operations V
// (hls_avx2_ops.h, hls_avx512_ops.h): V::kBlock pixels at a time in the
// integer and single-precision steps, V::kDoubles in the double ones, each
// step equal in value to its scalar counterpart. Internal linkage: this text
// joins only the kernel files, after their operations and under their
// instruction-set flags.
//
// The steps a chunk's loops call are always inlined: a row runs its chunk
// for whole chunks and for the padded tail, and a compiler that clones the
// chunk for the tail's constant size may leave a step that runs once a
// block out of line in both copies, which cost the AVX2 pass 3%.
//
// Where it differs in form from the scalar steps, it is equal in value:
// - The hue's integer division is a float division truncated (see
//   SixtyTimesQuotient).
// - The hue that reaches HlsValue is a whole number that only counts modulo
//   360, so the three HlsValue calls resolve by its sector: one channel is
//   m2, one m1 and at most one lies on a ramp. A ramp at x = 0 yields m1
//   exactly and counts as m1. The sector steps take the hue plus 60, which
//   may be left a turn too high (see Sector).
// - Products of two floats, and float differences, are exact in double, so
//   those steps run in float where the scalar code rounds a double result
//   to float. What the scalar code computes in double stays double here, in
//   the same order.
#ifndef HLSFILTER_COLOR_HLS_VECTOR_STEPS_H
#define HLSFILTER_COLOR_HLS_VECTOR_STEPS_H

#include <stddef.h>
#include <stdint.h>

#include "hls_adjust.h"
#include "hls_constants.h"
#include "hls_row_walk.h"

namespace hlscolor {

namespace {

// Where each sector's hue starts, as the whole-degree hue's offsets: with
// max red 0, with max green 120, else 240. The pass folds its hue shift in.
template <typename V>
struct HueStarts {
    typename V::Int red, green, blue;
};

// The sum and difference of a block's largest and smallest channels, and
// the terms of their hue: with max red, (green - blue) from the red start;
// with max green, (blue - red) from the green one; else (red - green) from
// the blue one. Red wins ties, then green.
template <typename V>
struct Measures {
    typename V::Int sum;
    typename V::Int delta;
    typename V::Int hueNumerator;
    typename V::Int hueStart;
};

template <typename V>
Measures<V> Measure(const typename V::Channels& c, const HueStarts<V>& starts)
{
    const auto max = V::Max(c.red, V::Max(c.green, c.blue));
    const auto min = V::Min(c.red, V::Min(c.green, c.blue));
    const auto isRed = V::Equal(max, c.red);
    const auto isGreen = V::Equal(max, c.green);
    Measures<V> m;
    m.sum = V::Add(max, min);
    m.delta = V::Sub(max, min);
    m.hueNumerator = V::Select(isRed, V::Sub(c.green, c.blue),
                               V::Select(isGreen, V::Sub(c.blue, c.red), V::Sub(c.red, c.green)));
    m.hueStart = V::Select(isRed, starts.red, V::Select(isGreen, starts.green, starts.blue));
    return m;
}

// A block's colour pixels as channels: red-first pixels are the same planes
// with blue and red named the other way round, which costs nothing.
template <typename V, ChannelOrder order>
[[gnu::always_inline]] inline typename V::Channels LoadColour(const uint8_t* in)
{
    const typename V::Channels c = V::LoadPixels(in);
    if (order == ChannelOrder::kBgr) return c;
    return typename V::Channels{c.red, c.green, c.blue};
}

// The saturation's denominator: min(sum, 512 - sum) is sum below 256 and
// 512 - sum from there. Black's 0 is raised to 1, so that its numerator 0
// is divided by 1.
template <typename V>
typename V::Int SaturationDenominator(typename V::Int sum)
{
    return V::Min(V::Max(sum, V::Ints(1)), V::Sub(V::Ints(512), sum));
}

// 60 x n / d truncated toward zero, for |n| <= d <= 255, as a float
// division truncated: 60 x n is exact in float, and a quotient that is not a
// whole number lies at least 1/255 from the next one, far more than the
// division's rounding error (below 60 x 2^-24).
template <typename V>
typename V::Int SixtyTimesQuotient(typename V::Int n, typename V::Float d)
{
    return V::Truncate(V::Div(V::Mul(V::ToFloat(n), V::Floats(60.0f)), d));
}

// The sector 0..7 of a hue given as h = hue + 60 in 0..479, that is of a
// hue -60..419: k covers the hues 60(k - 1) to 60k - 1, the model's sector
// k - 1, with 0 standing for 5 a turn lower and 7 for 0 a turn higher.
// (h x 1093) >> 16 is floor(h / 60) for h below 1489: it exceeds h / 60 by
// h x 1.12e-5, less than the 1/60 by which h / 60 lies under the next whole
// number when it is not one itself.
template <typename V>
typename V::Int Sector(typename V::Int huePlus60)
{
    return V::MulHigh16(huePlus60, V::Ints(1093));
}

// A pick control of SectorShuffle for red-first pixels: the first and third
// bytes' picks swapped.
constexpr int32_t InOrder(ChannelOrder order, uint32_t bgrControl)
{
    return static_cast<int32_t>(order == ChannelOrder::kBgr
                                    ? bgrControl
                                    : (bgrControl & 0xFF00FF00u) | (bgrControl & 0xFFu) << 16 |
                                          (bgrControl >> 16 & 0xFFu));
}

// For each sector, pshufb controls that pick a pixel's bytes in `order`
// (blue, green, red for the image buffer) from its candidate bytes (m1, m2,
// ramp, x); bit 7 yields 0.
template <typename V, ChannelOrder order>
typename V::Int SectorShuffle(typename V::Int sector)
{
    const auto controls = V::Table(
        InOrder(order, 0x80010002), InOrder(order, 0x80010200), InOrder(order, 0x80020100),
        InOrder(order, 0x80000102), InOrder(order, 0x80000201), InOrder(order, 0x80020001),
        InOrder(order, 0x80010002), InOrder(order, 0x80010200));
    const auto laneOffsets = V::EachLane(0, 0x04040404, 0x08080808, 0x0C0C0C0C);
    return V::AddBytes(V::Look(sector, controls), laneOffsets);
}

// Position x (0..60) on the ramp: the distance from the hue to the sector
// pair's multiple of 120, here plus 60 as the hue is.
template <typename V>
typename V::Int RampPosition(typename V::Int huePlus60, typename V::Int sector)
{
    const auto centres = V::Table(60, 60, 180, 180, 300, 300, 420, 420);
    return V::Abs(V::Sub(huePlus60, V::Look(sector, centres)));
}

// m2 from lightness and saturation on the 0 to 1 scale, in double and
// rounded to single precision: l x (1 + s) below the middle lightness, else
// l + s - l x s.
template <typename V>
typename V::HalfFloat RampTop(typename V::Double l, typename V::Double s)
{
    const auto dark = V::Mul(l, V::Add(V::Doubles(1.0), s));
    const auto light = V::Sub(V::Add(l, s), V::Mul(l, s));
    return V::Narrow(V::Select(V::LessNonNegative(l, V::Doubles(0.5)), dark, light));
}

// A value v, -1/4 < v < 2^22, rounded to the nearest integer, ties to even,
// in the low bits of the float 2^23 + v: at that size a float keeps no
// fraction, so the addition does the rounding. Every channel value here
// lies within a few units of the last place of 0..1, so 255 times it lies
// well inside that range.
template <typename V>
typename V::Int RoundingBits(typename V::Float v)
{
    return V::Bits(V::Add(v, V::Floats(8388608.0f)));
}

// Blue, green and red of a block's pixels picked by SectorShuffle's
// controls from each pixel's candidate bytes (m1, m2, ramp, x), as dwords;
// the rounding bits' exponent shifts out or lands in the fourth byte, which
// no pick takes. m1 x 255 and m2 x 255 are exact in double, so the float
// products round as ChannelByte's conversion does.
template <typename V>
typename V::Int PickBytes(typename V::Float m1, typename V::Float m2, typename V::Int rampBits,
                          typename V::Int control)
{
    const auto k255x = V::Floats(255.0f);
    const auto m1Bits = RoundingBits<V>(V::Mul(m1, k255x));
    const auto m2Bits = RoundingBits<V>(V::Mul(m2, k255x));
    return V::Shuffle(V::Or(m1Bits, V::ShiftLeft(m2Bits, 8), V::ShiftLeft(rampBits, 16)), control);
}

// Writes a chunk's pixels, made by `pixels` (a multiple of V::kBlock) calls
// of block(i) for i = 0, V::kBlock, ..., each a block's pixels as dwords.
// Each block but the last is stored with the bytes after it, which the next
// block's store overwrites; nothing past the chunk's last pixel is written,
// so the next chunk's source bytes are untouched even in place.
template <typename V, typename Block>
[[gnu::always_inline]] inline void StoreChunkBlocks(Block block, uint8_t* out, size_t pixels)
{
    const size_t last = pixels - V::kBlock;
    for (size_t i = 0; i < last; i += V::kBlock) V::StorePixelsOverlapping(block(i), out + 3 * i);
    V::StorePixels(block(last), out + 3 * last);
}

}  // namespace

}  // namespace hlscolor

#endif

// The whole-image conversions over a row, written once over an instruction
// set's operations V and producing exactly the bytes of PackRowScalar and
// UnpackRowScalar. Internal linkage, like the steps they build on
// (hls_vector_steps.h).
#ifndef HLSFILTER_COLOR_HLS_IMAGE_VECTOR_H
#define HLSFILTER_COLOR_HLS_IMAGE_VECTOR_H

#include <stddef.h>
#include <stdint.h>

#include "hls_constants.h"
#include "hls_row_walk.h"
#include "hls_vector_steps.h"

namespace hlscolor {

namespace {

// A hue -360..719 modulo 360, for a caller that only needs it modulo 360.
// The right one of hue, hue + 360 and hue - 360 is the smallest as an
// unsigned number: the others are larger by 360 or negative.
template <typename V>
typename V::Int WrapHue(typename V::Int hue)
{
    const auto up = V::Add(hue, V::Ints(360));
    const auto down = V::Sub(hue, V::Ints(360));
    return V::MinUnsigned(V::MinUnsigned(hue, up), down);
}

// RgbToHlsImage's scratch space: the measures of a chunk, then its packed
// pixels.
template <typename V>
struct PackScratch {
    static constexpr size_t kChunk = V::kChunk;
    alignas(64) int32_t hueNumerator[kChunk];
    alignas(64) int32_t hueStart[kChunk];
    alignas(64) float delta[kChunk];
    alignas(64) int32_t sum[kChunk];
    alignas(64) int32_t packed[kChunk];  // as dwords (hue byte, saturation, lightness, 0)
};

template <typename V, ChannelOrder order>
[[gnu::always_inline]] inline void MeasureForPacking(const uint8_t* in, PackScratch<V>& s, size_t i)
{
    const HueStarts<V> unshifted{V::Ints(0), V::Ints(120), V::Ints(240)};
    const Measures<V> m = Measure<V>(LoadColour<V, order>(in), unshifted);
    V::Store(s.hueNumerator + i, m.hueNumerator);
    V::Store(s.hueStart + i, m.hueStart);
    V::Store(s.sum + i, m.sum);
    V::Store(s.delta + i, V::ToFloat(m.delta));
}

// Hue halved, saturation 255 x delta over the denominator, lightness
// sum / 2, all truncated. The whole-degree hue is the quotient plus its
// start, modulo 360: the quotient lies in -60..60 and the start in 0..359,
// so only a negative quotient from red, -60..-1, wraps; the divisor is
// delta, raised to 1 for a grey, whose numerator is 0. The saturation's
// division is a float division truncated, exact as the hue's: 255 x delta
// is exact in float, and a quotient that is not whole lies at least 1/256
// below the next whole number, far more than the rounding error (below
// 255 x 2^-24).
template <typename V>
[[gnu::always_inline]] inline void Pack(PackScratch<V>& s, size_t i)
{
    const auto delta = V::LoadFloats(s.delta + i);
    const auto sum = V::LoadInts(s.sum + i);
    const auto hue = WrapHue<V>(V::Add(
        SixtyTimesQuotient<V>(V::LoadInts(s.hueNumerator + i), V::Max(delta, V::Floats(1.0f))),
        V::LoadInts(s.hueStart + i)));
    const auto saturation = V::Truncate(V::Div(V::Mul(delta, V::Floats(255.0f)),
                                               V::ToFloat(SaturationDenominator<V>(sum))));
    V::Store(s.packed + i, V::Or(V::ShiftRight(hue, 1), V::ShiftLeft(saturation, 8),
                                 V::ShiftLeft(V::ShiftRight(sum, 1), 16)));
}

// Converts `pixels` pixels, a multiple of V::kBlock up to V::kChunk, in
// short loops as the pass does: the measures' chains and the divisions'
// overlap better apart than in one loop.
template <typename V, ChannelOrder order>
__attribute__((noinline)) void PackChunk(const uint8_t* in, uint8_t* out, size_t pixels)
{
    PackScratch<V> s;
    for (size_t i = 0; i < pixels; i += V::kBlock) MeasureForPacking<V, order>(in + 3 * i, s, i);
    for (size_t i = 0; i < pixels; i += V::kBlock) Pack(s, i);
    StoreChunkBlocks<V>([&s](size_t i) { return V::LoadInts(s.packed + i); }, out, pixels);
}

// HlsToRgbImage's scratch space, 28 bytes a pixel.
template <typename V>
struct UnpackScratch {
    static constexpr size_t kChunk = V::kChunk;
    alignas(64) int32_t control[kChunk];     // SectorShuffle's picks
    alignas(64) float x[kChunk];             // ramp position, 0..60
    alignas(64) float m1[kChunk];
    alignas(64) float m2[kChunk];
    alignas(64) int32_t rampBits[kChunk];    // RoundingBits of 255 x the ramp value
    alignas(64) int32_t saturation[kChunk];  // the bytes
    alignas(64) int32_t lightness[kChunk];
};

// The hue byte of a block of packed pixels as picks and ramp position, and
// the other two bytes kept for the ramp ends. The hue 0..510 plus 60 is
// brought a turn down where it reaches 420, into the 60..419 that the
// sector steps take, and then resolves HlsValue by sector as in the
// adjustment pass. Unlike there, m1 comes from the lightness in double and
// need not equal it, so a grey (saturation byte 0) picks m2, which is the
// lightness in single precision, for all three channels.
template <typename V, ChannelOrder order>
[[gnu::always_inline]] inline void UnpackHue(const uint8_t* in, UnpackScratch<V>& s, size_t i)
{
    const auto c = V::LoadPixels(in);  // hue byte, saturation byte, lightness byte
    const auto doubled = V::Add(V::Add(c.blue, c.blue), V::Ints(60));
    const auto hue = V::MinUnsigned(doubled, V::Sub(doubled, V::Ints(360)));
    const auto sector = Sector<V>(hue);
    const auto greyPicks = V::EachLane(0x80010101, 0x80050505, 0x80090909, 0x800D0D0D);
    const auto isGrey = V::Equal(c.green, V::Ints(0));
    V::Store(s.control + i, V::Select(isGrey, greyPicks, SectorShuffle<V, order>(sector)));
    V::Store(s.x + i, V::ToFloat(RampPosition<V>(hue, sector)));
    V::Store(s.saturation + i, c.green);
    V::Store(s.lightness + i, c.red);
}

// m1 and m2 in single precision from the saturation and lightness bytes,
// each scaled by k255 in double; 2l - m2 is exact in double.
template <typename V>
[[gnu::always_inline]] inline void UnpackRampEnds(UnpackScratch<V>& s, size_t i)
{
    const auto k255d = V::Doubles(k255);
    const auto saturation = V::Mul(V::Widen(V::LoadHalfInts(s.saturation + i)), k255d);
    const auto l = V::Mul(V::Widen(V::LoadHalfInts(s.lightness + i)), k255d);
    const auto m2 = RampTop<V>(l, saturation);
    V::Store(s.m2 + i, m2);
    V::Store(s.m1 + i, V::Narrow(V::Sub(V::Add(l, l), V::Widen(m2))));
}

// The ramp value m1 + (m2 - m1) x x x k60 in double, times 255 and rounded
// to single precision: exactly as HlsValue and ChannelByte round. m2 - m1
// and its product with x are exact in double.
template <typename V>
void FindRampBytesExactly(UnpackScratch<V>& s, size_t i)
{
    const auto lo = V::Widen(V::LoadHalfFloats(s.m1 + i));
    const auto span = V::Sub(V::Widen(V::LoadHalfFloats(s.m2 + i)), lo);
    const auto x = V::Widen(V::LoadHalfFloats(s.x + i));
    const auto position = V::Mul(V::Mul(span, x), V::Doubles(k60));
    const auto scaled = V::Narrow(V::Mul(V::Add(lo, position), V::Doubles(255.0)));
    V::Store(s.rampBits + i, V::Bits(V::Add(scaled, V::HalfFloats(8388608.0f))));
}

// The ramp bytes of a block, first in single precision, which settles
// nearly every byte at a fraction of the cost. The span, its product with x
// and the product with k60 each round by at most 2^-24 relative to a
// position within 0..1, the sum with m1 by 2^-24 more, and 255 times the
// value, below 256, by 2^-17: so y lies within 255 x 4 x 2^-24 + 2^-17 <
// 7e-5 of 255 times the double value, which the exact steps round once
// more to single precision (2^-17): the two lie less than 2^-13 apart.
// Where y lies farther than that from every half-integer, both round to
// the same integer; where it does not, that half of the block is done
// again exactly.
template <typename V>
[[gnu::always_inline]] inline void FindRampBytes(UnpackScratch<V>& s, size_t i)
{
    const auto lo = V::LoadFloats(s.m1 + i);
    const auto span = V::Sub(V::LoadFloats(s.m2 + i), lo);
    const auto position = V::Mul(V::Mul(span, V::LoadFloats(s.x + i)), V::Floats(k60));
    const auto scaled = V::Mul(V::Add(lo, position), V::Floats(255.0f));
    const auto bits = RoundingBits<V>(scaled);
    const auto nearest = V::Sub(V::FromBits(bits), V::Floats(8388608.0f));
    const auto off = V::Abs(V::Sub(scaled, nearest));
    V::Store(s.rampBits + i, bits);
    const unsigned unsure = V::Lanes(V::AtLeast(off, V::Floats(0.5f - 1.0f / 8192)));
    if (unsure == 0) return;
    const unsigned half = (1u << V::kDoubles) - 1;
    if ((unsure & half) != 0) FindRampBytesExactly(s, i);
    if ((unsure & ~half) != 0) FindRampBytesExactly(s, i + V::kDoubles);
}

// Converts `pixels` packed pixels, a multiple of V::kBlock up to V::kChunk;
// every source byte of the chunk is read before any destination byte is
// written. HlsToRgbImage's ramp values lie near half-integers in fewer than
// 0.1 percent of blocks, so it tries single precision first (the pass
// computes every one in double).
template <typename V, ChannelOrder order>
__attribute__((noinline)) void UnpackChunk(const uint8_t* in, uint8_t* out, size_t pixels)
{
    UnpackScratch<V> s;
    for (size_t i = 0; i < pixels; i += V::kBlock) UnpackHue<V, order>(in + 3 * i, s, i);
    for (size_t i = 0; i < pixels; i += V::kDoubles) UnpackRampEnds(s, i);
    for (size_t i = 0; i < pixels; i += V::kBlock) FindRampBytes(s, i);
    StoreChunkBlocks<V>(
        [&s](size_t i) {
            return PickBytes<V>(V::LoadFloats(s.m1 + i), V::LoadFloats(s.m2 + i),
                                V::LoadInts(s.rampBits + i), V::LoadInts(s.control + i));
        },
        out, pixels);
}

template <typename V, ChannelOrder order>
void PackRow(const uint8_t* source, uint8_t* destination, size_t pixels)
{
    // A lambda, not the function's address: through a pointer the walk
    // called each chunk indirectly, 3 to 7% of the conversions' time.
    WalkRow<V::kBlock, V::kChunk>(source, destination, pixels,
                                  [](const uint8_t* in, uint8_t* out, size_t count) {
                                      PackChunk<V, order>(in, out, count);
                                  });
}

template <typename V, ChannelOrder order>
void UnpackRow(const uint8_t* source, uint8_t* destination, size_t pixels)
{
    WalkRow<V::kBlock, V::kChunk>(source, destination, pixels,
                                  [](const uint8_t* in, uint8_t* out, size_t count) {
                                      UnpackChunk<V, order>(in, out, count);
                                  });
}

}  // namespace

}  // namespace hlscolor

#endif

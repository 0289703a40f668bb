// The adjustment pass over a row, written once over an instruction set's
// operations V and producing exactly the bytes of AdjustRowScalar. The
// saturation's division stays a double division. Internal linkage, like
// the steps it builds on (hls_vector_steps.h).
#ifndef HLSFILTER_COLOR_HLS_ADJUST_VECTOR_H
#define HLSFILTER_COLOR_HLS_ADJUST_VECTOR_H

#include <stddef.h>
#include <stdint.h>

#include "hls_adjust_row.h"
#include "hls_constants.h"
#include "hls_row_walk.h"
#include "hls_vector_steps.h"

namespace hlscolor {

namespace {

// The pass's constants, derived once per row.
template <typename V>
struct PassSetup {
    HueStarts<V> hueStarts;        // each sector's start plus the hue shift and 60, 60..419
    typename V::Int lightnessShift;  // 2 x dL: the lightness runs in half levels
    typename V::Double saturationShift;
};

template <typename V>
PassSetup<V> MakePassSetup(const LevelShift& shift)
{
    return PassSetup<V>{{V::Ints(SectorStartPlus60(0, shift.hue)),
                         V::Ints(SectorStartPlus60(120, shift.hue)),
                         V::Ints(SectorStartPlus60(240, shift.hue))},
                        V::Ints(2 * shift.lightness),
                        V::Doubles(shift.saturation)};
}

// A chunk's intermediate values, 28 bytes a pixel. Arrays share storage
// with ones whose values are no longer needed by the time they are written.
template <typename V>
struct Scratch {
    static constexpr size_t kChunk = V::kChunk;
    union {
        struct {
            alignas(64) int32_t numerator[kChunk];
            alignas(64) int32_t start[kChunk];
        } hue;
        alignas(64) double saturation[kChunk];  // unshifted, 0..255
        alignas(64) float ramp[kChunk];         // 255 x the ramp value
    };
    union {
        alignas(64) float hueDivisor[kChunk];
        alignas(64) int32_t x[kChunk];  // ramp position, 0..60, written as FindHue reads the divisor
    };
    alignas(64) int32_t control[kChunk];  // the sector's picks
    union {
        alignas(64) int32_t numerator[kChunk];  // 255 x delta
        alignas(64) float m2[kChunk];
    };
    union {
        alignas(64) int32_t denominator[kChunk];
        alignas(64) float halfSpan[kChunk];  // m2 - l
    };
    union {
        alignas(64) float lightness[kChunk];  // on the 0 to 1 scale
        alignas(64) float m1[kChunk];
    };
};

// Everything the integer analysis of a block gives: the terms of the hue
// and the saturation, and the shifted lightness.
template <typename V, ChannelOrder order>
[[gnu::always_inline]] inline void Analyse(const PassSetup<V>& p, const uint8_t* in, Scratch<V>& s,
                                           size_t i)
{
    const Measures<V> m = Measure<V>(LoadColour<V, order>(in), p.hueStarts);
    V::Store(s.hue.numerator + i, m.hueNumerator);
    V::Store(s.hue.start + i, m.hueStart);
    V::Store(s.hueDivisor + i, V::ToFloat(V::Max(m.delta, V::Ints(1))));
    V::Store(s.numerator + i, V::Sub(V::ShiftLeft(m.delta, 8), m.delta));
    V::Store(s.denominator + i, SaturationDenominator<V>(m.sum));

    // Lightness in half levels, shifted and clamped to 0..510, then scaled:
    // halving is exact, so one product by k255 / 2 rounds as the two would.
    const auto halfLevels =
        V::Min(V::Max(V::Add(m.sum, p.lightnessShift), V::Ints(0)), V::Ints(510));
    V::Store(s.lightness + i, V::Mul(V::ToFloat(halfLevels), V::Floats(0.5f * k255)));
}

// The shifted hue's picks and ramp position for a block. The quotient lies
// in -60..60 and the start in 60..419, so their sum is the shifted hue plus
// 60 within the 0..479 that the sector steps take, and no wrapping is
// needed.
template <typename V, ChannelOrder order>
[[gnu::always_inline]] inline void FindHue(Scratch<V>& s, size_t i)
{
    const auto huePlus60 = V::Add(
        SixtyTimesQuotient<V>(V::LoadInts(s.hue.numerator + i), V::LoadFloats(s.hueDivisor + i)),
        V::LoadInts(s.hue.start + i));
    const auto sector = Sector<V>(huePlus60);
    V::Store(s.control + i, SectorShuffle<V, order>(sector));
    V::Store(s.x + i, RampPosition<V>(huePlus60, sector));
}

// 255 x delta over the denominator in double. Alone in their loop, the
// divisions follow one another through the divider.
template <typename V>
[[gnu::always_inline]] inline void DivideSaturation(Scratch<V>& s, size_t i)
{
    V::Store(s.saturation + i, V::Div(V::Widen(V::LoadHalfInts(s.numerator + i)),
                                      V::Widen(V::LoadHalfInts(s.denominator + i))));
}

// m2: the saturation shifted, clamped and scaled in double, then RampTop. A
// grey needs no path of its own: with saturation 0, m1 = m2 = l, so every
// channel's byte is the lightness's, as HlsValue would give.
template <typename V>
[[gnu::always_inline]] inline void FindRampTop(typename V::Double saturationShift, Scratch<V>& s,
                                               size_t i)
{
    const auto shifted =
        V::Clamp(V::Add(V::LoadDoubles(s.saturation + i), saturationShift), V::Doubles(255.0));
    const auto l = V::Widen(V::LoadHalfFloats(s.lightness + i));
    V::Store(s.m2 + i, RampTop<V>(l, V::Mul(shifted, V::Doubles(k255))));
}

// The ramp's ends and half its span for a block, in single precision, the
// width a block holds. m2 lies in l..2l below the middle lightness and in
// l..1 from there, so h = m2 - l is exact, and m1 = 2l - m2 = l - h is a
// multiple of l's unit no larger than l: exact too, so m1 is the
// reference's (2l - m2 rounded once) and, widened, its double m1.
template <typename V>
[[gnu::always_inline]] inline void FindRampEnds(Scratch<V>& s, size_t i)
{
    const auto l = V::LoadFloats(s.lightness + i);
    const auto halfSpan = V::Sub(V::LoadFloats(s.m2 + i), l);
    V::Store(s.halfSpan + i, halfSpan);
    V::Store(s.m1 + i, V::Sub(l, halfSpan));
}

// 255 x the ramp value m1 + (m2 - m1) x x x k60, in double and rounded to
// single precision, exactly as HlsValue and ChannelByte round. The span is
// 2h: h x x is exact in double, as is span x x, so (h x x) x 2k60 rounds
// once, from the same product as (span x x) x k60. Every ramp value is
// found in double: the pass's lie near half-integers so often (in 7 to 16
// percent of blocks of every colour) that trying single precision first
// costs more than it saves.
template <typename V>
[[gnu::always_inline]] inline void FindRampValue(Scratch<V>& s, size_t i)
{
    const auto halfSpan = V::Widen(V::LoadHalfFloats(s.halfSpan + i));
    const auto lo = V::Widen(V::LoadHalfFloats(s.m1 + i));
    const auto x = V::Widen(V::LoadHalfInts(s.x + i));
    const auto position = V::Mul(V::Mul(halfSpan, x), V::Doubles(2.0 * k60));
    V::Store(s.ramp + i, V::Narrow(V::Mul(V::Add(lo, position), V::Doubles(255.0))));
}

// The output of a block.
template <typename V>
[[gnu::always_inline]] inline typename V::Int OutputPixels(const Scratch<V>& s, size_t i)
{
    const auto m2 = V::LoadFloats(s.m2 + i);
    return PickBytes<V>(V::LoadFloats(s.m1 + i), m2, RoundingBits<V>(V::LoadFloats(s.ramp + i)),
                        V::LoadInts(s.control + i));
}

// Adjusts `pixels` pixels, a multiple of V::kBlock up to V::kChunk, in short
// loops whose iterations are independent, so that the out-of-order core
// keeps several blocks in flight; every source byte of the chunk is read
// before any destination byte is written. Not inlined: the row calls it for
// whole chunks and for its tail, and one copy of it leaves the compiler
// room to inline every step into it.
template <typename V, ChannelOrder order>
__attribute__((noinline)) void AdjustChunk(const PassSetup<V>& p, const uint8_t* in, uint8_t* out,
                                           size_t pixels)
{
    static_assert(sizeof(Scratch<V>) == 28 * V::kChunk, "the arrays share storage as planned");
    Scratch<V> s;
    for (size_t i = 0; i < pixels; i += V::kBlock) Analyse<V, order>(p, in + 3 * i, s, i);
    for (size_t i = 0; i < pixels; i += V::kBlock) FindHue<V, order>(s, i);
    for (size_t i = 0; i < pixels; i += V::kDoubles) DivideSaturation(s, i);
    for (size_t i = 0; i < pixels; i += V::kDoubles) FindRampTop(p.saturationShift, s, i);
    for (size_t i = 0; i < pixels; i += V::kBlock) FindRampEnds(s, i);
    for (size_t i = 0; i < pixels; i += V::kDoubles) FindRampValue(s, i);
    StoreChunkBlocks<V>([&s](size_t i) { return OutputPixels(s, i); }, out, pixels);
}

template <typename V, ChannelOrder order>
void AdjustRow(const LevelShift& shift, const uint8_t* source, uint8_t* destination, size_t pixels)
{
    const PassSetup<V> setup = MakePassSetup<V>(shift);
    WalkRow<V::kBlock, V::kChunk>(source, destination, pixels,
                                  [&](const uint8_t* in, uint8_t* out, size_t count) {
                                      AdjustChunk<V, order>(setup, in, out, count);
                                  });
}

}  // namespace

}  // namespace hlscolor

#endif

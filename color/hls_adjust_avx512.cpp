// The adjustment pass with AVX-512, producing exactly the bytes of
// AdjustRowScalar: the AVX2 pass of hls_adjust_avx2.cpp, step for step and
// in the same precision, at twice its width. The steps it shares with the
// conversions are in hls_avx512_steps.h.
#include <stddef.h>
#include <stdint.h>

#include "hls_adjust_row.h"
#include "hls_avx512_steps.h"
#include "hls_constants.h"

namespace hlscolor {

namespace {

// The pass's constants, derived once per call.
struct PassSetup {
    HueStarts hueStarts;     // 60..419
    __m512i lightnessShift;  // 2 x dL: the lightness runs in half levels
    __m512d saturationShift;
};

__m512i ShiftedStart(int32_t start, int32_t shift)
{
    return _mm512_set1_epi32(SectorStartPlus60(start, shift));
}

PassSetup MakePassSetup(const LevelShift& shift)
{
    return PassSetup{{ShiftedStart(0, shift.hue), ShiftedStart(120, shift.hue),
                      ShiftedStart(240, shift.hue)},
                     _mm512_set1_epi32(2 * shift.lightness),
                     _mm512_set1_pd(shift.saturation)};
}

// A chunk's intermediate values, 28 bytes a pixel, 3.5 KiB. Arrays share
// storage with ones whose values are no longer needed by the time they are
// written.
struct Scratch {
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
        alignas(64) float x[kChunk];  // ramp position, 0..60, written as FindHue reads the divisor
    };
    alignas(64) int32_t control[kChunk];  // the sector's picks
    union {
        alignas(64) int32_t numerator[kChunk];  // 255 x delta
        alignas(64) float m2[kChunk];
    };
    alignas(64) int32_t denominator[kChunk];
    alignas(64) float lightness[kChunk];  // on the 0 to 1 scale
};
static_assert(sizeof(Scratch) == 28 * kChunk, "the scratch arrays share storage as planned");

// The integer analysis of sixteen pixels, as the AVX2 pass's Analyse.
void Analyse(const PassSetup& p, const uint8_t* in, Scratch& s, size_t i)
{
    const Measures m = Measure(LoadPixels(in), p.hueStarts);
    _mm512_store_si512(s.hue.numerator + i, m.hueNumerator);
    _mm512_store_si512(s.hue.start + i, m.hueStart);
    _mm512_store_ps(s.hueDivisor + i,
                    _mm512_cvtepi32_ps(_mm512_max_epi32(m.delta, _mm512_set1_epi32(1))));
    _mm512_store_si512(s.numerator + i, _mm512_sub_epi32(_mm512_slli_epi32(m.delta, 8), m.delta));
    _mm512_store_si512(s.denominator + i, SaturationDenominator(m.sum));
    const __m512i halfLevels = _mm512_min_epi32(
        _mm512_max_epi32(_mm512_add_epi32(m.sum, p.lightnessShift), _mm512_setzero_si512()),
        _mm512_set1_epi32(510));
    _mm512_store_ps(s.lightness + i,
                    _mm512_mul_ps(_mm512_cvtepi32_ps(halfLevels), _mm512_set1_ps(0.5f * k255)));
}

// The shifted hue's picks and ramp position for sixteen pixels, as the AVX2
// pass's FindHue.
void FindHue(Scratch& s, size_t i)
{
    const __m512i huePlus60 = _mm512_add_epi32(
        SixtyTimesQuotient(LoadInts(s.hue.numerator + i), _mm512_load_ps(s.hueDivisor + i)),
        LoadInts(s.hue.start + i));
    const __m512i sector = Sector(huePlus60);
    _mm512_store_si512(s.control + i, SectorShuffle(sector));
    _mm512_store_ps(s.x + i, _mm512_cvtepi32_ps(RampPosition(huePlus60, sector)));
}

void DivideSaturation(Scratch& s, size_t i)
{
    const __m512d numerator = _mm512_cvtepi32_pd(LoadHalfInts(s.numerator + i));
    const __m512d denominator = _mm512_cvtepi32_pd(LoadHalfInts(s.denominator + i));
    _mm512_store_pd(s.saturation + i, _mm512_div_pd(numerator, denominator));
}

// m2 of eight pixels, as the AVX2 pass's FindRampTop.
void FindRampTop(__m512d saturationShift, Scratch& s, size_t i)
{
    const __m512d shifted = _mm512_min_pd(
        _mm512_max_pd(_mm512_add_pd(_mm512_load_pd(s.saturation + i), saturationShift),
                      _mm512_setzero_pd()),
        _mm512_set1_pd(255.0));
    const __m512d l = _mm512_cvtps_pd(_mm256_load_ps(s.lightness + i));
    _mm256_store_ps(s.m2 + i, RampTop(l, _mm512_mul_pd(shifted, _mm512_set1_pd(k255))));
}

// 255 x the ramp value of eight pixels, as the AVX2 pass's FindRampValue.
void FindRampValue(Scratch& s, size_t i)
{
    const __m512d l = _mm512_cvtps_pd(_mm256_load_ps(s.lightness + i));
    const __m512d halfSpan = _mm512_sub_pd(_mm512_cvtps_pd(_mm256_load_ps(s.m2 + i)), l);
    const __m512d lo = _mm512_sub_pd(l, halfSpan);
    const __m512d x = _mm512_cvtps_pd(_mm256_load_ps(s.x + i));
    const __m512d position =
        _mm512_mul_pd(_mm512_mul_pd(halfSpan, x), _mm512_set1_pd(2.0 * k60));
    _mm256_store_ps(s.ramp + i, _mm512_cvtpd_ps(_mm512_mul_pd(_mm512_add_pd(lo, position),
                                                              _mm512_set1_pd(255.0))));
}

// The output of sixteen pixels, as the AVX2 pass's OutputPixels.
__m512i OutputPixels(const Scratch& s, size_t i)
{
    const __m512 l = _mm512_load_ps(s.lightness + i);
    const __m512 m2 = _mm512_load_ps(s.m2 + i);
    return PickBytes(_mm512_sub_ps(l, _mm512_sub_ps(m2, l)), m2,
                     RoundingBits(_mm512_load_ps(s.ramp + i)), LoadInts(s.control + i));
}

// Adjusts `pixels` pixels, a multiple of 16 up to kChunk, in short loops
// whose iterations are independent; every source byte of the chunk is read
// before any destination byte is written. Not inlined: the row calls it
// for whole chunks and for its tail, and one copy of it leaves the
// compiler room to inline every step into it.
__attribute__((noinline)) void AdjustChunk(const PassSetup& p, const uint8_t* in, uint8_t* out,
                                           size_t pixels)
{
    Scratch s;
    for (size_t i = 0; i < pixels; i += kBlock) Analyse(p, in + 3 * i, s, i);
    for (size_t i = 0; i < pixels; i += kBlock) FindHue(s, i);
    for (size_t i = 0; i < pixels; i += kDoubles) DivideSaturation(s, i);
    for (size_t i = 0; i < pixels; i += kDoubles) FindRampTop(p.saturationShift, s, i);
    for (size_t i = 0; i < pixels; i += kDoubles) FindRampValue(s, i);
    StoreChunkBlocks([&s](size_t i) { return OutputPixels(s, i); }, out, pixels);
}

}  // namespace

void AdjustRowAvx512(const LevelShift& shift, const uint8_t* source, uint8_t* destination,
                     size_t pixels)
{
    const PassSetup setup = MakePassSetup(shift);
    ForEachChunk(source, destination, pixels, [&](const uint8_t* in, uint8_t* out, size_t count) {
        AdjustChunk(setup, in, out, count);
    });
}

}  // namespace hlscolor

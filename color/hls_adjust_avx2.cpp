// The adjustment pass with AVX2, producing exactly the bytes of
// AdjustRowScalar; the steps it shares with the conversions are in
// hls_avx2_steps.h. The saturation's division stays a double division.
#include <immintrin.h>
#include <stddef.h>
#include <stdint.h>

#include "hls_adjust_row.h"
#include "hls_avx2_steps.h"
#include "hls_constants.h"

namespace hlscolor {

namespace {

// The pass's constants, derived once per call.
struct PassSetup {
    HueStarts hueStarts;     // each sector's start plus the hue shift and 60, 60..419
    __m256i lightnessShift;  // 2 x dL: the lightness runs in half levels
    __m256d saturationShift;
};

__m256i ShiftedStart(int32_t start, int32_t shift)
{
    return _mm256_set1_epi32(SectorStartPlus60(start, shift));
}

PassSetup MakePassSetup(const LevelShift& shift)
{
    return PassSetup{{ShiftedStart(0, shift.hue), ShiftedStart(120, shift.hue),
                      ShiftedStart(240, shift.hue)},
                     _mm256_set1_epi32(2 * shift.lightness),
                     _mm256_set1_pd(shift.saturation)};
}

// The pass's scratch space: a chunk's analysis, picks and ramp ends, about
// 3 KiB on the stack, less than a page, so even where the stack grows by
// guard page it needs no probing.
struct Scratch {
    alignas(32) int32_t numerator[kChunk];    // 255 x delta
    alignas(32) int32_t denominator[kChunk];
    alignas(32) float lightness[kChunk];      // on the 0 to 1 scale
    alignas(32) double saturation[kChunk];    // unshifted, 0..255
    alignas(32) int32_t hueNumerator[kChunk];
    alignas(32) int32_t hueStart[kChunk];
    alignas(32) float hueDivisor[kChunk];
    alignas(32) int32_t control[kChunk];      // SectorShuffle's picks
    alignas(32) float x[kChunk];              // ramp position, 0..60
    alignas(32) float m2[kChunk];
    alignas(32) float ramp[kChunk];           // 255 x the ramp value
};

// Everything the integer analysis of eight pixels gives: the terms of the
// hue and the saturation, and the shifted lightness.
void Analyse(const PassSetup& p, const uint8_t* in, Scratch& s, size_t i)
{
    const Measures m = Measure(LoadPixels(in), p.hueStarts);
    _mm256_store_si256(reinterpret_cast<__m256i*>(s.hueNumerator + i), m.hueNumerator);
    _mm256_store_si256(reinterpret_cast<__m256i*>(s.hueStart + i), m.hueStart);
    _mm256_store_ps(s.hueDivisor + i,
                    _mm256_cvtepi32_ps(_mm256_max_epi32(m.delta, _mm256_set1_epi32(1))));
    _mm256_store_si256(reinterpret_cast<__m256i*>(s.numerator + i),
                       _mm256_sub_epi32(_mm256_slli_epi32(m.delta, 8), m.delta));
    _mm256_store_si256(reinterpret_cast<__m256i*>(s.denominator + i), SaturationDenominator(m.sum));

    // Lightness in half levels, shifted and clamped to 0..510, then scaled:
    // halving is exact, so one product by k255 / 2 rounds as the two would.
    const __m256i halfLevels = _mm256_min_epi32(
        _mm256_max_epi32(_mm256_add_epi32(m.sum, p.lightnessShift), _mm256_setzero_si256()),
        _mm256_set1_epi32(510));
    _mm256_store_ps(s.lightness + i,
                    _mm256_mul_ps(_mm256_cvtepi32_ps(halfLevels), _mm256_set1_ps(0.5f * k255)));
}

// The shifted hue's picks and ramp position for eight pixels. The quotient
// lies in -60..60 and the start in 60..419, so their sum is the shifted hue
// plus 60 within the 0..479 that the sector steps take, and no wrapping is
// needed.
void FindHue(Scratch& s, size_t i)
{
    const __m256i huePlus60 = _mm256_add_epi32(
        SixtyTimesQuotient(_mm256_load_si256(reinterpret_cast<const __m256i*>(s.hueNumerator + i)),
                           _mm256_load_ps(s.hueDivisor + i)),
        _mm256_load_si256(reinterpret_cast<const __m256i*>(s.hueStart + i)));
    const __m256i sector = Sector(huePlus60);
    _mm256_store_si256(reinterpret_cast<__m256i*>(s.control + i), SectorShuffle(sector));
    _mm256_store_ps(s.x + i, _mm256_cvtepi32_ps(RampPosition(huePlus60, sector)));
}

// 255 x delta over the denominator in double. Alone in their loop, the
// divisions follow one another through the divider.
void DivideSaturation(Scratch& s, size_t i)
{
    const __m256d numerator =
        _mm256_cvtepi32_pd(_mm_load_si128(reinterpret_cast<const __m128i*>(s.numerator + i)));
    const __m256d denominator =
        _mm256_cvtepi32_pd(_mm_load_si128(reinterpret_cast<const __m128i*>(s.denominator + i)));
    _mm256_store_pd(s.saturation + i, _mm256_div_pd(numerator, denominator));
}

// m2 of four pixels: the saturation shifted, clamped and scaled in double,
// then RampTop. A grey needs no path of its own: with saturation 0,
// m1 = m2 = l, so every channel's byte is the lightness's, as HlsValue
// would give.
void FindRampTop(__m256d saturationShift, Scratch& s, size_t i)
{
    const __m256d shifted = _mm256_min_pd(
        _mm256_max_pd(_mm256_add_pd(_mm256_load_pd(s.saturation + i), saturationShift),
                      _mm256_setzero_pd()),
        _mm256_set1_pd(255.0));
    const __m256d l = _mm256_cvtps_pd(_mm_load_ps(s.lightness + i));
    _mm_store_ps(s.m2 + i, RampTop(l, _mm256_mul_pd(shifted, _mm256_set1_pd(k255))));
}

// 255 x the ramp value m1 + (m2 - m1) x x x k60 of four pixels, in double
// and rounded to single precision, exactly as HlsValue and ChannelByte
// round. m2 lies in l..2l below the middle lightness and in l..1 from
// there, so m2 - l is exact, and m1 = 2l - m2 = l - (m2 - l) is a multiple
// of l's unit no larger than l: exact in single precision, so the double
// m1 here is the reference's. With h = m2 - l, the span is 2h: h x x is
// exact in double, as is span x x, so (h x x) x 2k60 rounds once, from the
// same product as (span x x) x k60. Every ramp value is found in double:
// the pass's lie near half-integers so often (in 7 to 16 percent of blocks
// of every colour) that trying single precision first costs more than it
// saves.
void FindRampValue(Scratch& s, size_t i)
{
    const __m256d l = _mm256_cvtps_pd(_mm_load_ps(s.lightness + i));
    const __m256d halfSpan = _mm256_sub_pd(_mm256_cvtps_pd(_mm_load_ps(s.m2 + i)), l);
    const __m256d lo = _mm256_sub_pd(l, halfSpan);
    const __m256d x = _mm256_cvtps_pd(_mm_load_ps(s.x + i));
    const __m256d position = _mm256_mul_pd(_mm256_mul_pd(halfSpan, x), _mm256_set1_pd(2.0 * k60));
    _mm_store_ps(s.ramp + i,
                 _mm256_cvtpd_ps(_mm256_mul_pd(_mm256_add_pd(lo, position), _mm256_set1_pd(255.0))));
}

// The output of eight pixels. m1 = l - (m2 - l) in single precision: the
// inner difference is exact (see FindRampValue), so the outer one rounds
// the exact 2l - m2 once, as the reference's conversion does.
__m256i OutputPixels(const Scratch& s, size_t i)
{
    const __m256 l = _mm256_load_ps(s.lightness + i);
    const __m256 m2 = _mm256_load_ps(s.m2 + i);
    return PickBytes(_mm256_sub_ps(l, _mm256_sub_ps(m2, l)), m2,
                     RoundingBits(_mm256_load_ps(s.ramp + i)),
                     _mm256_load_si256(reinterpret_cast<const __m256i*>(s.control + i)));
}

// Adjusts `pixels` pixels, a multiple of 8 up to kChunk, in short loops
// whose iterations are independent, so that the out-of-order core keeps
// several blocks in flight. Every source byte of the chunk is read before
// any destination byte is written.
void AdjustChunk(const PassSetup& p, const uint8_t* in, uint8_t* out, size_t pixels)
{
    Scratch s;
    for (size_t i = 0; i < pixels; i += kBlock) Analyse(p, in + 3 * i, s, i);
    for (size_t i = 0; i < pixels; i += kBlock) FindHue(s, i);
    for (size_t i = 0; i < pixels; i += 4) DivideSaturation(s, i);
    for (size_t i = 0; i < pixels; i += 4) FindRampTop(p.saturationShift, s, i);
    for (size_t i = 0; i < pixels; i += 4) FindRampValue(s, i);
    StoreChunkBlocks([&s](size_t i) { return OutputPixels(s, i); }, out, pixels);
}

}  // namespace

void AdjustRowAvx2(const LevelShift& shift, const uint8_t* source, uint8_t* destination,
                   size_t pixels)
{
    const PassSetup setup = MakePassSetup(shift);
    const size_t done = ForEachChunk(pixels, [&](size_t first, size_t count) {
        AdjustChunk(setup, source + 3 * first, destination + 3 * first, count);
    });
    AdjustRowScalar(shift, source + 3 * done, destination + 3 * done, pixels - done);
}

}  // namespace hlscolor

// The whole-image conversions with AVX2, producing exactly the bytes of
// PackRowScalar and UnpackRowScalar; the steps they share with the
// adjustment pass are in hls_avx2_steps.h.
#include <immintrin.h>
#include <stddef.h>
#include <stdint.h>

#include "hls_adjust_row.h"
#include "hls_avx2_steps.h"
#include "hls_constants.h"

namespace hlscolor {

namespace {

// A hue -360..719 modulo 360, for a caller that only needs it modulo 360.
// The right one of hue, hue + 360 and hue - 360 is the smallest as an
// unsigned number: the others are larger by 360 or negative.
__m256i WrapHue(__m256i hue)
{
    const __m256i up = _mm256_add_epi32(hue, _mm256_set1_epi32(360));
    const __m256i down = _mm256_sub_epi32(hue, _mm256_set1_epi32(360));
    return _mm256_min_epu32(_mm256_min_epu32(hue, up), down);
}

// Whole-degree hue plus its start, modulo 360. The quotient lies in
// -60..60 and the start in 0..359, so the sum is in WrapHue's range. The
// divisor is delta in float, raised to 1 for a grey, whose numerator is 0.
// With the unshifted starts this is the hue 0..359: only a negative
// quotient from red, -60..-1, wraps.
__m256i HueDegrees(__m256i numerator, __m256i start, __m256 divisor)
{
    return WrapHue(_mm256_add_epi32(SixtyTimesQuotient(numerator, divisor), start));
}

// The hue's offsets, with no shift.
HueStarts UnshiftedHueStarts()
{
    return HueStarts{_mm256_setzero_si256(), _mm256_set1_epi32(120), _mm256_set1_epi32(240)};
}

// A chunk's pixels held as dwords (blue, green, red, x).
void StoreChunk(const int32_t* pixels, uint8_t* out, size_t count)
{
    StoreChunkBlocks(
        [pixels](size_t i) { return _mm256_load_si256(reinterpret_cast<const __m256i*>(pixels + i)); },
        out, count);
}

// RgbToHlsImage's scratch space: the measures of a chunk, then its packed
// pixels.
struct PackScratch {
    alignas(32) int32_t hueNumerator[kChunk];
    alignas(32) int32_t hueStart[kChunk];
    alignas(32) float delta[kChunk];
    alignas(32) int32_t sum[kChunk];
    alignas(32) int32_t packed[kChunk];  // as dwords (hue byte, saturation, lightness, 0)
};

void MeasureForPacking(const uint8_t* in, PackScratch& s, size_t i)
{
    const Measures m = Measure(LoadPixels(in), UnshiftedHueStarts());
    _mm256_store_si256(reinterpret_cast<__m256i*>(s.hueNumerator + i), m.hueNumerator);
    _mm256_store_si256(reinterpret_cast<__m256i*>(s.hueStart + i), m.hueStart);
    _mm256_store_si256(reinterpret_cast<__m256i*>(s.sum + i), m.sum);
    _mm256_store_ps(s.delta + i, _mm256_cvtepi32_ps(m.delta));
}

// Hue halved, saturation 255 x delta over the denominator, lightness
// sum / 2, all truncated. The saturation's division is a float division
// truncated, exact as the hue's: 255 x delta is exact in float, and a
// quotient that is not whole lies at least 1/256 below the next whole
// number, far more than the rounding error (below 255 x 2^-24).
void Pack(PackScratch& s, size_t i)
{
    const __m256 delta = _mm256_load_ps(s.delta + i);
    const __m256i sum = _mm256_load_si256(reinterpret_cast<const __m256i*>(s.sum + i));
    const __m256i hue =
        HueDegrees(_mm256_load_si256(reinterpret_cast<const __m256i*>(s.hueNumerator + i)),
                   _mm256_load_si256(reinterpret_cast<const __m256i*>(s.hueStart + i)),
                   _mm256_max_ps(delta, _mm256_set1_ps(1.0f)));
    const __m256i saturation =
        _mm256_cvttps_epi32(_mm256_div_ps(_mm256_mul_ps(delta, _mm256_set1_ps(255.0f)),
                                          _mm256_cvtepi32_ps(SaturationDenominator(sum))));
    const __m256i packed = _mm256_or_si256(
        _mm256_srli_epi32(hue, 1),
        _mm256_or_si256(_mm256_slli_epi32(saturation, 8),
                        _mm256_slli_epi32(_mm256_srli_epi32(sum, 1), 16)));
    _mm256_store_si256(reinterpret_cast<__m256i*>(s.packed + i), packed);
}

// Converts `pixels` pixels, a multiple of 8 up to kChunk, in three short
// loops as the pass does: the measures' chains and the divisions' overlap
// better apart than in one loop.
void PackChunk(const uint8_t* in, uint8_t* out, size_t pixels)
{
    PackScratch s;
    for (size_t i = 0; i < pixels; i += kBlock) MeasureForPacking(in + 3 * i, s, i);
    for (size_t i = 0; i < pixels; i += kBlock) Pack(s, i);
    StoreChunk(s.packed, out, pixels);
}

// HlsToRgbImage's second half: a chunk's picks, ramp positions and ends.
struct Synthesis {
    alignas(32) int32_t control[kChunk];  // SectorShuffle's picks
    alignas(32) float x[kChunk];          // ramp position, 0..60
    alignas(32) float m1[kChunk];
    alignas(32) float m2[kChunk];
    alignas(32) int32_t rampBits[kChunk];  // RoundingBits of 255 x the ramp value
};

// RoundingBits of four values.
__m128i RoundingBits(__m128 v) { return _mm_castps_si128(_mm_add_ps(v, _mm_set1_ps(8388608.0f))); }

// The ramp value m1 + (m2 - m1) x x x k60 in double for four pixels, times
// 255 and rounded to single precision: exactly as HlsValue and ChannelByte
// round. m2 - m1 and its product with x are exact in double.
void FindRampBytesExactly(Synthesis& s, size_t i)
{
    const __m256d lo = _mm256_cvtps_pd(_mm_load_ps(s.m1 + i));
    const __m256d span = _mm256_sub_pd(_mm256_cvtps_pd(_mm_load_ps(s.m2 + i)), lo);
    const __m256d x = _mm256_cvtps_pd(_mm_load_ps(s.x + i));
    const __m256d position = _mm256_mul_pd(_mm256_mul_pd(span, x), _mm256_set1_pd(k60));
    const __m128 scaled =
        _mm256_cvtpd_ps(_mm256_mul_pd(_mm256_add_pd(lo, position), _mm256_set1_pd(255.0)));
    _mm_store_si128(reinterpret_cast<__m128i*>(s.rampBits + i), RoundingBits(scaled));
}

// The ramp bytes of eight pixels, first in single precision, which settles
// nearly every byte at a fraction of the cost. The span, its product with x
// and the product with k60 each round by at most 2^-24 relative to a
// position within 0..1, the sum with m1 by 2^-24 more, and 255 times the
// value, below 256, by 2^-17: so y lies within 255 x 4 x 2^-24 + 2^-17 <
// 7e-5 of 255 times the double value, which the exact steps round once
// more to single precision (2^-17): the two lie less than 2^-13 apart.
// Where y lies farther than that from every half-integer, both round to
// the same integer; where it does not, the block is done again exactly.
void FindRampBytes(Synthesis& s, size_t i)
{
    const __m256 lo = _mm256_load_ps(s.m1 + i);
    const __m256 span = _mm256_sub_ps(_mm256_load_ps(s.m2 + i), lo);
    const __m256 position =
        _mm256_mul_ps(_mm256_mul_ps(span, _mm256_load_ps(s.x + i)), _mm256_set1_ps(k60));
    const __m256 scaled = _mm256_mul_ps(_mm256_add_ps(lo, position), _mm256_set1_ps(255.0f));
    const __m256i bits = RoundingBits(scaled);
    const __m256 nearest = _mm256_sub_ps(_mm256_castsi256_ps(bits), _mm256_set1_ps(8388608.0f));
    const __m256 off = _mm256_andnot_ps(_mm256_set1_ps(-0.0f), _mm256_sub_ps(scaled, nearest));
    _mm256_store_si256(reinterpret_cast<__m256i*>(s.rampBits + i), bits);
    const __m256 unsure = _mm256_cmp_ps(off, _mm256_set1_ps(0.5f - 1.0f / 8192), _CMP_GE_OQ);
    if (_mm256_movemask_ps(unsure) != 0) {
        FindRampBytesExactly(s, i);
        FindRampBytesExactly(s, i + 4);
    }
}

__m256i PixelBytes(const Synthesis& s, size_t i)
{
    return PickBytes(_mm256_load_ps(s.m1 + i), _mm256_load_ps(s.m2 + i),
                     _mm256_load_si256(reinterpret_cast<const __m256i*>(s.rampBits + i)),
                     _mm256_load_si256(reinterpret_cast<const __m256i*>(s.control + i)));
}

// The ramp bytes and the output of a chunk whose ramp ends, picks and ramp
// positions are in place; `pixels` is a multiple of 8. HlsToRgbImage's ramp
// values lie near half-integers in fewer than 0.1 percent of blocks, so it
// tries single precision first (the pass computes every one in double).
void SynthesizeChunk(Synthesis& s, uint8_t* out, size_t pixels)
{
    for (size_t i = 0; i < pixels; i += kBlock) FindRampBytes(s, i);
    StoreChunkBlocks([&s](size_t i) { return PixelBytes(s, i); }, out, pixels);
}

// HlsToRgbImage's scratch space besides its second half.
struct UnpackScratch {
    Synthesis synthesis;
    alignas(32) int32_t saturation[kChunk];  // the bytes
    alignas(32) int32_t lightness[kChunk];
};

// The hue byte of eight packed pixels as picks and ramp position, and the
// other two bytes kept for the ramp ends. The hue 0..510 plus 60 is brought
// a turn down where it reaches 420, into the 60..419 that the sector steps
// take, and then resolves HlsValue by sector as in the adjustment pass.
// Unlike there, m1 comes from the lightness in double and need not equal
// it, so a grey (saturation byte 0) picks m2, which is the lightness in
// single precision, for all three channels.
void UnpackHue(const uint8_t* in, UnpackScratch& s, size_t i)
{
    const Channels c = LoadPixels(in);  // hue byte, saturation byte, lightness byte
    const __m256i doubled =
        _mm256_add_epi32(_mm256_add_epi32(c.blue, c.blue), _mm256_set1_epi32(60));
    const __m256i hue =
        _mm256_min_epu32(doubled, _mm256_sub_epi32(doubled, _mm256_set1_epi32(360)));
    const __m256i sector = Sector(hue);
    const __m256i greyPicks = _mm256_setr_epi32(0x80010101, 0x80050505, 0x80090909, 0x800D0D0D,
                                                0x80010101, 0x80050505, 0x80090909, 0x800D0D0D);
    const __m256i isGrey = _mm256_cmpeq_epi32(c.green, _mm256_setzero_si256());
    _mm256_store_si256(reinterpret_cast<__m256i*>(s.synthesis.control + i),
                       Select(isGrey, greyPicks, SectorShuffle(sector)));
    _mm256_store_ps(s.synthesis.x + i, _mm256_cvtepi32_ps(RampPosition(hue, sector)));
    _mm256_store_si256(reinterpret_cast<__m256i*>(s.saturation + i), c.green);
    _mm256_store_si256(reinterpret_cast<__m256i*>(s.lightness + i), c.red);
}

// m1 and m2 in single precision for four pixels from the saturation and
// lightness bytes, each scaled by k255 in double; 2l - m2 is exact in
// double.
void UnpackRampEnds(UnpackScratch& s, size_t i)
{
    const __m256d k255d = _mm256_set1_pd(k255);
    const __m256d saturation = _mm256_mul_pd(
        _mm256_cvtepi32_pd(_mm_load_si128(reinterpret_cast<const __m128i*>(s.saturation + i))), k255d);
    const __m256d l = _mm256_mul_pd(
        _mm256_cvtepi32_pd(_mm_load_si128(reinterpret_cast<const __m128i*>(s.lightness + i))), k255d);
    const __m128 m2 = RampTop(l, saturation);
    _mm_store_ps(s.synthesis.m2 + i, m2);
    _mm_store_ps(s.synthesis.m1 + i,
                 _mm256_cvtpd_ps(_mm256_sub_pd(_mm256_add_pd(l, l), _mm256_cvtps_pd(m2))));
}

// Converts `pixels` packed pixels, a multiple of 8 up to kChunk; every
// source byte of the chunk is read before any destination byte is written.
void UnpackChunk(const uint8_t* in, uint8_t* out, size_t pixels)
{
    UnpackScratch s;
    for (size_t i = 0; i < pixels; i += kBlock) UnpackHue(in + 3 * i, s, i);
    for (size_t i = 0; i < pixels; i += 4) UnpackRampEnds(s, i);
    SynthesizeChunk(s.synthesis, out, pixels);
}

}  // namespace

void PackRowAvx2(const uint8_t* source, uint8_t* destination, size_t pixels)
{
    const size_t done = ForEachChunk(pixels, [&](size_t first, size_t count) {
        PackChunk(source + 3 * first, destination + 3 * first, count);
    });
    PackRowScalar(source + 3 * done, destination + 3 * done, pixels - done);
}

void UnpackRowAvx2(const uint8_t* source, uint8_t* destination, size_t pixels)
{
    const size_t done = ForEachChunk(pixels, [&](size_t first, size_t count) {
        UnpackChunk(source + 3 * first, destination + 3 * first, count);
    });
    UnpackRowScalar(source + 3 * done, destination + 3 * done, pixels - done);
}

}  // namespace hlscolor

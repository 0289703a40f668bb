// The whole-image conversions with AVX-512, producing exactly the bytes of
// PackRowScalar and UnpackRowScalar: the AVX2 conversions of
// hls_image_avx2.cpp, step for step and in the same precision, at twice
// their width. The steps they share with the pass are in hls_avx512_steps.h.
#include <stddef.h>
#include <stdint.h>

#include "hls_adjust_row.h"
#include "hls_avx512_steps.h"
#include "hls_constants.h"

namespace hlscolor {

namespace {

// A hue -360..719 modulo 360, as the AVX2 conversions' WrapHue.
__m512i WrapHue(__m512i hue)
{
    const __m512i up = _mm512_add_epi32(hue, _mm512_set1_epi32(360));
    const __m512i down = _mm512_sub_epi32(hue, _mm512_set1_epi32(360));
    return _mm512_min_epu32(_mm512_min_epu32(hue, up), down);
}

// RgbToHlsImage's scratch space: the measures of a chunk, then its packed
// pixels.
struct PackScratch {
    alignas(64) int32_t hueNumerator[kChunk];
    alignas(64) int32_t hueStart[kChunk];
    alignas(64) float delta[kChunk];
    alignas(64) int32_t sum[kChunk];
    alignas(64) int32_t packed[kChunk];  // as dwords (hue byte, saturation, lightness, 0)
};

void MeasureForPacking(const uint8_t* in, PackScratch& s, size_t i)
{
    const HueStarts unshifted{_mm512_setzero_si512(), _mm512_set1_epi32(120),
                              _mm512_set1_epi32(240)};
    const Measures m = Measure(LoadPixels(in), unshifted);
    _mm512_store_si512(s.hueNumerator + i, m.hueNumerator);
    _mm512_store_si512(s.hueStart + i, m.hueStart);
    _mm512_store_si512(s.sum + i, m.sum);
    _mm512_store_ps(s.delta + i, _mm512_cvtepi32_ps(m.delta));
}

// Hue halved, saturation 255 x delta over the denominator, lightness
// sum / 2, all truncated, as the AVX2 conversions' Pack: both divisions are
// float divisions truncated.
void Pack(PackScratch& s, size_t i)
{
    const __m512 delta = _mm512_load_ps(s.delta + i);
    const __m512i sum = LoadInts(s.sum + i);
    const __m512i hue = WrapHue(_mm512_add_epi32(
        SixtyTimesQuotient(LoadInts(s.hueNumerator + i), _mm512_max_ps(delta, _mm512_set1_ps(1.0f))),
        LoadInts(s.hueStart + i)));
    const __m512i saturation =
        _mm512_cvttps_epi32(_mm512_div_ps(_mm512_mul_ps(delta, _mm512_set1_ps(255.0f)),
                                          _mm512_cvtepi32_ps(SaturationDenominator(sum))));
    const __m512i packed = _mm512_ternarylogic_epi32(
        _mm512_srli_epi32(hue, 1), _mm512_slli_epi32(saturation, 8),
        _mm512_slli_epi32(_mm512_srli_epi32(sum, 1), 16), 0xFE);
    _mm512_store_si512(s.packed + i, packed);
}

__attribute__((noinline)) void PackChunk(const uint8_t* in, uint8_t* out, size_t pixels)
{
    PackScratch s;
    for (size_t i = 0; i < pixels; i += kBlock) MeasureForPacking(in + 3 * i, s, i);
    for (size_t i = 0; i < pixels; i += kBlock) Pack(s, i);
    StoreChunkBlocks([&s](size_t i) { return PackPixels(LoadInts(s.packed + i)); }, out, pixels);
}

// HlsToRgbImage's scratch space, 28 bytes a pixel.
struct UnpackScratch {
    alignas(64) int32_t control[kChunk];  // SectorShuffle's picks
    alignas(64) float x[kChunk];          // ramp position, 0..60
    alignas(64) float m1[kChunk];
    alignas(64) float m2[kChunk];
    alignas(64) int32_t rampBits[kChunk];  // RoundingBits of 255 x the ramp value
    alignas(64) int32_t saturation[kChunk];  // the bytes
    alignas(64) int32_t lightness[kChunk];
};

// The hue byte of sixteen packed pixels as picks and ramp position, and the
// other two bytes kept for the ramp ends, as the AVX2 conversions'
// UnpackHue: a grey picks m2 for all three channels.
void UnpackHue(const uint8_t* in, UnpackScratch& s, size_t i)
{
    const Channels c = LoadPixels(in);  // hue byte, saturation byte, lightness byte
    const __m512i doubled =
        _mm512_add_epi32(_mm512_add_epi32(c.blue, c.blue), _mm512_set1_epi32(60));
    const __m512i hue =
        _mm512_min_epu32(doubled, _mm512_sub_epi32(doubled, _mm512_set1_epi32(360)));
    const __m512i sector = Sector(hue);
    const __m512i greyPicks =
        _mm512_broadcast_i32x4(_mm_setr_epi32(0x80010101, 0x80050505, 0x80090909, 0x800D0D0D));
    const __mmask16 isGrey = _mm512_cmpeq_epi32_mask(c.green, _mm512_setzero_si512());
    _mm512_store_si512(s.control + i, _mm512_mask_blend_epi32(isGrey, SectorShuffle(sector), greyPicks));
    _mm512_store_ps(s.x + i, _mm512_cvtepi32_ps(RampPosition(hue, sector)));
    _mm512_store_si512(s.saturation + i, c.green);
    _mm512_store_si512(s.lightness + i, c.red);
}

// m1 and m2 of eight pixels, as the AVX2 conversions' UnpackRampEnds.
void UnpackRampEnds(UnpackScratch& s, size_t i)
{
    const __m512d k255d = _mm512_set1_pd(k255);
    const __m512d saturation = _mm512_mul_pd(_mm512_cvtepi32_pd(LoadHalfInts(s.saturation + i)), k255d);
    const __m512d l = _mm512_mul_pd(_mm512_cvtepi32_pd(LoadHalfInts(s.lightness + i)), k255d);
    const __m256 m2 = RampTop(l, saturation);
    _mm256_store_ps(s.m2 + i, m2);
    _mm256_store_ps(s.m1 + i, _mm512_cvtpd_ps(_mm512_sub_pd(_mm512_add_pd(l, l), _mm512_cvtps_pd(m2))));
}

// The ramp bytes of eight pixels in double, as the AVX2 conversions'
// FindRampBytesExactly.
void FindRampBytesExactly(UnpackScratch& s, size_t i)
{
    const __m512d lo = _mm512_cvtps_pd(_mm256_load_ps(s.m1 + i));
    const __m512d span = _mm512_sub_pd(_mm512_cvtps_pd(_mm256_load_ps(s.m2 + i)), lo);
    const __m512d x = _mm512_cvtps_pd(_mm256_load_ps(s.x + i));
    const __m512d position = _mm512_mul_pd(_mm512_mul_pd(span, x), _mm512_set1_pd(k60));
    const __m256 scaled =
        _mm512_cvtpd_ps(_mm512_mul_pd(_mm512_add_pd(lo, position), _mm512_set1_pd(255.0)));
    _mm256_store_si256(reinterpret_cast<__m256i*>(s.rampBits + i),
                       _mm256_castps_si256(_mm256_add_ps(scaled, _mm256_set1_ps(8388608.0f))));
}

// The ramp bytes of sixteen pixels, first in single precision, as the AVX2
// conversions' FindRampBytes: where a value lies within 2^-13 of a
// half-integer, its eight pixels are done again exactly.
void FindRampBytes(UnpackScratch& s, size_t i)
{
    const __m512 lo = _mm512_load_ps(s.m1 + i);
    const __m512 span = _mm512_sub_ps(_mm512_load_ps(s.m2 + i), lo);
    const __m512 position =
        _mm512_mul_ps(_mm512_mul_ps(span, _mm512_load_ps(s.x + i)), _mm512_set1_ps(k60));
    const __m512 scaled = _mm512_mul_ps(_mm512_add_ps(lo, position), _mm512_set1_ps(255.0f));
    const __m512i bits = RoundingBits(scaled);
    const __m512 nearest = _mm512_sub_ps(_mm512_castsi512_ps(bits), _mm512_set1_ps(8388608.0f));
    const __m512 off = _mm512_abs_ps(_mm512_sub_ps(scaled, nearest));
    _mm512_store_si512(s.rampBits + i, bits);
    const __mmask16 unsure = _mm512_cmp_ps_mask(off, _mm512_set1_ps(0.5f - 1.0f / 8192), _CMP_GE_OQ);
    if ((unsure & 0x00FF) != 0) FindRampBytesExactly(s, i);
    if ((unsure & 0xFF00) != 0) FindRampBytesExactly(s, i + kDoubles);
}

__attribute__((noinline)) void UnpackChunk(const uint8_t* in, uint8_t* out, size_t pixels)
{
    UnpackScratch s;
    for (size_t i = 0; i < pixels; i += kBlock) UnpackHue(in + 3 * i, s, i);
    for (size_t i = 0; i < pixels; i += kDoubles) UnpackRampEnds(s, i);
    for (size_t i = 0; i < pixels; i += kBlock) FindRampBytes(s, i);
    StoreChunkBlocks(
        [&s](size_t i) {
            return PickBytes(_mm512_load_ps(s.m1 + i), _mm512_load_ps(s.m2 + i),
                             LoadInts(s.rampBits + i), LoadInts(s.control + i));
        },
        out, pixels);
}

}  // namespace

void PackRowAvx512(const uint8_t* source, uint8_t* destination, size_t pixels)
{
    ForEachChunk(source, destination, pixels, PackChunk);
}

void UnpackRowAvx512(const uint8_t* source, uint8_t* destination, size_t pixels)
{
    ForEachChunk(source, destination, pixels, UnpackChunk);
}

}  // namespace hlscolor

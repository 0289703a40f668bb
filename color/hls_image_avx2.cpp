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

// HlsToRgbImage's scratch space besides the shared second half.
struct UnpackScratch {
    Synthesis synthesis;
    alignas(32) int32_t saturation[kChunk];  // the bytes
    alignas(32) int32_t lightness[kChunk];
};

// The hue byte of eight packed pixels as picks and ramp position, and the
// other two bytes kept for the ramp ends. The hue 0..510 is reduced below
// 360 and then resolves HlsValue by sector as in the adjustment pass.
// Unlike there, m1 comes from the lightness in double and need not equal
// it, so a grey (saturation byte 0) picks m2, which is the lightness in
// single precision, for all three channels.
void UnpackHue(const uint8_t* in, UnpackScratch& s, size_t i)
{
    const Channels c = LoadPixels(in);  // hue byte, saturation byte, lightness byte
    const __m256i doubled = _mm256_add_epi32(c.blue, c.blue);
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
    SynthesizeChunk<RampPrecision::kSingleFirst>(s.synthesis, out, pixels);
}

}  // namespace

void PackRowAvx2(const uint8_t* source, uint8_t* destination, size_t pixels)
{
    size_t done = 0;
    while (pixels - done >= kBlock) {
        const size_t chunk = pixels - done >= kChunk ? kChunk : (pixels - done) / kBlock * kBlock;
        PackChunk(source + 3 * done, destination + 3 * done, chunk);
        done += chunk;
    }
    PackRowScalar(source + 3 * done, destination + 3 * done, pixels - done);
}

void UnpackRowAvx2(const uint8_t* source, uint8_t* destination, size_t pixels)
{
    size_t done = 0;
    while (pixels - done >= kBlock) {
        const size_t chunk = pixels - done >= kChunk ? kChunk : (pixels - done) / kBlock * kBlock;
        UnpackChunk(source + 3 * done, destination + 3 * done, chunk);
        done += chunk;
    }
    UnpackRowScalar(source + 3 * done, destination + 3 * done, pixels - done);
}

}  // namespace hlscolor

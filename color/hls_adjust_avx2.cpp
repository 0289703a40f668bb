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

// The whole-degree hue plus the shift, corrected once.
__m256i ShiftedHue(__m256i numerator, __m256i offset, __m256i delta, __m256i shift)
{
    const __m256i hue = _mm256_add_epi32(WholeHue(numerator, offset, delta), shift);
    const __m256i above = _mm256_cmpgt_epi32(hue, _mm256_set1_epi32(360));
    const __m256i below = Less(hue, _mm256_setzero_si256());
    return _mm256_add_epi32(hue, _mm256_sub_epi32(_mm256_and_si256(below, _mm256_set1_epi32(360)),
                                                  _mm256_and_si256(above, _mm256_set1_epi32(360))));
}

// The ramp ends m1 and m2 for four pixels from the saturation's numerator
// (255 x delta) and denominator; the division stays in double.
void RampEnds(__m128i numerator, __m128i denominator, __m128 unitLightness,
              __m256d saturationShift, __m128& m1, __m128& m2)
{
    const __m256d saturation = _mm256_div_pd(_mm256_cvtepi32_pd(numerator),
                                             _mm256_cvtepi32_pd(denominator));
    const __m256d shifted = _mm256_min_pd(
        _mm256_max_pd(_mm256_add_pd(saturation, saturationShift), _mm256_setzero_pd()),
        _mm256_set1_pd(255.0));
    const __m256d s = _mm256_mul_pd(shifted, _mm256_set1_pd(k255));
    m2 = RampTop(_mm256_cvtps_pd(unitLightness), s);
    m1 = _mm_sub_ps(_mm_add_ps(unitLightness, unitLightness), m2);
}

// A chunk of pixels goes through five short loops - analysis, hue, ramp
// ends, ramp bytes, output - rather than one long chain per block of
// eight: short independent iterations keep the vector units busy. The
// scratch space lives on the stack, under 3 KiB: less than a page, so even
// where the stack grows by guard page it needs no probing.
constexpr size_t kChunk = 64;

struct Scratch {
    alignas(32) int32_t hueNumerator[kChunk];
    alignas(32) int32_t hueOffset[kChunk];
    alignas(32) int32_t delta[kChunk];
    alignas(32) int32_t sector[kChunk];
    alignas(32) int32_t x[kChunk];
    alignas(32) int32_t numerator[kChunk];
    alignas(32) int32_t denominator[kChunk];
    alignas(32) float lightness[kChunk];
    alignas(32) float m1[kChunk];
    alignas(32) float m2[kChunk];
    alignas(32) int32_t rampBytes[kChunk];
};

void Analyse(const LevelShift& shift, const uint8_t* in, Scratch& s, size_t i)
{
    const Measures m = Measure(LoadPixels(in));
    _mm256_store_si256(reinterpret_cast<__m256i*>(s.hueNumerator + i), m.hueNumerator);
    _mm256_store_si256(reinterpret_cast<__m256i*>(s.hueOffset + i), m.hueOffset);
    _mm256_store_si256(reinterpret_cast<__m256i*>(s.delta + i), m.delta);
    _mm256_store_si256(reinterpret_cast<__m256i*>(s.numerator + i), m.saturationNumerator);
    _mm256_store_si256(reinterpret_cast<__m256i*>(s.denominator + i), SaturationDenominator(m.sum));

    // Lightness in half levels, shifted and clamped to 0..510, then scaled:
    // halving is exact, so one product by k255 / 2 rounds as the two would.
    const __m256i halfLevels = _mm256_min_epi32(
        _mm256_max_epi32(_mm256_add_epi32(m.sum, _mm256_set1_epi32(2 * shift.lightness)),
                         _mm256_setzero_si256()),
        _mm256_set1_epi32(510));
    _mm256_store_ps(s.lightness + i,
                    _mm256_mul_ps(_mm256_cvtepi32_ps(halfLevels), _mm256_set1_ps(0.5f * k255)));
}

// The shifted hue as its sector and its position on the ramp.
void FindHue(__m256i hueShift, Scratch& s, size_t i)
{
    const __m256i hue =
        ShiftedHue(_mm256_load_si256(reinterpret_cast<const __m256i*>(s.hueNumerator + i)),
                   _mm256_load_si256(reinterpret_cast<const __m256i*>(s.hueOffset + i)),
                   _mm256_load_si256(reinterpret_cast<const __m256i*>(s.delta + i)), hueShift);
    const __m256i sector = Sector(hue);
    _mm256_store_si256(reinterpret_cast<__m256i*>(s.sector + i), sector);
    _mm256_store_si256(reinterpret_cast<__m256i*>(s.x + i), RampPosition(hue, sector));
}

void FindRampEnds(__m256d saturationShift, Scratch& s, size_t i)
{
    __m128 m1, m2;
    RampEnds(_mm_load_si128(reinterpret_cast<const __m128i*>(s.numerator + i)),
             _mm_load_si128(reinterpret_cast<const __m128i*>(s.denominator + i)),
             _mm_load_ps(s.lightness + i), saturationShift, m1, m2);
    _mm_store_ps(s.m1 + i, m1);
    _mm_store_ps(s.m2 + i, m2);
}

// The ramp's byte for four pixels, in the third byte of each.
void FindRampBytes(Scratch& s, size_t i)
{
    const __m128i ramp = RampBytes(_mm_load_ps(s.m1 + i), _mm_load_ps(s.m2 + i),
                                   _mm_load_si128(reinterpret_cast<const __m128i*>(s.x + i)));
    _mm_store_si128(reinterpret_cast<__m128i*>(s.rampBytes + i), _mm_slli_epi32(ramp, 16));
}

// Blue, green and red picked by the sector from each pixel's candidate
// bytes (m1, m2, ramp, 0). A grey needs no path of its own: with saturation
// 0, m1 = m2 = lightness, so every channel's byte is the lightness's, as
// HlsValue would give.
void Emit(const Scratch& s, size_t i, uint8_t* out)
{
    const __m256 k255x = _mm256_set1_ps(255.0f);
    // Rounded to nearest, ties to even.
    const __m256i m1Byte = _mm256_cvtps_epi32(_mm256_mul_ps(_mm256_load_ps(s.m1 + i), k255x));
    const __m256i m2Byte = _mm256_cvtps_epi32(_mm256_mul_ps(_mm256_load_ps(s.m2 + i), k255x));
    const __m256i bytes = _mm256_or_si256(
        _mm256_load_si256(reinterpret_cast<const __m256i*>(s.rampBytes + i)),
        _mm256_or_si256(m1Byte, _mm256_slli_epi32(m2Byte, 8)));
    const __m256i sector = _mm256_load_si256(reinterpret_cast<const __m256i*>(s.sector + i));
    StorePixels(_mm256_shuffle_epi8(bytes, SectorShuffle(sector)), out);
}

// Adjusts `pixels` pixels, a multiple of 8 up to kChunk. Every source byte
// of the chunk is read before any destination byte is written.
void AdjustChunk(const LevelShift& shift, const uint8_t* in, uint8_t* out, size_t pixels)
{
    Scratch s;
    const __m256i hueShift = _mm256_set1_epi32(shift.hue);
    const __m256d saturationShift = _mm256_set1_pd(shift.saturation);
    for (size_t i = 0; i < pixels; i += kBlock) Analyse(shift, in + 3 * i, s, i);
    for (size_t i = 0; i < pixels; i += kBlock) FindHue(hueShift, s, i);
    for (size_t i = 0; i < pixels; i += 4) FindRampEnds(saturationShift, s, i);
    for (size_t i = 0; i < pixels; i += 4) FindRampBytes(s, i);
    for (size_t i = 0; i < pixels; i += kBlock) Emit(s, i, out + 3 * i);
}

}  // namespace

void AdjustRowAvx2(const LevelShift& shift, const uint8_t* source, uint8_t* destination,
                   size_t pixels)
{
    size_t done = 0;
    while (pixels - done >= kBlock) {
        const size_t chunk = pixels - done >= kChunk ? kChunk : (pixels - done) / kBlock * kBlock;
        AdjustChunk(shift, source + 3 * done, destination + 3 * done, chunk);
        done += chunk;
    }
    AdjustRowScalar(shift, source + 3 * done, destination + 3 * done, pixels - done);
}

}  // namespace hlscolor

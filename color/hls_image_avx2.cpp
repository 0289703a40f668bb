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

// Eight pixels to packed HLS: hue halved, saturation 255 x delta over the
// denominator, lightness sum / 2, all truncated. The saturation's division
// is a float division truncated, exact as the hue's: 255 x delta is exact in
// float, and a quotient that is not whole lies at least 1/256 below the next
// whole number, far more than the rounding error (below 255 x 2^-24).
void PackBlock(const uint8_t* in, uint8_t* out)
{
    const Measures m = Measure(LoadPixels(in));
    const __m256i hue = WholeHue(m.hueNumerator, m.hueOffset, m.delta);
    const __m256i saturation = _mm256_cvttps_epi32(
        _mm256_div_ps(_mm256_cvtepi32_ps(m.saturationNumerator),
                      _mm256_cvtepi32_ps(SaturationDenominator(m.sum))));
    const __m256i packed = _mm256_or_si256(
        _mm256_srli_epi32(hue, 1),
        _mm256_or_si256(_mm256_slli_epi32(saturation, 8),
                        _mm256_slli_epi32(_mm256_srli_epi32(m.sum, 1), 16)));
    StorePixels(packed, out);
}

// m1, m2 and the lightness in single precision from the packed saturation
// and lightness bytes of four pixels, each scaled by k255 in double.
void UnpackRampEnds(__m128i saturationByte, __m128i lightnessByte, __m128& m1, __m128& m2,
                    __m128& unitLightness)
{
    const __m256d s = _mm256_mul_pd(_mm256_cvtepi32_pd(saturationByte), _mm256_set1_pd(k255));
    const __m256d l = _mm256_mul_pd(_mm256_cvtepi32_pd(lightnessByte), _mm256_set1_pd(k255));
    m2 = RampTop(l, s);
    m1 = _mm256_cvtpd_ps(_mm256_sub_pd(_mm256_add_pd(l, l), _mm256_cvtps_pd(m2)));
    unitLightness = _mm256_cvtpd_ps(l);
}

// Eight packed HLS pixels to blue, green and red. The hue 0..510 reduced
// below 360 resolves HlsValue by sector as in the adjustment pass. Unlike
// there, a grey (saturation byte 0) has its own bytes: here m1 comes from
// the lightness in double and need not equal it.
void UnpackBlock(const uint8_t* in, uint8_t* out)
{
    const Channels c = LoadPixels(in);  // hue byte, saturation byte, lightness byte
    __m256i hue = _mm256_add_epi32(c.blue, c.blue);
    hue = _mm256_sub_epi32(hue, _mm256_and_si256(_mm256_cmpgt_epi32(hue, _mm256_set1_epi32(359)),
                                                 _mm256_set1_epi32(360)));
    const __m256i sector = Sector(hue);
    const __m256i x = RampPosition(hue, sector);
    __m128 m1Low, m2Low, lLow, m1High, m2High, lHigh;
    UnpackRampEnds(_mm256_castsi256_si128(c.green), _mm256_castsi256_si128(c.red), m1Low, m2Low, lLow);
    UnpackRampEnds(_mm256_extracti128_si256(c.green, 1), _mm256_extracti128_si256(c.red, 1), m1High,
                   m2High, lHigh);
    const __m256i ramp = _mm256_set_m128i(RampBytes(m1High, m2High, _mm256_extracti128_si256(x, 1)),
                                          RampBytes(m1Low, m2Low, _mm256_castsi256_si128(x)));
    const __m256 k255x = _mm256_set1_ps(255.0f);
    // Rounded to nearest, ties to even.
    const __m256i m1Byte = _mm256_cvtps_epi32(_mm256_mul_ps(_mm256_set_m128(m1High, m1Low), k255x));
    const __m256i m2Byte = _mm256_cvtps_epi32(_mm256_mul_ps(_mm256_set_m128(m2High, m2Low), k255x));
    const __m256i greyByte = _mm256_cvtps_epi32(_mm256_mul_ps(_mm256_set_m128(lHigh, lLow), k255x));
    const __m256i ends = _mm256_or_si256(
        m1Byte, _mm256_or_si256(_mm256_slli_epi32(m2Byte, 8), _mm256_slli_epi32(ramp, 16)));
    const __m256i colour = _mm256_shuffle_epi8(ends, SectorShuffle(sector));
    const __m256i grey = _mm256_or_si256(
        greyByte, _mm256_or_si256(_mm256_slli_epi32(greyByte, 8), _mm256_slli_epi32(greyByte, 16)));
    StorePixels(Select(_mm256_cmpeq_epi32(c.green, _mm256_setzero_si256()), grey, colour), out);
}

}  // namespace

void PackRowAvx2(const uint8_t* source, uint8_t* destination, size_t pixels)
{
    size_t done = 0;
    for (; pixels - done >= kBlock; done += kBlock) PackBlock(source + 3 * done, destination + 3 * done);
    PackRowScalar(source + 3 * done, destination + 3 * done, pixels - done);
}

void UnpackRowAvx2(const uint8_t* source, uint8_t* destination, size_t pixels)
{
    size_t done = 0;
    for (; pixels - done >= kBlock; done += kBlock) UnpackBlock(source + 3 * done, destination + 3 * done);
    UnpackRowScalar(source + 3 * done, destination + 3 * done, pixels - done);
}

}  // namespace hlscolor

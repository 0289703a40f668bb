// The AVX2 steps that the adjustment pass and the conversions share: eight
// pixels at a time, each step equal in value to its scalar counterpart.
// Everything here has internal linkage, so this header belongs only in files
// compiled with -mavx2, which the library calls only after the CPU and the
// OS have been checked; no header with inline code may join it there.
//
// Where it differs in form from the scalar steps, it is equal in value:
// - The hue's integer division is a float division truncated (see
//   SixtyTimesQuotient).
// - The shifted hue is a whole number 0..360, so the three HlsValue calls
//   resolve by its sector: one channel is m2, one m1 and at most one lies on
//   a ramp. A ramp at x = 0 yields m1 exactly and counts as m1.
// - Products of two floats, and float differences, are exact in double, so
//   those steps run in float where the scalar code rounds a double result
//   to float. What the scalar code computes in double stays double here, in
//   the same order.
#ifndef HLSFILTER_COLOR_HLS_AVX2_STEPS_H
#define HLSFILTER_COLOR_HLS_AVX2_STEPS_H

#include <immintrin.h>
#include <stddef.h>
#include <stdint.h>

#include "hls_constants.h"

namespace hlscolor {

namespace {

constexpr size_t kBlock = 8;

struct Channels {
    __m256i blue, green, red;
};

// 24 bytes of 8 interleaved pixels, read without touching the bytes after:
// the low lane holds bytes 0..15, the high lane bytes 8..23, and each
// channel is gathered into 32-bit lanes with one shuffle.
Channels LoadPixels(const uint8_t* in)
{
    const __m256i bytes = _mm256_set_m128i(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 8)),
                                           _mm_loadu_si128(reinterpret_cast<const __m128i*>(in)));
    auto gather = [&](char a, char b) {
        const char z = -1;
        return _mm256_shuffle_epi8(
            bytes, _mm256_setr_epi8(a, z, z, z, char(a + 3), z, z, z, char(a + 6), z, z, z,
                                    char(a + 9), z, z, z, b, z, z, z, char(b + 3), z, z, z,
                                    char(b + 6), z, z, z, char(b + 9), z, z, z));
    };
    return Channels{gather(0, 4), gather(1, 5), gather(2, 6)};
}

// Writes exactly 24 bytes from 8 pixels held as dwords (blue, green, red, 0).
void StorePixels(__m256i pixels, uint8_t* out)
{
    const __m256i compact = _mm256_shuffle_epi8(
        pixels, _mm256_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1,
                                 0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1));
    const __m256i joined = _mm256_permutevar8x32_epi32(compact, _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 3, 7));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm256_castsi256_si128(joined));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 16), _mm256_extracti128_si256(joined, 1));
}

__m256i Select(__m256i mask, __m256i ifTrue, __m256i ifFalse)
{
    return _mm256_blendv_epi8(ifFalse, ifTrue, mask);
}

__m256i Less(__m256i a, __m256i b) { return _mm256_cmpgt_epi32(b, a); }

// 60 x n / d truncated toward zero, for |n| <= d <= 255, as a float
// division truncated: 60 x n is exact in float, and a quotient that is not a
// whole number lies at least 1/255 from the next one, far more than the
// division's rounding error (below 60 x 2^-24).
__m256i SixtyTimesQuotient(__m256i n, __m256i d)
{
    const __m256 sixtyTimes = _mm256_mul_ps(_mm256_cvtepi32_ps(n), _mm256_set1_ps(60.0f));
    return _mm256_cvttps_epi32(_mm256_div_ps(sixtyTimes, _mm256_cvtepi32_ps(d)));
}

// The sector offset and numerator of the whole-degree hue: with max red,
// (green - blue) from 0; with max green, (blue - red) from 120; else
// (red - green) from 240.
void HueTerms(const Channels& c, __m256i max, __m256i& numerator, __m256i& offset)
{
    const __m256i isRed = _mm256_cmpeq_epi32(max, c.red);
    const __m256i isGreen = _mm256_andnot_si256(isRed, _mm256_cmpeq_epi32(max, c.green));
    numerator = Select(isRed, _mm256_sub_epi32(c.green, c.blue),
                       Select(isGreen, _mm256_sub_epi32(c.blue, c.red), _mm256_sub_epi32(c.red, c.green)));
    offset = Select(isRed, _mm256_setzero_si256(),
                    Select(isGreen, _mm256_set1_epi32(120), _mm256_set1_epi32(240)));
}

// The sum and difference of eight pixels' largest and smallest channels,
// and the terms of their hue.
struct Measures {
    __m256i sum;
    __m256i delta;
    __m256i hueNumerator;
    __m256i hueOffset;
    __m256i saturationNumerator;  // 255 x delta
};

Measures Measure(const Channels& c)
{
    const __m256i max = _mm256_max_epi32(c.red, _mm256_max_epi32(c.green, c.blue));
    const __m256i min = _mm256_min_epi32(c.red, _mm256_min_epi32(c.green, c.blue));
    Measures m;
    m.sum = _mm256_add_epi32(max, min);
    m.delta = _mm256_sub_epi32(max, min);
    HueTerms(c, max, m.hueNumerator, m.hueOffset);
    m.saturationNumerator = _mm256_sub_epi32(_mm256_slli_epi32(m.delta, 8), m.delta);
    return m;
}

// The saturation's denominator: sum, or 512 - sum from the middle lightness
// up; at least 1, so that a grey's 0 is divided by 1.
__m256i SaturationDenominator(__m256i sum)
{
    const __m256i dark = Less(sum, _mm256_set1_epi32(256));
    return _mm256_max_epi32(Select(dark, sum, _mm256_sub_epi32(_mm256_set1_epi32(512), sum)),
                            _mm256_set1_epi32(1));
}

// Whole-degree hue 0..359. A grey has numerator 0 and offset 0, and its
// divisor is raised to 1.
__m256i WholeHue(__m256i numerator, __m256i offset, __m256i delta)
{
    const __m256i divisor = _mm256_max_epi32(delta, _mm256_set1_epi32(1));
    const __m256i hue = _mm256_add_epi32(SixtyTimesQuotient(numerator, divisor), offset);
    return _mm256_add_epi32(hue, _mm256_and_si256(Less(hue, _mm256_setzero_si256()),
                                                  _mm256_set1_epi32(360)));
}

// The 60-degree sector 0..6 of a hue 0..360: (hue x 1093) >> 16 is exact
// here, its error staying below 0.004 of a sector.
__m256i Sector(__m256i hue)
{
    return _mm256_mulhi_epu16(hue, _mm256_set1_epi32(1093));
}

// For each sector, pshufb controls that pick blue, green and red from a
// pixel's bytes (m1, m2, ramp, 0); bit 7 yields 0. Sector 6, the hue 360,
// behaves as sector 0 at hue 0, where the ramp is m1.
__m256i SectorShuffle(__m256i sector)
{
    const __m256i controls = _mm256_setr_epi32(0x80010200, 0x80020100, 0x80000102, 0x80000201,
                                               0x80020001, 0x80010002, 0x80010200, 0);
    const __m256i laneOffsets = _mm256_setr_epi32(0, 0x04040404, 0x08080808, 0x0C0C0C0C,
                                                  0, 0x04040404, 0x08080808, 0x0C0C0C0C);
    return _mm256_add_epi8(_mm256_permutevar8x32_epi32(controls, sector), laneOffsets);
}

// Position x (0..60) on the ramp: the distance from the hue to the sector
// pair's multiple of 120.
__m256i RampPosition(__m256i hue, __m256i sector)
{
    const __m256i centres = _mm256_setr_epi32(0, 120, 120, 240, 240, 360, 360, 0);
    return _mm256_abs_epi32(_mm256_sub_epi32(hue, _mm256_permutevar8x32_epi32(centres, sector)));
}

// The ramp value m1 + (m2 - m1) x x x k60 in double, as a byte, for the
// four pixels of one half of a block.
__m128i RampBytes(__m128 m1, __m128 m2, __m128i x)
{
    const __m256d lo = _mm256_cvtps_pd(m1);
    const __m256d span = _mm256_sub_pd(_mm256_cvtps_pd(m2), lo);
    const __m256d position = _mm256_mul_pd(_mm256_mul_pd(span, _mm256_cvtepi32_pd(x)),
                                           _mm256_set1_pd(k60));
    const __m256d value = _mm256_add_pd(lo, position);
    const __m128 scaled = _mm256_cvtpd_ps(_mm256_mul_pd(value, _mm256_set1_pd(255.0)));
    return _mm_cvtps_epi32(scaled);
}

// m2 from lightness and saturation on the 0 to 1 scale, in double and
// rounded to single precision: l x (1 + s) below the middle lightness, else
// l + s - l x s.
__m128 RampTop(__m256d l, __m256d s)
{
    const __m256d dark = _mm256_mul_pd(l, _mm256_add_pd(_mm256_set1_pd(1.0), s));
    const __m256d light = _mm256_sub_pd(_mm256_add_pd(l, s), _mm256_mul_pd(l, s));
    const __m256d isDark = _mm256_cmp_pd(l, _mm256_set1_pd(0.5), _CMP_LT_OQ);
    return _mm256_cvtpd_ps(_mm256_blendv_pd(light, dark, isDark));
}

}  // namespace

}  // namespace hlscolor

#endif

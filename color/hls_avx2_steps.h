// The AVX2 steps that the adjustment pass and the conversions share: eight
// pixels at a time, each step equal in value to its scalar counterpart.
// Everything here has internal linkage, so this header belongs only in files
// compiled with -mavx2, which the library calls only after the CPU and the
// OS have been checked; no header with inline code may join it there.
//
// Where it differs in form from the scalar steps, it is equal in value:
// - The hue's integer division is a float division truncated (see
//   SixtyTimesQuotient).
// - The hue that reaches HlsValue is a whole number, taken modulo 360 (see
//   WrapHue), so the three HlsValue calls resolve by its sector: one channel
//   is m2, one m1 and at most one lies on a ramp. A ramp at x = 0 yields m1
//   exactly and counts as m1.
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

// 60 x n / d truncated toward zero, for |n| <= d <= 255, as a float
// division truncated: 60 x n is exact in float, and a quotient that is not a
// whole number lies at least 1/255 from the next one, far more than the
// division's rounding error (below 60 x 2^-24).
__m256i SixtyTimesQuotient(__m256i n, __m256 d)
{
    const __m256 sixtyTimes = _mm256_mul_ps(_mm256_cvtepi32_ps(n), _mm256_set1_ps(60.0f));
    return _mm256_cvttps_epi32(_mm256_div_ps(sixtyTimes, d));
}

// Where each sector's hue starts, as the whole-degree hue's offsets: with
// max red 0, with max green 120, else 240. The pass folds its hue shift in.
struct HueStarts {
    __m256i red, green, blue;
};

// The numerator and start of the whole-degree hue: with max red,
// (green - blue); with max green, (blue - red); else (red - green).
void HueTerms(const Channels& c, __m256i max, const HueStarts& starts, __m256i& numerator,
              __m256i& start)
{
    const __m256i isRed = _mm256_cmpeq_epi32(max, c.red);
    const __m256i isGreen = _mm256_cmpeq_epi32(max, c.green);
    numerator = Select(isRed, _mm256_sub_epi32(c.green, c.blue),
                       Select(isGreen, _mm256_sub_epi32(c.blue, c.red), _mm256_sub_epi32(c.red, c.green)));
    start = Select(isRed, starts.red, Select(isGreen, starts.green, starts.blue));
}

// The sum and difference of eight pixels' largest and smallest channels,
// and the terms of their hue.
struct Measures {
    __m256i sum;
    __m256i delta;
    __m256i hueNumerator;
    __m256i hueStart;
};

Measures Measure(const Channels& c, const HueStarts& starts)
{
    const __m256i max = _mm256_max_epi32(c.red, _mm256_max_epi32(c.green, c.blue));
    const __m256i min = _mm256_min_epi32(c.red, _mm256_min_epi32(c.green, c.blue));
    Measures m;
    m.sum = _mm256_add_epi32(max, min);
    m.delta = _mm256_sub_epi32(max, min);
    HueTerms(c, max, starts, m.hueNumerator, m.hueStart);
    return m;
}

// The saturation's denominator: min(sum, 512 - sum) is sum below 256 and
// 512 - sum from there. Black's 0 is raised to 1, so that its numerator 0
// is divided by 1.
__m256i SaturationDenominator(__m256i sum)
{
    return _mm256_min_epi32(_mm256_max_epi32(sum, _mm256_set1_epi32(1)),
                            _mm256_sub_epi32(_mm256_set1_epi32(512), sum));
}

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

// The 60-degree sector 0..5 of a hue 0..359: (hue x 1093) >> 16 is exact
// here, its error staying below 0.004 of a sector.
__m256i Sector(__m256i hue)
{
    return _mm256_mulhi_epu16(hue, _mm256_set1_epi32(1093));
}

// For each sector, pshufb controls that pick blue, green and red from a
// pixel's bytes (m1, m2, ramp, x); bit 7 yields 0.
__m256i SectorShuffle(__m256i sector)
{
    const __m256i controls = _mm256_setr_epi32(0x80010200, 0x80020100, 0x80000102, 0x80000201,
                                               0x80020001, 0x80010002, 0, 0);
    const __m256i laneOffsets = _mm256_setr_epi32(0, 0x04040404, 0x08080808, 0x0C0C0C0C,
                                                  0, 0x04040404, 0x08080808, 0x0C0C0C0C);
    return _mm256_add_epi8(_mm256_permutevar8x32_epi32(controls, sector), laneOffsets);
}

// Position x (0..60) on the ramp: the distance from the hue to the sector
// pair's multiple of 120.
__m256i RampPosition(__m256i hue, __m256i sector)
{
    const __m256i centres = _mm256_setr_epi32(0, 120, 120, 240, 240, 360, 0, 0);
    return _mm256_abs_epi32(_mm256_sub_epi32(hue, _mm256_permutevar8x32_epi32(centres, sector)));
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

// The second half of the pass and of HlsToRgbImage runs over a chunk of
// pixels in short loops - ramp ends, ramp bytes, output - rather than one
// long chain per block of eight: the iterations of each loop are
// independent, so the out-of-order core keeps several blocks in flight.
// The pass's scratch space, this included, lives on the stack under 3 KiB:
// less than a page, so even where the stack grows by guard page it needs
// no probing.
constexpr size_t kChunk = 64;

struct Synthesis {
    alignas(32) int32_t control[kChunk];  // SectorShuffle's picks
    alignas(32) float x[kChunk];          // ramp position, 0..60
    alignas(32) float m1[kChunk];
    alignas(32) float m2[kChunk];
    alignas(32) int32_t rampBits[kChunk];  // RoundingBits of 255 x the ramp value
};

// A value v, -1/4 < v < 2^22, rounded to the nearest integer, ties to even,
// in the low bits of the float 2^23 + v: at that size a float keeps no
// fraction, so the addition does the rounding. Every channel value here
// lies within a few units of the last place of 0..1, so 255 times it lies
// well inside that range.
__m128i RoundingBits(__m128 v) { return _mm_castps_si128(_mm_add_ps(v, _mm_set1_ps(8388608.0f))); }
__m256i RoundingBits(__m256 v)
{
    return _mm256_castps_si256(_mm256_add_ps(v, _mm256_set1_ps(8388608.0f)));
}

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

// Blue, green and red of eight pixels picked from each pixel's candidate
// bytes (m1, m2, ramp, x); the rounding bits' exponent shifts out or lands
// in the fourth byte, which no pick takes. m1 x 255 and m2 x 255 are exact
// in double, so the float products round as ChannelByte's conversion does.
__m256i PixelBytes(const Synthesis& s, size_t i)
{
    const __m256 k255x = _mm256_set1_ps(255.0f);
    const __m256i m1Bits = RoundingBits(_mm256_mul_ps(_mm256_load_ps(s.m1 + i), k255x));
    const __m256i m2Bits = RoundingBits(_mm256_mul_ps(_mm256_load_ps(s.m2 + i), k255x));
    const __m256i rampBits = _mm256_load_si256(reinterpret_cast<const __m256i*>(s.rampBits + i));
    const __m256i bytes = _mm256_or_si256(_mm256_or_si256(m1Bits, _mm256_slli_epi32(m2Bits, 8)),
                                          _mm256_slli_epi32(rampBits, 16));
    return _mm256_shuffle_epi8(bytes,
                               _mm256_load_si256(reinterpret_cast<const __m256i*>(s.control + i)));
}

// 8 pixels held as dwords (blue, green, red, x) as 24 bytes followed by 8
// bytes that the next block's store overwrites: one store in place of two.
void StorePixelsOverlapping(__m256i pixels, uint8_t* out)
{
    const __m256i compact = _mm256_shuffle_epi8(
        pixels, _mm256_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1,
                                 0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out),
                        _mm256_permutevar8x32_epi32(compact, _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 3, 7)));
}

// Writes a chunk's pixels, made by `pixels` (a multiple of 8) calls of
// block(i) for i = 0, 8, ...; nothing past the chunk's last pixel is
// written, so the next chunk's source bytes are untouched even in place.
template <typename Block>
void StoreChunkBlocks(Block block, uint8_t* out, size_t pixels)
{
    const size_t last = pixels - kBlock;
    for (size_t i = 0; i < last; i += kBlock) StorePixelsOverlapping(block(i), out + 3 * i);
    StorePixels(block(last), out + 3 * last);
}

// The ramp bytes and the output of a chunk whose ramp ends, picks and ramp
// positions are in place; `pixels` is a multiple of 8. The pass computes
// every ramp byte in double: its values lie near half-integers so often
// (in 7 to 16 percent of blocks of every colour) that trying single
// precision first costs more than it saves. HlsToRgbImage's do in fewer
// than 0.1 percent, so it tries single precision first.
enum class RampPrecision { kDouble, kSingleFirst };

template <RampPrecision precision>
void SynthesizeChunk(Synthesis& s, uint8_t* out, size_t pixels)
{
    if (precision == RampPrecision::kDouble) {
        for (size_t i = 0; i < pixels; i += 4) FindRampBytesExactly(s, i);
    } else {
        for (size_t i = 0; i < pixels; i += kBlock) FindRampBytes(s, i);
    }
    StoreChunkBlocks([&s](size_t i) { return PixelBytes(s, i); }, out, pixels);
}

}  // namespace

}  // namespace hlscolor

#endif

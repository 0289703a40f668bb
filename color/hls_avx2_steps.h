// The AVX2 steps that the adjustment pass and the conversions share: eight
// pixels at a time, each step equal in value to its scalar counterpart.
// Everything here has internal linkage, so this header belongs only in files
// compiled with -mavx2, which the library calls only after the CPU and the
// OS have been checked; no header with inline code may join it there.
//
// Where it differs in form from the scalar steps, it is equal in value:
// - The hue's integer division is a float division truncated (see
//   SixtyTimesQuotient).
// - The hue that reaches HlsValue is a whole number that only counts modulo
//   360, so the three HlsValue calls resolve by its sector: one channel is
//   m2, one m1 and at most one lies on a ramp. A ramp at x = 0 yields m1
//   exactly and counts as m1. The sector steps take the hue plus 60, which
//   may be left a turn too high (see Sector).
// - Products of two floats, and float differences, are exact in double, so
//   those steps run in float where the scalar code rounds a double result
//   to float. What the scalar code computes in double stays double here, in
//   the same order.
#ifndef HLSFILTER_COLOR_HLS_AVX2_STEPS_H
#define HLSFILTER_COLOR_HLS_AVX2_STEPS_H

#include <immintrin.h>
#include <stddef.h>
#include <stdint.h>

#include "hls_chunk_walk.h"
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

// For masks of whole dwords. The float blend reads each dword's sign bit
// alone, which a byte blend's mask would first be recomputed for.
__m256i Select(__m256i mask, __m256i ifTrue, __m256i ifFalse)
{
    return _mm256_castps_si256(_mm256_blendv_ps(
        _mm256_castsi256_ps(ifFalse), _mm256_castsi256_ps(ifTrue), _mm256_castsi256_ps(mask)));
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

// The sector 0..7 of a hue given as h = hue + 60 in 0..479, that is of a
// hue -60..419: k covers the hues 60(k - 1) to 60k - 1, the model's sector
// k - 1, with 0 standing for 5 a turn lower and 7 for 0 a turn higher.
// (h x 1093) >> 16 is floor(h / 60) for h below 1489: it exceeds h / 60 by
// h x 1.12e-5, less than the 1/60 by which h / 60 lies under the next whole
// number when it is not one itself.
__m256i Sector(__m256i huePlus60)
{
    return _mm256_mulhi_epu16(huePlus60, _mm256_set1_epi32(1093));
}

// For each sector, pshufb controls that pick blue, green and red from a
// pixel's bytes (m1, m2, ramp, x); bit 7 yields 0.
__m256i SectorShuffle(__m256i sector)
{
    const __m256i controls = _mm256_setr_epi32(0x80010002, 0x80010200, 0x80020100, 0x80000102,
                                               0x80000201, 0x80020001, 0x80010002, 0x80010200);
    const __m256i laneOffsets = _mm256_setr_epi32(0, 0x04040404, 0x08080808, 0x0C0C0C0C,
                                                  0, 0x04040404, 0x08080808, 0x0C0C0C0C);
    return _mm256_add_epi8(_mm256_permutevar8x32_epi32(controls, sector), laneOffsets);
}

// Position x (0..60) on the ramp: the distance from the hue to the sector
// pair's multiple of 120, here plus 60 as the hue is.
__m256i RampPosition(__m256i huePlus60, __m256i sector)
{
    const __m256i centres = _mm256_setr_epi32(60, 60, 180, 180, 300, 300, 420, 420);
    return _mm256_abs_epi32(
        _mm256_sub_epi32(huePlus60, _mm256_permutevar8x32_epi32(centres, sector)));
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

// The pass and the conversions run over a chunk of pixels in short loops -
// analysis, hue, ramp ends, ramp bytes, output - rather than one long chain
// per block of eight: the iterations of each loop are independent, so the
// out-of-order core keeps several blocks in flight.
constexpr size_t kChunk = 64;

// Calls chunk(first, count) over a row's whole blocks, up to kChunk pixels
// at a time, and returns how many pixels that covered; the caller finishes
// the rest with the scalar row.
template <typename Chunk>
size_t ForEachChunk(size_t pixels, Chunk chunk)
{
    return ForWholeChunks<kBlock, kChunk>(pixels, chunk);
}

// A value v, -1/4 < v < 2^22, rounded to the nearest integer, ties to even,
// in the low bits of the float 2^23 + v: at that size a float keeps no
// fraction, so the addition does the rounding. Every channel value here
// lies within a few units of the last place of 0..1, so 255 times it lies
// well inside that range.
__m256i RoundingBits(__m256 v)
{
    return _mm256_castps_si256(_mm256_add_ps(v, _mm256_set1_ps(8388608.0f)));
}

// Blue, green and red of eight pixels picked by SectorShuffle's controls
// from each pixel's candidate bytes (m1, m2, ramp, x); the rounding bits'
// exponent shifts out or lands in the fourth byte, which no pick takes.
// m1 x 255 and m2 x 255 are exact in double, so the float products round as
// ChannelByte's conversion does.
__m256i PickBytes(__m256 m1, __m256 m2, __m256i rampBits, __m256i control)
{
    const __m256 k255x = _mm256_set1_ps(255.0f);
    const __m256i m1Bits = RoundingBits(_mm256_mul_ps(m1, k255x));
    const __m256i m2Bits = RoundingBits(_mm256_mul_ps(m2, k255x));
    const __m256i bytes = _mm256_or_si256(_mm256_or_si256(m1Bits, _mm256_slli_epi32(m2Bits, 8)),
                                          _mm256_slli_epi32(rampBits, 16));
    return _mm256_shuffle_epi8(bytes, control);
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

}  // namespace

}  // namespace hlscolor

#endif

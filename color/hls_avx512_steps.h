// The AVX-512 (F, BW, DQ and VL) steps that the adjustment pass and the
// conversions share. They compute what the AVX2 steps of hls_avx2_steps.h
// compute, in the same precision, so the exactness arguments beside those
// hold here unchanged; only the width differs: sixteen pixels a block in
// the integer and single-precision steps, eight in the double ones, with
// masks in place of blends. Everything here has internal linkage, so this
// header belongs only in files compiled for AVX-512, which the library
// calls only after the CPU and the OS have been checked.
#ifndef HLSFILTER_COLOR_HLS_AVX512_STEPS_H
#define HLSFILTER_COLOR_HLS_AVX512_STEPS_H

// g++ 12's AVX-512 intrinsics start some results from a self-initialised
// variable, which -Wuninitialized reports inside the header.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop
#else
#include <immintrin.h>
#endif
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "hls_chunk_walk.h"

namespace hlscolor {

namespace {

constexpr size_t kBlock = 16;
constexpr size_t kDoubles = 8;
// Chunks of 128 pixels run the pass about 8% faster than chunks of 64 and
// keep every kernel's scratch below a page (4 KiB), so that no stack probe
// is needed where the stack grows by guard page.
constexpr size_t kChunk = 128;

struct Channels {
    __m512i blue, green, red;
};

// 48 bytes of 16 interleaved pixels, read without touching the bytes after:
// lane k of four holds bytes 12k..12k + 15, its four pixels and four bytes
// more, and each channel is gathered into 32-bit lanes with one shuffle.
// Two plain loads, not one masked load: with a masked load the pass ran at
// two thirds of its speed on images larger than the cache, unless each
// source line was prefetched by hand.
Channels LoadPixels(const uint8_t* in)
{
    const __m512i loaded = _mm512_inserti32x4(
        _mm512_castsi256_si512(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(in))),
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 32)), 2);
    const __m512i bytes = _mm512_permutexvar_epi32(
        _mm512_setr_epi32(0, 1, 2, 3, 3, 4, 5, 6, 6, 7, 8, 9, 9, 10, 11, 11), loaded);
    auto gather = [&](char a) {
        const char z = -1;
        return _mm512_shuffle_epi8(
            bytes, _mm512_broadcast_i32x4(_mm_setr_epi8(a, z, z, z, char(a + 3), z, z, z,
                                                         char(a + 6), z, z, z, char(a + 9), z,
                                                         z, z)));
    };
    return Channels{gather(0), gather(1), gather(2)};
}

// 16 pixels held as dwords (blue, green, red, x) as 48 bytes in the low
// three quarters of the result.
__m512i PackPixels(__m512i pixels)
{
    const __m512i compact = _mm512_shuffle_epi8(
        pixels, _mm512_broadcast_i32x4(
                    _mm_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1)));
    return _mm512_permutexvar_epi32(
        _mm512_setr_epi32(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, 3, 7, 11, 15), compact);
}

// Exactly the 48 bytes of PackPixels' result, with plain stores as
// LoadPixels loads.
void StorePixels(__m512i packed, uint8_t* out)
{
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm512_castsi512_si256(packed));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 32), _mm512_extracti32x4_epi32(packed, 2));
}

// Writes a chunk's pixels, made by `pixels` (a multiple of 16) calls of
// block(i) for i = 0, 16, ..., each the PackPixels of sixteen pixels. Each
// block but the last is stored whole, 64 bytes whose last 16 the next
// block's store overwrites; nothing past the chunk's last pixel is
// written, so the next chunk's source bytes are untouched even in place.
template <typename Block>
void StoreChunkBlocks(Block block, uint8_t* out, size_t pixels)
{
    const size_t last = pixels - kBlock;
    for (size_t i = 0; i < last; i += kBlock) _mm512_storeu_si512(out + 3 * i, block(i));
    StorePixels(block(last), out + 3 * last);
}

// Calls chunk(in, out, count) over a row, up to kChunk pixels at a time, a
// multiple of 16; the last few pixels go through one block of their own,
// from a copy padded with zeros, so that nothing is read or written past
// the row.
template <typename Chunk>
void ForEachChunk(const uint8_t* source, uint8_t* destination, size_t pixels, Chunk chunk)
{
    const size_t done = ForWholeChunks<kBlock, kChunk>(pixels, [&](size_t first, size_t count) {
        chunk(source + 3 * first, destination + 3 * first, count);
    });
    const size_t rest = pixels - done;
    if (rest == 0) return;
    uint8_t tail[3 * kBlock] = {};
    memcpy(tail, source + 3 * done, 3 * rest);
    chunk(tail, tail, kBlock);
    memcpy(destination + 3 * done, tail, 3 * rest);
}

__m512i LoadInts(const int32_t* p) { return _mm512_load_si512(p); }
__m256i LoadHalfInts(const int32_t* p)
{
    return _mm256_load_si256(reinterpret_cast<const __m256i*>(p));
}

// Where each sector's hue starts, as the whole-degree hue's offsets: with
// max red 0, with max green 120, else 240. The pass folds its hue shift in.
struct HueStarts {
    __m512i red, green, blue;
};

// The sum and difference of sixteen pixels' largest and smallest channels,
// and the terms of their hue: with max red, (green - blue) from the red
// start; with max green, (blue - red) from the green one; else
// (red - green) from the blue one. Red wins ties, then green.
struct Measures {
    __m512i sum;
    __m512i delta;
    __m512i hueNumerator;
    __m512i hueStart;
};

Measures Measure(const Channels& c, const HueStarts& starts)
{
    const __m512i max = _mm512_max_epi32(c.red, _mm512_max_epi32(c.green, c.blue));
    const __m512i min = _mm512_min_epi32(c.red, _mm512_min_epi32(c.green, c.blue));
    const __mmask16 isRed = _mm512_cmpeq_epi32_mask(max, c.red);
    const __mmask16 isGreen = _mm512_cmpeq_epi32_mask(max, c.green);
    Measures m;
    m.sum = _mm512_add_epi32(max, min);
    m.delta = _mm512_sub_epi32(max, min);
    m.hueNumerator = _mm512_sub_epi32(c.red, c.green);
    m.hueNumerator = _mm512_mask_sub_epi32(m.hueNumerator, isGreen, c.blue, c.red);
    m.hueNumerator = _mm512_mask_sub_epi32(m.hueNumerator, isRed, c.green, c.blue);
    m.hueStart = _mm512_mask_blend_epi32(isGreen, starts.blue, starts.green);
    m.hueStart = _mm512_mask_blend_epi32(isRed, m.hueStart, starts.red);
    return m;
}

// The saturation's denominator, min(sum, 512 - sum), with black's 0 raised
// to 1.
__m512i SaturationDenominator(__m512i sum)
{
    return _mm512_min_epi32(_mm512_max_epi32(sum, _mm512_set1_epi32(1)),
                            _mm512_sub_epi32(_mm512_set1_epi32(512), sum));
}

// 60 x n / d truncated toward zero, for |n| <= d <= 255, as a float
// division truncated.
__m512i SixtyTimesQuotient(__m512i n, __m512 d)
{
    const __m512 sixtyTimes = _mm512_mul_ps(_mm512_cvtepi32_ps(n), _mm512_set1_ps(60.0f));
    return _mm512_cvttps_epi32(_mm512_div_ps(sixtyTimes, d));
}

// The sector 0..7 of a hue given as h = hue + 60 in 0..479: (h x 1093) >> 16.
__m512i Sector(__m512i huePlus60) { return _mm512_mulhi_epu16(huePlus60, _mm512_set1_epi32(1093)); }

// For each sector, pshufb controls that pick blue, green and red from a
// pixel's bytes (m1, m2, ramp, x); bit 7 yields 0.
__m512i SectorShuffle(__m512i sector)
{
    const __m512i controls =
        _mm512_setr_epi32(0x80010002, 0x80010200, 0x80020100, 0x80000102, 0x80000201,
                          0x80020001, 0x80010002, 0x80010200, 0, 0, 0, 0, 0, 0, 0, 0);
    const __m512i laneOffsets =
        _mm512_broadcast_i32x4(_mm_setr_epi32(0, 0x04040404, 0x08080808, 0x0C0C0C0C));
    return _mm512_add_epi8(_mm512_permutexvar_epi32(sector, controls), laneOffsets);
}

// Position x (0..60) on the ramp: the distance from the hue to the sector
// pair's multiple of 120, here plus 60 as the hue is.
__m512i RampPosition(__m512i huePlus60, __m512i sector)
{
    const __m512i centres =
        _mm512_setr_epi32(60, 60, 180, 180, 300, 300, 420, 420, 0, 0, 0, 0, 0, 0, 0, 0);
    return _mm512_abs_epi32(_mm512_sub_epi32(huePlus60, _mm512_permutexvar_epi32(sector, centres)));
}

// m2 from lightness and saturation on the 0 to 1 scale, in double and
// rounded to single precision: l x (1 + s) below the middle lightness, else
// l + s - l x s.
__m256 RampTop(__m512d l, __m512d s)
{
    const __m512d dark = _mm512_mul_pd(l, _mm512_add_pd(_mm512_set1_pd(1.0), s));
    const __m512d light = _mm512_sub_pd(_mm512_add_pd(l, s), _mm512_mul_pd(l, s));
    const __mmask8 isDark = _mm512_cmp_pd_mask(l, _mm512_set1_pd(0.5), _CMP_LT_OQ);
    return _mm512_cvtpd_ps(_mm512_mask_blend_pd(isDark, light, dark));
}

// The low bits of the float 2^23 + v: v rounded to the nearest integer.
__m512i RoundingBits(__m512 v)
{
    return _mm512_castps_si512(_mm512_add_ps(v, _mm512_set1_ps(8388608.0f)));
}

// Blue, green and red of sixteen pixels picked by SectorShuffle's controls
// from each pixel's candidate bytes (m1, m2, ramp, x), packed into 48 bytes.
__m512i PickBytes(__m512 m1, __m512 m2, __m512i rampBits, __m512i control)
{
    const __m512 k255x = _mm512_set1_ps(255.0f);
    const __m512i m1Bits = RoundingBits(_mm512_mul_ps(m1, k255x));
    const __m512i m2Bits = RoundingBits(_mm512_mul_ps(m2, k255x));
    const __m512i bytes = _mm512_ternarylogic_epi32(
        m1Bits, _mm512_slli_epi32(m2Bits, 8), _mm512_slli_epi32(rampBits, 16), 0xFE);
    return PackPixels(_mm512_shuffle_epi8(bytes, control));
}

}  // namespace

}  // namespace hlscolor

#endif

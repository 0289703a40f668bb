// The adjustment pass with AVX-512 (F, BW, DQ and VL), producing exactly the
// bytes of AdjustRowScalar. It computes what the AVX2 pass computes, step
// for step and in the same precision, so the exactness arguments beside
// each step of hls_adjust_avx2.cpp and hls_avx2_steps.h hold here unchanged;
// only the width differs: sixteen pixels a block in the integer and
// single-precision steps, eight in the double ones, with masks in place of
// blends. A row's last pixels run through the same chunk, from a copy.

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

#include "hls_adjust_row.h"
#include "hls_constants.h"

namespace hlscolor {

namespace {

constexpr size_t kBlock = 16;
constexpr size_t kDoubles = 8;
constexpr size_t kChunk = 128;

struct Channels {
    __m512i blue, green, red;
};

// 48 bytes of 16 interleaved pixels, read without touching the bytes after:
// lane k of four holds bytes 12k..12k + 15, its four pixels and four bytes
// more, and each channel is gathered into 32-bit lanes with one shuffle.
// Two plain loads, not one masked load: a masked load that misses the cache
// waits for memory without the prefetchers' help, which halves the pass's
// speed on images larger than the cache.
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

// The pass's constants, derived once per call; see MakePassSetup in the
// AVX2 pass for why the hue shift and 60 join each sector's start.
struct PassSetup {
    __m512i redStart, greenStart, blueStart;  // 60..419
    __m512i lightnessShift;                   // 2 x dL: the lightness runs in half levels
    __m512d saturationShift;
};

__m512i ShiftedStart(int32_t start, int32_t shift)
{
    const int32_t sum = (start + shift) % 360;
    return _mm512_set1_epi32((sum < 0 ? sum + 360 : sum) + 60);
}

PassSetup MakePassSetup(const LevelShift& shift)
{
    return PassSetup{ShiftedStart(0, shift.hue), ShiftedStart(120, shift.hue),
                     ShiftedStart(240, shift.hue), _mm512_set1_epi32(2 * shift.lightness),
                     _mm512_set1_pd(shift.saturation)};
}

// A chunk's intermediate values, 28 bytes a pixel. Arrays share storage
// with ones whose values are no longer needed by the time they are written,
// so that a chunk of 128 pixels, which runs faster than one of 64, still
// needs less than a page: no stack probe where the stack grows by guard
// page.
struct Scratch {
    union {
        struct {
            alignas(64) int32_t numerator[kChunk];
            alignas(64) int32_t start[kChunk];
        } hue;
        alignas(64) double saturation[kChunk];  // unshifted, 0..255
        alignas(64) float ramp[kChunk];         // 255 x the ramp value
    };
    union {
        alignas(64) float hueDivisor[kChunk];
        alignas(64) float x[kChunk];  // ramp position, 0..60, written as FindHue reads the divisor
    };
    alignas(64) int32_t control[kChunk];  // the sector's picks
    union {
        alignas(64) int32_t numerator[kChunk];  // 255 x delta
        alignas(64) float m2[kChunk];
    };
    alignas(64) int32_t denominator[kChunk];
    alignas(64) float lightness[kChunk];  // on the 0 to 1 scale
};
static_assert(sizeof(Scratch) == 28 * kChunk, "the scratch arrays share storage as planned");

__m512i LoadInts(const int32_t* p) { return _mm512_load_si512(p); }
__m256i LoadHalfInts(const int32_t* p) { return _mm256_load_si256(reinterpret_cast<const __m256i*>(p)); }

// The hue's numerator and start: with max red, (green - blue) from the red
// start; with max green, (blue - red) from the green one; else (red - green)
// from the blue one. Red wins ties, then green.
void HueTerms(const PassSetup& p, const Channels& c, __m512i max, __m512i& numerator,
              __m512i& start)
{
    const __mmask16 isRed = _mm512_cmpeq_epi32_mask(max, c.red);
    const __mmask16 isGreen = _mm512_cmpeq_epi32_mask(max, c.green);
    numerator = _mm512_sub_epi32(c.red, c.green);
    numerator = _mm512_mask_sub_epi32(numerator, isGreen, c.blue, c.red);
    numerator = _mm512_mask_sub_epi32(numerator, isRed, c.green, c.blue);
    start = _mm512_mask_blend_epi32(isGreen, p.blueStart, p.greenStart);
    start = _mm512_mask_blend_epi32(isRed, start, p.redStart);
}

// The integer analysis of sixteen pixels, as the AVX2 pass's Analyse.
void Analyse(const PassSetup& p, const uint8_t* in, Scratch& s, size_t i)
{
    const Channels c = LoadPixels(in);
    const __m512i max = _mm512_max_epi32(c.red, _mm512_max_epi32(c.green, c.blue));
    const __m512i min = _mm512_min_epi32(c.red, _mm512_min_epi32(c.green, c.blue));
    const __m512i sum = _mm512_add_epi32(max, min);
    const __m512i delta = _mm512_sub_epi32(max, min);
    __m512i hueNumerator, hueStart;
    HueTerms(p, c, max, hueNumerator, hueStart);
    _mm512_store_si512(s.hue.numerator + i, hueNumerator);
    _mm512_store_si512(s.hue.start + i, hueStart);
    _mm512_store_ps(s.hueDivisor + i,
                    _mm512_cvtepi32_ps(_mm512_max_epi32(delta, _mm512_set1_epi32(1))));
    const __m512i numerator = _mm512_sub_epi32(_mm512_slli_epi32(delta, 8), delta);
    // The saturation's denominator, black's 0 raised to 1.
    const __m512i denominator = _mm512_min_epi32(_mm512_max_epi32(sum, _mm512_set1_epi32(1)),
                                                 _mm512_sub_epi32(_mm512_set1_epi32(512), sum));
    _mm512_store_si512(s.numerator + i, numerator);
    _mm512_store_si512(s.denominator + i, denominator);
    const __m512i halfLevels = _mm512_min_epi32(
        _mm512_max_epi32(_mm512_add_epi32(sum, p.lightnessShift), _mm512_setzero_si512()),
        _mm512_set1_epi32(510));
    _mm512_store_ps(s.lightness + i,
                    _mm512_mul_ps(_mm512_cvtepi32_ps(halfLevels), _mm512_set1_ps(0.5f * k255)));
}

// The shifted hue's picks and ramp position for sixteen pixels, as the AVX2
// pass's FindHue: a float division truncated for 60 x n / d, the sector as
// (h x 1093) >> 16, the picks from the sector's table.
void FindHue(Scratch& s, size_t i)
{
    const __m512 sixtyTimes =
        _mm512_mul_ps(_mm512_cvtepi32_ps(LoadInts(s.hue.numerator + i)), _mm512_set1_ps(60.0f));
    const __m512i huePlus60 = _mm512_add_epi32(
        _mm512_cvttps_epi32(_mm512_div_ps(sixtyTimes, _mm512_load_ps(s.hueDivisor + i))),
        LoadInts(s.hue.start + i));
    const __m512i sector = _mm512_mulhi_epu16(huePlus60, _mm512_set1_epi32(1093));
    const __m512i controls =
        _mm512_setr_epi32(0x80010002, 0x80010200, 0x80020100, 0x80000102, 0x80000201,
                          0x80020001, 0x80010002, 0x80010200, 0, 0, 0, 0, 0, 0, 0, 0);
    const __m512i laneOffsets = _mm512_broadcast_i32x4(_mm_setr_epi32(0, 0x04040404, 0x08080808, 0x0C0C0C0C));
    _mm512_store_si512(s.control + i,
                       _mm512_add_epi8(_mm512_permutexvar_epi32(sector, controls), laneOffsets));
    const __m512i centres =
        _mm512_setr_epi32(60, 60, 180, 180, 300, 300, 420, 420, 0, 0, 0, 0, 0, 0, 0, 0);
    _mm512_store_ps(s.x + i, _mm512_cvtepi32_ps(_mm512_abs_epi32(
                                 _mm512_sub_epi32(huePlus60, _mm512_permutexvar_epi32(sector, centres)))));
}

void DivideSaturation(Scratch& s, size_t i)
{
    const __m512d numerator = _mm512_cvtepi32_pd(LoadHalfInts(s.numerator + i));
    const __m512d denominator = _mm512_cvtepi32_pd(LoadHalfInts(s.denominator + i));
    _mm512_store_pd(s.saturation + i, _mm512_div_pd(numerator, denominator));
}

// m2 of eight pixels, as the AVX2 pass's FindRampTop and RampTop.
void FindRampTop(__m512d saturationShift, Scratch& s, size_t i)
{
    const __m512d shifted = _mm512_min_pd(
        _mm512_max_pd(_mm512_add_pd(_mm512_load_pd(s.saturation + i), saturationShift),
                      _mm512_setzero_pd()),
        _mm512_set1_pd(255.0));
    const __m512d saturation = _mm512_mul_pd(shifted, _mm512_set1_pd(k255));
    const __m512d l = _mm512_cvtps_pd(_mm256_load_ps(s.lightness + i));
    const __m512d dark = _mm512_mul_pd(l, _mm512_add_pd(_mm512_set1_pd(1.0), saturation));
    const __m512d light =
        _mm512_sub_pd(_mm512_add_pd(l, saturation), _mm512_mul_pd(l, saturation));
    const __mmask8 isDark = _mm512_cmp_pd_mask(l, _mm512_set1_pd(0.5), _CMP_LT_OQ);
    _mm256_store_ps(s.m2 + i, _mm512_cvtpd_ps(_mm512_mask_blend_pd(isDark, light, dark)));
}

// 255 x the ramp value of eight pixels, as the AVX2 pass's FindRampValue.
void FindRampValue(Scratch& s, size_t i)
{
    const __m512d l = _mm512_cvtps_pd(_mm256_load_ps(s.lightness + i));
    const __m512d halfSpan = _mm512_sub_pd(_mm512_cvtps_pd(_mm256_load_ps(s.m2 + i)), l);
    const __m512d lo = _mm512_sub_pd(l, halfSpan);
    const __m512d x = _mm512_cvtps_pd(_mm256_load_ps(s.x + i));
    const __m512d position =
        _mm512_mul_pd(_mm512_mul_pd(halfSpan, x), _mm512_set1_pd(2.0 * k60));
    _mm256_store_ps(s.ramp + i, _mm512_cvtpd_ps(_mm512_mul_pd(_mm512_add_pd(lo, position),
                                                              _mm512_set1_pd(255.0))));
}

// The rounding bits of v as the AVX2 pass's RoundingBits: the low bits of
// the float 2^23 + v.
__m512i RoundingBits(__m512 v)
{
    return _mm512_castps_si512(_mm512_add_ps(v, _mm512_set1_ps(8388608.0f)));
}

// The output of sixteen pixels as the AVX2 pass's OutputPixels and
// PickBytes, packed into 48 bytes.
__m512i OutputPixels(const Scratch& s, size_t i)
{
    const __m512 l = _mm512_load_ps(s.lightness + i);
    const __m512 m2 = _mm512_load_ps(s.m2 + i);
    const __m512 m1 = _mm512_sub_ps(l, _mm512_sub_ps(m2, l));
    const __m512 k255x = _mm512_set1_ps(255.0f);
    const __m512i m1Bits = RoundingBits(_mm512_mul_ps(m1, k255x));
    const __m512i m2Bits = RoundingBits(_mm512_mul_ps(m2, k255x));
    const __m512i rampBits = RoundingBits(_mm512_load_ps(s.ramp + i));
    const __m512i bytes = _mm512_ternarylogic_epi32(
        m1Bits, _mm512_slli_epi32(m2Bits, 8), _mm512_slli_epi32(rampBits, 16), 0xFE);
    return PackPixels(_mm512_shuffle_epi8(bytes, LoadInts(s.control + i)));
}

// Adjusts `pixels` pixels, a multiple of 16 up to kChunk, in short loops
// whose iterations are independent. Every source byte of the chunk is read
// before any destination byte is written, and nothing past the chunk's
// last pixel is written: each block but the last is stored whole, 64 bytes
// whose last 16 the next block's store overwrites. Not inlined: the row
// calls it for whole chunks and for its tail, and one copy of it leaves
// the compiler room to inline every step into it.
__attribute__((noinline)) void AdjustChunk(const PassSetup& p, const uint8_t* in, uint8_t* out,
                                           size_t pixels)
{
    Scratch s;
    for (size_t i = 0; i < pixels; i += kBlock) Analyse(p, in + 3 * i, s, i);
    for (size_t i = 0; i < pixels; i += kBlock) FindHue(s, i);
    for (size_t i = 0; i < pixels; i += kDoubles) DivideSaturation(s, i);
    for (size_t i = 0; i < pixels; i += kDoubles) FindRampTop(p.saturationShift, s, i);
    for (size_t i = 0; i < pixels; i += kDoubles) FindRampValue(s, i);
    const size_t last = pixels - kBlock;
    for (size_t i = 0; i < last; i += kBlock) _mm512_storeu_si512(out + 3 * i, OutputPixels(s, i));
    StorePixels(OutputPixels(s, last), out + 3 * last);
}

}  // namespace

void AdjustRowAvx512(const LevelShift& shift, const uint8_t* source, uint8_t* destination,
                     size_t pixels)
{
    const PassSetup setup = MakePassSetup(shift);
    size_t done = 0;
    while (pixels - done >= kBlock) {
        const size_t count = pixels - done >= kChunk ? kChunk : (pixels - done) / kBlock * kBlock;
        AdjustChunk(setup, source + 3 * done, destination + 3 * done, count);
        done += count;
    }
    // The last few pixels go through one block of their own, from a copy
    // padded with black, so that nothing is read or written past the row.
    const size_t rest = pixels - done;
    if (rest == 0) return;
    uint8_t tail[3 * kBlock] = {};
    memcpy(tail, source + 3 * done, 3 * rest);
    AdjustChunk(setup, tail, tail, kBlock);
    memcpy(destination + 3 * done, tail, 3 * rest);
}

}  // namespace hlscolor

// The vector operations of the AVX-512 (F, BW, DQ and VL) kernels
// (hls_kernels_avx512.cpp): sixteen pixels a block in the integer and
// single-precision steps, eight in the double ones, with masks in place of
// blends. Everything here has internal linkage, so this header belongs only
// in files compiled for AVX-512, which the library calls only after the CPU
// and the OS have been checked.
#ifndef HLSFILTER_COLOR_HLS_AVX512_OPS_H
#define HLSFILTER_COLOR_HLS_AVX512_OPS_H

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

namespace hlscolor {

namespace {

struct Avx512 {
    using Int = __m512i;      // sixteen int32
    using Float = __m512;     // sixteen floats
    using Double = __m512d;   // eight doubles
    using HalfInt = __m256i;  // eight int32, as many as Double holds
    using HalfFloat = __m256;
    using Mask = __mmask16;
    using FloatMask = __mmask16;
    using DoubleMask = __mmask8;

    static constexpr size_t kBlock = 16;
    static constexpr size_t kDoubles = 8;
    // Chunks of 128 pixels run the pass about 8% faster than chunks of 64 and
    // keep every kernel's scratch below a page (4 KiB), so that no stack
    // probe is needed where the stack grows by guard page.
    static constexpr size_t kChunk = 128;

    struct Channels {
        Int blue, green, red;
    };

    // 48 bytes of 16 interleaved pixels, read without touching the bytes
    // after: lane k of four holds bytes 12k..12k + 15, its four pixels and
    // four bytes more, and each channel is gathered into 32-bit lanes with
    // one shuffle. Two plain loads, not one masked load: with a masked load
    // the pass ran at two thirds of its speed on images larger than the
    // cache, unless each source line was prefetched by hand.
    static Channels LoadPixels(const uint8_t* in)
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
                                                             char(a + 6), z, z, z, char(a + 9),
                                                             z, z, z)));
        };
        return Channels{gather(0), gather(1), gather(2)};
    }

    // 16 pixels held as dwords (blue, green, red, x) as 48 bytes in the low
    // three quarters of the result.
    static Int PackPixels(Int pixels)
    {
        const __m512i compact = _mm512_shuffle_epi8(
            pixels, _mm512_broadcast_i32x4(
                        _mm_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1)));
        return _mm512_permutexvar_epi32(
            _mm512_setr_epi32(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, 3, 7, 11, 15), compact);
    }
    // Exactly the 48 bytes of 16 pixels held as dwords, with plain stores as
    // LoadPixels loads.
    static void StorePixels(Int pixels, uint8_t* out)
    {
        const __m512i packed = PackPixels(pixels);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm512_castsi512_si256(packed));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 32),
                         _mm512_extracti32x4_epi32(packed, 2));
    }
    // The same 48 bytes and 16 more, which the next block's store overwrites.
    static void StorePixelsOverlapping(Int pixels, uint8_t* out)
    {
        _mm512_storeu_si512(out, PackPixels(pixels));
    }

    static Int LoadInts(const int32_t* p) { return _mm512_load_si512(p); }
    static HalfInt LoadHalfInts(const int32_t* p)
    {
        return _mm256_load_si256(reinterpret_cast<const __m256i*>(p));
    }
    static Float LoadFloats(const float* p) { return _mm512_load_ps(p); }
    static HalfFloat LoadHalfFloats(const float* p) { return _mm256_load_ps(p); }
    static Double LoadDoubles(const double* p) { return _mm512_load_pd(p); }
    static void Store(int32_t* p, Int v) { _mm512_store_si512(p, v); }
    static void Store(int32_t* p, HalfInt v)
    {
        _mm256_store_si256(reinterpret_cast<__m256i*>(p), v);
    }
    static void Store(float* p, Float v) { _mm512_store_ps(p, v); }
    static void Store(float* p, HalfFloat v) { _mm256_store_ps(p, v); }
    static void Store(double* p, Double v) { _mm512_store_pd(p, v); }

    static Int Ints(int32_t v) { return _mm512_set1_epi32(v); }
    static Float Floats(float v) { return _mm512_set1_ps(v); }
    static HalfFloat HalfFloats(float v) { return _mm256_set1_ps(v); }
    static Double Doubles(double v) { return _mm512_set1_pd(v); }
    // Eight dwords, the table of Look; and four repeated in each 128-bit lane.
    static Int Table(int32_t a, int32_t b, int32_t c, int32_t d, int32_t e, int32_t f, int32_t g,
                     int32_t h)
    {
        return _mm512_setr_epi32(a, b, c, d, e, f, g, h, 0, 0, 0, 0, 0, 0, 0, 0);
    }
    static Int EachLane(int32_t a, int32_t b, int32_t c, int32_t d)
    {
        return _mm512_broadcast_i32x4(_mm_setr_epi32(a, b, c, d));
    }

    static Int Add(Int a, Int b) { return _mm512_add_epi32(a, b); }
    static Int Sub(Int a, Int b) { return _mm512_sub_epi32(a, b); }
    static Int Min(Int a, Int b) { return _mm512_min_epi32(a, b); }
    static Int Max(Int a, Int b) { return _mm512_max_epi32(a, b); }
    static Int MinUnsigned(Int a, Int b) { return _mm512_min_epu32(a, b); }
    static Int Abs(Int a) { return _mm512_abs_epi32(a); }
    static Int ShiftLeft(Int a, unsigned bits) { return _mm512_slli_epi32(a, bits); }
    static Int ShiftRight(Int a, unsigned bits) { return _mm512_srli_epi32(a, bits); }
    static Int Or(Int a, Int b, Int c) { return _mm512_ternarylogic_epi32(a, b, c, 0xFE); }
    // The high 16 bits of each 16-bit lane's unsigned product.
    static Int MulHigh16(Int a, Int b) { return _mm512_mulhi_epu16(a, b); }
    static Int AddBytes(Int a, Int b) { return _mm512_add_epi8(a, b); }
    // Each byte of `bytes` picked within its 128-bit lane by `control`;
    // control bytes with bit 7 set yield 0.
    static Int Shuffle(Int bytes, Int control) { return _mm512_shuffle_epi8(bytes, control); }
    // table's dword at each index 0..7.
    static Int Look(Int index, Int table) { return _mm512_permutexvar_epi32(index, table); }
    static Mask Equal(Int a, Int b) { return _mm512_cmpeq_epi32_mask(a, b); }
    static Int Select(Mask mask, Int ifTrue, Int ifFalse)
    {
        return _mm512_mask_blend_epi32(mask, ifFalse, ifTrue);
    }

    static Float Add(Float a, Float b) { return _mm512_add_ps(a, b); }
    static HalfFloat Add(HalfFloat a, HalfFloat b) { return _mm256_add_ps(a, b); }
    static Float Sub(Float a, Float b) { return _mm512_sub_ps(a, b); }
    static Float Mul(Float a, Float b) { return _mm512_mul_ps(a, b); }
    static Float Div(Float a, Float b) { return _mm512_div_ps(a, b); }
    static Float Max(Float a, Float b) { return _mm512_max_ps(a, b); }
    static Float Abs(Float a) { return _mm512_abs_ps(a); }
    static FloatMask AtLeast(Float a, Float b) { return _mm512_cmp_ps_mask(a, b, _CMP_GE_OQ); }
    // One bit a lane, lane 0 lowest.
    static unsigned Lanes(FloatMask mask) { return mask; }
    static Float ToFloat(Int a) { return _mm512_cvtepi32_ps(a); }
    static Int Truncate(Float a) { return _mm512_cvttps_epi32(a); }
    static Int Bits(Float a) { return _mm512_castps_si512(a); }
    static Float FromBits(Int a) { return _mm512_castsi512_ps(a); }
    static HalfInt Bits(HalfFloat a) { return _mm256_castps_si256(a); }

    static Double Add(Double a, Double b) { return _mm512_add_pd(a, b); }
    static Double Sub(Double a, Double b) { return _mm512_sub_pd(a, b); }
    static Double Mul(Double a, Double b) { return _mm512_mul_pd(a, b); }
    static Double Div(Double a, Double b) { return _mm512_div_pd(a, b); }
    // a < b for a and b from +0 up, whose bit patterns order as they do:
    // compared in the integer units, which leaves the floating-point ones
    // to the arithmetic.
    static DoubleMask LessNonNegative(Double a, Double b)
    {
        return _mm512_cmplt_epi64_mask(_mm512_castpd_si512(a), _mm512_castpd_si512(b));
    }
    // a clamped to 0..hi, hi >= 0, by bit pattern in the integer units: a
    // negative a has the sign bit, so its pattern is a negative integer,
    // below +0's.
    static Double Clamp(Double a, Double hi)
    {
        return _mm512_castsi512_pd(_mm512_min_epi64(
            _mm512_max_epi64(_mm512_castpd_si512(a), _mm512_setzero_si512()),
            _mm512_castpd_si512(hi)));
    }
    static Double Select(DoubleMask mask, Double ifTrue, Double ifFalse)
    {
        return _mm512_mask_blend_pd(mask, ifFalse, ifTrue);
    }
    static Double Widen(HalfInt a) { return _mm512_cvtepi32_pd(a); }
    static Double Widen(HalfFloat a) { return _mm512_cvtps_pd(a); }
    // Rounded to single precision.
    static HalfFloat Narrow(Double a) { return _mm512_cvtpd_ps(a); }
};

}  // namespace

}  // namespace hlscolor

#endif

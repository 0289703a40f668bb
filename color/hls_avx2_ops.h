// The vector operations of the AVX2 kernels (hls_kernels_avx2.cpp): eight
// pixels a block in the integer and single-precision steps, four in the
// double ones. Everything here has internal linkage, so this header belongs
// only in files compiled with -mavx2, which the library calls only after the
// CPU and the OS have been checked; no header with inline code may join it
// there.
#ifndef HLSFILTER_COLOR_HLS_AVX2_OPS_H
#define HLSFILTER_COLOR_HLS_AVX2_OPS_H

#include <immintrin.h>
#include <stddef.h>
#include <stdint.h>

namespace hlscolor {

namespace {

struct Avx2 {
    using Int = __m256i;      // eight int32
    using Float = __m256;     // eight floats
    using Double = __m256d;   // four doubles
    using HalfInt = __m128i;  // four int32, as many as Double holds
    using HalfFloat = __m128;
    using Mask = __m256i;     // of whole dwords
    using FloatMask = __m256;
    using DoubleMask = __m256d;

    static constexpr size_t kBlock = 8;
    static constexpr size_t kDoubles = 4;
    // Chunks of 128 pixels, as with AVX-512, run the pass about 3% faster
    // than chunks of 64 and keep every kernel's scratch below a page
    // (4 KiB), so that no stack probe is needed where the stack grows by
    // guard page.
    static constexpr size_t kChunk = 128;

    struct Channels {
        Int blue, green, red;
    };

    // 24 bytes of 8 interleaved pixels, read without touching the bytes
    // after: the low lane holds bytes 0..15, the high lane bytes 8..23, and
    // each channel is gathered into 32-bit lanes with one shuffle.
    static Channels LoadPixels(const uint8_t* in)
    {
        const __m256i bytes =
            _mm256_set_m128i(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 8)),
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

    // 8 pixels held as dwords (blue, green, red, x) as 24 bytes in the low
    // three quarters of the result.
    static Int PackPixels(Int pixels)
    {
        const __m256i compact = _mm256_shuffle_epi8(
            pixels, _mm256_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1,
                                     0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1));
        return _mm256_permutevar8x32_epi32(compact, _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 3, 7));
    }
    // Exactly the 24 bytes of 8 pixels held as dwords.
    static void StorePixels(Int pixels, uint8_t* out)
    {
        const __m256i packed = PackPixels(pixels);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm256_castsi256_si128(packed));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 16), _mm256_extracti128_si256(packed, 1));
    }
    // The same 24 bytes and 8 more, which the next block's store overwrites:
    // one store in place of two.
    static void StorePixelsOverlapping(Int pixels, uint8_t* out)
    {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), PackPixels(pixels));
    }

    static Int LoadInts(const int32_t* p)
    {
        return _mm256_load_si256(reinterpret_cast<const __m256i*>(p));
    }
    static HalfInt LoadHalfInts(const int32_t* p)
    {
        return _mm_load_si128(reinterpret_cast<const __m128i*>(p));
    }
    static Float LoadFloats(const float* p) { return _mm256_load_ps(p); }
    static HalfFloat LoadHalfFloats(const float* p) { return _mm_load_ps(p); }
    static Double LoadDoubles(const double* p) { return _mm256_load_pd(p); }
    static void Store(int32_t* p, Int v) { _mm256_store_si256(reinterpret_cast<__m256i*>(p), v); }
    static void Store(int32_t* p, HalfInt v) { _mm_store_si128(reinterpret_cast<__m128i*>(p), v); }
    static void Store(float* p, Float v) { _mm256_store_ps(p, v); }
    static void Store(float* p, HalfFloat v) { _mm_store_ps(p, v); }
    static void Store(double* p, Double v) { _mm256_store_pd(p, v); }

    static Int Ints(int32_t v) { return _mm256_set1_epi32(v); }
    static Float Floats(float v) { return _mm256_set1_ps(v); }
    static HalfFloat HalfFloats(float v) { return _mm_set1_ps(v); }
    static Double Doubles(double v) { return _mm256_set1_pd(v); }
    // Eight dwords, the table of Look; and four repeated in each 128-bit lane.
    static Int Table(int32_t a, int32_t b, int32_t c, int32_t d, int32_t e, int32_t f, int32_t g,
                     int32_t h)
    {
        return _mm256_setr_epi32(a, b, c, d, e, f, g, h);
    }
    static Int EachLane(int32_t a, int32_t b, int32_t c, int32_t d)
    {
        return _mm256_setr_epi32(a, b, c, d, a, b, c, d);
    }

    static Int Add(Int a, Int b) { return _mm256_add_epi32(a, b); }
    static Int Sub(Int a, Int b) { return _mm256_sub_epi32(a, b); }
    static Int Min(Int a, Int b) { return _mm256_min_epi32(a, b); }
    static Int Max(Int a, Int b) { return _mm256_max_epi32(a, b); }
    static Int MinUnsigned(Int a, Int b) { return _mm256_min_epu32(a, b); }
    static Int Abs(Int a) { return _mm256_abs_epi32(a); }
    static Int ShiftLeft(Int a, unsigned bits) { return _mm256_slli_epi32(a, bits); }
    static Int ShiftRight(Int a, unsigned bits) { return _mm256_srli_epi32(a, bits); }
    static Int Or(Int a, Int b, Int c) { return _mm256_or_si256(_mm256_or_si256(a, b), c); }
    // The high 16 bits of each 16-bit lane's unsigned product.
    static Int MulHigh16(Int a, Int b) { return _mm256_mulhi_epu16(a, b); }
    static Int AddBytes(Int a, Int b) { return _mm256_add_epi8(a, b); }
    // Each byte of `bytes` picked within its 128-bit lane by `control`;
    // control bytes with bit 7 set yield 0.
    static Int Shuffle(Int bytes, Int control) { return _mm256_shuffle_epi8(bytes, control); }
    // table's dword at each index 0..7.
    static Int Look(Int index, Int table) { return _mm256_permutevar8x32_epi32(table, index); }
    static Mask Equal(Int a, Int b) { return _mm256_cmpeq_epi32(a, b); }
    // The float blend reads each dword's sign bit alone, which a byte
    // blend's mask would first be recomputed for.
    static Int Select(Mask mask, Int ifTrue, Int ifFalse)
    {
        return _mm256_castps_si256(_mm256_blendv_ps(
            _mm256_castsi256_ps(ifFalse), _mm256_castsi256_ps(ifTrue), _mm256_castsi256_ps(mask)));
    }

    static Float Add(Float a, Float b) { return _mm256_add_ps(a, b); }
    static HalfFloat Add(HalfFloat a, HalfFloat b) { return _mm_add_ps(a, b); }
    static Float Sub(Float a, Float b) { return _mm256_sub_ps(a, b); }
    static Float Mul(Float a, Float b) { return _mm256_mul_ps(a, b); }
    static Float Div(Float a, Float b) { return _mm256_div_ps(a, b); }
    static Float Max(Float a, Float b) { return _mm256_max_ps(a, b); }
    static Float Abs(Float a) { return _mm256_andnot_ps(_mm256_set1_ps(-0.0f), a); }
    static FloatMask AtLeast(Float a, Float b) { return _mm256_cmp_ps(a, b, _CMP_GE_OQ); }
    // One bit a lane, lane 0 lowest.
    static unsigned Lanes(FloatMask mask) { return unsigned(_mm256_movemask_ps(mask)); }
    static Float ToFloat(Int a) { return _mm256_cvtepi32_ps(a); }
    static Int Truncate(Float a) { return _mm256_cvttps_epi32(a); }
    static Int Bits(Float a) { return _mm256_castps_si256(a); }
    static Float FromBits(Int a) { return _mm256_castsi256_ps(a); }
    static HalfInt Bits(HalfFloat a) { return _mm_castps_si128(a); }

    static Double Add(Double a, Double b) { return _mm256_add_pd(a, b); }
    static Double Sub(Double a, Double b) { return _mm256_sub_pd(a, b); }
    static Double Mul(Double a, Double b) { return _mm256_mul_pd(a, b); }
    static Double Div(Double a, Double b) { return _mm256_div_pd(a, b); }
    // a < b for a and b from +0 up, whose bit patterns order as they do:
    // compared in the integer units, which leaves the floating-point ones
    // to the arithmetic.
    static DoubleMask LessNonNegative(Double a, Double b)
    {
        return _mm256_castsi256_pd(
            _mm256_cmpgt_epi64(_mm256_castpd_si256(b), _mm256_castpd_si256(a)));
    }
    // a clamped to 0..hi.
    static Double Clamp(Double a, Double hi)
    {
        return _mm256_min_pd(_mm256_max_pd(a, _mm256_setzero_pd()), hi);
    }
    static Double Select(DoubleMask mask, Double ifTrue, Double ifFalse)
    {
        return _mm256_blendv_pd(ifFalse, ifTrue, mask);
    }
    static Double Widen(HalfInt a) { return _mm256_cvtepi32_pd(a); }
    static Double Widen(HalfFloat a) { return _mm256_cvtps_pd(a); }
    // Rounded to single precision.
    static HalfFloat Narrow(Double a) { return _mm256_cvtpd_ps(a); }
};

}  // namespace

}  // namespace hlscolor

#endif

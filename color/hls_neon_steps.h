// Steps shared by the NEON kernels of the adjustment pass and of the
// whole-image conversions: chunks of eight-pixel blocks, analysis, the hue's
// sector and ramp position, the ramp ends, and synthesis from them to bytes.
// Included only by hls_adjust_neon.cpp and hls_image_neon.cpp; everything
// here has internal linkage. The chunking follows the AVX2 kernels: a chunk
// of pixels goes through a few short loops rather than one long chain per
// block, and the row walker (hls_row_walk.h) runs the last few pixels as
// one padded block.
//
// Where a step differs in form from the scalar one in hls_model.h, it is
// equal in value:
// - The hue's integer division is a float division truncated (see
//   SixtyTimesQuotient).
// - The saturation's division in the adjustment pass stays a double
//   division (fdiv on .2d).
// - The shifted hue is a whole number 0..360, so the three HlsValue calls
//   resolve by its sector: one channel is m2, one m1 and at most one lies on
//   a ramp. A ramp at x = 0 yields m1 exactly and counts as m1.
// - A float operation on floats rounds as the same operation in double
//   rounded to float (double carries more than twice float's precision plus
//   two bits), so such steps run in float where the scalar code rounds a
//   double result to float. What the scalar code computes in double stays
//   double here, in the same order.
// - Bytes are rounded with fcvtns, to nearest with ties to even, as the
//   scalar RoundHalfEven does in the default rounding mode.
// No step is a fused multiply-add: every product is rounded before it is
// added, as in the scalar code.
#ifndef HLSFILTER_COLOR_HLS_NEON_STEPS_H
#define HLSFILTER_COLOR_HLS_NEON_STEPS_H

#include <arm_neon.h>
#include <stddef.h>
#include <stdint.h>

#include "hls_adjust.h"
#include "hls_constants.h"
#include "hls_row_walk.h"

namespace hlscolor {

namespace {

constexpr size_t kBlock = 8;

// A chunk's scratch space lives on the stack, under 3 KiB: less than a
// page, so even where the stack grows by guard page it needs no probing.
constexpr size_t kChunk = 64;

struct Channels {
    uint8x8_t blue, green, red;
};

// Exactly the 24 bytes of eight interleaved pixels, split by channel.
inline Channels LoadPixels(const uint8_t* in)
{
    const uint8x8x3_t pixels = vld3_u8(in);
    return Channels{pixels.val[0], pixels.val[1], pixels.val[2]};
}

// Colour pixels in `order`: red-first pixels are the same planes with blue
// and red named the other way round.
template <ChannelOrder order>
inline Channels LoadColour(const uint8_t* in)
{
    const Channels c = LoadPixels(in);
    if (order == ChannelOrder::kBgr) return c;
    return Channels{c.red, c.green, c.blue};
}

// Writes exactly 24 bytes, interleaving the channels.
inline void StorePixels(uint8x8_t blue, uint8x8_t green, uint8x8_t red, uint8_t* out)
{
    vst3_u8(out, uint8x8x3_t{{blue, green, red}});
}

// A byte mask widened to 16-bit lanes.
inline uint16x8_t WideMask(uint8x8_t mask)
{
    return vreinterpretq_u16_s16(vmovl_s8(vreinterpret_s8_u8(mask)));
}

inline int16x8_t Difference(uint8x8_t a, uint8x8_t b)
{
    return vreinterpretq_s16_u16(vsubl_u8(a, b));
}

// The sum and difference of eight pixels' largest and smallest channels,
// and the terms of their hue: with max red, (green - blue) from 0; with max
// green, (blue - red) from 120; else (red - green) from 240.
struct Measures {
    uint16x8_t sum;
    uint16x8_t delta;
    int16x8_t hueNumerator;
    uint16x8_t hueOffset;
};

inline Measures Measure(const Channels& c)
{
    const uint8x8_t max = vmax_u8(c.red, vmax_u8(c.green, c.blue));
    const uint8x8_t min = vmin_u8(c.red, vmin_u8(c.green, c.blue));
    const uint8x8_t isRed = vceq_u8(max, c.red);
    const uint16x8_t red = WideMask(isRed);
    const uint16x8_t green = WideMask(vbic_u8(vceq_u8(max, c.green), isRed));
    Measures m;
    m.sum = vaddl_u8(max, min);
    m.delta = vsubl_u8(max, min);
    m.hueNumerator = vbslq_s16(red, Difference(c.green, c.blue),
                               vbslq_s16(green, Difference(c.blue, c.red),
                                         Difference(c.red, c.green)));
    m.hueOffset = vbslq_u16(red, vdupq_n_u16(0),
                            vbslq_u16(green, vdupq_n_u16(120), vdupq_n_u16(240)));
    return m;
}

// The saturation's denominator: sum, or 512 - sum from the middle lightness
// up; at least 1, so that a grey's 0 is divided by 1.
inline uint16x8_t SaturationDenominator(uint16x8_t sum)
{
    const uint16x8_t dark = vcltq_u16(sum, vdupq_n_u16(256));
    return vmaxq_u16(vbslq_u16(dark, sum, vsubq_u16(vdupq_n_u16(512), sum)), vdupq_n_u16(1));
}

inline float32x4_t LowFloats(uint16x8_t v) { return vcvtq_f32_u32(vmovl_u16(vget_low_u16(v))); }
inline float32x4_t HighFloats(uint16x8_t v) { return vcvtq_f32_u32(vmovl_high_u16(v)); }

// n / d truncated toward zero for four whole numbers n and d, exact in float.
inline int32x4_t TruncatedQuotient(float32x4_t n, float32x4_t d)
{
    return vcvtq_s32_f32(vdivq_f32(n, d));
}

// 60 x n / d truncated toward zero, for |n| <= d <= 255, as a float
// division truncated: 60 x n is exact in float, and a quotient that is not a
// whole number lies at least 1/255 from the next one, far more than the
// division's rounding error (below 60 x 2^-24).
inline int16x8_t SixtyTimesQuotient(int16x8_t n, uint16x8_t d)
{
    const float32x4_t sixty = vdupq_n_f32(60.0f);
    const int32x4_t low = TruncatedQuotient(
        vmulq_f32(vcvtq_f32_s32(vmovl_s16(vget_low_s16(n))), sixty), LowFloats(d));
    const int32x4_t high = TruncatedQuotient(
        vmulq_f32(vcvtq_f32_s32(vmovl_high_s16(n)), sixty), HighFloats(d));
    return vcombine_s16(vmovn_s32(low), vmovn_s32(high));
}

// Whole-degree hue 0..359. A grey has numerator 0 and offset 0, and its
// divisor is raised to 1.
inline int16x8_t WholeHue(int16x8_t numerator, uint16x8_t offset, uint16x8_t delta)
{
    const int16x8_t hue = vaddq_s16(SixtyTimesQuotient(numerator, vmaxq_u16(delta, vdupq_n_u16(1))),
                                    vreinterpretq_s16_u16(offset));
    const int16x8_t below = vreinterpretq_s16_u16(vcltzq_s16(hue));
    return vaddq_s16(hue, vandq_s16(below, vdupq_n_s16(360)));
}

// The 60-degree sector 0..6 of a hue 0..360: (hue x 1093) >> 16 is exact
// here, its error staying below 0.004 of a sector.
inline uint16x8_t Sector(uint16x8_t hue)
{
    return vcombine_u16(vshrn_n_u32(vmull_n_u16(vget_low_u16(hue), 1093), 16),
                        vshrn_n_u32(vmull_high_n_u16(hue, 1093), 16));
}

// Position x (0..60) on the ramp: the distance from the hue to the sector
// pair's multiple of 120, (sector + 1) / 2 x 120.
inline uint16x8_t RampPosition(uint16x8_t hue, uint16x8_t sector)
{
    const uint16x8_t centre =
        vmulq_n_u16(vshrq_n_u16(vaddq_u16(sector, vdupq_n_u16(1)), 1), 120);
    return vabdq_u16(hue, centre);
}

// One channel of eight pixels picked by sector from the candidates (m1, m2,
// ramp). For each sector 0..7, where8 gives 8 x the candidate's place:
// a byte table index into the three candidate vectors laid end to end.
inline uint8x8_t PickChannel(const uint8x8x3_t& candidates, uint8x8_t sector, uint64_t where8)
{
    const uint8x8_t lane = vcreate_u8(0x0706050403020100);
    return vtbl3_u8(candidates, vadd_u8(vtbl1_u8(vcreate_u8(where8), sector), lane));
}

// Blue, green and red of eight pixels from the candidate bytes by sector:
// sector 6, the hue 360, behaves as sector 0 at hue 0, where the ramp is m1;
// kGreySector picks m2 for all three.
constexpr uint8_t kGreySector = 7;

template <ChannelOrder order>
inline void StoreBySector(uint8x8_t m1, uint8x8_t m2, uint8x8_t ramp, uint8x8_t sector,
                          uint8_t* out)
{
    const uint8x8x3_t candidates{{m1, m2, ramp}};
    const uint8x8_t blue = PickChannel(candidates, sector, 0x0800100808100000);
    const uint8x8_t green = PickChannel(candidates, sector, 0x0810000010080810);
    const uint8x8_t red = PickChannel(candidates, sector, 0x0808081000001008);
    if (order == ChannelOrder::kBgr) {
        StorePixels(blue, green, red, out);
    } else {
        StorePixels(red, green, blue, out);
    }
}

// Eight values 0..255 (as float, already whole or to be rounded) as bytes,
// rounded to nearest, ties to even.
inline uint8x8_t RoundedBytes(float32x4_t low, float32x4_t high)
{
    const uint16x4_t lowWords = vmovn_u32(vreinterpretq_u32_s32(vcvtnq_s32_f32(low)));
    const uint16x4_t highWords = vmovn_u32(vreinterpretq_u32_s32(vcvtnq_s32_f32(high)));
    return vmovn_u16(vcombine_u16(lowWords, highWords));
}

// A channel value on the 0 to 1 scale in float, times 255 as a byte.
inline uint8x8_t ChannelBytes(float32x4_t low, float32x4_t high)
{
    const float32x4_t k255x = vdupq_n_f32(255.0f);
    return RoundedBytes(vmulq_f32(low, k255x), vmulq_f32(high, k255x));
}

// m2 from lightness and saturation on the 0 to 1 scale, in double and
// rounded to single precision: l x (1 + s) below the middle lightness, else
// l + s - l x s.
inline float32x2_t RampTop(float64x2_t l, float64x2_t s)
{
    const float64x2_t dark = vmulq_f64(l, vaddq_f64(vdupq_n_f64(1.0), s));
    const float64x2_t light = vsubq_f64(vaddq_f64(l, s), vmulq_f64(l, s));
    return vcvt_f32_f64(vbslq_f64(vcltq_f64(l, vdupq_n_f64(0.5)), dark, light));
}

// The ramp value m1 + (m2 - m1) x x x k60 in double for two pixels, times
// 255 and rounded to float.
inline float32x2_t ScaledRamp(float32x2_t m1, float32x2_t m2, float32x2_t x)
{
    const float64x2_t lo = vcvt_f64_f32(m1);
    const float64x2_t span = vsubq_f64(vcvt_f64_f32(m2), lo);
    const float64x2_t position =
        vmulq_f64(vmulq_f64(span, vcvt_f64_f32(x)), vdupq_n_f64(static_cast<double>(k60)));
    return vcvt_f32_f64(vmulq_f64(vaddq_f64(lo, position), vdupq_n_f64(255.0)));
}

// The second half of the pass and of HlsToRgbImage: each pixel's ramp ends,
// ramp position and sector, from which SynthesizeChunk makes its bytes.
struct Synthesis {
    alignas(16) float m1[kChunk];
    alignas(16) float m2[kChunk];
    alignas(16) float x[kChunk];      // ramp position, 0..60
    alignas(16) float ramp[kChunk];   // the ramp value times 255
    alignas(16) uint8_t sector[kChunk];
};

// The sector and ramp position of eight hues 0..360; the pixels in the
// mask grey take kGreySector.
inline void StoreHue(uint16x8_t hue, Synthesis& s, size_t i, uint8x8_t grey = vdup_n_u8(0))
{
    const uint16x8_t sector = Sector(hue);
    vst1_u8(s.sector + i, vbsl_u8(grey, vdup_n_u8(kGreySector), vmovn_u16(sector)));
    const uint16x8_t x = RampPosition(hue, sector);
    vst1q_f32(s.x + i, LowFloats(x));
    vst1q_f32(s.x + i + 4, HighFloats(x));
}

inline void FindRamp(Synthesis& s, size_t i)
{
    vst1_f32(s.ramp + i, ScaledRamp(vld1_f32(s.m1 + i), vld1_f32(s.m2 + i), vld1_f32(s.x + i)));
}

// Blue, green and red of eight pixels picked by the sector from their
// candidate bytes (m1, m2, ramp).
template <ChannelOrder order>
inline void Emit(const Synthesis& s, size_t i, uint8_t* out)
{
    StoreBySector<order>(ChannelBytes(vld1q_f32(s.m1 + i), vld1q_f32(s.m1 + i + 4)),
                  ChannelBytes(vld1q_f32(s.m2 + i), vld1q_f32(s.m2 + i + 4)),
                  RoundedBytes(vld1q_f32(s.ramp + i), vld1q_f32(s.ramp + i + 4)),
                  vld1_u8(s.sector + i), out);
}

template <ChannelOrder order>
inline void SynthesizeChunk(Synthesis& s, uint8_t* out, size_t pixels)
{
    for (size_t i = 0; i < pixels; i += 2) FindRamp(s, i);
    for (size_t i = 0; i < pixels; i += kBlock) Emit<order>(s, i, out + 3 * i);
}

}  // namespace

}  // namespace hlscolor

#endif

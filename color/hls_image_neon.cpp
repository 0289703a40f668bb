// The whole-image conversions with NEON, producing exactly the bytes of
// PackRowScalar and UnpackRowScalar. The arguments for the steps that differ
// in form from the scalar ones are in hls_neon_steps.h.
#include <arm_neon.h>
#include <stddef.h>
#include <stdint.h>

#include "hls_adjust_row.h"
#include "hls_constants.h"
#include "hls_neon_steps.h"

namespace hlscolor {

namespace {

// RgbToHlsImage's scratch space: the measures of a chunk.
struct PackScratch {
    alignas(16) int16_t hueNumerator[kChunk];
    alignas(16) uint16_t hueOffset[kChunk];
    alignas(16) uint16_t delta[kChunk];
    alignas(16) uint16_t sum[kChunk];
};

template <ChannelOrder order>
void MeasureForPacking(const uint8_t* in, PackScratch& s, size_t i)
{
    const Measures m = Measure(LoadColour<order>(in));
    vst1q_s16(s.hueNumerator + i, m.hueNumerator);
    vst1q_u16(s.hueOffset + i, m.hueOffset);
    vst1q_u16(s.delta + i, m.delta);
    vst1q_u16(s.sum + i, m.sum);
}

// The saturation byte 255 x delta over the denominator, truncated, as a
// float division truncated, exact as the hue's: 255 x delta is exact in
// float, and a quotient that is not whole lies at least 1/256 below the next
// whole number, far more than the rounding error (below 255 x 2^-24).
uint8x8_t SaturationBytes(uint16x8_t delta, uint16x8_t denominator)
{
    const uint16x8_t numerator = vmulq_n_u16(delta, 255);
    const int32x4_t low = TruncatedQuotient(LowFloats(numerator), LowFloats(denominator));
    const int32x4_t high = TruncatedQuotient(HighFloats(numerator), HighFloats(denominator));
    return vmovn_u16(vcombine_u16(vmovn_u32(vreinterpretq_u32_s32(low)),
                                  vmovn_u32(vreinterpretq_u32_s32(high))));
}

// Eight pixels' packed bytes: hue halved, saturation, lightness sum / 2, all
// truncated.
void Pack(const PackScratch& s, size_t i, uint8_t* out)
{
    const uint16x8_t delta = vld1q_u16(s.delta + i);
    const uint16x8_t sum = vld1q_u16(s.sum + i);
    const uint16x8_t hue = vreinterpretq_u16_s16(
        WholeHue(vld1q_s16(s.hueNumerator + i), vld1q_u16(s.hueOffset + i), delta));
    StorePixels(vshrn_n_u16(hue, 1), SaturationBytes(delta, SaturationDenominator(sum)),
                vshrn_n_u16(sum, 1), out);
}

// Converts `pixels` pixels, a multiple of 8 up to kChunk; every source byte
// of the chunk is read before any destination byte is written.
template <ChannelOrder order>
void PackChunk(const uint8_t* in, uint8_t* out, size_t pixels)
{
    PackScratch s;
    for (size_t i = 0; i < pixels; i += kBlock) MeasureForPacking<order>(in + 3 * i, s, i);
    for (size_t i = 0; i < pixels; i += kBlock) Pack(s, i, out + 3 * i);
}

// HlsToRgbImage's scratch space besides the synthesis.
struct UnpackScratch {
    Synthesis synthesis;
    alignas(16) float saturation[kChunk];  // the bytes
    alignas(16) float lightness[kChunk];
};

// The hue byte of eight packed pixels as sector and ramp position, and the
// other two bytes kept for the ramp ends. The hue 0..510 is reduced below
// 360 and then resolves HlsValue by sector as in the adjustment pass.
// Unlike there, m1 comes from the lightness in double and need not equal
// it, so a grey (saturation byte 0) picks m2, which is the lightness in
// single precision, for all three channels.
void UnpackHue(const uint8_t* in, UnpackScratch& s, size_t i)
{
    const Channels c = LoadPixels(in);  // hue byte, saturation byte, lightness byte
    const uint16x8_t doubled = vshll_n_u8(c.blue, 1);
    StoreHue(vminq_u16(doubled, vsubq_u16(doubled, vdupq_n_u16(360))), s.synthesis, i,
             vceq_u8(c.green, vdup_n_u8(0)));
    const uint16x8_t saturation = vmovl_u8(c.green);
    const uint16x8_t lightness = vmovl_u8(c.red);
    vst1q_f32(s.saturation + i, LowFloats(saturation));
    vst1q_f32(s.saturation + i + 4, HighFloats(saturation));
    vst1q_f32(s.lightness + i, LowFloats(lightness));
    vst1q_f32(s.lightness + i + 4, HighFloats(lightness));
}

// m1 and m2 in single precision for two pixels from the saturation and
// lightness bytes, each scaled by k255 in double; m1 = 2 x l - m2 in double.
void UnpackRampEnds(UnpackScratch& s, size_t i)
{
    const float64x2_t scale = vdupq_n_f64(static_cast<double>(k255));
    const float64x2_t saturation = vmulq_f64(vcvt_f64_f32(vld1_f32(s.saturation + i)), scale);
    const float64x2_t l = vmulq_f64(vcvt_f64_f32(vld1_f32(s.lightness + i)), scale);
    const float32x2_t m2 = RampTop(l, saturation);
    vst1_f32(s.synthesis.m2 + i, m2);
    vst1_f32(s.synthesis.m1 + i, vcvt_f32_f64(vsubq_f64(vaddq_f64(l, l), vcvt_f64_f32(m2))));
}

// Converts `pixels` packed pixels, a multiple of 8 up to kChunk; every
// source byte of the chunk is read before any destination byte is written.
template <ChannelOrder order>
void UnpackChunk(const uint8_t* in, uint8_t* out, size_t pixels)
{
    UnpackScratch s;
    for (size_t i = 0; i < pixels; i += kBlock) UnpackHue(in + 3 * i, s, i);
    for (size_t i = 0; i < pixels; i += 2) UnpackRampEnds(s, i);
    SynthesizeChunk<order>(s.synthesis, out, pixels);
}

}  // namespace

template <ChannelOrder order>
void PackRowNeon(const uint8_t* source, uint8_t* destination, size_t pixels)
{
    WalkRow<kBlock, kChunk>(source, destination, pixels,
                            [](const uint8_t* in, uint8_t* out, size_t count) {
                                PackChunk<order>(in, out, count);
                            });
}

template <ChannelOrder order>
void UnpackRowNeon(const uint8_t* source, uint8_t* destination, size_t pixels)
{
    WalkRow<kBlock, kChunk>(source, destination, pixels,
                            [](const uint8_t* in, uint8_t* out, size_t count) {
                                UnpackChunk<order>(in, out, count);
                            });
}

template void PackRowNeon<ChannelOrder::kBgr>(const uint8_t*, uint8_t*, size_t);
template void PackRowNeon<ChannelOrder::kRgb>(const uint8_t*, uint8_t*, size_t);
template void UnpackRowNeon<ChannelOrder::kBgr>(const uint8_t*, uint8_t*, size_t);
template void UnpackRowNeon<ChannelOrder::kRgb>(const uint8_t*, uint8_t*, size_t);

}  // namespace hlscolor

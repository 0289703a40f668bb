// The adjustment pass with NEON (Advanced SIMD, part of every aarch64 CPU),
// producing exactly the bytes of AdjustRowScalar. The arguments for the
// steps that differ in form from the scalar ones are in hls_neon_steps.h.
#include <arm_neon.h>
#include <stddef.h>
#include <stdint.h>

#include "hls_adjust_row.h"
#include "hls_constants.h"
#include "hls_neon_steps.h"

namespace hlscolor {

namespace {

struct Scratch {
    Synthesis synthesis;
    alignas(16) int16_t hueNumerator[kChunk];
    alignas(16) uint16_t hueOffset[kChunk];
    alignas(16) uint16_t delta[kChunk];
    alignas(16) float numerator[kChunk];  // 255 x delta
    alignas(16) float denominator[kChunk];
    alignas(16) double saturation[kChunk];  // unshifted, 0..255
    alignas(16) float lightness[kChunk];    // on the 0 to 1 scale
};

void StoreFloats(float* out, uint16x8_t v)
{
    vst1q_f32(out, LowFloats(v));
    vst1q_f32(out + 4, HighFloats(v));
}

// Everything the integer analysis of eight pixels gives: the hue's terms,
// the saturation's terms and the shifted lightness.
template <ChannelOrder order>
void Analyse(const LevelShift& shift, const uint8_t* in, Scratch& s, size_t i)
{
    const Measures m = Measure(LoadColour<order>(in));
    vst1q_s16(s.hueNumerator + i, m.hueNumerator);
    vst1q_u16(s.hueOffset + i, m.hueOffset);
    vst1q_u16(s.delta + i, m.delta);
    StoreFloats(s.numerator + i, vmulq_n_u16(m.delta, 255));
    StoreFloats(s.denominator + i, SaturationDenominator(m.sum));

    // Lightness in half levels, shifted and clamped to 0..510, then scaled:
    // halving is exact, so one product by k255 / 2 rounds as the two would.
    const int16x8_t halfLevels = vmaxq_s16(
        vminq_s16(vaddq_s16(vreinterpretq_s16_u16(m.sum), vdupq_n_s16(int16_t(2 * shift.lightness))),
                  vdupq_n_s16(510)),
        vdupq_n_s16(0));
    const float32x4_t scale = vdupq_n_f32(0.5f * k255);
    vst1q_f32(s.lightness + i, vmulq_f32(vcvtq_f32_s32(vmovl_s16(vget_low_s16(halfLevels))), scale));
    vst1q_f32(s.lightness + i + 4, vmulq_f32(vcvtq_f32_s32(vmovl_high_s16(halfLevels)), scale));
}

// The whole-degree hue plus the shift, corrected once: 0..360.
uint16x8_t ShiftedHue(int16x8_t numerator, uint16x8_t offset, uint16x8_t delta, int16x8_t shift)
{
    const int16x8_t hue = vaddq_s16(WholeHue(numerator, offset, delta), shift);
    const int16x8_t full = vdupq_n_s16(360);
    const int16x8_t above = vreinterpretq_s16_u16(vcgtq_s16(hue, full));
    const int16x8_t below = vreinterpretq_s16_u16(vcltzq_s16(hue));
    return vreinterpretq_u16_s16(
        vaddq_s16(hue, vsubq_s16(vandq_s16(below, full), vandq_s16(above, full))));
}

void FindHue(int16x8_t hueShift, Scratch& s, size_t i)
{
    StoreHue(ShiftedHue(vld1q_s16(s.hueNumerator + i), vld1q_u16(s.hueOffset + i),
                        vld1q_u16(s.delta + i), hueShift),
             s.synthesis, i);
}

// 255 x delta over the denominator in double (fdiv on .2d). Alone in their
// loop, the divisions follow one another through the divider.
void DivideSaturation(Scratch& s, size_t i)
{
    vst1q_f64(s.saturation + i, vdivq_f64(vcvt_f64_f32(vld1_f32(s.numerator + i)),
                                          vcvt_f64_f32(vld1_f32(s.denominator + i))));
}

// The ramp ends of two pixels: the saturation shifted, clamped and scaled
// in double, m2 from it, and m1 = 2 x l - m2 in float. A grey needs no path
// of its own: with saturation 0, m1 = m2 = l, so every channel's byte is
// the lightness's, as HlsValue would give.
void FindRampEnds(float64x2_t saturationShift, Scratch& s, size_t i)
{
    const float64x2_t shifted =
        vminq_f64(vmaxq_f64(vaddq_f64(vld1q_f64(s.saturation + i), saturationShift), vdupq_n_f64(0.0)),
                  vdupq_n_f64(255.0));
    const float64x2_t unitSaturation = vmulq_f64(shifted, vdupq_n_f64(static_cast<double>(k255)));
    const float32x2_t l = vld1_f32(s.lightness + i);
    const float32x2_t m2 = RampTop(vcvt_f64_f32(l), unitSaturation);
    vst1_f32(s.synthesis.m2 + i, m2);
    vst1_f32(s.synthesis.m1 + i, vsub_f32(vadd_f32(l, l), m2));
}

// Adjusts `pixels` pixels, a multiple of 8 up to kChunk. Every source byte
// of the chunk is read before any destination byte is written.
template <ChannelOrder order>
void AdjustChunk(const LevelShift& shift, const uint8_t* in, uint8_t* out, size_t pixels)
{
    Scratch s;
    const int16x8_t hueShift = vdupq_n_s16(int16_t(shift.hue));
    const float64x2_t saturationShift = vdupq_n_f64(shift.saturation);
    for (size_t i = 0; i < pixels; i += kBlock) Analyse<order>(shift, in + 3 * i, s, i);
    for (size_t i = 0; i < pixels; i += kBlock) FindHue(hueShift, s, i);
    for (size_t i = 0; i < pixels; i += 2) DivideSaturation(s, i);
    for (size_t i = 0; i < pixels; i += 2) FindRampEnds(saturationShift, s, i);
    SynthesizeChunk<order>(s.synthesis, out, pixels);
}

}  // namespace

template <ChannelOrder order>
void AdjustRowNeon(const LevelShift& shift, const uint8_t* source, uint8_t* destination,
                   size_t pixels)
{
    WalkRow<kBlock, kChunk>(source, destination, pixels,
                            [&](const uint8_t* in, uint8_t* out, size_t count) {
                                AdjustChunk<order>(shift, in, out, count);
                            });
}

template void AdjustRowNeon<ChannelOrder::kBgr>(const LevelShift&, const uint8_t*, uint8_t*, size_t);
template void AdjustRowNeon<ChannelOrder::kRgb>(const LevelShift&, const uint8_t*, uint8_t*, size_t);

}  // namespace hlscolor

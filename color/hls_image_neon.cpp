// The whole-image conversions with NEON, producing exactly the bytes of
// PackRowScalar and UnpackRowScalar, eight pixels at a time with the scalar
// rows for the rest. The arguments for the steps that differ in form from
// the scalar ones are in hls_neon_steps.h.
#include <arm_neon.h>
#include <stddef.h>
#include <stdint.h>

#include "hls_adjust_row.h"
#include "hls_constants.h"
#include "hls_neon_steps.h"

namespace hlscolor {

namespace {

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

// Eight pixels to packed HLS: hue halved, saturation, lightness sum / 2, all
// truncated.
void PackBlock(const uint8_t* in, uint8_t* out)
{
    const Measures m = Measure(LoadPixels(in));
    const uint16x8_t hue = vreinterpretq_u16_s16(WholeHue(m.hueNumerator, m.hueOffset, m.delta));
    StorePixels(vshrn_n_u16(hue, 1), SaturationBytes(m.delta, SaturationDenominator(m.sum)),
                vshrn_n_u16(m.sum, 1), out);
}

// The ramp ends of two pixels and their lightness, from the packed
// saturation and lightness, each scaled by k255 in double; m1 = 2 x l - m2
// in double.
struct RampEnds {
    float32x2_t m1, m2, lightness;
};

RampEnds UnpackRampEnds(float32x2_t saturationByte, float32x2_t lightnessByte)
{
    const float64x2_t scale = vdupq_n_f64(static_cast<double>(k255));
    const float64x2_t s = vmulq_f64(vcvt_f64_f32(saturationByte), scale);
    const float64x2_t l = vmulq_f64(vcvt_f64_f32(lightnessByte), scale);
    RampEnds ends;
    ends.m2 = RampTop(l, s);
    ends.m1 = vcvt_f32_f64(vsubq_f64(vaddq_f64(l, l), vcvt_f64_f32(ends.m2)));
    ends.lightness = vcvt_f32_f64(l);
    return ends;
}

// Four pixels' m1, m2, lightness and ramp value times 255, in float.
struct Synthesis {
    float32x4_t m1, m2, lightness, ramp;
};

Synthesis Synthesize(float32x4_t saturationByte, float32x4_t lightnessByte, float32x4_t x)
{
    const RampEnds low = UnpackRampEnds(vget_low_f32(saturationByte), vget_low_f32(lightnessByte));
    const RampEnds high = UnpackRampEnds(vget_high_f32(saturationByte), vget_high_f32(lightnessByte));
    Synthesis out;
    out.m1 = vcombine_f32(low.m1, high.m1);
    out.m2 = vcombine_f32(low.m2, high.m2);
    out.lightness = vcombine_f32(low.lightness, high.lightness);
    out.ramp = vcombine_f32(ScaledRamp(low.m1, low.m2, vget_low_f32(x)),
                            ScaledRamp(high.m1, high.m2, vget_high_f32(x)));
    return out;
}

// Eight packed HLS pixels to blue, green and red. The hue 0..510 reduced
// below 360 resolves HlsValue by sector as in the adjustment pass. Unlike
// there, a grey (saturation byte 0) has its own bytes: here m1 comes from
// the lightness in double and need not equal it.
void UnpackBlock(const uint8_t* in, uint8_t* out)
{
    const Channels c = LoadPixels(in);  // hue byte, saturation byte, lightness byte
    uint16x8_t hue = vshll_n_u8(c.blue, 1);
    hue = vsubq_u16(hue, vandq_u16(vcgtq_u16(hue, vdupq_n_u16(359)), vdupq_n_u16(360)));
    const uint16x8_t sector = Sector(hue);
    const uint16x8_t x = RampPosition(hue, sector);
    const uint16x8_t saturation = vmovl_u8(c.green);
    const uint16x8_t lightness = vmovl_u8(c.red);
    const Synthesis low = Synthesize(LowFloats(saturation), LowFloats(lightness), LowFloats(x));
    const Synthesis high = Synthesize(HighFloats(saturation), HighFloats(lightness), HighFloats(x));
    const uint8x8_t grey = ChannelBytes(low.lightness, high.lightness);
    const uint8x8_t isGrey = vceq_u8(c.green, vdup_n_u8(0));
    const uint8x8_t m1 = vbsl_u8(isGrey, grey, ChannelBytes(low.m1, high.m1));
    const uint8x8_t m2 = vbsl_u8(isGrey, grey, ChannelBytes(low.m2, high.m2));
    const uint8x8_t ramp = vbsl_u8(isGrey, grey, RoundedBytes(low.ramp, high.ramp));
    StoreBySector(m1, m2, ramp, vmovn_u16(sector), out);
}

}  // namespace

void PackRowNeon(const uint8_t* source, uint8_t* destination, size_t pixels)
{
    size_t done = 0;
    for (; pixels - done >= kBlock; done += kBlock) PackBlock(source + 3 * done, destination + 3 * done);
    PackRowScalar(source + 3 * done, destination + 3 * done, pixels - done);
}

void UnpackRowNeon(const uint8_t* source, uint8_t* destination, size_t pixels)
{
    size_t done = 0;
    for (; pixels - done >= kBlock; done += kBlock) UnpackBlock(source + 3 * done, destination + 3 * done);
    UnpackRowScalar(source + 3 * done, destination + 3 * done, pixels - done);
}

}  // namespace hlscolor

// The HLS double-hexcone colour model, one small function per step. Both the
// adjustment pass and the whole-image conversions are built from these; the
// comments name where a value is rounded, because each rounding decides
// output bytes.
//
// Vector kernels must not include this header: its inline functions would be
// compiled with their instruction set and could replace the baseline copies.
#ifndef HLSFILTER_COLOR_HLS_MODEL_H
#define HLSFILTER_COLOR_HLS_MODEL_H

#include <stdint.h>

#include "hls_adjust.h"
#include "hls_constants.h"

namespace hlscolor {

// max, min and their sum and difference: everything analysis needs besides
// the channels themselves.
// Where a colour pixel in `order` keeps its blue and its red.
constexpr int BlueByte(ChannelOrder order) { return order == ChannelOrder::kBgr ? 0 : 2; }
constexpr int RedByte(ChannelOrder order) { return 2 - BlueByte(order); }

// Blue, green and red as a pixel in `order`.
inline void StoreColour(ChannelOrder order, const uint8_t* bgr, uint8_t* out)
{
    out[BlueByte(order)] = bgr[0];
    out[1] = bgr[1];
    out[RedByte(order)] = bgr[2];
}

struct ChannelRange {
    int32_t max;
    int32_t min;
    int32_t sum;
    int32_t delta;
};

inline ChannelRange MeasureChannels(int32_t blue, int32_t green, int32_t red)
{
    int32_t max = red > green ? red : green;
    if (blue > max) max = blue;
    int32_t min = red < green ? red : green;
    if (blue < min) min = blue;
    return ChannelRange{max, min, max + min, max - min};
}

// 512 - sum, not 510, above the middle lightness.
inline int32_t SaturationDenominator(int32_t sum)
{
    return sum < 256 ? sum : 512 - sum;
}

// Whole degrees 0 to 359 for a pixel that is not grey (delta > 0). Each
// division truncates before the sector offset is added; red wins ties, then
// green.
inline int32_t HueDegrees(int32_t blue, int32_t green, int32_t red, const ChannelRange& range)
{
    int32_t hue;
    if (range.max == red) {
        hue = (green - blue) * 60 / range.delta;
    } else if (range.max == green) {
        hue = (blue - red) * 60 / range.delta + 120;
    } else {
        hue = (red - green) * 60 / range.delta + 240;
    }
    return hue < 0 ? hue + 360 : hue;
}

// The two ends of the ramp between which HlsValue interpolates, computed in
// double and each rounded to single precision as it is formed.
struct Ramp {
    float m1;
    float m2;
};

inline Ramp MakeRamp(double lightness, double saturation)
{
    const float m2 = static_cast<float>(
        lightness < 0.5 ? lightness * (1.0 + saturation)
                        : lightness + saturation - lightness * saturation);
    const float m1 = static_cast<float>(2.0 * lightness - m2);
    return Ramp{m1, m2};
}

// Channel value for a hue in degrees. The hue is brought towards 0 to 360 by
// at most one correction each way; exactly 360 stays and yields m1. The
// result stays in double precision.
inline double HlsValue(float m1, float m2, float hue)
{
    if (hue > 360.0f) hue -= 360.0f;
    if (hue < 0.0f) hue += 360.0f;
    const double lo = m1;
    const double span = static_cast<double>(m2) - lo;
    if (hue < 60.0f) return lo + span * hue * k60;
    if (hue < 180.0f) return m2;
    if (hue < 240.0f) return lo + span * (240.0 - hue) * k60;
    return lo;
}

// Nearest integer, ties to even, for 0 <= value < 2^22: adding 2^23 leaves no
// fraction bits in a float, so the addition itself does the rounding.
inline float RoundHalfEven(float value)
{
    const float shift = 8388608.0f;
    return (value + shift) - shift;
}

// A channel value on the 0 to 1 scale as a byte: times 255, rounded to single
// precision, then to the nearest integer.
inline uint8_t ChannelByte(double value)
{
    return static_cast<uint8_t>(RoundHalfEven(static_cast<float>(value * 255.0)));
}

// Blue, green and red of a coloured pixel: the hue arguments are formed in
// single precision, 120 degrees apart.
inline void SynthesizePixel(const Ramp& ramp, float hue, uint8_t* out)
{
    out[0] = ChannelByte(HlsValue(ramp.m1, ramp.m2, hue - 120.0f));
    out[1] = ChannelByte(HlsValue(ramp.m1, ramp.m2, hue));
    out[2] = ChannelByte(HlsValue(ramp.m1, ramp.m2, hue + 120.0f));
}

inline void SynthesizeGrey(float lightness, uint8_t* out)
{
    const uint8_t value = ChannelByte(lightness);
    out[0] = value;
    out[1] = value;
    out[2] = value;
}

}  // namespace hlscolor

#endif

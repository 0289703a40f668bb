#include "hls_adjust.h"

#include <stddef.h>

#include "fp_environment.h"
#include "hls_adjust_row.h"
#include "hls_model.h"
#include "hlsfilter.h"

namespace hlscolor {

namespace {

template <typename Level>
Level ClampLevel(Level value)
{
    if (value > Level(255)) return Level(255);
    if (value < Level(0)) return Level(0);
    return value;
}

// Hue plus shift in single precision, corrected at most once into range.
float ShiftHue(int32_t hue, int32_t shift)
{
    const float shifted = static_cast<float>(hue + shift);
    if (shifted > 360.0f) return shifted - 360.0f;
    if (shifted < 0.0f) return shifted + 360.0f;
    return shifted;
}

void AdjustPixel(const LevelShift& shift, const uint8_t* in, uint8_t* out)
{
    const int32_t blue = in[0];
    const int32_t green = in[1];
    const int32_t red = in[2];

    // Analysis keeps the half of the lightness and the saturation's fraction.
    const ChannelRange range = MeasureChannels(blue, green, red);
    const double lightness = range.sum * 0.5;
    int32_t hue = 0;
    double saturation = 0.0;
    if (range.delta != 0) {
        saturation = 255.0 * range.delta / SaturationDenominator(range.sum);
        hue = HueDegrees(blue, green, red, range);
    }

    const float shiftedHue = ShiftHue(hue, shift.hue);
    const float shiftedLightness = ClampLevel(static_cast<float>(lightness + shift.lightness));
    const double shiftedSaturation = ClampLevel(saturation + shift.saturation);

    const float unitLightness = static_cast<float>(shiftedLightness * k255);
    const double unitSaturation = shiftedSaturation * k255;

    if (unitSaturation == 0.0) {
        SynthesizeGrey(unitLightness, out);
    } else {
        SynthesizePixel(MakeRamp(unitLightness, unitSaturation), shiftedHue, out);
    }
}

LevelShift MakeLevelShift(const HlsAdjustment& adjustment)
{
    // C's remainder keeps the sign: within -360 to 360 this changes no byte,
    // and beyond it every hue still reaches HlsValue in its usual range.
    return LevelShift{adjustment.hue % 360, LevelOffset(adjustment.lightness),
                      LevelOffset(adjustment.saturation)};
}

}  // namespace

int32_t LevelOffset(int32_t percent)
{
    if (percent > 100) return 255;
    if (percent < -100) return -255;
    return percent * 255 / 100;
}

// The shifted hue H + shift, corrected once, reaches HlsValue only through
// its sector and ramp position, and for those it acts as (H + shift) modulo
// 360: the corrected hue lies in 0..360 and is congruent to it, and 360
// gives every channel what 0 gives (m1, m1, m2). With H = quotient + start,
// the shift joins the start, and so does the 60 the sector steps add.
int32_t SectorStartPlus60(int32_t start, int32_t shift)
{
    const int32_t sum = (start + shift) % 360;
    return (sum < 0 ? sum + 360 : sum) + 60;
}

void AdjustRowScalar(const LevelShift& shift, const uint8_t* source, uint8_t* destination,
                     size_t pixels)
{
    for (size_t i = 0; i < pixels; ++i) {
        AdjustPixel(shift, source + 3 * i, destination + 3 * i);
    }
}

void AdjustImage(HlsKernel kernel, const HlsAdjustment& adjustment, int32_t width, int32_t height,
                 const uint8_t* source, uint8_t* destination)
{
    if (width <= 0 || height <= 0) return;
    const LevelShift shift = MakeLevelShift(adjustment);
    const auto pass = RowOf(kernel, [](auto rows) { return rows.adjust; });
    const DefaultFpEnvironment fpEnvironment;
    const size_t stride = static_cast<size_t>(RowStride(static_cast<uint32_t>(width)));
    for (int32_t row = 0; row < height; ++row) {
        const size_t offset = static_cast<size_t>(row) * stride;
        pass(shift, source + offset, destination + offset, static_cast<size_t>(width));
    }
}

}  // namespace hlscolor

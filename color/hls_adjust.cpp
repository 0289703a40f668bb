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

template <ChannelOrder order>
void AdjustPixel(const LevelShift& shift, const uint8_t* in, uint8_t* out)
{
    const int32_t blue = in[BlueByte(order)];
    const int32_t green = in[1];
    const int32_t red = in[RedByte(order)];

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

    uint8_t bgr[3];
    if (unitSaturation == 0.0) {
        SynthesizeGrey(unitLightness, bgr);
    } else {
        SynthesizePixel(MakeRamp(unitLightness, unitSaturation), shiftedHue, bgr);
    }
    StoreColour(order, bgr, out);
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

template <ChannelOrder order>
void AdjustRowScalar(const LevelShift& shift, const uint8_t* source, uint8_t* destination,
                     size_t pixels)
{
    for (size_t i = 0; i < pixels; ++i) {
        AdjustPixel<order>(shift, source + 3 * i, destination + 3 * i);
    }
}

template void AdjustRowScalar<ChannelOrder::kBgr>(const LevelShift&, const uint8_t*, uint8_t*, size_t);
template void AdjustRowScalar<ChannelOrder::kRgb>(const LevelShift&, const uint8_t*, uint8_t*, size_t);

namespace {

// The pass over rows in one order.
template <ChannelOrder order>
void AdjustRowsInOrder(HlsKernel kernel, const HlsAdjustment& adjustment, uint32_t width,
                       uint32_t rows, const uint8_t* source, ptrdiff_t sourceStride,
                       uint8_t* destination, ptrdiff_t destinationStride)
{
    if (width == 0 || rows == 0) return;
    const LevelShift shift = MakeLevelShift(adjustment);
    const auto pass = RowOf<order>(kernel, [](auto table) { return table.adjust; });
    const DefaultFpEnvironment fpEnvironment;
    for (uint32_t row = 0; row < rows; ++row) {
        pass(shift, source + ptrdiff_t(row) * sourceStride,
             destination + ptrdiff_t(row) * destinationStride, width);
    }
}

}  // namespace

void AdjustImage(HlsKernel kernel, const HlsAdjustment& adjustment, int32_t width, int32_t height,
                 const uint8_t* source, uint8_t* destination)
{
    if (width <= 0 || height <= 0) return;
    const ptrdiff_t stride = static_cast<ptrdiff_t>(RowStride(static_cast<uint32_t>(width)));
    AdjustRowsInOrder<ChannelOrder::kBgr>(kernel, adjustment, static_cast<uint32_t>(width),
                                          static_cast<uint32_t>(height), source, stride,
                                          destination, stride);
}

void AdjustRows(HlsKernel kernel, ChannelOrder order, const HlsAdjustment& adjustment,
                uint32_t width, uint32_t rows, const uint8_t* source, ptrdiff_t sourceStride,
                uint8_t* destination, ptrdiff_t destinationStride)
{
    auto run = order == ChannelOrder::kBgr ? AdjustRowsInOrder<ChannelOrder::kBgr>
                                           : AdjustRowsInOrder<ChannelOrder::kRgb>;
    run(kernel, adjustment, width, rows, source, sourceStride, destination, destinationStride);
}

}  // namespace hlscolor

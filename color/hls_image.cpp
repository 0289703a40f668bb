#include "hls_image.h"

#include <stddef.h>

#include "fp_environment.h"
#include "hls_adjust.h"
#include "hls_adjust_row.h"
#include "hls_model.h"
#include "hlsfilter.h"

namespace {

using namespace hlscolor;

// Integer analysis: every quantity truncated so that it fits a byte.
void PackPixel(const uint8_t* in, uint8_t* out)
{
    const int32_t blue = in[0];
    const int32_t green = in[1];
    const int32_t red = in[2];
    const ChannelRange range = MeasureChannels(blue, green, red);
    int32_t hue = 0;
    int32_t saturation = 0;
    if (range.delta != 0) {
        saturation = 255 * range.delta / SaturationDenominator(range.sum);
        hue = HueDegrees(blue, green, red, range);
    }
    out[0] = static_cast<uint8_t>(hue / 2);
    out[1] = static_cast<uint8_t>(saturation);
    out[2] = static_cast<uint8_t>(range.sum / 2);
}

void UnpackPixel(const uint8_t* in, uint8_t* out)
{
    const float hue = static_cast<float>(2 * in[0]);
    const double saturation = in[1] * static_cast<double>(k255);
    const double lightness = in[2] * static_cast<double>(k255);
    if (saturation == 0.0) {
        SynthesizeGrey(static_cast<float>(lightness), out);
    } else {
        SynthesizePixel(MakeRamp(lightness, saturation), hue, out);
    }
}

int32_t ConvertImage(ConvertRowFunction* convert, uint32_t width, uint32_t height,
                     const uint8_t* source, uint8_t* destination)
{
    if (width == 0 || height == 0 || source == nullptr || destination == nullptr) return 0;
    const size_t stride = static_cast<size_t>(RowStride(width));
    const DefaultFpEnvironment fpEnvironment;
    for (size_t row = 0; row < height; ++row) {
        convert(source + row * stride, destination + row * stride, width);
    }
    return 1;
}

}  // namespace

namespace hlscolor {

void PackRowScalar(const uint8_t* source, uint8_t* destination, size_t pixels)
{
    for (size_t x = 0; x < pixels; ++x) PackPixel(source + 3 * x, destination + 3 * x);
}

void UnpackRowScalar(const uint8_t* source, uint8_t* destination, size_t pixels)
{
    for (size_t x = 0; x < pixels; ++x) UnpackPixel(source + 3 * x, destination + 3 * x);
}

int32_t RgbToHlsImage(HlsKernel kernel, uint32_t width, uint32_t height, const uint8_t* source,
                      uint8_t* destination)
{
    const auto pack = RowOf(kernel, [](auto rows) { return rows.pack; });
    return ConvertImage(pack, width, height, source, destination);
}

int32_t HlsToRgbImage(HlsKernel kernel, uint32_t width, uint32_t height, const uint8_t* source,
                      uint8_t* destination)
{
    const auto unpack = RowOf(kernel, [](auto rows) { return rows.unpack; });
    return ConvertImage(unpack, width, height, source, destination);
}

}  // namespace hlscolor

int32_t RgbToHlsImage(uint32_t width, uint32_t height, const uint8_t* source,
                      uint8_t* destination)
{
    return hlscolor::RgbToHlsImage(hlscolor::ProcessKernel(), width, height, source, destination);
}

int32_t HlsToRgbImage(uint32_t width, uint32_t height, const uint8_t* source,
                      uint8_t* destination)
{
    return hlscolor::HlsToRgbImage(hlscolor::ProcessKernel(), width, height, source, destination);
}

/*
 * Converts images between 24-bit colour and packed HLS, one row at a time. An entry point picks a
 * row function for the kernel and channel order, and ConvertRows calls it once a row under a
 * single floating-point environment. The scalar row functions defined here walk a row pixel by
 * pixel through PackPixel or UnpackPixel. The whole-image forms check their arguments and derive
 * one stride for both buffers, while the row forms take a stride for each buffer and leave pointer
 * checks to the caller.
 */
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
template <ChannelOrder order>
void PackPixel(const uint8_t* in, uint8_t* out)
{
    // All three channels are read before anything is written, so in and out may be the same pixel.
    const int32_t blue = in[BlueByte(order)];
    const int32_t green = in[1];
    const int32_t red = in[RedByte(order)];
    const ChannelRange range = MeasureChannels(blue, green, red);
    int32_t hue = 0;
    int32_t saturation = 0;
    // A grey pixel, black and white included, has no hue, so hue and saturation both stay 0.
    if (range.delta != 0) {
        // The multiplication comes first because the division truncates: delta over the
        // denominator alone would lose its fraction.
        saturation = 255 * range.delta / SaturationDenominator(range.sum);
        hue = HueDegrees(blue, green, red, range);
    }
    // Halving makes degrees fit a byte, at the cost of the odd ones: 359 is stored as 179 and
    // unpacks as 358.
    out[0] = static_cast<uint8_t>(hue / 2);
    out[1] = static_cast<uint8_t>(saturation);
    // The sum of the largest and smallest channels is at most 510, so its half fits a byte; a sum
    // of 255 gives 127.
    out[2] = static_cast<uint8_t>(range.sum / 2);
}

template <ChannelOrder order>
void UnpackPixel(const uint8_t* in, uint8_t* out)
{
    // Any byte is accepted, so this reaches 510, past a full turn.
    const float hue = static_cast<float>(2 * in[0]);
    // The single-precision k255 is widened, keeping its rounding; a double 1.0 / 255.0 is a
    // different factor and could change output bytes.
    const double saturation = in[1] * static_cast<double>(k255);
    const double lightness = in[2] * static_cast<double>(k255);
    uint8_t bgr[3];
    // The exact comparison is sound: the product is zero only when the saturation byte is 0.
    if (saturation == 0.0) {
        SynthesizeGrey(static_cast<float>(lightness), bgr);
    } else {
        SynthesizePixel(MakeRamp(lightness, saturation), hue, bgr);
    }
    // Synthesis works in blue, green, red order, and the caller's order is applied only here,
    // after the last read of in.
    StoreColour(order, bgr, out);
}

// Converts rows; the caller checks its arguments.
void ConvertRows(ConvertRowFunction* convert, uint32_t width, uint32_t rows,
                 const uint8_t* source, ptrdiff_t sourceStride, uint8_t* destination,
                 ptrdiff_t destinationStride)
{
    // Constructed once, outside the loop, so that it covers every row and ends only after the
    // last.
    const DefaultFpEnvironment fpEnvironment;
    for (uint32_t row = 0; row < rows; ++row) {
        // The row number is made signed before multiplying so that a negative stride works: row 2
        // at stride -96 starts 192 bytes before the first row.
        convert(source + ptrdiff_t(row) * sourceStride,
                destination + ptrdiff_t(row) * destinationStride, width);
    }
}

template <ChannelOrder order>
ConvertRowFunction* PackRowOf(HlsKernel kernel)
{
    return RowOf<order>(kernel, [](auto rows) { return rows.pack; });
}

template <ChannelOrder order>
ConvertRowFunction* UnpackRowOf(HlsKernel kernel)
{
    return RowOf<order>(kernel, [](auto rows) { return rows.unpack; });
}

int32_t ConvertImage(ConvertRowFunction* convert, uint32_t width, uint32_t height,
                     const uint8_t* source, uint8_t* destination)
{
    if (width == 0 || height == 0 || source == nullptr || destination == nullptr) return 0;
    const ptrdiff_t stride = static_cast<ptrdiff_t>(RowStride(width));
    ConvertRows(convert, width, height, source, stride, destination, stride);
    return 1;
}

}  // namespace

namespace hlscolor {

template <ChannelOrder order>
void PackRowScalar(const uint8_t* source, uint8_t* destination, size_t pixels)
{
    // Touches exactly 3 x pixels bytes, so padding after the row is left alone.
    for (size_t x = 0; x < pixels; ++x) PackPixel<order>(source + 3 * x, destination + 3 * x);
}

template <ChannelOrder order>
void UnpackRowScalar(const uint8_t* source, uint8_t* destination, size_t pixels)
{
    for (size_t x = 0; x < pixels; ++x) UnpackPixel<order>(source + 3 * x, destination + 3 * x);
}

// The template bodies are in this file, so both channel orders are instantiated here for other
// files to link against.
template void PackRowScalar<ChannelOrder::kBgr>(const uint8_t*, uint8_t*, size_t);
template void PackRowScalar<ChannelOrder::kRgb>(const uint8_t*, uint8_t*, size_t);
template void UnpackRowScalar<ChannelOrder::kBgr>(const uint8_t*, uint8_t*, size_t);
template void UnpackRowScalar<ChannelOrder::kRgb>(const uint8_t*, uint8_t*, size_t);

int32_t RgbToHlsImage(HlsKernel kernel, uint32_t width, uint32_t height, const uint8_t* source,
                      uint8_t* destination)
{
    return ConvertImage(PackRowOf<ChannelOrder::kBgr>(kernel), width, height, source, destination);
}

int32_t HlsToRgbImage(HlsKernel kernel, uint32_t width, uint32_t height, const uint8_t* source,
                      uint8_t* destination)
{
    return ConvertImage(UnpackRowOf<ChannelOrder::kBgr>(kernel), width, height, source,
                        destination);
}

// The order describes only the colour side; the packed pixel is hue, saturation, lightness either
// way. The run-time order becomes a template argument here, once a call, not once a pixel.
void RgbToHlsRows(HlsKernel kernel, ChannelOrder order, uint32_t width, uint32_t rows,
                  const uint8_t* source, ptrdiff_t sourceStride, uint8_t* destination,
                  ptrdiff_t destinationStride)
{
    if (width == 0 || rows == 0) return;
    ConvertRows(order == ChannelOrder::kBgr ? PackRowOf<ChannelOrder::kBgr>(kernel)
                                            : PackRowOf<ChannelOrder::kRgb>(kernel),
                width, rows, source, sourceStride, destination, destinationStride);
}

void HlsToRgbRows(HlsKernel kernel, ChannelOrder order, uint32_t width, uint32_t rows,
                  const uint8_t* source, ptrdiff_t sourceStride, uint8_t* destination,
                  ptrdiff_t destinationStride)
{
    if (width == 0 || rows == 0) return;
    ConvertRows(order == ChannelOrder::kBgr ? UnpackRowOf<ChannelOrder::kBgr>(kernel)
                                            : UnpackRowOf<ChannelOrder::kRgb>(kernel),
                width, rows, source, sourceStride, destination, destinationStride);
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

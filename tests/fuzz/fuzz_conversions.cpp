// Both whole-image conversions on arbitrary bytes, in exactly sized buffers:
// every kernel writes the scalar one's bytes, in place equals separate
// buffers, the padding is left alone, and analysis yields hue bytes of at
// most 179.
#include <stdlib.h>
#include <string.h>

#include <initializer_list>

#include "fuzz_input.h"
#include "hls_adjust.h"
#include "hls_image.h"
#include "hlsfilter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzInput input(data, size);
    const uint32_t width = 1 + input.Byte() % 40;
    const uint32_t height = 1 + input.Byte() % 5;
    const size_t stride = size_t(RowStride(width));
    const size_t length = stride * height;
    uint8_t* source = static_cast<uint8_t*>(malloc(length));
    uint8_t* separate = static_cast<uint8_t*>(malloc(length));
    input.Fill(source, length);
    for (auto convert : {RgbToHlsImage, HlsToRgbImage}) {
        memcpy(separate, source, length);
        if (convert(width, height, source, separate) != 1) abort();
        for (size_t y = 0; y < height; ++y) {
            for (size_t i = 3 * size_t(width); i < stride; ++i) {
                if (separate[y * stride + i] != source[y * stride + i]) abort();
            }
            for (size_t x = 0; convert == RgbToHlsImage && x < width; ++x) {
                if (separate[y * stride + 3 * x] > 179) abort();
            }
        }
        uint8_t* scalar = static_cast<uint8_t*>(malloc(length));
        memcpy(scalar, source, length);
        const auto withKernel = convert == RgbToHlsImage ? hlscolor::RgbToHlsImage : hlscolor::HlsToRgbImage;
        withKernel(hlscolor::HlsKernel::kScalar, width, height, source, scalar);
        if (memcmp(scalar, separate, length) != 0) abort();
        free(scalar);
        if (convert(width, height, source, source) != 1) abort();
        if (memcmp(source, separate, length) != 0) abort();
    }
    free(separate);
    free(source);
    return 0;
}

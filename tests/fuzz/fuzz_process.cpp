// The adjustment pass on small images of any shape and any adjustments, in
// buffers of exactly height x RowStride(width) bytes so that the sanitizer
// sees any access past them. Every kernel must write the scalar pass's bytes
// and leave the row padding alone, in place or not.
#include <stdlib.h>
#include <string.h>

#include <initializer_list>
#include <vector>

#include "fuzz_input.h"
#include "hls_adjust.h"
#include "hls_filter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzInput input(data, size);
    const int32_t width = 1 + input.Byte() % 70;
    const int32_t height = 1 + input.Byte() % 6;
    HlsFilter filter;
    filter.SetValues(input.Adjustment(), input.Adjustment(), input.Adjustment());
    const size_t stride = size_t(RowStride(uint32_t(width)));
    const size_t length = stride * size_t(height);

    uint8_t* source = static_cast<uint8_t*>(malloc(length));
    input.Fill(source, length);
    uint8_t* expected = static_cast<uint8_t*>(malloc(length));
    memcpy(expected, source, length);
    const hlscolor::HlsAdjustment adjustment{filter.hue, filter.lightness, filter.saturation};
    hlscolor::AdjustImage(hlscolor::HlsKernel::kScalar, adjustment, width, height, source, expected);
    for (size_t y = 0; y < size_t(height); ++y) {
        for (size_t i = 3 * size_t(width); i < stride; ++i) {
            if (expected[y * stride + i] != source[y * stride + i]) abort();
        }
    }

    uint8_t* separate = static_cast<uint8_t*>(malloc(length));
    memcpy(separate, source, length);
    const hlscolor::HlsKernel best = hlscolor::BestKernel(hlscolor::DetectCpuFeatures());
    for (hlscolor::HlsKernel kernel : {hlscolor::HlsKernel::kScalar, best}) {
        hlscolor::AdjustImage(kernel, adjustment, width, height, source, separate);
        if (memcmp(separate, expected, length) != 0) abort();
    }
    if (filter.Process(width, height, source, source, 0) != 1) abort();
    if (memcmp(source, expected, length) != 0) abort();
    free(separate);
    free(expected);
    free(source);
    return 0;
}

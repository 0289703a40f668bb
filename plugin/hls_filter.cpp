/*
 * Binds three stored adjustments to a kernel picked once at construction. Process passes both to
 * AdjustImage, so a SetValues call takes effect from the next Process on.
 */
#include "hls_filter.h"

#include <stdlib.h>

#include "hls_adjust.h"

HlsFilter::HlsFilter()
    : hue(0), lightness(0), saturation(0),
      kernel(hlscolor::BestKernel(hlscolor::DetectCpuFeatures()))
{
}

FilterId HlsFilter::GetId() const
{
    return kHlsFilterId;
}

int32_t HlsFilter::Process(int32_t width, int32_t height, const uint8_t* source,
                           uint8_t* destination, int32_t /*reserved*/) const
{
    // Null buffers are the one case answered with 0; width and height go on as given.
    if (source == nullptr || destination == nullptr) return 0;
    hlscolor::AdjustImage(kernel, hlscolor::HlsAdjustment{hue, lightness, saturation}, width,
                          height, source, destination);
    return 1;
}

void HlsFilter::SetValues(int32_t hueDegrees, int32_t lightnessPercent, int32_t saturationPercent)
{
    hue = hueDegrees;
    lightness = lightnessPercent;
    saturation = saturationPercent;
}

void* HlsFilter::operator new(size_t size) noexcept
{
    return malloc(size);
}

// Pairs with the malloc in operator new.
void HlsFilter::operator delete(void* memory) noexcept
{
    free(memory);
}

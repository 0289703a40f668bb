// The hue, lightness and saturation filter behind CreateInstance.
#ifndef HLSFILTER_PLUGIN_HLS_FILTER_H
#define HLSFILTER_PLUGIN_HLS_FILTER_H

#include <stddef.h>
#include <stdint.h>

#include "hlsfilter.h"
#include "kernel_choice.h"

// "HLS " as a FilterId.
constexpr FilterId kHlsFilterId = 0x20534C48;

class HlsFilter : public FilterBase {
public:
    // Asks the CPU for the kernel that every Process of this object runs.
    HlsFilter();

    FilterId GetId() const override;
    int32_t Process(int32_t width, int32_t height, const uint8_t* source,
                    uint8_t* destination, int32_t reserved) const override;

    // Builds the record "HLS  HVAL<hue> LVAL<lightness> SVAL<saturation>;"
    // afresh on every call.
    const char* GetParams() override;
    // Reads the adjustments from the first record of text; see
    // param_record.cpp for the rules.
    const char* SetParams(const char* text) override;

    // Stores the three adjustments as given, without checking them.
    void SetValues(int32_t hueDegrees, int32_t lightnessPercent, int32_t saturationPercent);

    // Objects live on the library's own heap whatever the host does to the
    // global operators; a null result makes the new-expression yield null.
    static void* operator new(size_t size) noexcept;
    static void operator delete(void* memory) noexcept;

    int32_t hue;         // degrees
    int32_t lightness;   // percent
    int32_t saturation;  // percent

private:
    hlscolor::HlsKernel kernel;
};

#endif

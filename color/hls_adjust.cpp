#include "hls_adjust.h"

#include <stddef.h>
#if defined(HLSFILTER_HAVE_AVX2)
#include <cpuid.h>
#endif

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


using RowPass = void (*)(const LevelShift&, const uint8_t*, uint8_t*, size_t);

RowPass ChooseRowPass([[maybe_unused]] HlsKernel kernel)
{
#if defined(HLSFILTER_HAVE_AVX2)
    if ((kernel == HlsKernel::kBest || kernel == HlsKernel::kAvx2) && CpuRunsAvx2()) {
        return AdjustRowAvx2;
    }
#endif
    return AdjustRowScalar;
}

LevelShift MakeLevelShift(const HlsAdjustment& adjustment)
{
    // C's remainder keeps the sign: within -360 to 360 this changes no byte,
    // and beyond it every hue still reaches HlsValue in its usual range.
    return LevelShift{adjustment.hue % 360, LevelOffset(adjustment.lightness),
                      LevelOffset(adjustment.saturation)};
}

}  // namespace

#if defined(HLSFILTER_HAVE_AVX2)
bool CpuRunsAvx2()
{
    unsigned eax, ebx, ecx, edx;
    if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return false;
    const unsigned osxsave = 1u << 27, avx = 1u << 28;
    if ((ecx & (osxsave | avx)) != (osxsave | avx)) return false;
    unsigned xcr0Low, xcr0High;
    __asm__("xgetbv" : "=a"(xcr0Low), "=d"(xcr0High) : "c"(0));
    if ((xcr0Low & 0x6) != 0x6) return false;  // SSE and AVX state
    if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) return false;
    return (ebx & (1u << 5)) != 0;
}
#endif

bool KernelSupported(HlsKernel kernel)
{
    if (kernel != HlsKernel::kAvx2) return true;
#if defined(HLSFILTER_HAVE_AVX2)
    return CpuRunsAvx2();
#else
    return false;
#endif
}

int32_t LevelOffset(int32_t percent)
{
    if (percent > 100) return 255;
    if (percent < -100) return -255;
    return percent * 255 / 100;
}

void AdjustRowScalar(const LevelShift& shift, const uint8_t* source, uint8_t* destination,
                     size_t pixels)
{
    for (size_t i = 0; i < pixels; ++i) {
        AdjustPixel(shift, source + 3 * i, destination + 3 * i);
    }
}

void AdjustImage(const HlsAdjustment& adjustment, int32_t width, int32_t height,
                 const uint8_t* source, uint8_t* destination, HlsKernel kernel)
{
    if (width <= 0 || height <= 0) return;
    const LevelShift shift = MakeLevelShift(adjustment);
    const RowPass pass = ChooseRowPass(kernel);
    const size_t stride = static_cast<size_t>(RowStride(static_cast<uint32_t>(width)));
    for (int32_t row = 0; row < height; ++row) {
        const size_t offset = static_cast<size_t>(row) * stride;
        pass(shift, source + offset, destination + offset, static_cast<size_t>(width));
    }
}

}  // namespace hlscolor

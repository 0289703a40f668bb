// Row-level entry points of the adjustment pass and the whole-image
// conversions, shared by the kernels.
#ifndef HLSFILTER_COLOR_HLS_ADJUST_ROW_H
#define HLSFILTER_COLOR_HLS_ADJUST_ROW_H

#include <stddef.h>
#include <stdint.h>

namespace hlscolor {

// The adjustment as the per-pixel steps use it, derived once per pass.
struct LevelShift {
    int32_t hue;         // degrees, reduced into -359 to 359
    int32_t lightness;   // levels, -255 to 255
    int32_t saturation;  // levels, -255 to 255
};

// Where the vector passes start the whole-degree hue of a pixel whose
// largest channel gives it `start` (0, 120 or 240), under a hue shift of
// -359 to 359: the shifted start modulo 360, plus the 60 their sector steps
// add, 60..419.
int32_t SectorStartPlus60(int32_t start, int32_t shift);

// The reference pass over one row of pixels; source and destination may be
// the same row.
void AdjustRowScalar(const LevelShift& shift, const uint8_t* source, uint8_t* destination,
                     size_t pixels);

// The conversions of one row, to packed HLS and back.
void PackRowScalar(const uint8_t* source, uint8_t* destination, size_t pixels);
void UnpackRowScalar(const uint8_t* source, uint8_t* destination, size_t pixels);

#if defined(HLSFILTER_HAVE_AVX2)
// The same with AVX2, for a CPU where KernelRuns(HlsKernel::kAvx2).
void AdjustRowAvx2(const LevelShift& shift, const uint8_t* source, uint8_t* destination,
                   size_t pixels);
void PackRowAvx2(const uint8_t* source, uint8_t* destination, size_t pixels);
void UnpackRowAvx2(const uint8_t* source, uint8_t* destination, size_t pixels);
#endif

#if defined(HLSFILTER_HAVE_AVX512)
// The same with AVX-512, for a CPU where KernelRuns(HlsKernel::kAvx512).
void AdjustRowAvx512(const LevelShift& shift, const uint8_t* source, uint8_t* destination,
                     size_t pixels);
void PackRowAvx512(const uint8_t* source, uint8_t* destination, size_t pixels);
void UnpackRowAvx512(const uint8_t* source, uint8_t* destination, size_t pixels);
#endif

#if defined(HLSFILTER_HAVE_NEON)
// The same with NEON, which every aarch64 CPU runs.
void AdjustRowNeon(const LevelShift& shift, const uint8_t* source, uint8_t* destination,
                   size_t pixels);
void PackRowNeon(const uint8_t* source, uint8_t* destination, size_t pixels);
void UnpackRowNeon(const uint8_t* source, uint8_t* destination, size_t pixels);
#endif

}  // namespace hlscolor

#endif

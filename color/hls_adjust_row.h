// Row-level entry points of the adjustment pass and the whole-image
// conversions, and each kernel's table of them.
#ifndef HLSFILTER_COLOR_HLS_ADJUST_ROW_H
#define HLSFILTER_COLOR_HLS_ADJUST_ROW_H

#include <stddef.h>
#include <stdint.h>

#include "kernel_choice.h"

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

using AdjustRowFunction = void(const LevelShift& shift, const uint8_t* source,
                               uint8_t* destination, size_t pixels);
using ConvertRowFunction = void(const uint8_t* source, uint8_t* destination, size_t pixels);

// The reference rows. Source and destination may be the same row.
AdjustRowFunction AdjustRowScalar;
ConvertRowFunction PackRowScalar, UnpackRowScalar;  // to packed HLS and back

// Each vector kernel's rows, the pass in its own file and the conversions
// in another, compiled with the instruction set's flags.
#if defined(HLSFILTER_HAVE_AVX2)
AdjustRowFunction AdjustRowAvx2;
ConvertRowFunction PackRowAvx2, UnpackRowAvx2;
#endif
#if defined(HLSFILTER_HAVE_AVX512)
AdjustRowFunction AdjustRowAvx512;
ConvertRowFunction PackRowAvx512, UnpackRowAvx512;
#endif
#if defined(HLSFILTER_HAVE_NEON)
AdjustRowFunction AdjustRowNeon;
ConvertRowFunction PackRowNeon, UnpackRowNeon;
#endif

// One table of rows per kernel.
template <AdjustRowFunction* adjustRow, ConvertRowFunction* packRow, ConvertRowFunction* unpackRow>
struct Rows {
    static constexpr AdjustRowFunction* adjust = adjustRow;
    static constexpr ConvertRowFunction* pack = packRow;
    static constexpr ConvertRowFunction* unpack = unpackRow;
};
using ScalarRows = Rows<AdjustRowScalar, PackRowScalar, UnpackRowScalar>;
#if defined(HLSFILTER_HAVE_AVX2)
using Avx2Rows = Rows<AdjustRowAvx2, PackRowAvx2, UnpackRowAvx2>;
#endif
#if defined(HLSFILTER_HAVE_AVX512)
using Avx512Rows = Rows<AdjustRowAvx512, PackRowAvx512, UnpackRowAvx512>;
#endif
#if defined(HLSFILTER_HAVE_NEON)
using NeonRows = Rows<AdjustRowNeon, PackRowNeon, UnpackRowNeon>;
#endif

// pick(table) of the kernel's table, or of the scalar one for a kernel this
// build lacks, as RowOf(kernel, [](auto rows) { return rows.adjust; }). A
// program links only the rows it picks: the plug-in, which only adjusts,
// holds no conversion.
template <typename Pick>
auto RowOf(HlsKernel kernel, Pick pick)
{
    switch (kernel) {
#if defined(HLSFILTER_HAVE_AVX2)
    case HlsKernel::kAvx2: return pick(Avx2Rows{});
#endif
#if defined(HLSFILTER_HAVE_AVX512)
    case HlsKernel::kAvx512: return pick(Avx512Rows{});
#endif
#if defined(HLSFILTER_HAVE_NEON)
    case HlsKernel::kNeon: return pick(NeonRows{});
#endif
    default: return pick(ScalarRows{});
    }
}

}  // namespace hlscolor

#endif

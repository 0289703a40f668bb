// Row-level entry points of the adjustment pass and the whole-image
// conversions, and each kernel's table of them.
#ifndef HLSFILTER_COLOR_HLS_ADJUST_ROW_H
#define HLSFILTER_COLOR_HLS_ADJUST_ROW_H

#include <stddef.h>
#include <stdint.h>

#include "hls_adjust.h"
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

// The reference rows, and each vector kernel's, the pass in its own file
// and the conversions in another, compiled with the instruction set's
// flags; for colour pixels in `order` (packed HLS pixels keep theirs).
// Source and destination may be the same row.
#define HLSFILTER_DECLARE_ROWS(kernel)                                                          \
    template <ChannelOrder order>                                                               \
    void AdjustRow##kernel(const LevelShift& shift, const uint8_t* source, uint8_t* destination, \
                           size_t pixels);                                                      \
    template <ChannelOrder order>                                                               \
    void PackRow##kernel(const uint8_t* source, uint8_t* destination, size_t pixels);           \
    template <ChannelOrder order>                                                               \
    void UnpackRow##kernel(const uint8_t* source, uint8_t* destination, size_t pixels);         \
    template <ChannelOrder order>                                                               \
    using kernel##Rows = Rows<AdjustRow##kernel<order>, PackRow##kernel<order>,                 \
                              UnpackRow##kernel<order>>;

// One table of rows per kernel and order.
template <AdjustRowFunction* adjustRow, ConvertRowFunction* packRow, ConvertRowFunction* unpackRow>
struct Rows {
    static constexpr AdjustRowFunction* adjust = adjustRow;
    static constexpr ConvertRowFunction* pack = packRow;
    static constexpr ConvertRowFunction* unpack = unpackRow;
};

HLSFILTER_DECLARE_ROWS(Scalar)
#if defined(HLSFILTER_HAVE_AVX2)
HLSFILTER_DECLARE_ROWS(Avx2)
#endif
#if defined(HLSFILTER_HAVE_AVX512)
HLSFILTER_DECLARE_ROWS(Avx512)
#endif
#if defined(HLSFILTER_HAVE_NEON)
HLSFILTER_DECLARE_ROWS(Neon)
#endif
#undef HLSFILTER_DECLARE_ROWS

// pick(table) of the kernel's table, or of the scalar one for a kernel this
// build lacks, as RowOf<order>(kernel, [](auto rows) { return rows.adjust; }). A
// program links only the rows it picks: the plug-in, which only adjusts,
// holds no conversion.
template <ChannelOrder order, typename Pick>
auto RowOf(HlsKernel kernel, Pick pick)
{
    switch (kernel) {
#if defined(HLSFILTER_HAVE_AVX2)
    case HlsKernel::kAvx2: return pick(Avx2Rows<order>{});
#endif
#if defined(HLSFILTER_HAVE_AVX512)
    case HlsKernel::kAvx512: return pick(Avx512Rows<order>{});
#endif
#if defined(HLSFILTER_HAVE_NEON)
    case HlsKernel::kNeon: return pick(NeonRows<order>{});
#endif
    default: return pick(ScalarRows<order>{});
    }
}

}  // namespace hlscolor

#endif

// The HLS adjustment pass over a whole image buffer (3 bytes per pixel in the
// order blue, green, red; rows RowStride(width) bytes apart).
#ifndef HLSFILTER_COLOR_HLS_ADJUST_H
#define HLSFILTER_COLOR_HLS_ADJUST_H

#include <stddef.h>
#include <stdint.h>

#include "kernel_choice.h"

namespace hlscolor {

// The order of a colour pixel's three bytes: the image buffer's blue,
// green, red, or red, green, blue (most Python images').
enum class ChannelOrder { kBgr, kRgb };

// A hue shift in degrees and lightness and saturation changes in percent;
// percentages beyond -100 and 100 act as -100 and 100.
struct HlsAdjustment {
    int32_t hue;
    int32_t lightness;
    int32_t saturation;
};

// Adjusts every pixel of source into destination, which may be the same
// buffer, with a kernel that KernelRuns on this CPU. A width or height of 0
// or less processes nothing. Both buffers must be non-null and hold height
// rows of RowStride(width) bytes. Like the conversions, it computes in its
// own floating-point state and gives the caller's back (fp_environment.h).
void AdjustImage(HlsKernel kernel, const HlsAdjustment& adjustment, int32_t width, int32_t height,
                 const uint8_t* source, uint8_t* destination);

// The whole-image conversions of hls_image.h with a kernel that KernelRuns
// on this CPU.
int32_t RgbToHlsImage(HlsKernel kernel, uint32_t width, uint32_t height, const uint8_t* source,
                      uint8_t* destination);
int32_t HlsToRgbImage(HlsKernel kernel, uint32_t width, uint32_t height, const uint8_t* source,
                      uint8_t* destination);

// The same over `rows` rows of `width` pixels whose colour pixels are in
// `order`, each row `stride` bytes after the previous (any sign); the bytes
// between rows are left alone. A row of source and one of destination may
// be the same row, but must not overlap otherwise.
void AdjustRows(HlsKernel kernel, ChannelOrder order, const HlsAdjustment& adjustment,
                uint32_t width, uint32_t rows, const uint8_t* source, ptrdiff_t sourceStride,
                uint8_t* destination, ptrdiff_t destinationStride);
void RgbToHlsRows(HlsKernel kernel, ChannelOrder order, uint32_t width, uint32_t rows,
                  const uint8_t* source, ptrdiff_t sourceStride, uint8_t* destination,
                  ptrdiff_t destinationStride);
void HlsToRgbRows(HlsKernel kernel, ChannelOrder order, uint32_t width, uint32_t rows,
                  const uint8_t* source, ptrdiff_t sourceStride, uint8_t* destination,
                  ptrdiff_t destinationStride);

// The lightness or saturation percentage as levels of the 0 to 255 scale:
// -255 to 255, truncated toward zero.
int32_t LevelOffset(int32_t percent);

}  // namespace hlscolor

#endif

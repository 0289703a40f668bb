// Single-precision scale factors of the colour model. Synthesis multiplies by
// these and never divides by 255 or 60, so their exact bit patterns
// (0x3B808081 and 0x3C888889) are part of every output byte.
#ifndef HLSFILTER_COLOR_HLS_CONSTANTS_H
#define HLSFILTER_COLOR_HLS_CONSTANTS_H

namespace hlscolor {

constexpr float k255 = 1.0f / 255.0f;
constexpr float k60 = 1.0f / 60.0f;

}  // namespace hlscolor

#endif

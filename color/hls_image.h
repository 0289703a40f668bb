// Whole-image conversions between 24-bit colour and packed HLS.
//
// Both images have the same layout: height rows of RowStride(width) bytes,
// 3 bytes per pixel. An image buffer's pixel is blue, green, red; a packed
// HLS pixel is the hue in degrees halved (0 to 179), the saturation (0 to
// 255) and the lightness (0 to 255), all truncated.
//
// Each function returns 1 when it converted every pixel and 0, writing
// nothing, when width or height is 0 or a pointer is null. source and
// destination may be the same buffer; the bytes between a row's last pixel
// and the next row are left alone. Neither needs a particular
// floating-point state: whatever rounding mode, flush-to-zero or
// denormals-are-zero setting and exception masks the calling thread has,
// they write the same bytes, take no floating-point trap and return with
// the thread's floating-point control and status as they found them.
#ifndef HLSFILTER_COLOR_HLS_IMAGE_H
#define HLSFILTER_COLOR_HLS_IMAGE_H

#include <stdint.h>

int32_t RgbToHlsImage(uint32_t width, uint32_t height, const uint8_t* source,
                      uint8_t* destination);

// Accepts any bytes, including hue bytes above 179.
int32_t HlsToRgbImage(uint32_t width, uint32_t height, const uint8_t* source,
                      uint8_t* destination);

#endif

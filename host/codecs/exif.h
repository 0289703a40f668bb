// The EXIF fields formats without EXIF still hold: the orientation (1 to
// 8, how to turn the stored pixels for display) and the resolution. The
// pixels are never turned here; the tag is carried so that viewers do.
#ifndef HLSFILTER_HOST_EXIF_H
#define HLSFILTER_HOST_EXIF_H

#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "picture.h"

// The orientation in the first directory of an EXIF block; 0 when absent
// or unreadable.
int ExifOrientation(const std::vector<uint8_t>& exif);

// True when the block holds nothing but its orientation.
bool ExifHoldsOnlyOrientation(const std::vector<uint8_t>& exif);

// The resolution in the first directory; unknown when absent or unreadable.
Resolution ExifResolution(const std::vector<uint8_t>& exif);

// A little-endian EXIF block holding only this orientation.
std::vector<uint8_t> ExifWithOrientation(int orientation);

#endif

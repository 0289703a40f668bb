// The EXIF reader on arbitrary bytes, held in a block of exactly their
// size, so that a read past its end is a sanitizer's finding.
#include <vector>

#include "exif.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::vector<uint8_t> exif(data, data + size);
    const int orientation = ExifOrientation(exif);
    if (orientation < 0 || orientation > 8) __builtin_trap();
    if (ExifHoldsOnlyOrientation(exif) && orientation == 0) __builtin_trap();
    static_cast<void>(ExifResolution(exif));
    return 0;
}

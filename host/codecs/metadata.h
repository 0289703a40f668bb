// What a writer keeps of a picture beside its colours: the metadata each
// format can hold, and whether one sample per pixel is enough.
#ifndef HLSFILTER_HOST_METADATA_H
#define HLSFILTER_HOST_METADATA_H

#include <stddef.h>

#include <string>

#include "image_format.h"
#include "picture.h"

// The largest EXIF and XMP one JPEG marker segment holds, after its
// signature, and the largest ICC profile its 255 numbered pieces hold.
constexpr size_t kJpegExifBytes = 65533 - 6;
constexpr size_t kJpegXmpBytes = 65533 - 29;
constexpr size_t kJpegIccPieceBytes = 65533 - 14;
constexpr size_t kJpegIccBytes = 255 * kJpegIccPieceBytes;

// False when the colour profile needs colour: then a picture is written
// with three samples a pixel even if every pixel is grey.
bool ProfileAllowsGrey(const Metadata& metadata);

// True when every pixel is grey (equal channels) and no colour profile
// needs colour, so that an encoder may write one sample per pixel.
bool WriteAsGrey(const Picture& picture, unsigned threads);
// True unless a colour profile needs colour: the half of WriteAsGrey known
// before the pixels.
bool ProfileAllowsGrey(const Metadata& metadata);

// The parts of the metadata a file of this format cannot hold, e.g.
// "EXIF, PNG tEXt"; empty when all of it is kept.
std::string MetadataNotKept(const Metadata& metadata, ImageFormat format);

#endif

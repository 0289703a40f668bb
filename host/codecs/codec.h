// Reading and writing image files: the dispatch to each format's file by
// content (reading) or by name (writing). Decoders read from an
// ImageSource and refuse a picture above the limits before allocating it;
// they throw FileError naming the source.
#ifndef HLSFILTER_HOST_CODEC_H
#define HLSFILTER_HOST_CODEC_H

#include <stdint.h>
#include <stdio.h>

#include <string>

#include "decode_limits.h"
#include "image_format.h"
#include "image_source.h"
#include "picture.h"

// The format named by a file's extension (case-insensitive); false if none.
bool FormatFromExtension(const std::string& path, ImageFormat& format);
const char* FormatName(ImageFormat format);
bool FormatIsLossless(ImageFormat format, const EncodeSettings& settings);
bool FormatKeepsAlpha(ImageFormat format);

Picture DecodeImage(ImageSource& source, const DecodeLimits& limits, NoticeSink notice);

// Memory an encoder takes beyond the picture's planes: the PNG and TIFF
// writers the row strips in flight, libwebp its own images, and each the
// picture's metadata with its copies.
uint64_t EncoderMemory(const Picture& picture, ImageFormat format, const EncodeSettings& settings);

// Writes the picture with its metadata to out; throws FileError naming
// `name` on failure.
void EncodeImage(const Picture& picture, ImageFormat format, const EncodeSettings& settings,
                 FILE* out, const std::string& name);

#endif

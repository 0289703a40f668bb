// Reading and writing image files. Decoders work on the whole file in
// memory, choose the format by content and refuse a picture above
// maxPixels before allocating it; they throw FileError naming `name`.
#ifndef HLSFILTER_HOST_CODEC_H
#define HLSFILTER_HOST_CODEC_H

#include <stdint.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "picture.h"

enum class ImageFormat { kPng, kJpeg, kBmp, kPpm };

struct DecodeLimits {
    uint64_t maxPixels;
};

// One line for the person running the program, e.g. a 16-bit reduction.
using NoticeSink = void (*)(const std::string& notice);

// The format named by a file's extension (case-insensitive); false if none.
bool FormatFromExtension(const std::string& path, ImageFormat& format);
const char* FormatName(ImageFormat format);
bool FormatIsLossless(ImageFormat format);
bool FormatKeepsAlpha(ImageFormat format);

Picture DecodeImage(const std::vector<uint8_t>& file, const std::string& name,
                    const DecodeLimits& limits, NoticeSink notice);

struct EncodeSettings {
    int quality = 92;      // JPEG quality, 1 to 100
    int pngLevel = 6;      // PNG deflate level, 0 (stored) to 9
    unsigned threads = 1;  // for the encoders that compress rows in parallel
};

// Writes the picture with its metadata to out; throws FileError naming
// `name` on failure.
void EncodeImage(const Picture& picture, ImageFormat format, const EncodeSettings& settings,
                 FILE* out, const std::string& name);

// True when every pixel is grey (equal channels) and no colour profile
// needs colour, so that an encoder may write one sample per pixel.
bool WriteAsGrey(const Picture& picture, unsigned threads);

// The parts of the metadata a file of this format cannot hold, e.g.
// "EXIF, PNG tEXt"; empty when all of it is kept.
std::string MetadataNotKept(const Metadata& metadata, ImageFormat format);

// The largest EXIF and XMP one JPEG marker segment holds, after its signature.
constexpr size_t kJpegExifBytes = 65533 - 6;
constexpr size_t kJpegXmpBytes = 65533 - 29;

// Per-format entry points behind the two above.
Picture DecodePng(const std::vector<uint8_t>& file, const std::string& name,
                  const DecodeLimits& limits, NoticeSink notice);
Picture DecodeJpeg(const std::vector<uint8_t>& file, const std::string& name,
                   const DecodeLimits& limits);
Picture DecodeBmp(const uint8_t* data, size_t size, const std::string& name,
                  const DecodeLimits& limits);
Picture DecodePpm(const uint8_t* data, size_t size, const std::string& name,
                  const DecodeLimits& limits, NoticeSink notice);
void EncodePng(const Picture& picture, const EncodeSettings& settings, FILE* out,
               const std::string& name);
void EncodeJpeg(const Picture& picture, const EncodeSettings& settings, FILE* out,
                const std::string& name);
void EncodeBmp(const Picture& picture, FILE* out, const std::string& name);
void EncodePpm(const Picture& picture, const EncodeSettings& settings, FILE* out,
               const std::string& name);

// Throws unless width x height is a picture the limits allow.
void CheckDimensions(uint64_t width, uint64_t height, const std::string& name,
                     const DecodeLimits& limits);

#endif

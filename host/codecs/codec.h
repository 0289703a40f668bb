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

// Writes the picture to out; throws FileError naming `name` on failure.
void EncodeImage(const Picture& picture, ImageFormat format, int jpegQuality, FILE* out,
                 const std::string& name);

// Per-format entry points behind the two above.
Picture DecodePng(const std::vector<uint8_t>& file, const std::string& name,
                  const DecodeLimits& limits, NoticeSink notice);
Picture DecodeJpeg(const std::vector<uint8_t>& file, const std::string& name,
                   const DecodeLimits& limits);
Picture DecodeBmp(const uint8_t* data, size_t size, const std::string& name,
                  const DecodeLimits& limits);
Picture DecodePpm(const uint8_t* data, size_t size, const std::string& name,
                  const DecodeLimits& limits, NoticeSink notice);
void EncodePng(const Picture& picture, FILE* out, const std::string& name);
void EncodeJpeg(const Picture& picture, int quality, FILE* out, const std::string& name);
void EncodeBmp(const Picture& picture, FILE* out, const std::string& name);
void EncodePpm(const Picture& picture, FILE* out, const std::string& name);

// Throws unless width x height is a picture the limits allow.
void CheckDimensions(uint64_t width, uint64_t height, const std::string& name,
                     const DecodeLimits& limits);

#endif

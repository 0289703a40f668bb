// Reading and writing image files. Decoders read from an ImageSource,
// choose the format by content and refuse a picture above the limits
// before allocating it; they throw FileError naming the source.
#ifndef HLSFILTER_HOST_CODEC_H
#define HLSFILTER_HOST_CODEC_H

#include <stdint.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "image_source.h"
#include "picture.h"

enum class ImageFormat { kPng, kJpeg, kBmp, kPpm };

struct DecodeLimits {
    uint64_t maxPixels;
    uint64_t maxMemory = UINT64_MAX;  // bytes for the picture and the decoder's work
};

// One line for the person running the program, e.g. a 16-bit reduction.
using NoticeSink = void (*)(const std::string& notice);

// The format named by a file's extension (case-insensitive); false if none.
bool FormatFromExtension(const std::string& path, ImageFormat& format);
const char* FormatName(ImageFormat format);
bool FormatIsLossless(ImageFormat format);
bool FormatKeepsAlpha(ImageFormat format);

Picture DecodeImage(ImageSource& source, const DecodeLimits& limits, NoticeSink notice);

// Writes the picture to out; throws FileError naming `name` on failure.
void EncodeImage(const Picture& picture, ImageFormat format, int jpegQuality, FILE* out,
                 const std::string& name);

// Per-format entry points behind the two above; each reads from the
// source's current position, the start of its signature.
Picture DecodePng(ImageSource& source, const DecodeLimits& limits, NoticeSink notice);
Picture DecodeJpeg(ImageSource& source, const DecodeLimits& limits);
Picture DecodeBmp(ImageSource& source, const DecodeLimits& limits);
Picture DecodePpm(ImageSource& source, const DecodeLimits& limits, NoticeSink notice);
void EncodePng(const Picture& picture, FILE* out, const std::string& name);
void EncodeJpeg(const Picture& picture, int quality, FILE* out, const std::string& name);
void EncodeBmp(const Picture& picture, FILE* out, const std::string& name);
void EncodePpm(const Picture& picture, FILE* out, const std::string& name);

// Throws unless width x height is a picture the limits allow.
void CheckDimensions(uint64_t width, uint64_t height, const std::string& name,
                     const DecodeLimits& limits);
// Throws unless `bytes` for one picture fit the memory limit.
void CheckMemory(uint64_t bytes, const std::string& name, const DecodeLimits& limits);
// The memory limit in the words of a message, e.g. "512 MiB".
std::string MemoryText(uint64_t bytes);

#endif

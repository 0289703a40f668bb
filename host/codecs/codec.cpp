#include "codec.h"

#include <string.h>
#include <strings.h>

bool FormatFromExtension(const std::string& path, ImageFormat& format)
{
    const size_t slash = path.find_last_of('/');
    const size_t dot = path.find_last_of('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return false;
    const char* extension = path.c_str() + dot + 1;
    struct Known {
        const char* extension;
        ImageFormat format;
    };
    static const Known known[] = {
        {"png", ImageFormat::kPng}, {"jpg", ImageFormat::kJpeg}, {"jpeg", ImageFormat::kJpeg},
        {"bmp", ImageFormat::kBmp}, {"ppm", ImageFormat::kPpm},  {"pnm", ImageFormat::kPpm},
    };
    for (const Known& k : known) {
        if (strcasecmp(extension, k.extension) == 0) {
            format = k.format;
            return true;
        }
    }
    return false;
}

const char* FormatName(ImageFormat format)
{
    switch (format) {
    case ImageFormat::kPng: return "PNG";
    case ImageFormat::kJpeg: return "JPEG";
    case ImageFormat::kBmp: return "BMP";
    case ImageFormat::kPpm: return "PPM";
    }
    return "?";
}

bool FormatIsLossless(ImageFormat format) { return format != ImageFormat::kJpeg; }

bool FormatKeepsAlpha(ImageFormat format)
{
    return format == ImageFormat::kPng || format == ImageFormat::kBmp;
}

void CheckDimensions(uint64_t width, uint64_t height, const std::string& name,
                     const DecodeLimits& limits)
{
    if (width == 0 || height == 0) throw FileError(name + ": image has no pixels");
    if (width > INT32_MAX || height > INT32_MAX || width * height > limits.maxPixels) {
        throw FileError(name + ": image of " + std::to_string(width) + " x " +
                        std::to_string(height) + " pixels is above the limit of " +
                        std::to_string(limits.maxPixels) + " pixels (see --max-pixels)");
    }
}

void CheckMemory(uint64_t bytes, const std::string& name, const DecodeLimits& limits)
{
    if (bytes > limits.maxMemory) {
        throw FileError(name + ": needs " + MemoryText(bytes) + ", above the memory limit of " +
                        MemoryText(limits.maxMemory) + " (see --max-memory)");
    }
}

std::string MemoryText(uint64_t bytes)
{
    const uint64_t mib = uint64_t(1) << 20;
    if (bytes < mib) return std::to_string(bytes) + " bytes";
    return std::to_string((bytes + mib - 1) / mib) + " MiB";
}

Picture DecodeImage(ImageSource& source, const DecodeLimits& limits, NoticeSink notice)
{
    uint8_t d[8];
    const uint64_t start = source.position();
    const size_t n = source.Read(d, sizeof d);
    if (source.error() != 0) source.ThrowShortRead("file");
    source.Seek(start);
    if (n >= 8 && memcmp(d, "\x89PNG\r\n\x1a\n", 8) == 0) return DecodePng(source, limits, notice);
    if (n >= 3 && d[0] == 0xFF && d[1] == 0xD8 && d[2] == 0xFF) return DecodeJpeg(source, limits);
    if (n >= 2 && d[0] == 'B' && d[1] == 'M') return DecodeBmp(source, limits);
    if (n >= 2 && d[0] == 'P' && (d[1] == '6' || d[1] == '5')) {
        return DecodePpm(source, limits, notice);
    }
    if (n == 0) throw FileError(source.name() + ": file is empty");
    throw FileError(source.name() + ": unknown image format (expected PNG, JPEG, BMP or binary PPM)");
}

void EncodeImage(const Picture& picture, ImageFormat format, int jpegQuality, FILE* out,
                 const std::string& name)
{
    switch (format) {
    case ImageFormat::kPng: EncodePng(picture, out, name); return;
    case ImageFormat::kJpeg: EncodeJpeg(picture, jpegQuality, out, name); return;
    case ImageFormat::kBmp: EncodeBmp(picture, out, name); return;
    case ImageFormat::kPpm: EncodePpm(picture, out, name); return;
    }
}

#include "codec.h"

#include <string.h>
#include <strings.h>

#include <algorithm>

#include "exif.h"
#include "row_strips.h"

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
        {"pgm", ImageFormat::kPpm}, {"tif", ImageFormat::kTiff}, {"tiff", ImageFormat::kTiff},
        {"webp", ImageFormat::kWebp}, {"gif", ImageFormat::kGif},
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
    case ImageFormat::kTiff: return "TIFF";
    case ImageFormat::kWebp: return "WebP";
    case ImageFormat::kGif: return "GIF";
    }
    return "?";
}

bool FormatIsLossless(ImageFormat format, const EncodeSettings& settings)
{
    if (format == ImageFormat::kWebp) return settings.lossless;
    return format != ImageFormat::kJpeg;
}

bool FormatKeepsAlpha(ImageFormat format)
{
    return format != ImageFormat::kJpeg && format != ImageFormat::kPpm;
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

void CheckFileSize(const ImageSource& source, uint64_t needed, const char* format)
{
    // Room for what some writers append: padding, a stray profile.
    const uint64_t kMaxTrailingBytes = 1 << 16;
    if (source.size() > needed && source.size() - needed > kMaxTrailingBytes) {
        throw FileError(source.name() + ": file of " + std::to_string(source.size()) +
                        " bytes, far more than its " + format + " picture needs");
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
    uint8_t d[12];
    const uint64_t start = source.position();
    const size_t n = source.Read(d, sizeof d);
    if (source.error() != 0) source.ThrowShortRead("file");
    source.Seek(start);
    if (n >= 8 && memcmp(d, "\x89PNG\r\n\x1a\n", 8) == 0) return DecodePng(source, limits, notice);
    if (n >= 3 && d[0] == 0xFF && d[1] == 0xD8 && d[2] == 0xFF) return DecodeJpeg(source, limits, notice);
    if (n >= 2 && d[0] == 'B' && d[1] == 'M') return DecodeBmp(source, limits);
    if (n >= 2 && d[0] == 'P' && (d[1] == '6' || d[1] == '5')) {
        return DecodePpm(source, limits, notice);
    }
    // Classic TIFF (42) and BigTIFF (43), in either byte order.
    if (n >= 4 && ((d[0] == 'I' && d[1] == 'I' && (d[2] == 42 || d[2] == 43) && d[3] == 0) ||
                   (d[0] == 'M' && d[1] == 'M' && d[2] == 0 && (d[3] == 42 || d[3] == 43)))) {
        return DecodeTiff(source, limits, notice);
    }
    if (n >= 12 && memcmp(d, "RIFF", 4) == 0 && memcmp(d + 8, "WEBP", 4) == 0) {
        return DecodeWebp(source, limits);
    }
    if (n >= 6 && (memcmp(d, "GIF87a", 6) == 0 || memcmp(d, "GIF89a", 6) == 0)) {
        return DecodeGif(source, limits);
    }
    if (n == 0) throw FileError(source.name() + ": file is empty");
    throw FileError(source.name() +
                    ": unknown image format (expected PNG, JPEG, TIFF, WebP, GIF, BMP or binary PPM)");
}

namespace {

// libdeflate's compressor at levels 2 to 9 takes 650 KiB.
constexpr uint64_t kCompressorBytes = uint64_t(1) << 20;

// What the PNG and TIFF writers hold: the strips in flight, each with its
// compressed bytes (a little more than its samples at most), and on each
// thread a strip's samples, a few rows and a compressor.
uint64_t StripWriterMemory(const Picture& picture, const EncodeSettings& settings)
{
    const uint64_t stripRows = hlsparallel::StripRows(picture.width);
    const uint64_t strips = (picture.height + stripRows - 1) / stripRows;
    const uint64_t threads = std::min<uint64_t>(std::max(1u, settings.threads), strips);
    const uint64_t inFlight = std::min<uint64_t>(hlsparallel::StripsInFlight(unsigned(threads)), strips);
    // A PNG row has its filter byte.
    const uint64_t strip = ((3 + (picture.HasAlpha() ? 1 : 0)) * uint64_t(picture.width) + 1) *
                           std::min<uint64_t>(stripRows, picture.height);
    return inFlight * (strip + strip / 64) + threads * (strip + strip / 8 + kCompressorBytes);
}

}  // namespace

uint64_t EncoderMemory(const Picture& picture, ImageFormat format, const EncodeSettings& settings)
{
    const uint64_t pixels = uint64_t(picture.width) * picture.height;
    switch (format) {
    case ImageFormat::kPng:
    case ImageFormat::kTiff: return StripWriterMemory(picture, settings);
    // As measured of libwebp 1.2 on noise, with room to spare.
    case ImageFormat::kWebp: return (settings.lossless ? 40 : 24) * pixels;
    case ImageFormat::kGif: return pixels;  // a frame's colour indices
    case ImageFormat::kJpeg:
    case ImageFormat::kBmp:
    case ImageFormat::kPpm: return 0;
    }
    return 0;
}

void EncodeImage(const Picture& picture, ImageFormat format, const EncodeSettings& settings,
                 FILE* out, const std::string& name)
{
    switch (format) {
    case ImageFormat::kPng: EncodePng(picture, settings, out, name); return;
    case ImageFormat::kJpeg: EncodeJpeg(picture, settings, out, name); return;
    case ImageFormat::kBmp: EncodeBmp(picture, out, name); return;
    case ImageFormat::kPpm: EncodePpm(picture, settings, out, name); return;
    case ImageFormat::kTiff: EncodeTiff(picture, settings, out, name); return;
    case ImageFormat::kWebp: EncodeWebp(picture, settings, out, name); return;
    case ImageFormat::kGif: EncodeGif(picture, out, name, [](const std::string&) {}); return;
    }
}

bool WriteAsGrey(const Picture& picture, unsigned threads)
{
    // An ICC profile names its colour space at byte 16.
    const std::vector<uint8_t>& icc = picture.metadata.icc;
    if (!icc.empty() && (icc.size() < 20 || memcmp(&icc[16], "GRAY", 4) != 0)) return false;
    auto grey = [&picture](uint32_t firstRow, uint32_t rows) {
        for (uint32_t y = firstRow; y < firstRow + rows; ++y) {
            const uint8_t* p = picture.Row(y);
            for (uint32_t x = 0; x < picture.width; ++x, p += 3) {
                if (p[0] != p[1] || p[1] != p[2]) return false;
            }
        }
        return true;
    };
    return hlsparallel::RunInStrips(picture.width, picture.height, threads, grey).succeeded;
}

namespace {

// Adds a part to a list of parts, once.
void Name(std::vector<std::string>& list, const std::string& part)
{
    if (std::find(list.begin(), list.end(), part) == list.end()) list.push_back(part);
}

}  // namespace

std::string MetadataNotKept(const Metadata& m, ImageFormat format)
{
    const bool png = format == ImageFormat::kPng, jpeg = format == ImageFormat::kJpeg;
    const bool tiff = format == ImageFormat::kTiff;
    const bool any = png || jpeg || tiff || format == ImageFormat::kWebp;
    std::vector<std::string> lost;
    if (!m.icc.empty() && (!any || (jpeg && m.icc.size() > kJpegIccBytes))) Name(lost, "ICC profile");
    if (!m.exif.empty() && tiff && !ExifHoldsOnlyOrientation(m.exif)) {
        Name(lost, ExifOrientation(m.exif) ? "EXIF but for its orientation" : "EXIF");
    }
    if (!m.exif.empty() && (!any || (jpeg && m.exif.size() > kJpegExifBytes))) Name(lost, "EXIF");
    if (!m.xmp.empty() && (!any || (jpeg && m.xmp.size() > kJpegXmpBytes))) Name(lost, "XMP");
    for (const Metadata::Block& block : m.native) {
        if (block.marker < 0) {
            Name(lost, "TIFF " + block.name);
        } else if (block.marker == 0 ? !png : !jpeg) {
            Name(lost, (block.marker == 0 ? "PNG " : "JPEG ") + block.name);
        }
    }
    std::string text;
    for (const std::string& part : lost) text += (text.empty() ? "" : ", ") + part;
    return text;
}

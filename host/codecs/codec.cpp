/*
 * Sends each read or write of an image to the code for its format, and estimates the memory a
 * write will take. Reading goes by the first bytes, not the file's name: FormatOfContent looks at
 * them and seeks back, so the chosen decoder starts at the same position. Writing takes the format
 * from the caller, who can get it from FormatFromExtension. Both directions have a whole-picture
 * path (DecodeImage, EncodeImage) and a band path (OpenRowReader, CreateRowWriter), which returns
 * null where bands will not do. No state is kept between calls.
 */
#include "codec.h"

#include <string.h>
#include <strings.h>

#include <algorithm>

#include "formats.h"
#include "row_strips.h"
#include "strip_stream.h"

// Leaves `format` untouched when it returns false. The text after the last dot must match a table
// entry whole, so "a.tar.png" is PNG and "photo." matches nothing.
bool FormatFromExtension(const std::string& path, ImageFormat& format)
{
    const size_t slash = path.find_last_of('/');
    const size_t dot = path.find_last_of('.');
    // A dot before the last slash belongs to a directory: in "scans.v2/page" the dot is at 5 and
    // the slash at 8, so the file has no extension.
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

// The settings matter for WebP alone. True says nothing about alpha: PPM passes here, yet fails
// FormatKeepsAlpha.
bool FormatIsLossless(ImageFormat format, const EncodeSettings& settings)
{
    if (format == ImageFormat::kWebp) return settings.lossless;
    return format != ImageFormat::kJpeg;
}

bool FormatKeepsAlpha(ImageFormat format)
{
    return format != ImageFormat::kJpeg && format != ImageFormat::kPpm;
}


namespace {

// The format the file's first bytes give, from the source's position,
// which stays where it was; false for none.
bool FormatOfContent(ImageSource& source, ImageFormat& format)
{
    uint8_t d[12];
    const uint64_t start = source.position();
    const size_t n = source.Read(d, sizeof d);
    // A failed read must not pass for a short file, which would then be reported as an unknown
    // format.
    if (source.error() != 0) source.ThrowShortRead("file");
    source.Seek(start);
    auto is = [&](ImageFormat f) {
        format = f;
        return true;
    };
    // Each test checks n first: in a file shorter than 12 bytes, the rest of `d` is uninitialised.
    if (n >= 8 && memcmp(d, "\x89PNG\r\n\x1a\n", 8) == 0) return is(ImageFormat::kPng);
    if (n >= 3 && d[0] == 0xFF && d[1] == 0xD8 && d[2] == 0xFF) return is(ImageFormat::kJpeg);
    if (n >= 2 && d[0] == 'B' && d[1] == 'M') return is(ImageFormat::kBmp);
    if (n >= 2 && d[0] == 'P' && (d[1] == '6' || d[1] == '5')) return is(ImageFormat::kPpm);
    // Classic TIFF (42) and BigTIFF (43), in either byte order.
    if (n >= 4 && ((d[0] == 'I' && d[1] == 'I' && (d[2] == 42 || d[2] == 43) && d[3] == 0) ||
                   (d[0] == 'M' && d[1] == 'M' && d[2] == 0 && (d[3] == 42 || d[3] == 43)))) {
        return is(ImageFormat::kTiff);
    }
    if (n >= 12 && memcmp(d, "RIFF", 4) == 0 && memcmp(d + 8, "WEBP", 4) == 0) return is(ImageFormat::kWebp);
    if (n >= 6 && (memcmp(d, "GIF87a", 6) == 0 || memcmp(d, "GIF89a", 6) == 0)) return is(ImageFormat::kGif);
    return false;
}

}  // namespace

Picture DecodeImage(ImageSource& source, const DecodeLimits& limits, NoticeSink notice)
{
    ImageFormat format;
    if (!FormatOfContent(source, format)) {
        // The position is back where it began, so left() still counts the bytes just examined, and
        // zero means there were none.
        if (source.left() == 0) throw FileError(source.name() + ": file is empty");
        throw FileError(source.name() +
                        ": unknown image format (expected PNG, JPEG, TIFF, WebP, GIF, BMP or binary PPM)");
    }
    switch (format) {
    case ImageFormat::kPng: return DecodePng(source, limits, notice);
    case ImageFormat::kJpeg: return DecodeJpeg(source, limits, notice);
    case ImageFormat::kBmp: return DecodeBmp(source, limits);
    case ImageFormat::kPpm: return DecodePpm(source, limits, notice);
    case ImageFormat::kTiff: return DecodeTiff(source, limits, notice);
    case ImageFormat::kWebp: return DecodeWebp(source, limits, notice);
    case ImageFormat::kGif: return DecodeGif(source, limits, notice);
    }
    return Picture();
}

std::unique_ptr<RowReader> OpenRowReader(ImageSource& source, const DecodeLimits& limits,
                                         NoticeSink notice)
{
    ImageFormat format;
    // Unknown content gives null instead of an error, with the position unchanged, so a
    // DecodeImage call that follows reports it. A read error still throws from here.
    if (!FormatOfContent(source, format)) return nullptr;
    switch (format) {
    case ImageFormat::kPng: return OpenPngRows(source, limits, notice);
    case ImageFormat::kJpeg: return OpenJpegRows(source, limits, notice);
    case ImageFormat::kBmp: return OpenBmpRows(source, limits);
    case ImageFormat::kPpm: return OpenPpmRows(source, limits, notice);
    case ImageFormat::kTiff: return OpenTiffRows(source, limits, notice);
    case ImageFormat::kWebp:
    case ImageFormat::kGif: return nullptr;
    }
    return nullptr;
}

// Must exclude the same formats as CreateRowWriter's switch. True does not promise a writer:
// CreateBmpRowWriter returns null for an output that cannot seek, so callers still have to check
// the pointer.
bool FormatWritesInBands(ImageFormat format)
{
    return format != ImageFormat::kWebp && format != ImageFormat::kGif;
}

std::unique_ptr<RowWriter> CreateRowWriter(ImageFormat format, const PictureHead& head,
                                           const EncodeSettings& settings, uint64_t limit, FILE* out,
                                           const std::string& name)
{
    switch (format) {
    case ImageFormat::kPng: return CreatePngRowWriter(head, settings, limit, out, name);
    case ImageFormat::kJpeg: return CreateJpegRowWriter(head, settings, limit, out, name);
    // BMP takes no limit, since its writer seeks to each band's place in the file and holds back
    // no rows.
    case ImageFormat::kBmp: return CreateBmpRowWriter(head, out, name);
    case ImageFormat::kPpm: return CreatePpmRowWriter(head, settings, limit, out, name);
    case ImageFormat::kTiff: return CreateTiffRowWriter(head, settings, limit, out, name);
    case ImageFormat::kWebp:
    case ImageFormat::kGif: return nullptr;
    }
    return nullptr;
}

namespace {

// libdeflate's compressor at levels 2 to 9 takes 650 KiB.
constexpr uint64_t kCompressorBytes = uint64_t(1) << 20;

}  // namespace

uint64_t StripWriterMemory(uint32_t width, uint32_t height, bool alpha, unsigned threadCount)
{
    const uint64_t stripRows = hlsparallel::StripRows(width);
    // Rounded up so that a short last strip counts: at 64 rows a strip, 1000 rows make (1000 + 63)
    // / 64 = 16 strips.
    const uint64_t strips = (height + stripRows - 1) / stripRows;
    // No more threads than strips can be busy, and a count of 0 is taken as one thread.
    const uint64_t threads = std::min<uint64_t>(std::max(1u, threadCount), strips);
    const uint64_t inFlight = std::min<uint64_t>(hlsparallel::StripsInFlight(unsigned(threads)), strips);
    // A PNG row has its filter byte.
    const uint64_t strip = ((3 + (alpha ? 1 : 0)) * uint64_t(width) + 1) * std::min<uint64_t>(stripRows, height);
    // Each strip in flight is charged its raw size and a 64th more; each thread, another strip, an
    // eighth more and a compressor. For strips of 640,000 bytes, 4 in flight and 2 threads, that
    // is 4 * 650,000 + 2 * (720,000 + 1,048,576) = 6,137,152 bytes.
    return inFlight * (strip + strip / 64) + threads * (strip + strip / 8 + kCompressorBytes);
}

uint64_t BandWriterMemory(ImageFormat format, const PictureHead& head, unsigned threads)
{
    switch (format) {
    // The strips in flight, and the bands they are compressed from.
    case ImageFormat::kPng:
    case ImageFormat::kTiff:
        // EncoderMemory leaves the StripStream share out, because there the rows already lie in
        // the Picture.
        return StripWriterMemory(head.width, head.height, head.alpha, threads) +
               StripStream::Memory(head.width, head.height, head.alpha, threads);
    case ImageFormat::kJpeg: return JpegEncoderMemory(head.width);
    case ImageFormat::kBmp:
    // Enough for the one row BmpRowWriter keeps: 4 bytes a pixel with alpha, and without it 3 plus
    // padding, as when 3 pixels grow from 9 bytes to 12.
    case ImageFormat::kPpm: return 4 * uint64_t(head.width);
    case ImageFormat::kWebp:
    case ImageFormat::kGif: return 0;
    }
    return 0;
}

uint64_t EncoderMemory(const Picture& picture, ImageFormat format, const EncodeSettings& settings)
{
    // Widened before multiplying, as a product of two 32-bit values would wrap from 65536 x 65536
    // up.
    const uint64_t pixels = uint64_t(picture.width) * picture.height;
    // The picture's metadata, and the encoders' copies of it: a compressed
    // profile and its chunk (PNG), libtiff's fields, the muxer's output.
    const uint64_t metadata = 4 * picture.metadata.Bytes();
    switch (format) {
    case ImageFormat::kPng:
    case ImageFormat::kTiff:
        return StripWriterMemory(picture.width, picture.height, picture.HasAlpha(), settings.threads) + metadata;
    // As measured of libwebp 1.2 on noise, with room to spare.
    case ImageFormat::kWebp: return (settings.lossless ? 40 : 24) * pixels + metadata;
    case ImageFormat::kGif: return pixels;  // a frame's colour indices
    case ImageFormat::kJpeg: return metadata;
    // Held, though not written.
    case ImageFormat::kBmp:
    case ImageFormat::kPpm: return picture.metadata.Bytes();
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
    // The empty callback drops whatever message EncodeGif passes to it, as this function has no
    // NoticeSink to hand on.
    case ImageFormat::kGif: EncodeGif(picture, out, name, [](const std::string&) {}); return;
    }
}

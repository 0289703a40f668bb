// The whole path hlsadjust takes with a file, on arbitrary bytes: decode
// (with its metadata), then encode into every output format in memory and
// decode each result again. A picture that decodes must encode in every
// format (GIF: of at most 256 colours), the same bytes whole and in bands,
// and read back with its size, its pixels where the format is lossless, and
// the metadata the format holds.
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "codec.h"
#include "metadata.h"

namespace {

void Ignore(const std::string&) {}

// A file in memory (the TIFF writer seeks back), and what was written to it.
FILE* OpenInMemory(int& fd)
{
    fd = memfd_create("fuzz", 0);
    if (fd < 0) abort();
    FILE* out = fdopen(fd, "w+b");
    if (out == nullptr) abort();
    return out;
}

std::vector<uint8_t> CloseInMemory(FILE* out, int fd)
{
    if (fflush(out) != 0) abort();
    std::vector<uint8_t> bytes(size_t(lseek(fd, 0, SEEK_END)));
    if (pread(fd, bytes.data(), bytes.size(), 0) != ssize_t(bytes.size())) abort();
    fclose(out);
    return bytes;
}

EncodeSettings Settings()
{
    EncodeSettings settings;
    settings.lossless = true;
    return settings;
}

// The encoded bytes of the picture.
std::vector<uint8_t> Encoded(const Picture& picture, ImageFormat format)
{
    int fd;
    FILE* out = OpenInMemory(fd);
    try {
        EncodeImage(picture, format, Settings(), out, "fuzz output");
    } catch (const FileError& e) {
        // Only a picture too large for the format may fail, or one of more
        // colours than a GIF holds.
        if (strstr(e.what(), "too large") == nullptr && strstr(e.what(), "256 colours") == nullptr) abort();
        fclose(out);
        return {};
    }
    return CloseInMemory(out, fd);
}

// Written in bands, where the format has a band writer, the picture must
// take the bytes it takes written whole.
void CheckBands(const Picture& picture, ImageFormat format, const std::vector<uint8_t>& whole)
{
    if (!FormatWritesInBands(format)) return;
    int fd;
    FILE* out = OpenInMemory(fd);
    PictureHead head;
    head.width = picture.width;
    head.height = picture.height;
    head.alpha = picture.HasAlpha();
    head.metadata = picture.metadata;
    const EncodeSettings settings = Settings();
    try {
        std::unique_ptr<RowWriter> writer = CreateRowWriter(format, head, settings, UINT64_MAX, out, "fuzz output");
        if (!writer) abort();
        const uint32_t rows = BandRows(picture.width, settings.threads);
        for (uint32_t y = 0; y < picture.height; y += rows) {
            RowBand band;
            band.firstRow = y;
            band.rows = std::min(rows, picture.height - y);
            band.bgr = const_cast<uint8_t*>(picture.Row(y));
            band.alpha = picture.HasAlpha() ? const_cast<uint8_t*>(&picture.alpha[size_t(y) * picture.width]) : nullptr;
            writer->Write(band);
        }
        writer->Finish();
    } catch (const FileError&) {
        abort();
    }
    if (CloseInMemory(out, fd) != whole) abort();
}

// A picture without alpha is opaque: an encoder may leave out an alpha
// channel that is all opaque.
uint8_t AlphaAt(const Picture& p, size_t i) { return p.HasAlpha() ? p.alpha[i] : 255; }

bool SamePixels(const Picture& a, const Picture& b, bool alpha)
{
    for (uint32_t y = 0; y < a.height; ++y) {
        if (memcmp(a.Row(y), b.Row(y), 3 * size_t(a.width)) != 0) return false;
    }
    for (size_t i = 0; alpha && i < size_t(a.width) * a.height; ++i) {
        if (AlphaAt(a, i) != AlphaAt(b, i)) return false;
    }
    return true;
}

void Check(const Picture& in, ImageFormat format)
{
    const std::vector<uint8_t> bytes = Encoded(in, format);
    if (bytes.empty()) return;
    CheckBands(in, format, bytes);
    ImageSource source(bytes.data(), bytes.size(), "fuzz output");
    const Picture out = DecodeImage(source, DecodeLimits{kDefaultMaxPixels}, Ignore);
    if (out.width != in.width || out.height != in.height) abort();
    // A BMP's alpha of zero everywhere reads as none, as common readers take it.
    const bool bmpUnset = format == ImageFormat::kBmp &&
                          std::all_of(in.alpha.begin(), in.alpha.end(), [](uint8_t a) { return a == 0; });
    const bool alpha = FormatKeepsAlpha(format) && in.HasAlpha() && !bmpUnset;
    if (out.HasAlpha() && !alpha) abort();
    // GIF keeps one colour under transparent pixels, and alpha as on or off.
    const bool exact = format != ImageFormat::kJpeg && (format != ImageFormat::kGif || !in.HasAlpha());
    if (exact && !SamePixels(in, out, alpha)) abort();
    // What the notice would not name must have arrived.
    const Metadata& a = in.metadata;
    const Metadata& b = out.metadata;
    const std::string lost = MetadataNotKept(a, format);
    auto named = [&lost](const char* part) { return lost.find(part) != std::string::npos; };
    if (!named("ICC profile") && a.icc != b.icc) abort();
    if (!named("XMP") && a.xmp != b.xmp) abort();
    if (!named("EXIF") && format != ImageFormat::kTiff && a.exif != b.exif) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const DecodeLimits limits{kDefaultMaxPixels, uint64_t(64) << 20};
    ImageSource source(data, size, "fuzz");
    Picture picture;
    try {
        picture = DecodeImage(source, limits, Ignore);
    } catch (const FileError&) {
        return 0;
    }
    // Seven encoders on a large picture would take each run seconds.
    if (uint64_t(picture.width) * picture.height > 1 << 16) return 0;
    for (ImageFormat format : {ImageFormat::kPng, ImageFormat::kJpeg, ImageFormat::kTiff,
                               ImageFormat::kWebp, ImageFormat::kBmp, ImageFormat::kPpm, ImageFormat::kGif}) {
        Check(picture, format);
    }
    return 0;
}

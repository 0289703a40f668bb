// TIFF through libtiff: 8- and 16-bit grey, grey+alpha, RGB and RGBA, in
// strips or tiles, interleaved or in planes, in any compression libtiff
// decodes (JPEG-compressed YCbCr as RGB). libtiff reads through the
// ImageSource, allocates no block beyond the memory limit and reports to
// handlers of this file, never to the process's. Blocks stored as they
// are or deflated are decoded here rather than by libtiff, several at once
// on the decode limits' threads; a one-page file is also read in bands.
//
// The writer deflates strips of rows, after horizontal differencing, on
// every thread and hands each to libtiff once it and those before it are
// done, whole or in bands.
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <libdeflate.h>
#include <tiffio.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <new>
#include <vector>

#include "codec.h"
#include "deflate.h"
#include "exif.h"
#include "formats.h"
#include "frames.h"
#include "metadata.h"
#include "row_strips.h"
#include "strip_stream.h"

namespace {

// What libtiff reported: its first error, whether any was about memory
// (its words for that vary; its own allocation limit has one form), and
// while blocks are decoded, the JPEG decoder's first warning, which means
// corrupt data that it would fill with grey.
struct TiffErrors {
    explicit TiffErrors(const std::string& file) : name(file) {}
    const std::string& name;
    char text[256] = "";
    bool memoryLimit = false;
    bool outOfMemory = false;
    bool decoding = false;
    char corruptData[256] = "";

    // Before the next page's directory.
    void Clear()
    {
        text[0] = corruptData[0] = '\0';
        memoryLimit = outOfMemory = decoding = false;
    }
};

// libtiff often starts its messages with the file's name, which ours already give.
void Format(const TiffErrors& errors, char* out, size_t size, const char* format, va_list args)
{
    char text[256];
    vsnprintf(text, sizeof text, format, args);
    const char* start = text;
    const size_t n = errors.name.size();
    if (strncmp(text, errors.name.c_str(), n) == 0 && text[n] == ':' && text[n + 1] == ' ') start += n + 2;
    snprintf(out, size, "%s", start);
}

int OnTiffError(TIFF*, void* user, const char*, const char* format, va_list args)
{
    TiffErrors* errors = static_cast<TiffErrors*>(user);
    char text[256];
    Format(*errors, text, sizeof text, format, args);
    // The limit's message is followed by others of memory, which it caused.
    if (strstr(text, "byte limit defined in open options") != nullptr) {
        errors->memoryLimit = true;
    } else if (!errors->memoryLimit && (strcasestr(text, "memory") != nullptr || strcasestr(text, "allocat") != nullptr ||
               strstr(text, "No space") != nullptr)) {
        errors->outOfMemory = true;
    }
    if (errors->text[0] == '\0') snprintf(errors->text, sizeof errors->text, "%s", text);
    return 1;
}

int OnTiffWarning(TIFF*, void* user, const char* module, const char* format, va_list args)
{
    TiffErrors* errors = static_cast<TiffErrors*>(user);
    if (errors->decoding && module != nullptr && strcmp(module, "JPEGLib") == 0 &&
        errors->corruptData[0] == '\0') {
        Format(*errors, errors->corruptData, sizeof errors->corruptData, format, args);
    }
    return 1;
}

// Throws the error libtiff reported as one line: out of memory, beyond the
// memory limit, a short read, or `what` with libtiff's words.
[[noreturn]] void ThrowTiffError(const ImageSource& source, const TiffErrors& errors,
                                 const DecodeLimits& limits, const std::string& what)
{
    const std::string& name = source.name();
    if (errors.memoryLimit) {
        throw FileError(name + ": decoding needs more than the memory limit of " +
                        MemoryText(limits.maxMemory) + " (see --max-memory)");
    }
    if (errors.outOfMemory) throw FileError(name + ": out of memory");
    if (source.error() != 0) source.ThrowShortRead("TIFF");
    throw FileError(name + ": " + what);
}

tmsize_t ReadSource(thandle_t handle, void* out, tmsize_t size)
{
    return tmsize_t(static_cast<ImageSource*>(handle)->Read(out, size_t(size)));
}

tmsize_t NoWrite(thandle_t, void*, tmsize_t) { return 0; }

toff_t SeekSource(thandle_t handle, toff_t offset, int whence)
{
    ImageSource* source = static_cast<ImageSource*>(handle);
    const uint64_t base = whence == SEEK_CUR ? source->position() : whence == SEEK_END ? source->size() : 0;
    if (offset > source->size() || base + offset > source->size()) return toff_t(-1);
    source->Seek(base + offset);
    return source->position();
}

int CloseNothing(thandle_t) { return 0; }
toff_t SourceSize(thandle_t handle) { return static_cast<ImageSource*>(handle)->size(); }
int NoMap(thandle_t, void**, toff_t*) { return 0; }
void NoUnmap(thandle_t, void*, toff_t) {}

tmsize_t ReadStream(thandle_t handle, void* out, tmsize_t size)
{
    return tmsize_t(fread(out, 1, size_t(size), static_cast<FILE*>(handle)));
}

tmsize_t WriteStream(thandle_t handle, void* data, tmsize_t size)
{
    return tmsize_t(fwrite(data, 1, size_t(size), static_cast<FILE*>(handle)));
}

toff_t SeekStream(thandle_t handle, toff_t offset, int whence)
{
    FILE* out = static_cast<FILE*>(handle);
    if (fseeko(out, off_t(offset), whence) != 0) return toff_t(-1);
    return toff_t(ftello(out));
}

toff_t StreamSize(thandle_t handle)
{
    FILE* out = static_cast<FILE*>(handle);
    const off_t here = ftello(out);
    fseeko(out, 0, SEEK_END);
    const off_t end = ftello(out);
    fseeko(out, here, SEEK_SET);
    return toff_t(end);
}

struct TiffCloser {
    void operator()(TIFF* tiff) const { TIFFClose(tiff); }
};
using TiffHandle = std::unique_ptr<TIFF, TiffCloser>;

struct OptionsFreer {
    void operator()(TIFFOpenOptions* options) const { TIFFOpenOptionsFree(options); }
};

TiffHandle Open(const char* name, const char* mode, thandle_t handle, bool reading,
                TiffErrors& errors, uint64_t maxAllocation)
{
    std::unique_ptr<TIFFOpenOptions, OptionsFreer> options(TIFFOpenOptionsAlloc());
    if (!options) return nullptr;
    TIFFOpenOptionsSetErrorHandlerExtR(options.get(), OnTiffError, &errors);
    TIFFOpenOptionsSetWarningHandlerExtR(options.get(), OnTiffWarning, &errors);
    TIFFOpenOptionsSetMaxSingleMemAlloc(options.get(),
                                        tmsize_t(std::min<uint64_t>(maxAllocation, INT64_MAX)));
    if (reading) {
        return TiffHandle(TIFFClientOpenExt(name, mode, handle, ReadSource, NoWrite, SeekSource,
                                            CloseNothing, SourceSize, NoMap, NoUnmap,
                                            options.get()));
    }
    return TiffHandle(TIFFClientOpenExt(name, mode, handle, ReadStream, WriteStream, SeekStream,
                                        CloseNothing, StreamSize, NoMap, NoUnmap, options.get()));
}

// What one pixel's samples mean.
struct Layout {
    uint32_t width, height;
    uint16_t bits;       // 8 or 16
    uint16_t samples;    // per pixel
    bool colour;         // RGB rather than grey
    bool inverted;       // grey with 0 for white
    int alphaSample;     // the alpha's index among the samples, or -1
    bool premultiplied;  // colour scaled by alpha
    bool planar;         // each sample in a plane of its own
};

uint8_t To8(const uint8_t* block, size_t index, uint16_t bits)
{
    if (bits == 8) return block[index];
    uint16_t v;
    memcpy(&v, block + 2 * index, 2);  // libtiff hands samples in host order
    return uint8_t((uint32_t(v) * 255 + 32767) / 65535);
}

uint8_t Unpremultiplied(uint8_t value, uint8_t alpha)
{
    if (alpha == 0) return 0;
    return uint8_t(std::min<uint32_t>(255, (uint32_t(value) * 255 + alpha / 2) / alpha));
}

// Where a block's decoded samples go: rows y0 to y1 of the picture (within
// the band and the block at x0, blockY, of blockWidth samples a row, of
// one plane or all samples).
struct BlockRows {
    uint32_t x0, blockY, blockWidth, y0, y1;
    int plane;
};

// Places those rows of a decoded block into the band.
void PlaceBlock(const RowBand& band, const Layout& l, const uint8_t* block, const BlockRows& b)
{
    const uint32_t columns = std::min(b.blockWidth, l.width - b.x0);
    const size_t step = l.planar ? 1 : l.samples;
    const size_t stride = RowStride(l.width);
    for (uint32_t y = b.y0; y < b.y1; ++y) {
        const uint32_t r = y - b.blockY;
        uint8_t* out = band.bgr + (y - band.firstRow) * stride + 3 * size_t(b.x0);
        uint8_t* alpha = band.alpha ? band.alpha + size_t(y - band.firstRow) * l.width + b.x0 : nullptr;
        const uint8_t* in = block + size_t(r) * b.blockWidth * step;
        if (l.bits == 8 && !l.planar && l.colour) {
            // The common case, our own files among them, without a test a sample.
            for (uint32_t c = 0; c < columns; ++c, out += 3, in += step) {
                out[0] = in[2];
                out[1] = in[1];
                out[2] = in[0];
                if (alpha) alpha[c] = in[3];
            }
            continue;
        }
        for (uint32_t c = 0; c < columns; ++c, out += 3) {
            const size_t first = (size_t(r) * b.blockWidth + c) * step;
            auto sample = [&](int s) { return To8(block, first + (l.planar ? 0 : s), l.bits); };
            for (int s = l.planar ? b.plane : 0; s < (l.planar ? b.plane + 1 : l.samples); ++s) {
                if (s == l.alphaSample) {
                    alpha[c] = sample(s);
                } else if (!l.colour && s == 0) {
                    out[0] = out[1] = out[2] = l.inverted ? uint8_t(255 - sample(s)) : sample(s);
                } else if (l.colour && s < 3) {
                    out[2 - s] = sample(s);
                }
            }
        }
    }
}

void ReadLayout(TIFF* tiff, const std::string& name, Layout& l)
{
    uint16_t photometric = 0, planar = PLANARCONFIG_CONTIG, format = SAMPLEFORMAT_UINT;
    uint16_t compression = COMPRESSION_NONE;
    TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &l.width);
    TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &l.height);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_BITSPERSAMPLE, &l.bits);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLESPERPIXEL, &l.samples);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_PLANARCONFIG, &planar);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLEFORMAT, &format);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_COMPRESSION, &compression);
    if (!TIFFGetField(tiff, TIFFTAG_PHOTOMETRIC, &photometric)) {
        throw FileError(name + ": corrupt TIFF: no photometric interpretation");
    }
    if (photometric == PHOTOMETRIC_YCBCR && compression == COMPRESSION_JPEG) {
        if (!TIFFSetField(tiff, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB)) {
            throw FileError(name + ": unsupported TIFF: its JPEG data cannot be read as RGB");
        }
        photometric = PHOTOMETRIC_RGB;
    }
    l.colour = photometric == PHOTOMETRIC_RGB;
    l.inverted = photometric == PHOTOMETRIC_MINISWHITE;
    l.planar = planar == PLANARCONFIG_SEPARATE;
    const uint16_t colours = l.colour ? 3 : 1;
    if (!l.colour && photometric != PHOTOMETRIC_MINISBLACK && !l.inverted) {
        throw FileError(name + ": unsupported TIFF colour model " + std::to_string(photometric) +
                        " (grey and RGB are supported)");
    }
    if ((l.bits != 8 && l.bits != 16) || format != SAMPLEFORMAT_UINT) {
        throw FileError(name + ": unsupported TIFF of " + std::to_string(l.bits) +
                        "-bit samples (8- and 16-bit whole numbers are supported)");
    }
    if (l.samples < colours) throw FileError(name + ": corrupt TIFF: too few samples per pixel");
    l.alphaSample = -1;
    l.premultiplied = false;
    uint16_t extras = 0;
    uint16_t* kinds = nullptr;
    if (l.samples == colours) return;
    if (TIFFGetField(tiff, TIFFTAG_EXTRASAMPLES, &extras, &kinds) && extras > 0 &&
        kinds[0] != EXTRASAMPLE_UNSPECIFIED) {
        l.alphaSample = colours;
        l.premultiplied = kinds[0] == EXTRASAMPLE_ASSOCALPHA;
    } else if (l.samples == colours + 1) {
        l.alphaSample = colours;  // an extra sample of no stated kind: alpha
    }
}

// The text fields carried from TIFF to TIFF, and named when the output
// cannot hold them.
const struct {
    ttag_t tag;
    const char* name;
} kTextTags[] = {
    {TIFFTAG_IMAGEDESCRIPTION, "ImageDescription"}, {TIFFTAG_MAKE, "Make"},
    {TIFFTAG_MODEL, "Model"},       {TIFFTAG_SOFTWARE, "Software"},
    {TIFFTAG_DATETIME, "DateTime"}, {TIFFTAG_ARTIST, "Artist"},
    {TIFFTAG_HOSTCOMPUTER, "HostComputer"}, {TIFFTAG_COPYRIGHT, "Copyright"},
    {TIFFTAG_DOCUMENTNAME, "DocumentName"}, {TIFFTAG_PAGENAME, "PageName"},
};

// The bytes of the metadata libtiff holds for the directory.
uint64_t TiffMetadataBytes(TIFF* tiff)
{
    uint64_t bytes = 0;
    uint32_t size = 0;
    void* data = nullptr;
    if (TIFFGetField(tiff, TIFFTAG_ICCPROFILE, &size, &data)) bytes += size;
    if (TIFFGetField(tiff, TIFFTAG_XMLPACKET, &size, &data)) bytes += size;
    for (const auto& text : kTextTags) {
        const char* value = nullptr;
        if (TIFFGetField(tiff, text.tag, &value) && value != nullptr) bytes += strlen(value);
    }
    return bytes;
}

void ReadTiffMetadata(TIFF* tiff, Metadata& m)
{
    uint32_t size = 0;
    void* data = nullptr;
    if (TIFFGetField(tiff, TIFFTAG_ICCPROFILE, &size, &data) && size > 0) {
        m.icc.assign(static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + size);
    }
    if (TIFFGetField(tiff, TIFFTAG_XMLPACKET, &size, &data) && size > 0) {
        m.xmp.assign(static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + size);
    }
    // Its EXIF directory is not read, but named when it is dropped.
    toff_t exifDirectory = 0;
    if (TIFFGetField(tiff, TIFFTAG_EXIFIFD, &exifDirectory) && exifDirectory != 0) {
        m.native.push_back({"EXIF directory", -1, {}});
    }
    for (const auto& text : kTextTags) {
        const char* value = nullptr;
        if (TIFFGetField(tiff, text.tag, &value) && value != nullptr && value[0] != '\0') {
            m.native.push_back({text.name, Metadata::Block::kTiffText,
                                std::vector<uint8_t>(value, value + strlen(value))});
        }
    }
    // Every other field beyond the picture's own is named when it is dropped.
    const int fields = TIFFGetTagListCount(tiff);
    for (int i = 0; i < fields; ++i) {
        const uint32_t tag = TIFFGetTagListEntry(tiff, i);
        bool read = tag == TIFFTAG_ICCPROFILE || tag == TIFFTAG_XMLPACKET || tag == TIFFTAG_EXIFIFD;
        for (const auto& text : kTextTags) read |= tag == text.tag;
        if (read) continue;
        const TIFFField* field = TIFFFieldWithTag(tiff, tag);
        const char* fieldName = field ? TIFFFieldName(field) : nullptr;
        m.native.push_back({fieldName ? fieldName : "tag " + std::to_string(tag), Metadata::Block::kNamedOnly, {}});
    }
    uint16_t orientation = ORIENTATION_TOPLEFT;
    if (TIFFGetField(tiff, TIFFTAG_ORIENTATION, &orientation) && orientation > 1 && orientation <= 8) {
        m.exif = ExifWithOrientation(orientation);
    }
    float x = 0, y = 0;
    uint16_t unit = RESUNIT_INCH;
    if (TIFFGetField(tiff, TIFFTAG_XRESOLUTION, &x) && TIFFGetField(tiff, TIFFTAG_YRESOLUTION, &y) &&
        x > 0 && y > 0) {
        TIFFGetFieldDefaulted(tiff, TIFFTAG_RESOLUTIONUNIT, &unit);
        m.resolution = {unit == RESUNIT_CENTIMETER ? Resolution::kCentimetre
                        : unit == RESUNIT_NONE     ? Resolution::kNone
                                                   : Resolution::kInch,
                        x, y};
    }
}

// The most a compression packs into one byte: zlib's limit, LZW's longest
// string for one 9-bit code, PackBits' run of 128 in 2 bytes, a JPEG block
// of 8 x 8 samples in a bit; a generous bound for the rest.
uint64_t MaxExpansion(uint16_t compression)
{
    switch (compression) {
    case COMPRESSION_NONE: return 1;
    case COMPRESSION_PACKBITS: return 64;
    case COMPRESSION_ADOBE_DEFLATE:
    case COMPRESSION_DEFLATE: return 1032;
    case COMPRESSION_JPEG: return 2048;
    case COMPRESSION_LZW: return 4096;
    default: return uint64_t(1) << 16;
    }
}

// The longest tile side accepted beyond the picture's own (rounded up to
// TIFF's multiple of 16): writers use a fixed tile size for small pictures
// too, but one tile may not claim far more memory than the picture.
constexpr uint32_t kMaxTileSide = 1024;

// Throws unless every strip or tile lies within the file, no two share
// bytes, and each one's bytes can hold its samples, before anything is
// allocated for them: a file of a few bytes cannot claim a gigapixel, nor
// one stream of bytes count for every strip.
void CheckBlockData(TIFF* tiff, const Layout& l, const ImageSource& source, const DecodeLimits& limits)
{
    uint16_t compression = COMPRESSION_NONE;
    TIFFGetFieldDefaulted(tiff, TIFFTAG_COMPRESSION, &compression);
    const uint64_t expansion = MaxExpansion(compression);
    const bool tiled = TIFFIsTiled(tiff);
    const char* kind = tiled ? "tile " : "strip ";
    if (tiled) {
        uint32_t tileWidth = 0, tileLength = 0;
        TIFFGetField(tiff, TIFFTAG_TILEWIDTH, &tileWidth);
        TIFFGetField(tiff, TIFFTAG_TILELENGTH, &tileLength);
        auto tooLong = [](uint32_t tile, uint32_t side) {
            return tile > std::max<uint64_t>(kMaxTileSide, (uint64_t(side) + 15) / 16 * 16);
        };
        if (tooLong(tileWidth, l.width) || tooLong(tileLength, l.height)) {
            throw FileError(source.name() + ": corrupt TIFF: tiles of " + std::to_string(tileWidth) +
                            " x " + std::to_string(tileLength) + " for a picture of " +
                            std::to_string(l.width) + " x " + std::to_string(l.height));
        }
    }
    const uint32_t count = tiled ? TIFFNumberOfTiles(tiff) : TIFFNumberOfStrips(tiff);
    uint32_t stripRows = l.height;
    if (!tiled) TIFFGetFieldDefaulted(tiff, TIFFTAG_ROWSPERSTRIP, &stripRows);
    stripRows = std::max(1u, std::min(stripRows, l.height));
    const uint32_t stripsPerPlane = (l.height + stripRows - 1) / stripRows;
    struct Extent {
        uint64_t offset, size;
    };
    CheckMemory(uint64_t(count) * sizeof(Extent), source.name(), limits);
    std::vector<Extent> extents;
    extents.reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t first = (i % stripsPerPlane) * stripRows;
        const uint64_t samples = tiled ? uint64_t(TIFFTileSize64(tiff))
                                       : uint64_t(TIFFVStripSize64(tiff, std::min(stripRows, l.height - first)));
        const uint64_t stored = TIFFGetStrileByteCount(tiff, i);
        const uint64_t offset = TIFFGetStrileOffset(tiff, i);
        if (offset > source.size() || stored > source.size() - offset || stored * expansion < samples) {
            throw FileError(source.name() + ": truncated TIFF: " + kind + std::to_string(i) + " of " +
                            std::to_string(stored) + " bytes cannot hold " + std::to_string(samples) +
                            " bytes of samples");
        }
        if (stored > 0) extents.push_back({offset, stored});
    }
    std::sort(extents.begin(), extents.end(),
              [](const Extent& a, const Extent& b) { return a.offset < b.offset; });
    for (size_t i = 1; i < extents.size(); ++i) {
        if (extents[i - 1].offset + extents[i - 1].size > extents[i].offset) {
            throw FileError(source.name() + ": corrupt TIFF: " + kind + "data overlaps at byte " +
                            std::to_string(extents[i].offset));
        }
    }
}

// libdeflate's decompressors, shared by the threads decoding blocks: one
// for each block being decoded.
class Decompressors {
public:
    Decompressors() = default;
    Decompressors(const Decompressors&) = delete;
    Decompressors& operator=(const Decompressors&) = delete;
    ~Decompressors()
    {
        for (libdeflate_decompressor* d : free_) libdeflate_free_decompressor(d);
    }

    // Null when out of memory.
    libdeflate_decompressor* Take() noexcept
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!free_.empty()) {
                libdeflate_decompressor* d = free_.back();
                free_.pop_back();
                return d;
            }
        }
        return libdeflate_alloc_decompressor();
    }

    void Give(libdeflate_decompressor* d) noexcept
    {
        std::lock_guard<std::mutex> lock(mutex_);
        try {
            free_.push_back(d);
        } catch (const std::bad_alloc&) {
            libdeflate_free_decompressor(d);
        }
    }

private:
    std::mutex mutex_;
    std::vector<libdeflate_decompressor*> free_;
};

// What another libtiff handle takes besides its directory's metadata: its
// directory, the JPEG decoder's state, with room to spare.
constexpr uint64_t kHandleBytes = 1 << 20;

// A decompressor's size in libdeflate 1.x, with room to spare.
constexpr uint64_t kDecompressorBytes = 64 << 10;

// The first `size` bytes a zlib stream inflates to, for a stream that goes
// on beyond them; false unless it has that many.
bool InflatePrefix(const uint8_t* data, size_t size, uint8_t* out, size_t outSize)
{
    z_stream z{};
    if (inflateInit(&z) != Z_OK) return false;
    int status = Z_OK;
    while (status == Z_OK && outSize > 0) {
        const uInt in = uInt(std::min<size_t>(size, UINT32_MAX)), room = uInt(std::min<size_t>(outSize, UINT32_MAX));
        z.next_in = const_cast<uint8_t*>(data);
        z.avail_in = in;
        z.next_out = out;
        z.avail_out = room;
        status = inflate(&z, Z_NO_FLUSH);
        data += in - z.avail_in;
        size -= in - z.avail_in;
        out += room - z.avail_out;
        outSize -= room - z.avail_out;
        if (status == Z_BUF_ERROR && z.avail_out == 0) status = Z_OK;
    }
    inflateEnd(&z);
    return outSize == 0 && (status == Z_OK || status == Z_STREAM_END);
}

// A directory's strips or tiles, decoded into bands of rows read from the
// top down. Blocks stored as they are or deflated, with or without
// horizontal differencing, are read in file order on this thread and
// decoded several at once on others (each with a decompressor of its own),
// as libtiff would decode them; libtiff decodes other compressions one
// block at a time, since a handle serves one thread. The blocks of the
// rows a band covers are decoded a chunk at a time and placed into it at
// once; the blocks across a band's last rows are held for the next band.
class PageBlocks {
public:
    // `picture`: the bytes the caller holds for the rows, when it reads
    // them in one band; 0 for bands.
    PageBlocks(TIFF* tiff, const Layout& l, ImageSource& source, const std::string& name,
               const DecodeLimits& limits, TiffErrors& errors, uint64_t picture)
        : tiff_(tiff), l_(l), source_(source), name_(name), limits_(limits), errors_(errors),
          threads_(std::max(1u, limits.threads))
    {
        CheckBlockData(tiff, l, source, limits);
        tiled_ = TIFFIsTiled(tiff);
        blockWidth_ = l.width;
        if (tiled_) {
            TIFFGetField(tiff, TIFFTAG_TILEWIDTH, &blockWidth_);
            TIFFGetField(tiff, TIFFTAG_TILELENGTH, &blockRows_);
        } else {
            TIFFGetFieldDefaulted(tiff, TIFFTAG_ROWSPERSTRIP, &blockRows_);
            blockRows_ = std::min(blockRows_, l.height);
        }
        blockBytes_ = uint64_t(tiled_ ? TIFFTileSize64(tiff) : TIFFStripSize64(tiff));
        if (blockBytes_ == 0) ThrowTiffError(source, errors, limits, std::string("corrupt TIFF: ") + errors.text);
        if (blockWidth_ == 0 || blockRows_ == 0) FailDecoding();
        across_ = (l.width + blockWidth_ - 1) / blockWidth_;
        down_ = (l.height + blockRows_ - 1) / blockRows_;
        planes_ = l.planar ? l.samples : 1;
        const uint32_t count = tiled_ ? TIFFNumberOfTiles(tiff) : TIFFNumberOfStrips(tiff);
        if (uint64_t(across_) * down_ * planes_ > count) FailDecoding();
        ChooseDecoder();

        // A chunk keeps every thread busy; a band's last block row is held whole.
        const uint64_t rowBlocks = uint64_t(across_) * planes_;
        chunk_ = threads_ == 1 ? 1 : 2 * threads_;
        heldRows_ = uint32_t(std::max<uint64_t>(1, chunk_ / rowBlocks));
        const uint64_t slots = picture != 0 ? chunk_ : std::max<uint64_t>(chunk_, heldRows_ * rowBlocks);
        // libtiff holds the metadata it read, and the picture gets a copy.
        slotBytes_ = slots * blockBytes_;
        fixed_ = picture + slotBytes_ + 2 * TiffMetadataBytes(tiff) +
                 (compression_ == COMPRESSION_NONE ? 0 : threads_ * kDecompressorBytes);
        CheckMemory(fixed_, name, limits);
    }

    // Fills the band, the next rows from the top.
    void Read(const RowBand& band)
    {
        const uint32_t end = band.firstRow + band.rows;
        for (uint32_t y = band.firstRow; y < end;) {
            if (y < heldEnd_) {
                const uint32_t last = std::min(end, heldEnd_);
                Place(band, y, last);
                y = last;
                continue;
            }
            // y is where a block row starts.
            const uint32_t by = y / blockRows_;
            const uint32_t whole = end == l_.height ? down_ : end / blockRows_;
            if (whole > by) {
                const uint32_t last = std::min(end, whole * blockRows_);
                std::vector<Job> jobs;
                for (uint32_t row = by; row < whole; ++row) {
                    for (uint32_t plane = 0; plane < planes_; ++plane) {
                        for (uint32_t bx = 0; bx < across_; ++bx) {
                            jobs.push_back({row, plane, bx});
                            if (jobs.size() == chunk_) Decode(jobs, &band, y, last);
                        }
                    }
                }
                if (!jobs.empty()) Decode(jobs, &band, y, last);
                heldEnd_ = 0;
                y = last;
            } else {
                std::vector<Job> jobs;
                const uint32_t rows = std::min(down_ - by, heldRows_);
                for (uint32_t row = by; row < by + rows; ++row) {
                    for (uint32_t plane = 0; plane < planes_; ++plane) {
                        for (uint32_t bx = 0; bx < across_; ++bx) jobs.push_back({row, plane, bx});
                    }
                }
                Decode(jobs, nullptr, 0, 0);
                heldEnd_ = std::min(l_.height, (by + rows) * blockRows_);
            }
        }
        if (l_.premultiplied) {
            for (uint32_t r = 0; r < band.rows; ++r) {
                uint8_t* p = band.bgr + r * RowStride(l_.width);
                const uint8_t* a = band.alpha + size_t(r) * l_.width;
                for (uint32_t x = 0; x < 3 * l_.width; ++x) p[x] = Unpremultiplied(p[x], a[x / 3]);
            }
        }
    }

    // What it holds: the blocks decoded, their stored bytes (before the
    // first are read, as many as they decode to), the decompressors.
    uint64_t Memory() const
    {
        if (!own_ || compression_ == COMPRESSION_NONE) return fixed_;
        return fixed_ + (storedBytes_ != 0 ? storedBytes_ : slotBytes_);
    }

private:
    struct Job {
        uint32_t by, plane, bx;
    };

    uint32_t Index(const Job& j) const { return (j.plane * down_ + j.by) * across_ + j.bx; }

    // The bytes a block decodes to: a strip at the foot has fewer rows.
    uint64_t Size(const Job& j) const
    {
        if (tiled_) return blockBytes_;
        return uint64_t(TIFFVStripSize64(tiff_, std::min(blockRows_, l_.height - j.by * blockRows_)));
    }

    uint8_t* Slot(size_t j) { return decoded_.data() + j * blockBytes_; }

    // Decoded here: stored as they are, or deflated with or without
    // horizontal differencing (which libtiff ignores without compression),
    // in bytes of the usual bit order.
    void ChooseDecoder()
    {
        uint16_t fillOrder = FILLORDER_MSB2LSB, predictor = PREDICTOR_NONE;
        TIFFGetFieldDefaulted(tiff_, TIFFTAG_COMPRESSION, &compression_);
        TIFFGetFieldDefaulted(tiff_, TIFFTAG_FILLORDER, &fillOrder);
        const bool deflated = compression_ == COMPRESSION_ADOBE_DEFLATE || compression_ == COMPRESSION_DEFLATE;
        if (deflated) TIFFGetFieldDefaulted(tiff_, TIFFTAG_PREDICTOR, &predictor);
        own_ = fillOrder == FILLORDER_MSB2LSB &&
               (compression_ == COMPRESSION_NONE ||
                (deflated && (predictor == PREDICTOR_NONE || predictor == PREDICTOR_HORIZONTAL)));
        differenced_ = predictor == PREDICTOR_HORIZONTAL;
        swapped_ = l_.bits == 16 && TIFFIsByteSwapped(tiff_);
        rowBytes_ = uint64_t(tiled_ ? TIFFTileRowSize64(tiff_) : TIFFScanlineSize64(tiff_));
        pixelSamples_ = l_.planar ? 1 : l_.samples;
        if (rowBytes_ == 0 || rowBytes_ % (pixelSamples_ * (l_.bits / 8)) != 0) own_ = false;
    }

    [[noreturn]] void FailDecoding() { FailDecoding(source_, errors_); }

    [[noreturn]] void FailDecoding(const ImageSource& source, const TiffErrors& errors)
    {
        ThrowTiffError(source, errors, limits_,
                       std::string("corrupt or truncated TIFF: ") +
                           (errors.text[0] ? errors.text
                                           : errors.corruptData[0] ? errors.corruptData
                                                                   : "missing strips or tiles"));
    }

    // Opens, once, a handle on the file for each thread but this one (as
    // many as can be, within the memory limit), for blocks that libtiff
    // decodes; false without any.
    bool OpenHandles()
    {
        if (handlesTried_) return !handles_.empty();
        handlesTried_ = true;
        const uint64_t extra = std::min<uint64_t>(threads_, chunk_) - 1;
        const uint64_t each = 2 * TiffMetadataBytes(tiff_) + kHandleBytes;
        if (extra == 0 || fixed_ + extra * each > limits_.maxMemory) return false;
        const tdir_t directory = TIFFCurrentDirectory(tiff_);
        for (uint64_t i = 0; i < extra; ++i) {
            std::unique_ptr<Handle> h(new Handle);
            h->source = source_.Another();
            if (!h->source) break;
            h->errors.reset(new TiffErrors(name_));
            h->tiff = Open(name_.c_str(), "rm", h->source.get(), true, *h->errors, limits_.maxMemory / 2);
            // As for the first handle: one that failed to allocate is let go of.
            if (h->errors->outOfMemory) static_cast<void>(h->tiff.release());
            if (!h->tiff || h->errors->text[0] != '\0') break;
            if (directory != 0 && TIFFSetDirectory(h->tiff.get(), directory) != 1) break;
            Layout l{};
            try {
                ReadLayout(h->tiff.get(), name_, l);  // which sets JPEG's colour mode
            } catch (const FileError&) {
                break;
            }
            if (h->errors->text[0] != '\0') break;
            h->errors->decoding = true;
            handles_.push_back(std::move(h));
        }
        fixed_ += handles_.size() * each;
        return !handles_.empty();
    }

    // The jobs' blocks decoded by libtiff on several threads, each block on
    // a handle no other thread has meanwhile, and placed as in Decode.
    void DecodeOnHandles(const RowBand* band, uint32_t y0, uint32_t y1)
    {
        struct View {
            TIFF* tiff;
            TiffErrors* errors;
            const ImageSource* source;
        };
        std::vector<View> free;
        free.push_back({tiff_, &errors_, &source_});
        for (const std::unique_ptr<Handle>& h : handles_) free.push_back({h->tiff.get(), h->errors.get(), h->source.get()});
        std::mutex mutex;
        bool failed = false;
        TiffErrors failure(name_);
        const ImageSource* failedSource = &source_;
        auto decode = [&](uint32_t j) {
            View v;
            {
                std::lock_guard<std::mutex> lock(mutex);
                if (failed) return false;
                v = free.back();
                free.pop_back();
            }
            const uint32_t index = Index(jobs_[j]);
            const tmsize_t got = tiled_ ? TIFFReadEncodedTile(v.tiff, index, Slot(j), tmsize_t(blockBytes_))
                                        : TIFFReadEncodedStrip(v.tiff, index, Slot(j), tmsize_t(blockBytes_));
            const bool decoded = got >= 0 && v.errors->corruptData[0] == '\0';
            {
                std::lock_guard<std::mutex> lock(mutex);
                if (!decoded && !failed) {
                    failed = true;
                    memcpy(failure.text, v.errors->text, sizeof failure.text);
                    memcpy(failure.corruptData, v.errors->corruptData, sizeof failure.corruptData);
                    failure.memoryLimit = v.errors->memoryLimit;
                    failure.outOfMemory = v.errors->outOfMemory;
                    failedSource = v.source;
                }
                free.push_back(v);  // within the room it had
            }
            if (decoded && band) PlaceJob(*band, j, y0, y1);
            return decoded;
        };
        const unsigned threads = std::min<unsigned>(threads_, unsigned(free.size()));
        hlsparallel::RunEach(uint32_t(jobs_.size()), threads, decode);
        if (failed) FailDecoding(*failedSource, failure);
    }

    // Decodes the jobs' blocks into the slots, reading them in file order,
    // and empties the list; places rows y0 to y1 of them into the band, if
    // any, each block on the thread that decoded it.
    void Decode(std::vector<Job>& jobs, const RowBand* band, uint32_t y0, uint32_t y1)
    {
        jobs_.swap(jobs);
        jobs.clear();
        const size_t n = jobs_.size();
        if (decoded_.size() < n * blockBytes_) decoded_.resize(n * blockBytes_);
        std::vector<uint32_t> order(n);
        for (uint32_t j = 0; j < n; ++j) order[j] = j;
        std::sort(order.begin(), order.end(), [this](uint32_t a, uint32_t b) {
            return TIFFGetStrileOffset(tiff_, Index(jobs_[a])) < TIFFGetStrileOffset(tiff_, Index(jobs_[b]));
        });
        if (!own_) {
            errors_.decoding = true;
            if (n > 1 && OpenHandles()) {
                DecodeOnHandles(band, y0, y1);
                return;
            }
            for (uint32_t j : order) {
                const uint32_t index = Index(jobs_[j]);
                const tmsize_t got = tiled_ ? TIFFReadEncodedTile(tiff_, index, Slot(j), tmsize_t(blockBytes_))
                                            : TIFFReadEncodedStrip(tiff_, index, Slot(j), tmsize_t(blockBytes_));
                if (got < 0 || errors_.corruptData[0] != '\0') FailDecoding();
            }
            if (band) Place(*band, y0, y1);
            return;
        }
        const bool stored = compression_ == COMPRESSION_NONE;
        if (!stored) {
            uint64_t bytes = 0;
            for (const Job& j : jobs_) bytes += TIFFGetStrileByteCount(tiff_, Index(j));
            CheckMemory(fixed_ + bytes, name_, limits_);
            storedBytes_ = std::max(storedBytes_, bytes);
            if (stored_.size() < n) stored_.resize(n);
        }
        for (uint32_t j : order) {
            const uint32_t index = Index(jobs_[j]);
            // Samples stored as they are are read in place.
            uint8_t* to = Slot(j);
            uint64_t size = Size(jobs_[j]);
            if (!stored) {
                size = TIFFGetStrileByteCount(tiff_, index);
                stored_[j].resize(size_t(size));
                to = stored_[j].data();
            }
            const tmsize_t got = tiled_ ? TIFFReadRawTile(tiff_, index, to, tmsize_t(size))
                                        : TIFFReadRawStrip(tiff_, index, to, tmsize_t(size));
            if (got != tmsize_t(size)) FailDecoding();
        }
        if (stored && !swapped_) {
            if (band) Place(*band, y0, y1);
            return;
        }
        std::vector<char> failed(n, 0);
        bool outOfMemory = false;
        auto decode = [&](uint32_t j) {
            uint8_t* out = Slot(j);
            const size_t size = size_t(Size(jobs_[j]));
            if (!stored) {
                libdeflate_decompressor* d = decompressors_.Take();
                if (d == nullptr) {
                    outOfMemory = true;
                    return false;
                }
                const std::vector<uint8_t>& in = stored_[j];
                const libdeflate_result inflated = libdeflate_zlib_decompress(d, in.data(), in.size(), out, size, nullptr);
                decompressors_.Give(d);
                // A stream that goes on is cut at the block's size, as
                // libtiff cuts the odd last strip that holds a whole strip's rows.
                if (inflated != LIBDEFLATE_SUCCESS &&
                    !(inflated == LIBDEFLATE_INSUFFICIENT_SPACE && InflatePrefix(in.data(), in.size(), out, size))) {
                    failed[j] = 1;
                    return false;
                }
            }
            if (swapped_) SwapSamples(out, size);
            if (differenced_) AddDifferences(out, size);
            if (band) PlaceJob(*band, j, y0, y1);
            return true;
        };
        const bool decoded = hlsparallel::RunEach(uint32_t(n), threads_, decode).succeeded;
        if (decoded) return;
        if (outOfMemory) throw FileError(name_ + ": out of memory");
        const size_t j = size_t(std::find(failed.begin(), failed.end(), 1) - failed.begin());
        throw FileError(name_ + ": corrupt TIFF: " + (tiled_ ? "tile " : "strip ") + std::to_string(Index(jobs_[j])) +
                        " does not inflate to its " + std::to_string(Size(jobs_[j])) + " bytes of samples");
    }

    // 16-bit samples from the file's byte order to this machine's.
    static void SwapSamples(uint8_t* data, size_t size)
    {
        for (size_t i = 0; i + 1 < size; i += 2) std::swap(data[i], data[i + 1]);
    }

    // Undoes horizontal differencing: each sample of a row is the one a
    // pixel to its left plus its difference.
    void AddDifferences(uint8_t* data, size_t size) const
    {
        for (size_t at = 0; at + rowBytes_ <= size; at += rowBytes_) {
            uint8_t* row = data + at;
            if (l_.bits == 16) {
                AddRowDifferences16(row, rowBytes_ / 2, pixelSamples_);
            } else if (pixelSamples_ == 3) {
                AddRowDifferences<3>(row, rowBytes_);
            } else if (pixelSamples_ == 4) {
                AddRowDifferences<4>(row, rowBytes_);
            } else {
                for (size_t i = pixelSamples_; i < rowBytes_; ++i) row[i] = uint8_t(row[i] + row[i - pixelSamples_]);
            }
        }
    }

    // With the running sums held apart from the row, not read back from it.
    template <size_t kSamples>
    static void AddRowDifferences(uint8_t* row, size_t bytes)
    {
        uint8_t sum[kSamples];
        memcpy(sum, row, kSamples);
        for (size_t i = kSamples; i + kSamples <= bytes; i += kSamples) {
            for (size_t s = 0; s < kSamples; ++s) row[i + s] = sum[s] = uint8_t(sum[s] + row[i + s]);
        }
    }

    static void AddRowDifferences16(uint8_t* row, size_t count, size_t samples)
    {
        for (size_t i = samples; i < count; ++i) {
            uint16_t v, left;
            memcpy(&v, row + 2 * i, 2);
            memcpy(&left, row + 2 * (i - samples), 2);
            v = uint16_t(v + left);
            memcpy(row + 2 * i, &v, 2);
        }
    }

    // Places rows y0 to y1 of job j's decoded block into the band.
    void PlaceJob(const RowBand& band, uint32_t j, uint32_t y0, uint32_t y1)
    {
        const Job& job = jobs_[j];
        BlockRows rows{job.bx * blockWidth_, job.by * blockRows_, blockWidth_, 0, 0, int(job.plane)};
        rows.y0 = std::max(y0, rows.blockY);
        rows.y1 = std::min({y1, l_.height, rows.blockY + blockRows_});
        if (rows.y0 < rows.y1) PlaceBlock(band, l_, Slot(j), rows);
    }

    // Places rows y0 to y1 of the decoded blocks into the band.
    void Place(const RowBand& band, uint32_t y0, uint32_t y1)
    {
        auto place = [&](uint32_t j) {
            PlaceJob(band, j, y0, y1);
            return true;
        };
        hlsparallel::RunEach(uint32_t(jobs_.size()), threads_, place);
    }

    TIFF* tiff_;
    const Layout l_;
    ImageSource& source_;
    const std::string name_;
    const DecodeLimits limits_;
    TiffErrors& errors_;
    const unsigned threads_;
    bool tiled_ = false;
    uint32_t blockWidth_ = 0, blockRows_ = 0;
    uint32_t across_ = 0, down_ = 0, planes_ = 1;
    uint64_t blockBytes_ = 0;
    uint16_t compression_ = COMPRESSION_NONE;
    bool own_ = false, differenced_ = false, swapped_ = false;
    uint64_t rowBytes_ = 0;  // of a block's samples
    uint32_t pixelSamples_ = 1;
    uint64_t chunk_ = 1;     // blocks decoded at once
    uint32_t heldRows_ = 1;  // block rows held for the next band
    uint64_t slotBytes_ = 0;  // the blocks decoded at once, at most
    uint64_t fixed_ = 0;     // what is held besides the stored bytes
    uint64_t storedBytes_ = 0;
    std::vector<Job> jobs_;  // the blocks in the slots
    uint32_t heldEnd_ = 0;   // the row after those held
    PixelBytes decoded_;     // job j's block at j * blockBytes_
    std::vector<std::vector<uint8_t>> stored_;
    Decompressors decompressors_;
    // Other handles on the file, for blocks libtiff decodes.
    struct Handle {
        std::unique_ptr<ImageSource> source;
        std::unique_ptr<TiffErrors> errors;
        TiffHandle tiff;
    };
    std::vector<std::unique_ptr<Handle>> handles_;
    bool handlesTried_ = false;
};

}  // namespace

namespace {

// A directory read with an error has lost a field: for want of memory the
// file fails; else it is named. `name` names the page for messages.
void CheckDirectory(TiffHandle& tiff, const ImageSource& source, const TiffErrors& errors,
                    const DecodeLimits& limits, NoticeSink notice, const std::string& name)
{
    if (errors.memoryLimit || errors.outOfMemory) {
        // libtiff 4.5 counts a field before allocating room for it, and
        // after that allocation fails frees what it never had: the handle
        // is let go of rather than closed.
        if (errors.outOfMemory) static_cast<void>(tiff.release());
        ThrowTiffError(source, errors, limits, errors.text);
    }
    if (errors.text[0] != '\0') notice(name + ": part of the TIFF directory left out: " + errors.text);
}

TiffHandle OpenForReading(ImageSource& source, const DecodeLimits& limits, TiffErrors& errors, NoticeSink notice)
{
    // libtiff reads a field into a buffer of its own and copies it into the
    // directory: each of its allocations gets half the limit.
    TiffHandle tiff = Open(source.name().c_str(), "rm", &source, true, errors, limits.maxMemory / 2);
    if (!tiff) ThrowTiffError(source, errors, limits, std::string("corrupt TIFF: ") + errors.text);
    CheckDirectory(tiff, source, errors, limits, notice, source.name());
    return tiff;
}


// The current directory's layout, checked; `name` names the page for messages.
Layout ReadCheckedLayout(TIFF* tiff, const std::string& name, const DecodeLimits& limits)
{
    Layout l{};
    ReadLayout(tiff, name, l);
    CheckDimensions(l.width, l.height, name, limits);
    return l;
}

// The current directory's picture; `name` names the page for messages.
Picture ReadPage(TIFF* tiff, ImageSource& source, const std::string& name, const DecodeLimits& limits,
                 NoticeSink notice, TiffErrors& errors)
{
    const Layout l = ReadCheckedLayout(tiff, name, limits);
    PageBlocks blocks(tiff, l, source, name, limits, errors, Picture::Bytes(l.width, l.height, l.alphaSample >= 0));
    Picture picture;
    picture.Allocate(l.width, l.height, l.alphaSample >= 0);
    blocks.Read(WholeBand(picture));
    ReadTiffMetadata(tiff, picture.metadata);
    if (l.bits == 16) notice(name + ": 16-bit samples reduced to 8 bits");
    return picture;
}

void IgnoreNotice(const std::string&) {}

// Every directory of the file, a page each.
class TiffPageReader : public FrameReader {
public:
    TiffPageReader(ImageSource& source, const DecodeLimits& limits, NoticeSink notice)
        : source_(source), limits_(limits), notice_(notice), errors_(source.name()),
          tiff_(OpenForReading(source, limits, errors_, notice))
    {
        const std::string& name = source.name();
        do {
            if (sequence_.frames.size() == kMaxFrames) {
                throw FileError(name + ": more than " + std::to_string(kMaxFrames) + " pages");
            }
            Layout l{};
            ReadLayout(tiff_.get(), name, l);
            FrameInfo f;
            f.width = l.width;
            f.height = l.height;
            f.delayNumerator = 1;  // pages have no times: a second each as frames
            f.delayDenominator = 1;
            f.disposal = Disposal::kBackground;
            f.blend = Blend::kSource;
            sequence_.frames.push_back(f);
            sequence_.canvasWidth = std::max(sequence_.canvasWidth, l.width);
            sequence_.canvasHeight = std::max(sequence_.canvasHeight, l.height);
            sequence_.alpha = sequence_.alpha || l.alphaSample >= 0;
        } while (TIFFReadDirectory(tiff_.get()) == 1);
        // Pages smaller than the largest leave some of the canvas empty.
        for (const FrameInfo& f : sequence_.frames) {
            if (f.width != sequence_.canvasWidth || f.height != sequence_.canvasHeight) sequence_.alpha = true;
        }
        CheckFrames(sequence_, name, limits);
    }

    bool Next(Picture& frame) override
    {
        if (next_ == sequence_.frames.size()) return false;
        const std::string page = source_.name() + ": page " + std::to_string(next_ + 1);
        // A 16-bit file is said to be reduced once.
        NoticeSink notice = next_ == 0 ? notice_ : IgnoreNotice;
        errors_.Clear();
        if (TIFFSetDirectory(tiff_.get(), tdir_t(next_)) != 1) {
            ThrowTiffError(source_, errors_, limits_, "corrupt TIFF: " + std::string(errors_.text));
        }
        CheckDirectory(tiff_, source_, errors_, limits_, notice, page);
        frame = ReadPage(tiff_.get(), source_, page, limits_, notice, errors_);
        ++next_;
        return true;
    }

private:
    ImageSource& source_;
    DecodeLimits limits_;
    NoticeSink notice_;
    TiffErrors errors_;
    TiffHandle tiff_;
    size_t next_ = 0;
};

// The first and only page, a band at a time.
class TiffRowReader : public RowReader {
public:
    TiffRowReader(ImageSource& source, const DecodeLimits& limits, NoticeSink notice)
        : name_(source.name()), notice_(notice), errors_(name_), tiff_(OpenForReading(source, limits, errors_, notice)),
          layout_(ReadCheckedLayout(tiff_.get(), name_, limits)),
          blocks_(tiff_.get(), layout_, source, name_, limits, errors_, 0)
    {
        head_.width = layout_.width;
        head_.height = layout_.height;
        head_.alpha = layout_.alphaSample >= 0;
        ReadTiffMetadata(tiff_.get(), head_.metadata);
    }

    void Read(const RowBand& band) override { blocks_.Read(band); }

    void Finish() override
    {
        if (layout_.bits == 16) notice_(name_ + ": 16-bit samples reduced to 8 bits");
    }

    uint64_t Memory() const override { return blocks_.Memory(); }

private:
    std::string name_;
    NoticeSink notice_;
    TiffErrors errors_;
    TiffHandle tiff_;
    Layout layout_;
    PageBlocks blocks_;
};

}  // namespace

Picture DecodeTiff(ImageSource& source, const DecodeLimits& limits, NoticeSink notice)
{
    TiffErrors errors(source.name());
    TiffHandle tiff = OpenForReading(source, limits, errors, notice);
    return ReadPage(tiff.get(), source, source.name(), limits, notice, errors);
}

bool TiffHasPages(ImageSource& source)
{
    // The header gives the first directory; after its entries comes the next one's offset.
    const uint64_t start = source.position();
    uint8_t h[16];
    bool pages = false;
    if (source.Read(h, 16) == 16) {
        const bool little = h[0] == 'I';
        auto number = [little](const uint8_t* p, int bytes) {
            uint64_t v = 0;
            for (int i = 0; i < bytes; ++i) v |= uint64_t(p[little ? i : bytes - 1 - i]) << (8 * i);
            return v;
        };
        const bool big = number(h + 2, 2) == 43;
        const uint64_t first = big ? number(h + 8, 8) : number(h + 4, 4);
        uint8_t count[8], next[8];
        const int countBytes = big ? 8 : 2, offsetBytes = big ? 8 : 4, entryBytes = big ? 20 : 12;
        source.Seek(start + first);
        if (first < source.size() && source.Read(count, size_t(countBytes)) == size_t(countBytes)) {
            const uint64_t entries = number(count, countBytes);
            const uint64_t at = start + first + countBytes + entries * entryBytes;
            if (entries < (uint64_t(1) << 32) && at < source.size()) {
                source.Seek(at);
                pages = source.Read(next, size_t(offsetBytes)) == size_t(offsetBytes) &&
                        number(next, offsetBytes) != 0;
            }
        }
    }
    source.Seek(start);
    return pages;
}

std::unique_ptr<FrameReader> OpenTiffPages(ImageSource& source, const DecodeLimits& limits, NoticeSink notice)
{
    return std::unique_ptr<FrameReader>(new TiffPageReader(source, limits, notice));
}

namespace {

// Rows firstRow to firstRow + rows of a band as TIFF samples, each sample
// less the one a pixel to its left (horizontal differencing), deflated
// into `out`; false when out of memory.
bool CompressStrip(const RowBand& band, uint32_t width, bool grey, uint32_t firstRow, uint32_t rows,
                   std::vector<uint8_t>& out)
{
    const size_t pixelBytes = (grey ? 1 : 3) + (band.alpha ? 1 : 0);
    const size_t rowBytes = pixelBytes * width;
    const size_t stride = RowStride(width);
    try {
        std::vector<uint8_t> samples(size_t(rows) * rowBytes);
        for (uint32_t r = 0; r < rows; ++r) {
            const uint32_t y = firstRow + r;
            const uint8_t* bgr = band.bgr + y * stride;
            const uint8_t* alpha = band.alpha ? band.alpha + size_t(y) * width : nullptr;
            uint8_t* to = &samples[r * rowBytes];
            for (uint32_t x = 0; x < width; ++x, bgr += 3) {
                if (grey) {
                    *to++ = bgr[0];
                } else {
                    *to++ = bgr[2];
                    *to++ = bgr[1];
                    *to++ = bgr[0];
                }
                if (alpha) *to++ = alpha[x];
            }
            uint8_t* row = &samples[r * rowBytes];
            for (size_t i = rowBytes - 1; i >= pixelBytes; --i) row[i] = uint8_t(row[i] - row[i - pixelBytes]);
        }
        return ZlibCompress(samples.data(), samples.size(), 6, out);
    } catch (const std::bad_alloc&) {
        return false;
    }
}

// Each strip of the band's rows compressed on up to `threads` threads and
// handed to libtiff as soon as it and those before it are done, so that
// only the strips in flight are held, in `slots`. A band other than the
// last is a whole number of strips, so that the strips are cut where the
// whole picture's are. False when out of memory (then `outOfMemory`) or
// when libtiff cannot write.
bool WriteStrips(TIFF* tiff, const RowBand& band, uint32_t width, bool grey, unsigned threads,
                 std::vector<std::vector<uint8_t>>& slots, bool& outOfMemory)
{
    const uint32_t stripRows = hlsparallel::StripRows(width);
    // A slot for each strip in flight, reused as the PNG writer's are.
    try {
        slots.resize(hlsparallel::StripsInFlight(threads));
    } catch (const std::bad_alloc&) {
        outOfMemory = true;
        return false;
    }
    auto slot = [&](uint32_t firstRow) -> std::vector<uint8_t>& {
        return slots[firstRow / stripRows % slots.size()];
    };
    auto compress = [&](uint32_t firstRow, uint32_t rows) {
        return CompressStrip(band, width, grey, firstRow, rows, slot(firstRow));
    };
    bool written = true;
    auto write = [&](uint32_t firstRow, uint32_t) {
        std::vector<uint8_t>& data = slot(firstRow);
        const uint32_t strip = (band.firstRow + firstRow) / stripRows;
        written = TIFFWriteRawStrip(tiff, strip, data.data(), tmsize_t(data.size())) >= 0;
        data.clear();
        return written;
    };
    const bool compressed =
        hlsparallel::RunInOrderedStrips(width, band.rows, threads, compress, write).succeeded;
    // Every strip was written unless one could not be: then the failure is libtiff's.
    outOfMemory = !compressed && written;
    return compressed;
}

// The directory's fields for a picture of this size and metadata.
bool SetFields(TIFF* tiff, uint32_t width, uint32_t height, bool alpha, const Metadata& m, bool grey)
{
    const uint16_t samples = uint16_t((grey ? 1 : 3) + (alpha ? 1 : 0));
    // Each field is checked: one libtiff could not store would be missing
    // from the file, or the strips written without their layout.
    bool set = TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, width) &&
               TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, height) &&
               TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 8) &&
               TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, samples) &&
               TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, grey ? PHOTOMETRIC_MINISBLACK : PHOTOMETRIC_RGB) &&
               TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) &&
               TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE) &&
               TIFFSetField(tiff, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL) &&
               TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, hlsparallel::StripRows(width));
    if (set && alpha) {
        const uint16_t kind = EXTRASAMPLE_UNASSALPHA;
        set = TIFFSetField(tiff, TIFFTAG_EXTRASAMPLES, 1, &kind);
    }
    if (set && !m.icc.empty()) set = TIFFSetField(tiff, TIFFTAG_ICCPROFILE, uint32_t(m.icc.size()), m.icc.data());
    if (set && !m.xmp.empty()) set = TIFFSetField(tiff, TIFFTAG_XMLPACKET, uint32_t(m.xmp.size()), m.xmp.data());
    if (const int orientation = ExifOrientation(m.exif)) {
        set = set && TIFFSetField(tiff, TIFFTAG_ORIENTATION, uint16_t(orientation));
    }
    for (const Metadata::Block& block : m.native) {
        if (block.marker != Metadata::Block::kTiffText) continue;
        for (const auto& text : kTextTags) {
            if (block.name == text.name) {
                const std::string value(block.data.begin(), block.data.end());
                set = set && TIFFSetField(tiff, text.tag, value.c_str());
            }
        }
    }
    const Resolution& r = m.resolution;
    if (r.Known()) {
        // A resolution per metre is given per centimetre.
        const bool perInch = r.unit == Resolution::kInch;
        const double x = perInch ? r.x : r.unit == Resolution::kNone ? r.x : r.PerCentimetre(r.x);
        const double y = perInch ? r.y : r.unit == Resolution::kNone ? r.y : r.PerCentimetre(r.y);
        const uint16_t unit = perInch ? RESUNIT_INCH : r.unit == Resolution::kNone ? RESUNIT_NONE : RESUNIT_CENTIMETER;
        set = set && TIFFSetField(tiff, TIFFTAG_XRESOLUTION, float(x)) &&
              TIFFSetField(tiff, TIFFTAG_YRESOLUTION, float(y)) &&
              TIFFSetField(tiff, TIFFTAG_RESOLUTIONUNIT, unit);
    }
    return set;
}

bool WriteTiff(TIFF* tiff, const Picture& picture, bool grey, unsigned threads, bool& outOfMemory)
{
    // Only read.
    RowBand band = WholeBand(const_cast<Picture&>(picture));
    std::vector<std::vector<uint8_t>> slots;
    return SetFields(tiff, picture.width, picture.height, picture.HasAlpha(), picture.metadata, grey) &&
           WriteStrips(tiff, band, picture.width, grey, threads, slots, outOfMemory) && TIFFWriteDirectory(tiff) == 1;
}

}  // namespace

namespace {

// "8": a BigTIFF when the classic format's 4 GiB could run out, that is
// when the deflated samples could pass 2 GiB. The strips are written as
// they are done, so this is known from their size before deflating.
const char* WriteMode(uint64_t samples) { return samples + samples / 64 > (uint64_t(1) << 31) ? "w8" : "w"; }

TiffHandle OpenForWriting(FILE* out, uint64_t samples, const std::string& name, TiffErrors& errors)
{
    TiffHandle tiff = Open(name.c_str(), WriteMode(samples), out, false, errors, UINT64_MAX);
    // Without a handle or a word from libtiff, its open options could not be allocated.
    if (!tiff && errors.text[0] == '\0') throw FileError(name + ": out of memory");
    if (!tiff) throw FileError(name + ": cannot write TIFF: " + errors.text);
    return tiff;
}

[[noreturn]] void ThrowWriteFailure(TiffHandle& tiff, const TiffErrors& errors, bool outOfMemory,
                                    const std::string& name)
{
    // Closing would write out the directory that could not be made
    // (which libtiff 4.5 does not survive after a failed allocation):
    // as a file only read, it is just freed.
    if (tiff) TIFFSetMode(tiff.get(), O_RDONLY);
    // And as when reading, a field libtiff failed to store leaves a
    // directory it cannot free: the handle is let go of.
    if (errors.outOfMemory) static_cast<void>(tiff.release());
    tiff.reset();
    if (outOfMemory || errors.outOfMemory) throw FileError(name + ": out of memory");
    throw FileError(name + ": cannot write TIFF: " + errors.text);
}

void Close(TiffHandle& tiff, const TiffErrors& errors, FILE* out, const std::string& name)
{
    tiff.reset();
    if (errors.outOfMemory) throw FileError(name + ": out of memory");
    if (errors.text[0] != '\0' || ferror(out)) throw FileError(name + ": cannot write TIFF data");
}

// Each picture a directory of its own.
class TiffPageWriter : public FrameWriter {
public:
    TiffPageWriter(const FrameSequence& sequence, const EncodeSettings& settings, FILE* out,
                   const std::string& name)
        : settings_(settings), out_(out), name_(name), errors_(name_)
    {
        uint64_t samples = 0;
        for (const FrameInfo& f : sequence.frames) samples += 4 * uint64_t(f.width) * f.height;
        tiff_ = OpenForWriting(out, samples, name_, errors_);
    }

    void Add(const Picture& page) override
    {
        bool outOfMemory = false;
        const bool grey = WriteAsGrey(page, settings_.threads);
        if (!WriteTiff(tiff_.get(), page, grey, settings_.threads, outOfMemory)) {
            ThrowWriteFailure(tiff_, errors_, outOfMemory, name_);
        }
    }

    void Finish() override { Close(tiff_, errors_, out_, name_); }

private:
    EncodeSettings settings_;
    FILE* out_;
    std::string name_;
    TiffErrors errors_;
    TiffHandle tiff_;
};

}  // namespace

namespace {

// A picture's directory, written a band of strips at a time.
class DirectoryWriter {
public:
    DirectoryWriter(uint32_t width, uint32_t height, bool alpha, const Metadata& metadata, bool grey,
                    unsigned threads, FILE* out, const std::string& name)
        : width_(width), grey_(grey), threads_(threads), out_(out), name_(name), errors_(name_)
    {
        const uint64_t samples = uint64_t((grey ? 1 : 3) + (alpha ? 1 : 0)) * width * height;
        tiff_ = OpenForWriting(out, samples, name_, errors_);
        if (!SetFields(tiff_.get(), width, height, alpha, metadata, grey)) Fail(false);
    }

    // Unfinished, the file is abandoned: libtiff writes nothing more.
    ~DirectoryWriter()
    {
        stream_.reset();
        if (tiff_) TIFFSetMode(tiff_.get(), O_RDONLY);
    }
    DirectoryWriter(const DirectoryWriter&) = delete;
    DirectoryWriter& operator=(const DirectoryWriter&) = delete;

    // From here on, the strips of the bands written are compressed across
    // bands, unless no thread can be started for that.
    void StreamStrips(uint32_t height, bool alpha)
    {
        try {
            TIFF* tiff = tiff_.get();
            const uint32_t width = width_;
            auto compress = [width](const StripStream::Strip& strip, StripStream::Compressed& out) {
                return CompressStrip(strip.band, width, false, 0, strip.band.rows, out.bytes);
            };
            const uint32_t stripRows = hlsparallel::StripRows(width_);
            auto write = [tiff, stripRows](uint32_t firstRow, StripStream::Compressed& strip) {
                std::vector<uint8_t>& data = strip.bytes;
                const bool written =
                    TIFFWriteRawStrip(tiff, firstRow / stripRows, data.data(), tmsize_t(data.size())) >= 0;
                data.clear();
                return written;
            };
            stream_.reset(new StripStream(width_, height, alpha, threads_, compress, write));
        } catch (const std::system_error&) {
        }
    }

    void Write(const RowBand& band)
    {
        bool outOfMemory = false;
        if (stream_) {
            if (!stream_->Add(band)) EndStream();
            return;
        }
        if (!WriteStrips(tiff_.get(), band, width_, grey_, threads_, slots_, outOfMemory)) Fail(outOfMemory);
    }

    void Finish()
    {
        if (stream_) EndStream();
        if (TIFFWriteDirectory(tiff_.get()) != 1) Fail(false);
        Close(tiff_, errors_, out_, name_);
    }

private:
    void EndStream()
    {
        bool outOfMemory = false;
        const bool written = stream_->Finish(outOfMemory);
        stream_.reset();
        if (!written) Fail(outOfMemory);
    }

    [[noreturn]] void Fail(bool outOfMemory)
    {
        stream_.reset();
        ThrowWriteFailure(tiff_, errors_, outOfMemory, name_);
    }

    uint32_t width_;
    bool grey_;
    unsigned threads_;
    FILE* out_;
    std::string name_;
    TiffErrors errors_;
    TiffHandle tiff_;
    std::vector<std::vector<uint8_t>> slots_;
    std::unique_ptr<StripStream> stream_;
};

// Rows held while every one so far is grey, as the picture would be
// written with one sample a pixel; from the first band with colour, the
// directory is set up for colour and the bands written as they come.
class TiffRowWriter : public RowWriter {
public:
    TiffRowWriter(const PictureHead& head, const EncodeSettings& settings, uint64_t limit, FILE* out,
                  const std::string& name)
        : head_(head), settings_(settings), out_(out), name_(name), held_(head, limit, name)
    {
        memory_ = EncoderMemory(held_.picture(), ImageFormat::kTiff, settings) +
                  StripStream::Memory(head.width, head.height, head.alpha, settings.threads);
        if (!ProfileAllowsGrey(head.metadata)) StartColour();
    }

    void Write(const RowBand& band) override
    {
        if (!writer_) {
            if (!BandHasColour(band, head_.width)) {
                held_.Hold(band);
                return;
            }
            StartColour();
        }
        writer_->Write(band);
    }

    void Finish() override
    {
        if (writer_) {
            writer_->Finish();
        } else {
            EncodeTiff(held_.picture(), settings_, out_, name_);
            held_.Clear();
        }
    }

    uint64_t Memory() const override
    {
        return memory_ + Picture::Bytes(head_.width, held_.rows(), head_.alpha);
    }

private:
    void StartColour()
    {
        writer_.reset(new DirectoryWriter(head_.width, head_.height, head_.alpha, head_.metadata, false,
                                          settings_.threads, out_, name_));
        writer_->StreamStrips(head_.height, head_.alpha);
        if (held_.rows() > 0) writer_->Write(held_.Rows());
        held_.Clear();
    }

    PictureHead head_;
    EncodeSettings settings_;
    FILE* out_;
    std::string name_;
    HeldRows held_;
    uint64_t memory_ = 0;
    std::unique_ptr<DirectoryWriter> writer_;
};

}  // namespace

void EncodeTiff(const Picture& picture, const EncodeSettings& settings, FILE* out,
                const std::string& name)
{
    DirectoryWriter writer(picture.width, picture.height, picture.HasAlpha(), picture.metadata,
                           WriteAsGrey(picture, settings.threads), settings.threads, out, name);
    writer.Write(WholeBand(const_cast<Picture&>(picture)));  // only read
    writer.Finish();
}

std::unique_ptr<FrameWriter> CreateTiffWriter(const FrameSequence& sequence, const EncodeSettings& settings,
                                              FILE* out, const std::string& name)
{
    return std::unique_ptr<FrameWriter>(new TiffPageWriter(sequence, settings, out, name));
}

std::unique_ptr<RowReader> OpenTiffRows(ImageSource& source, const DecodeLimits& limits, NoticeSink notice)
{
    if (TiffHasPages(source)) return nullptr;
    return std::unique_ptr<RowReader>(new TiffRowReader(source, limits, notice));
}

std::unique_ptr<RowWriter> CreateTiffRowWriter(const PictureHead& head, const EncodeSettings& settings,
                                               uint64_t limit, FILE* out, const std::string& name)
{
    return std::unique_ptr<RowWriter>(new TiffRowWriter(head, settings, limit, out, name));
}

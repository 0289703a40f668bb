// hlsadjust against hostile files and faults: bounded memory and time, no
// abort, nothing left behind, inputs undamaged, permissions kept.
#include <pwd.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <jpeglib.h>
#include <png.h>
#include <tiffio.h>
#include <zlib.h>

#include <algorithm>
#include <initializer_list>
#include <utility>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "exif.h"
#include "host_cli.h"

namespace {

using Bytes = std::vector<uint8_t>;

void Append(Bytes& out, std::initializer_list<uint8_t> bytes)
{
    for (uint8_t b : bytes) out.push_back(b);
}

void Put32BigEndian(Bytes& out, uint32_t v)
{
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(uint8_t(v >> shift));
}

uint32_t Crc32(const uint8_t* data, size_t size)
{
    uint32_t crc = 0xFFFFFFFF;
    for (size_t i = 0; i < size; ++i) {
        crc ^= data[i];
        for (int k = 0; k < 8; ++k) crc = crc & 1 ? (crc >> 1) ^ 0xEDB88320 : crc >> 1;
    }
    return ~crc;
}

// The signature and header of a PNG of 8-bit RGBA, then the start of a
// megabyte of image data that never comes.
Bytes TruncatedPng(uint32_t width, uint32_t height)
{
    Bytes png;
    Append(png, {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0, 0, 13});
    const size_t chunk = png.size();
    Append(png, {'I', 'H', 'D', 'R'});
    Put32BigEndian(png, width);
    Put32BigEndian(png, height);
    Append(png, {8, 6, 0, 0, 0});
    Put32BigEndian(png, Crc32(png.data() + chunk, png.size() - chunk));
    Put32BigEndian(png, 1 << 20);
    Append(png, {'I', 'D', 'A', 'T', 0x78, 0xda, 0xed, 0xc1, 0x01, 0x0d, 0, 0, 0, 0xc2});
    return png;
}

// A TIFF of one LZW-compressed strip of RGB claiming width x height
// pixels, with a few bytes of data.
Bytes LzwTiff(uint32_t width, uint32_t height)
{
    const uint32_t entries[][3] = {
        {256, 4, width}, {257, 4, height}, {258, 3, 8}, {259, 3, 5},     {262, 3, 2},
        {273, 4, 134},   {277, 3, 3},      {278, 4, height}, {279, 4, 16}, {284, 3, 1},
    };
    Bytes tiff;
    auto put = [&](uint32_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) tiff.push_back(uint8_t(v >> (8 * i)));
    };
    Append(tiff, {'I', 'I', 42, 0, 8, 0, 0, 0, 10, 0});
    for (const auto& e : entries) {
        put(e[0], 2);
        put(e[1], 2);
        put(1, 4);
        put(e[2], 4);  // a SHORT in the first two bytes, little-endian
    }
    put(0, 4);
    for (int i = 0; i < 4; ++i) Append(tiff, {0x80, 0, 0, 0});
    return tiff;
}

Bytes PngChunkOf(const char* type, const Bytes& body)
{
    Bytes chunk;
    Put32BigEndian(chunk, uint32_t(body.size()));
    chunk.insert(chunk.end(), type, type + 4);
    chunk.insert(chunk.end(), body.begin(), body.end());
    Put32BigEndian(chunk, Crc32(chunk.data() + 4, chunk.size() - 4));
    return chunk;
}

// A PNG with `count` iCCP chunks before its image data, each a profile of
// `inflated` zero bytes, packed 1000 to one.
Bytes PngWithProfiles(const Bytes& plain, int count, size_t inflated)
{
    Bytes body = {'p', 0, 0};
    const Bytes zeros(inflated, 0);
    uLongf size = compressBound(uLong(inflated));
    Bytes packed(size);
    EXPECT_EQ(compress2(packed.data(), &size, zeros.data(), uLong(inflated), 9), Z_OK);
    body.insert(body.end(), packed.begin(), packed.begin() + long(size));
    Bytes png(plain.begin(), plain.begin() + 33);  // signature and IHDR
    const Bytes chunk = PngChunkOf("iCCP", body);
    for (int i = 0; i < count; ++i) png.insert(png.end(), chunk.begin(), chunk.end());
    png.insert(png.end(), plain.begin() + 33, plain.end());
    return png;
}

// A little-endian TIFF of one directory, whose entries are a tag, a type
// (3 SHORT, 4 LONG) and values, placed after the directory where they do
// not fit in the entry, and `data` at byte kTiffDataAt.
constexpr uint32_t kTiffDataAt = 1 << 14;

struct TiffEntry {
    uint16_t tag, type;
    std::vector<uint32_t> values;
};

Bytes TiffOf(const std::vector<TiffEntry>& entries, const Bytes& data)
{
    Bytes tiff;
    auto put = [](Bytes& out, uint32_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) out.push_back(uint8_t(v >> (8 * i)));
    };
    Append(tiff, {'I', 'I', 42, 0, 8, 0, 0, 0});
    put(tiff, uint32_t(entries.size()), 2);
    Bytes arrays;
    const uint32_t arraysAt = uint32_t(8 + 2 + 12 * entries.size() + 4);
    for (const TiffEntry& e : entries) {
        const int size = e.type == 3 ? 2 : 4;
        put(tiff, e.tag, 2);
        put(tiff, e.type, 2);
        put(tiff, uint32_t(e.values.size()), 4);
        Bytes values;
        for (uint32_t v : e.values) put(values, v, size);
        if (values.size() <= 4) {
            values.resize(4, 0);
            tiff.insert(tiff.end(), values.begin(), values.end());
        } else {
            put(tiff, arraysAt + uint32_t(arrays.size()), 4);
            arrays.insert(arrays.end(), values.begin(), values.end());
        }
    }
    put(tiff, 0, 4);
    tiff.insert(tiff.end(), arrays.begin(), arrays.end());
    EXPECT_LE(tiff.size(), kTiffDataAt);
    tiff.resize(kTiffDataAt, 0);
    tiff.insert(tiff.end(), data.begin(), data.end());
    return tiff;
}

Bytes Deflated(const Bytes& data)
{
    uLongf size = compressBound(uLong(data.size()));
    Bytes out(size);
    EXPECT_EQ(compress2(out.data(), &size, data.data(), uLong(data.size()), 9), Z_OK);
    out.resize(size);
    return out;
}

// 16384 x 16384 RGB pixels in 256 deflated strips that are all one stream
// of 3 MiB of samples: each strip's bytes would count for every strip.
Bytes SharedStripsTiff()
{
    const Bytes stream = Deflated(Bytes(size_t(64) * 16384 * 3, 0));
    const std::vector<uint32_t> offsets(256, kTiffDataAt), counts(256, uint32_t(stream.size()));
    return TiffOf({{256, 4, {16384}}, {257, 4, {16384}}, {258, 3, {8, 8, 8}}, {259, 3, {8}},
                   {262, 3, {2}}, {273, 4, offsets}, {277, 3, {3}}, {278, 4, {64}},
                   {279, 4, counts}},
                  stream);
}

// A TIFF of 64 x 64 pixels in one JPEG-compressed strip, its JPEG data
// ended early by an end-of-image marker halfway into the strip.
Bytes JpegTiff(const std::string& path)
{
    TIFF* t = TIFFOpen(path.c_str(), "w");
    EXPECT_NE(t, nullptr);
    if (t == nullptr) return {};
    const Picture picture = Sample(64, 64, false);
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, 64);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, 64);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_YCBCR);
    TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_JPEG);
    TIFFSetField(t, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 64);
    std::vector<uint8_t> row(3 * 64);
    for (uint32_t y = 0; y < 64; ++y) {
        for (uint32_t x = 0; x < 64; ++x) {
            for (int c = 0; c < 3; ++c) row[3 * x + c] = picture.Row(y)[3 * x + 2 - c];
        }
        TIFFWriteScanline(t, row.data(), y, 0);
    }
    TIFFClose(t);
    FILE* f = fopen(path.c_str(), "rb");
    Bytes bytes;
    for (int c; f && (c = fgetc(f)) != EOF;) bytes.push_back(uint8_t(c));
    if (f) fclose(f);
    auto at = [&bytes](size_t i, int size) {
        uint32_t v = 0;
        for (int k = 0; k < size; ++k) v |= uint32_t(bytes.at(i + size_t(k))) << (8 * k);
        return v;
    };
    const uint32_t directory = at(4, 4);
    uint32_t offset = 0, count = 0;
    for (uint32_t e = 0; e < at(directory, 2); ++e) {
        const size_t entry = directory + 2 + 12 * size_t(e);
        if (at(entry, 2) == TIFFTAG_STRIPOFFSETS) offset = at(entry + 8, 4);
        if (at(entry, 2) == TIFFTAG_STRIPBYTECOUNTS) count = at(entry + 8, 4);
    }
    const size_t cut = offset + count / 2;
    bytes.at(cut) = 0xFF;
    bytes.at(cut + 1) = 0xD9;
    return bytes;
}

// One pixel in a tile of 16384 x 16384.
Bytes HugeTileTiff()
{
    const Bytes stream = Deflated(Bytes(4096, 0));
    return TiffOf({{256, 4, {1}}, {257, 4, {1}}, {258, 3, {8, 8, 8}}, {259, 3, {8}}, {262, 3, {2}},
                   {277, 3, {3}}, {322, 4, {16384}}, {323, 4, {16384}}, {324, 4, {kTiffDataAt}},
                   {325, 4, {uint32_t(stream.size())}}},
                  stream);
}

// A lossless WebP with alpha whose header claims width x height pixels,
// cut off a few bytes into its data.
Bytes TruncatedLosslessWebp(uint32_t width, uint32_t height)
{
    const Picture picture = Sample(16, 16, true);
    EncodeSettings settings;
    settings.lossless = true;
    Bytes webp;
    {
        char* memory = nullptr;
        size_t size = 0;
        FILE* f = open_memstream(&memory, &size);
        EncodeImage(picture, ImageFormat::kWebp, settings, f, "webp");
        fclose(f);
        webp.assign(memory, memory + size);
        free(memory);
    }
    const std::string text(webp.begin(), webp.end());
    const size_t chunk = text.find("VP8L");
    EXPECT_NE(chunk, std::string::npos);
    if (chunk == std::string::npos) return webp;
    // After the chunk header and the signature byte: 14 bits of width - 1,
    // 14 of height - 1, the alpha bit, 3 bits of version.
    const uint32_t header = (width - 1) | (height - 1) << 14 | 1u << 28;
    for (int i = 0; i < 4; ++i) webp[chunk + 9 + size_t(i)] = uint8_t(header >> (8 * i));
    webp.resize(chunk + 8 + 20);
    const uint32_t chunkSize = 20, riffSize = uint32_t(webp.size() - 8);
    for (int i = 0; i < 4; ++i) {
        webp[chunk + 4 + size_t(i)] = uint8_t(chunkSize >> (8 * i));
        webp[4 + size_t(i)] = uint8_t(riffSize >> (8 * i));
    }
    return webp;
}

// A valid palette PNG of one bit a pixel, all of colour 0: a few kilobytes
// for millions of pixels.
void WritePalettePng(const std::string& path, uint32_t side)
{
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    png_init_io(png, f);
    png_set_IHDR(png, info, side, side, 1, PNG_COLOR_TYPE_PALETTE, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_color palette[2] = {{200, 100, 50}, {1, 2, 3}};
    png_set_PLTE(png, info, palette, 2);
    png_set_compression_level(png, 9);
    png_write_info(png, info);
    std::vector<uint8_t> row((side + 7) / 8, 0);
    for (uint32_t y = 0; y < side; ++y) png_write_row(png, row.data());
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    fclose(f);
}

// A JPEG of the sample picture: baseline, progressive, or grey with one
// scan per bit of each coefficient (valid, but hundreds of scans).
enum class JpegKind { kBaseline, kProgressive, kManyScans };

Bytes EncodeJpegOf(uint32_t width, uint32_t height, JpegKind kind)
{
    const Picture picture = Sample(width, height, false);
    jpeg_compress_struct cinfo;
    jpeg_error_mgr errors;
    cinfo.err = jpeg_std_error(&errors);
    jpeg_create_compress(&cinfo);
    unsigned char* memory = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&cinfo, &memory, &size);
    cinfo.image_width = width;
    cinfo.image_height = height;
    cinfo.input_components = kind == JpegKind::kManyScans ? 1 : 3;
    cinfo.in_color_space = kind == JpegKind::kManyScans ? JCS_GRAYSCALE : JCS_EXT_BGR;
    jpeg_set_defaults(&cinfo);
    std::vector<jpeg_scan_info> scans;
    if (kind == JpegKind::kProgressive) jpeg_simple_progression(&cinfo);
    if (kind == JpegKind::kManyScans) {
        scans.push_back({1, {0}, 0, 0, 0, 0});
        for (int k = 1; k < 64; ++k) {
            scans.push_back({1, {0}, k, k, 0, 10});
            for (int bit = 10; bit > 0; --bit) scans.push_back({1, {0}, k, k, bit, bit - 1});
        }
        cinfo.scan_info = scans.data();
        cinfo.num_scans = int(scans.size());
    }
    jpeg_start_compress(&cinfo, TRUE);
    std::vector<uint8_t> grey(width);
    while (cinfo.next_scanline < height) {
        JSAMPROW row = const_cast<JSAMPROW>(picture.Row(cinfo.next_scanline));
        if (kind == JpegKind::kManyScans) {
            for (uint32_t x = 0; x < width; ++x) grey[x] = row[3 * x + 1];
            row = grey.data();
        }
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    Bytes bytes(memory, memory + size);
    free(memory);
    return bytes;
}

// A small JPEG whose frame header claims width x height, cut off a few
// hundred bytes into its first scan.
Bytes TruncatedJpeg(JpegKind kind, uint32_t width, uint32_t height)
{
    Bytes jpeg = EncodeJpegOf(64, 64, kind);
    size_t i = 2;
    while (i + 4 < jpeg.size() && jpeg[i + 1] != 0xDA) {
        if (jpeg[i + 1] == 0xC0 || jpeg[i + 1] == 0xC2) {
            jpeg[i + 5] = uint8_t(height >> 8);
            jpeg[i + 6] = uint8_t(height);
            jpeg[i + 7] = uint8_t(width >> 8);
            jpeg[i + 8] = uint8_t(width);
        }
        i += 2 + (jpeg[i + 2] << 8 | jpeg[i + 3]);
    }
    jpeg.resize(std::min(jpeg.size(), i + 300));
    return jpeg;
}

// A side x side picture of noise, which deflate cannot shrink.
Picture Noise(uint32_t side)
{
    Picture noise;
    noise.Allocate(side, side, false);
    uint32_t seed = 1;
    for (uint8_t& byte : noise.bgr) byte = uint8_t((seed = seed * 1103515245 + 12345) >> 24);
    return noise;
}

// One frame's rectangle on a canvas, shown for a tenth of a second.
FrameInfo FrameAt(uint32_t x, uint32_t y, uint32_t width, uint32_t height)
{
    FrameInfo f;
    f.x = x;
    f.y = y;
    f.width = width;
    f.height = height;
    f.delayNumerator = 100;
    return f;
}

FrameSequence Canvas(uint32_t width, uint32_t height, std::vector<FrameInfo> frames)
{
    FrameSequence s;
    s.canvasWidth = width;
    s.canvasHeight = height;
    s.timed = true;
    s.frames = std::move(frames);
    return s;
}

// Sets a big-endian number in a PNG chunk's body and mends its checksum.
void PatchPngChunk(Bytes& png, const char* type, int nth, size_t offset, uint32_t value)
{
    size_t at = 8;
    for (int seen = 0; at + 8 <= png.size(); at += 12 + (png[at] << 24 | png[at + 1] << 16 | png[at + 2] << 8 | png[at + 3])) {
        if (memcmp(&png[at + 4], type, 4) == 0 && ++seen == nth) break;
    }
    ASSERT_LT(at + 8, png.size());
    const size_t length = size_t(png[at] << 24 | png[at + 1] << 16 | png[at + 2] << 8 | png[at + 3]);
    for (int i = 0; i < 4; ++i) png[at + 8 + offset + i] = uint8_t(value >> (24 - 8 * i));
    const uint32_t crc = uint32_t(crc32(0, &png[at + 4], uInt(length + 4)));
    for (int i = 0; i < 4; ++i) png[at + 8 + length + i] = uint8_t(crc >> (24 - 8 * i));
}

// Sanitizers add their own memory and time.
#if defined(HLSFILTER_SANITIZED)
constexpr bool kSanitized = true;
constexpr double kBaseMiB = 1e9;
constexpr double kSlowdown = 5;
#else
constexpr bool kSanitized = false;
constexpr double kBaseMiB = 24;
constexpr double kSlowdown = 1;
#endif

// Every hostile file is refused with one line naming it, or (the palette
// PNG, and noise written as PNG and TIFF, which compress it strip by strip)
// adjusted within about 4 bytes a pixel; none takes long or much memory.
TEST_F(HostCli, HostileFilesCostLittle)
{
    Write("bomb.png", TruncatedPng(16384, 16384));
    Write("bomb.tif", LzwTiff(16384, 16384));
    Write("shared.tif", SharedStripsTiff());
    Write("tile.tif", HugeTileTiff());
    Write("cut-jpeg.tif", JpegTiff(Path("cut-jpeg.tif")));
    // The directory comes last: without its end, only its offset is left.
    const Bytes whole = LzwTiff(4, 4);
    Write("cut.tif", Bytes(whole.begin(), whole.begin() + 60));
    Write("bomb.webp", TruncatedLosslessWebp(16383, 16383));
    Write("bomb-progressive.jpg", TruncatedJpeg(JpegKind::kProgressive, 16384, 16384));
    Write("bomb-baseline.jpg", TruncatedJpeg(JpegKind::kBaseline, 16384, 16384));
    WritePalettePng(Path("palette.png"), 4096);
    Write("scans.jpg", EncodeJpegOf(16, 16, JpegKind::kManyScans));
    Write("progressive.jpg", EncodeJpegOf(1024, 1024, JpegKind::kProgressive));
    Save(Sample(4, 4, false), "padded.bmp");
    ASSERT_EQ(truncate(Path("padded.bmp").c_str(), off_t(2) << 30), 0);
    Save(Sample(4, 4, false), "padded.webp");
    ASSERT_EQ(truncate(Path("padded.webp").c_str(), off_t(2) << 30), 0);
    ASSERT_EQ(mkfifo(Path("fifo.png").c_str(), 0600), 0);
    Save(Sample(4, 4, false), "ok.bmp");
    const Bytes bmp = ReadBytes("ok.bmp");
    auto patched = [&](size_t at, std::initializer_list<uint8_t> bytes) {
        Bytes b = bmp;
        for (uint8_t byte : bytes) b.at(at++) = byte;
        return b;
    };
    Write("offset0.bmp", patched(10, {0, 0, 0, 0}));
    Write("header.bmp", patched(14, {0xFF, 0xFF, 0xFF, 0xFF}));
    Write("planes.bmp", patched(26, {0, 0}));
    Save(Sample(1024, 1024, false), "mega.png");
    Save(Sample(4, 4, false), "small.png");
    Write("profiles.png", PngWithProfiles(ReadBytes("small.png"), 60, size_t(63) << 20));
    {
        TIFF* t = TIFFOpen(Path("profile.tif").c_str(), "w");
        ASSERT_NE(t, nullptr);
        const Bytes profile(size_t(20) << 20, 7);
        const uint8_t pixels[3] = {10, 20, 30};
        TIFFSetField(t, TIFFTAG_IMAGEWIDTH, 1);
        TIFFSetField(t, TIFFTAG_IMAGELENGTH, 1);
        TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
        TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 3);
        TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
        TIFFSetField(t, TIFFTAG_ICCPROFILE, uint32_t(profile.size()), profile.data());
        ASSERT_GE(TIFFWriteEncodedStrip(t, 0, const_cast<uint8_t*>(pixels), 3), 0);
        TIFFClose(t);
    }
    Save(Noise(4096), "noise.ppm");
    // Cut off a tenth of the way into their data: decoding stops there, and
    // the rest of the picture is never touched.
    for (const char* name : {"cut.png", "cut.jpg"}) {
        Save(Sample(4096, 4096, false), name);
        const Bytes whole = ReadBytes(name);
        Write(name, Bytes(whole.begin(), whole.begin() + long(whole.size() / 10)));
    }

    // Frames that lie outside their canvas, a million frames claimed in a
    // few bytes, more frames than are read, and a frame of 16000 x 16000
    // pixels in a few bytes.
    {
        const Picture square = Sample(8, 8, false), small = Sample(4, 4, false), dot = Sample(1, 1, false);
        SaveFrames(Canvas(8, 8, {FrameAt(0, 0, 8, 8)}), {square}, "wide-frame.gif");
        Bytes gif = ReadBytes("wide-frame.gif");
        gif.at(6) = 4;  // the canvas's width
        Write("wide-frame.gif", gif);
        SaveFrames(Canvas(8, 8, {FrameAt(0, 0, 8, 8), FrameAt(2, 2, 4, 4)}), {square, small}, "outside.png");
        Bytes png = ReadBytes("outside.png");
        PatchPngChunk(png, "fcTL", 2, 12, 100);  // the second frame's x
        Write("outside.png", png);
        png = ReadBytes("outside.png");
        PatchPngChunk(png, "acTL", 1, 0, 1000000);
        Write("million.png", png);
        SaveFrames(Canvas(1, 1, std::vector<FrameInfo>(10001, FrameAt(0, 0, 1, 1))),
                   std::vector<Picture>(10001, dot), "many.gif");
        SaveFrames(Canvas(1, 1, {FrameAt(0, 0, 1, 1)}), {dot}, "huge-frame.gif");
        gif = ReadBytes("huge-frame.gif");
        const uint8_t side[2] = {16000 % 256, 16000 / 256};
        for (size_t at : {size_t(6), size_t(8)}) memcpy(&gif[at], side, 2);
        for (size_t i = 13; i + 10 < gif.size(); ++i) {
            if (gif[i] == 0x2C) {  // the image descriptor: left, top, width, height
                for (size_t at : {i + 5, i + 7}) memcpy(&gif[at], side, 2);
                break;
            }
        }
        Write("huge-frame.gif", gif);
    }

    struct Case {
        std::vector<std::string> args;
        const char* message;  // nullptr: adjusted
        double peakMiB;
        const char* output = "out.ppm";
    };
    const double pixels = 4096.0 * 4096;
    const Case cases[] = {
        {{"bomb.png"}, "bomb.png: truncated PNG: 10 bytes of data cannot hold 16384 x 16384", kBaseMiB},
        {{"bomb-progressive.jpg"}, "bomb-progressive.jpg: truncated JPEG", kBaseMiB},
        {{"bomb-baseline.jpg"}, "bomb-baseline.jpg: truncated JPEG", kBaseMiB},
        {{"bomb.tif"}, "bomb.tif: truncated TIFF: strip 0 of 16 bytes cannot hold 805306368", kBaseMiB},
        {{"shared.tif"}, "shared.tif: corrupt TIFF: strip data overlaps at byte 16384", kBaseMiB},
        {{"tile.tif"}, "tile.tif: corrupt TIFF: tiles of 16384 x 16384 for a picture of 1 x 1", kBaseMiB},
        {{"bomb.webp"}, "bomb.webp: corrupt or truncated WebP", kBaseMiB},
        {{"cut-jpeg.tif"}, "cut-jpeg.tif: corrupt or truncated TIFF: Corrupt JPEG data", kBaseMiB},
        {{"cut.tif"}, "cut.tif: corrupt TIFF: ", kBaseMiB},
        {{"palette.png"}, nullptr, kBaseMiB + 4 * pixels / (1 << 20)},
        {{"--threads", "4", "noise.ppm"}, nullptr, kBaseMiB + 4 * pixels / (1 << 20), "out.png"},
        {{"--threads", "4", "noise.ppm"}, nullptr, kBaseMiB + 4 * pixels / (1 << 20), "out.tif"},
        {{"scans.jpg"}, "scans.jpg: JPEG of more than 256 scans", kBaseMiB},
        {{"cut.png"}, "cut.png: corrupt PNG: file is truncated", kBaseMiB},
        {{"cut.jpg"}, "cut.jpg: corrupt or truncated JPEG: Premature end of JPEG file", kBaseMiB},
        {{"--max-memory", "2M", "progressive.jpg"}, "progressive.jpg: needs 4 MiB, above the memory limit of 2 MiB", kBaseMiB},
        // Written whole, so read whole.
        {{"--max-memory", "2M", "mega.png"}, "mega.png: needs 4 MiB, above the memory limit of 2 MiB", kBaseMiB,
         "out.webp"},
        {{"--max-memory", "8M", "mega.png"}, "out.webp: needs 27 MiB, above the memory limit of 8 MiB", kBaseMiB,
         "out.webp"},
        // Only the first profile is inflated: one 63 MiB, not 60.
        {{"profiles.png"}, nullptr, kBaseMiB + 80},
        {{"--max-memory", "16M", "profiles.png"}, "profiles.png: its ICC profile needs more than the 9 MiB the memory limit leaves", kBaseMiB},
        // Beyond what libtiff may allocate at once under the limit (half of
        // it: libtiff reads a field and copies it): refused, not left out.
        {{"--max-memory", "30M", "profile.tif"}, "profile.tif: decoding needs more than the memory limit of 30 MiB", kBaseMiB},
        // Read within the limit, but not with the encoder's copies of it.
        {{"--max-memory", "64M", "profile.tif"}, "out.tif: needs 141 MiB, above the memory limit of 64 MiB", kBaseMiB + 44,
         "out.tif"},
        {{"padded.bmp"}, "padded.bmp: file of 2147483648 bytes, far more than its BMP picture needs", kBaseMiB},
        {{"padded.webp"}, "padded.webp: file of 2147483648 bytes, far more than its WebP picture needs", kBaseMiB},
        {{"/dev/zero"}, "/dev/zero: not a regular file", kBaseMiB},
        {{"fifo.png"}, "fifo.png: not a regular file", kBaseMiB},
        {{"offset0.bmp"}, "offset0.bmp: BMP pixel data at offset 0 would overlap its header", kBaseMiB},
        {{"header.bmp"}, "header.bmp: unsupported BMP header of 4294967295 bytes", kBaseMiB},
        {{"planes.bmp"}, "planes.bmp: BMP of 0 planes (expected 1)", kBaseMiB},
        {{"wide-frame.gif"}, "wide-frame.gif: frame 1 of 8 x 8 at 0,0 lies outside the canvas of 4 x 8", kBaseMiB},
        {{"outside.png"}, "outside.png: frame 2 of 4 x 4 at 100,2 lies outside the canvas of 8 x 8", kBaseMiB},
        {{"million.png"}, "million.png: animated PNG of 1000000 frames (1 to 10000 read)", kBaseMiB},
        {{"many.gif"}, "many.gif: more than 10000 frames", kBaseMiB},
        {{"huge-frame.gif"}, "huge-frame.gif: truncated GIF: ", kBaseMiB},
    };
    for (const Case& c : cases) {
        const std::string& input = c.args.back();
        SCOPED_TRACE(input);
        std::vector<std::string> args(c.args);
        if (input[0] != '/') args.back() = Path(input);
        args.push_back(Path(c.output));
        const Result r = Run(args);
        // Pictures that are adjusted do real work: the scalar build takes
        // most of a second of processor time on the noise alone.
        EXPECT_LT(r.seconds, (c.message != nullptr ? 2 : 8) * kSlowdown);
        EXPECT_LT(r.wallSeconds, 10 * kSlowdown);
        EXPECT_LT(r.peakMiB, c.peakMiB);
        if (c.message == nullptr) {
            EXPECT_EQ(r.status, 0) << r.errors;
            EXPECT_EQ(unlink(Path(c.output).c_str()), 0);
            continue;
        }
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.errors.find(c.message), std::string::npos) << r.errors;
        // The file is named once, whatever a library's own words say.
        const std::string& named = args[args.size() - 2];
        EXPECT_EQ(r.errors.find(named), r.errors.rfind(named)) << r.errors;
        EXPECT_EQ(std::count(r.errors.begin(), r.errors.end(), '\n'), 1) << r.errors;
        EXPECT_EQ(access(Path(c.output).c_str(), F_OK), -1);
    }
}

// A batch decodes the next file while it writes the current one, but only
// in what the memory limit leaves beside the current picture and its
// encoder: here, room for two pictures and the strips in flight.
TEST_F(HostCli, ABatchStaysWithinTheMemoryLimit)
{
    Save(Noise(4096), "n0.ppm");
    ASSERT_EQ(mkdir(Path("out").c_str(), 0755), 0);
    std::vector<std::string> args = {"-o", Path("out"), "--format", "png", "--threads", "2",
                                      "--max-memory", "120M"};
    for (int i = 0; i < 3; ++i) {
        const std::string name = "n" + std::to_string(i) + ".ppm";
        if (i > 0) {
            ASSERT_EQ(link(Path("n0.ppm").c_str(), Path(name).c_str()), 0);
        }
        args.push_back(Path(name));
    }
    const Result r = Run(args);
    ASSERT_EQ(r.status, 0) << r.errors;
    EXPECT_LT(r.peakMiB, kSanitized ? 1e9 : 120);
    EXPECT_EQ(Files("out").size(), 3u);
}

// Alpha comes from a BMP only through a non-zero alpha mask, and an alpha
// channel of zeros shows an opaque picture.
TEST_F(HostCli, BmpAlphaOnlyFromItsMask)
{
    Picture clear = Sample(3, 2, true);
    std::fill(clear.alpha.begin(), clear.alpha.end(), 0);
    Save(clear, "zero-alpha.bmp");
    Save(Sample(3, 2, true), "alpha.bmp");
    Bytes noMask = ReadBytes("alpha.bmp");
    std::fill(noMask.begin() + 14 + 40 + 12, noMask.begin() + 14 + 40 + 16, 0);
    Write("no-mask.bmp", noMask);
    EXPECT_TRUE(Load("alpha.bmp").HasAlpha());
    EXPECT_FALSE(Load("zero-alpha.bmp").HasAlpha());
    EXPECT_FALSE(Load("no-mask.bmp").HasAlpha());
}

struct stat StatOf(const std::string& path)
{
    struct stat s {};
    EXPECT_EQ(lstat(path.c_str(), &s), 0) << path;
    return s;
}

// Replacing a file keeps what it had: permission bits, owner, links; what
// the caller could not write is not replaced, and a batch writes no output
// twice. Cases that need another user run as root, as "nobody".
TEST_F(HostCli, ReplacingKeepsWhatTheFileHad)
{
    const bool root = geteuid() == 0;
    const passwd* nobody = getpwnam("nobody");
    ASSERT_EQ(chmod(dir_.c_str(), 0777), 0);  // writable by anyone, not sticky
    const Picture sample = Sample(6, 5, false);
    const Picture other = Sample(7, 3, false);
    const Picture adjusted = Adjusted(sample, {0, 20, 0});
    Save(sample, "in.png");
    auto file = [&](const char* name, mode_t mode) {
        Save(sample, name);
        ASSERT_EQ(chmod(Path(name).c_str(), mode), 0);
    };
    const std::string longName = std::string(251, 'n') + ".png";
    auto keeps = [&](const char* name, mode_t mode, uid_t owner) {
        const struct stat s = StatOf(Path(name));
        EXPECT_EQ(s.st_mode & 07777, mode);
        EXPECT_EQ(s.st_uid, owner);
        ExpectSamePixels(Load(name), adjusted);
    };

    struct Case {
        const char* what;
        std::function<void()> setup;
        std::vector<std::string> args;  // before "--lightness 20"; names within the directory
        bool asNobody;
        const char* message;  // nullptr: succeeds
        std::function<void()> check;
    };
    const Case cases[] = {
        {"--force keeps the mode", [&] { file("private.png", 0600); }, {"--force", "in.png", "private.png"},
         false, nullptr, [&] { keeps("private.png", 0600, geteuid()); }},
        {"--in-place keeps mode and owner",
         [&] {
             file("owned.png", 0640);
             if (root) {
                 ASSERT_EQ(chown(Path("owned.png").c_str(), nobody->pw_uid, nobody->pw_gid), 0);
             }
         },
         {"--in-place", "owned.png"}, false, nullptr,
         [&] { keeps("owned.png", 0640, root ? nobody->pw_uid : geteuid()); }},
        {"no write permission, no replacing", [&] { file("readonly.png", 0444); }, {"--in-place", "readonly.png"},
         root, "readonly.png: cannot replace: Permission denied",
         [&] { ExpectSamePixels(Load("readonly.png"), sample); }},
        {"another's file written in place", [&] { file("shared.png", 0666); }, {"--in-place", "shared.png"},
         true, nullptr, [&] { keeps("shared.png", 0666, 0); }},
        {"a writable file in a directory that is not",
         [&] {
             ASSERT_EQ(mkdir(Path("locked").c_str(), 0755), 0);
             file("locked/open.png", 0666);
             if (!root) {
                 ASSERT_EQ(chmod(Path("locked").c_str(), 0555), 0);
             }
         },
         {"--in-place", "locked/open.png"}, root, nullptr,
         [&] {
             keeps("locked/open.png", 0666, geteuid());
             EXPECT_EQ(Files("locked"), std::set<std::string>{"open.png"});
             chmod(Path("locked").c_str(), 0755);
         }},
        {"a symbolic link stays",
         [&] {
             file("target.png", 0644);
             ASSERT_EQ(symlink("target.png", Path("link.png").c_str()), 0);
         },
         {"--in-place", "link.png"}, false, nullptr,
         [&] {
             EXPECT_TRUE(S_ISLNK(StatOf(Path("link.png")).st_mode));
             keeps("target.png", 0644, geteuid());
         }},
        {"hard links stay",
         [&] {
             file("one.png", 0644);
             ASSERT_EQ(link(Path("one.png").c_str(), Path("two.png").c_str()), 0);
         },
         {"--in-place", "one.png"}, false, nullptr,
         [&] {
             EXPECT_EQ(StatOf(Path("two.png")).st_nlink, 2u);
             EXPECT_EQ(StatOf(Path("two.png")).st_ino, StatOf(Path("one.png")).st_ino);
             keeps("two.png", 0644, geteuid());
         }},
        {"two inputs, one output name",
         [&] {
             for (const char* d : {"a", "b", "out"}) ASSERT_EQ(mkdir(Path(d).c_str(), 0755), 0);
             Save(sample, "a/x.png");
             Save(other, "b/x.png");
         },
         {"-o", "out", "--force", "a/x.png", "b/x.png"}, false, "b/x.png: output ",
         [&] { ExpectSamePixels(Load("out/x.png"), adjusted); }},
        {"one file named twice in place", [&] { file("twice.png", 0644); },
         {"--in-place", "twice.png", "./twice.png"}, false, "./twice.png: same file as ",
         [&] { ExpectSamePixels(Load("twice.png"), adjusted); }},
        {"the longest name", [] {}, {"in.png", longName}, false, nullptr,
         [&] { ExpectSamePixels(Load(longName), adjusted); }},
        {"the longest name replaced", [] {}, {"--force", "in.png", longName}, false, nullptr,
         [&] { ExpectSamePixels(Load(longName), adjusted); }},
        {"control characters escaped", [] {}, {"a\x1b[31mb\n.png", "out.png"}, false,
         "a\\x1b[31mb\\x0a.png: cannot open", [] {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.asNobody && (!root || nobody == nullptr)) continue;  // needs another user
        c.setup();
        std::vector<std::string> args = {"--lightness", "20"};
        for (const std::string& a : c.args) args.push_back(a[0] == '-' ? a : Path(a));
        Child child;
        if (c.asNobody) {
            child.user = nobody->pw_uid;
            child.group = nobody->pw_gid;
        }
        const Result r = Run(args, child);
        if (c.message == nullptr) {
            EXPECT_EQ(r.status, 0) << r.errors;
        } else {
            EXPECT_EQ(r.status, 1);
            EXPECT_NE(r.errors.find(c.message), std::string::npos) << r.errors;
        }
        EXPECT_EQ(r.errors.find('\x1b'), std::string::npos);
        c.check();
        for (const std::string& name : Files()) EXPECT_NE(name[0], '.') << name;
    }
}

// A child with the fault library loaded and set.
Child WithFaults(const std::string& setting)
{
    Child child;
    child.environment = {"LD_PRELOAD=" PROCESS_FAULTS_PATH, setting};
    return child;
}

// How outputs are made: unnamed files linked into place, or, where those
// cannot be had, files under hidden names. The second runs hlsadjust in a
// mount namespace of its own whose /proc is hidden (then no unnamed file
// can be named), with `environment` for hlsadjust alone.
enum class Outputs { kUnnamed, kHidden };

bool CanHideProc()
{
    static const int status =
        system("unshare --mount --propagation private sh -c 'mount -t tmpfs hidden /proc' 2>/dev/null");
    return status == 0;
}

Child Writing(Outputs outputs, const std::vector<std::string>& environment)
{
    Child child;
    if (outputs == Outputs::kUnnamed) {
        child.environment = environment;
        return child;
    }
    child.wrapper = {"unshare", "--mount", "--propagation", "private", "sh", "-c",
                     "mount -t tmpfs hidden /proc && exec env \"$@\"", "sh"};
    child.wrapper.insert(child.wrapper.end(), environment.begin(), environment.end());
    return child;
}

// Arguments for hlsadjust that work without /proc: the plug-in named.
std::vector<std::string> WithPlugin(std::vector<std::string> args)
{
    args.insert(args.begin(), {"--plugin", HLSFILTER_PLUGIN_PATH});
    return args;
}

const char* OutputsName(Outputs outputs)
{
    return outputs == Outputs::kUnnamed ? "unnamed outputs" : "hidden outputs";
}

size_t Lines(const std::string& text) { return size_t(std::count(text.begin(), text.end(), '\n')); }

// A whole in-place run of four files, one of them an animation, with each
// of its allocations failing in turn, with either kind of output: it never
// aborts, each file ends either untouched or fully adjusted, with nothing
// beside it, and a file left untouched is one an error names.
TEST_F(HostCli, EveryAllocationFailingInTurn)
{
    if (kSanitized) GTEST_SKIP() << "a sanitizer's allocator takes the place of malloc";
    const char* const names[] = {"a.png", "b.jpg", "c.bmp", "d.gif"};
    constexpr size_t kFiles = sizeof names / sizeof names[0];
    Save(Sample(40, 30, true), names[0]);
    Save(Sample(33, 20, false), names[1]);
    Save(Sample(9, 7, true), names[2]);
    SaveFrames(Canvas(6, 4, {FrameAt(0, 0, 6, 4), FrameAt(2, 2, 2, 2)}), {Sample(6, 4, false), Sample(2, 2, false)},
               names[3]);
    std::vector<Bytes> before;
    for (const char* name : names) before.push_back(ReadBytes(name));
    const std::vector<std::string> args = WithPlugin(
        {"--in-place", "--hue", "40", Path(names[0]), Path(names[1]), Path(names[2]), Path(names[3])});
    const std::string countFile = Path("count");
    const std::string preload = "LD_PRELOAD=" PROCESS_FAULTS_PATH;
    auto restore = [&] {
        for (size_t i = 0; i < kFiles; ++i) Write(names[i], before[i]);
    };
    for (Outputs outputs : {Outputs::kUnnamed, Outputs::kHidden}) {
        SCOPED_TRACE(OutputsName(outputs));
        if (outputs == Outputs::kHidden && !CanHideProc()) continue;
        restore();
        const Result clean = Run(args, Writing(outputs, {preload, "FAULT_COUNT_FILE=" + countFile}));
        ASSERT_EQ(clean.status, 0) << clean.errors;
        const Bytes count = ReadBytes("count");
        const long allocations = atol(std::string(count.begin(), count.end()).c_str());
        ASSERT_GT(allocations, 20);
        unlink(countFile.c_str());
        std::vector<Bytes> after;
        for (const char* name : names) after.push_back(ReadBytes(name));
        const std::set<std::string> files = Files();

        for (long n = 1; n <= allocations; ++n) {
            SCOPED_TRACE("allocation " + std::to_string(n));
            restore();
            const Result r = Run(args, Writing(outputs, {preload, "FAULT_ALLOCATION=" + std::to_string(n)}));
            // 3: the plug-in could not be loaded.
            ASSERT_TRUE(r.status == 0 || r.status == 1 || r.status == 3) << r.status << " " << r.errors;
            EXPECT_EQ(r.errors.find("terminate"), std::string::npos) << r.errors;
            // A failure that hit one file leaves the others to be adjusted.
            bool anyNamed = false;
            for (const char* name : names) anyNamed |= r.errors.find(name) != std::string::npos;
            for (size_t i = 0; i < kFiles; ++i) {
                const Bytes now = ReadBytes(names[i]);
                ASSERT_TRUE(now == before[i] || now == after[i]) << names[i];
                if (anyNamed && now == before[i]) {
                    EXPECT_NE(r.errors.find(names[i]), std::string::npos) << names[i] << " " << r.errors;
                }
            }
            ASSERT_EQ(Files(), files);
        }
    }
}

// With no thread to be had, under a process limit (for root, which no such
// limit binds, as "nobody") or with thread creation failing outright, the
// filter runs on the calling thread alone and says so once.
TEST_F(HostCli, FewerThreadsThanAskedNoticedOnce)
{
    const Picture sample = Sample(512, 512, false);
    Save(sample, "a.png");
    Save(sample, "b.png");
    ASSERT_EQ(chmod(dir_.c_str(), 0777), 0);
    ASSERT_EQ(mkdir(Path("out").c_str(), 0777), 0);
    ASSERT_EQ(chmod(Path("out").c_str(), 0777), 0);
    Child limited;
    limited.processLimit = 1;
    if (geteuid() == 0) {
        const passwd* nobody = getpwnam("nobody");
        ASSERT_NE(nobody, nullptr);
        limited.user = nobody->pw_uid;
        limited.group = nobody->pw_gid;
    }
    // The leak checker needs a thread of its own.
    if (kSanitized) limited.environment = {"ASAN_OPTIONS=detect_leaks=0"};
    std::vector<Child> children = {limited};
    // The fault library does not load beside a sanitizer.
    if (!kSanitized) children.push_back(WithFaults("FAULT_THREADS=1"));
    for (const Child& child : children) {
        SCOPED_TRACE(child.processLimit == 1 ? "process limit" : "no thread creation");
        const Result r = Run({"-o", Path("out"), "--force", "--threads", "4", "--hue", "10", Path("a.png"),
                              Path("b.png")},
                             child);
        ASSERT_EQ(r.status, 0) << r.errors;
        EXPECT_NE(r.errors.find("hlsadjust: note: ran with 1 of 4 threads"), std::string::npos) << r.errors;
        EXPECT_EQ(Lines(r.errors), 2u) << r.errors;  // the notice and the summary
        ExpectSamePixels(Load("out/a.png"), Adjusted(sample, {10, 0, 0}));
        ExpectSamePixels(Load("out/b.png"), Adjusted(sample, {10, 0, 0}));
    }
}

// A signal while a batch writes large files: the run ends with 128 + the
// signal, the outputs finished before it are whole, and nothing else is left.
TEST_F(HostCli, SignalsLeaveOnlyFinishedOutputs)
{
    const Picture sample = Sample(2048, 2048, false);
    const Picture adjusted = Adjusted(sample, {50, 0, 0});
    Save(sample, "in.bmp");
    ASSERT_EQ(mkdir(Path("out").c_str(), 0755), 0);
    std::vector<std::string> args = {"-o", Path("out"), "--threads", "1", "--hue", "50", "--force"};
    for (int i = 0; i < 6; ++i) {
        const std::string name = "in" + std::to_string(i) + ".png";
        ASSERT_EQ(link(Path("in.bmp").c_str(), Path(name).c_str()), 0);
        args.push_back(Path(name));
    }
    args = WithPlugin(args);
    const std::string first = Path("out/in0.png");
    // Unnamed outputs leave nothing even when the process is killed.
    const std::pair<Outputs, int> cases[] = {
        {Outputs::kUnnamed, SIGINT}, {Outputs::kUnnamed, SIGTERM}, {Outputs::kUnnamed, SIGHUP},
        {Outputs::kUnnamed, SIGKILL}, {Outputs::kHidden, SIGINT},  {Outputs::kHidden, SIGTERM},
        {Outputs::kHidden, SIGHUP},
    };
    for (const auto& c : cases) {
        const Outputs outputs = c.first;
        const int signal = c.second;
        SCOPED_TRACE(std::string(OutputsName(outputs)) + ", " + strsignal(signal));
        if (outputs == Outputs::kHidden && !CanHideProc()) continue;
        for (const std::string& name : Files("out")) unlink(Path("out/" + name).c_str());
        Child child = Writing(outputs, {});
        child.whileRunning = [&](pid_t pid) {
            for (int wait = 0; wait < 20000 && access(first.c_str(), F_OK) != 0; ++wait) usleep(1000);
            usleep(20000);
            kill(pid, signal);
        };
        const Result r = Run(args, child);
        EXPECT_EQ(r.status, 128 + signal) << r.errors;
        const std::set<std::string> written = Files("out");
        EXPECT_GE(written.size(), 1u);
        EXPECT_LT(written.size(), 6u);
        for (const std::string& name : written) {
            ASSERT_EQ(name.substr(0, 2), "in") << name;
            ExpectSamePixels(Load("out/" + name), adjusted);
        }
    }
}

}  // namespace

// Two --force runs that create the same new output at once: whichever
// links it first, the other replaces it, and neither fails.
TEST_F(HostCli, ForceReplacesAnOutputThatAppearedMeanwhile)
{
    Save(Sample(300, 300, false), "in.png");
    const std::string run = std::string("'") + HLSADJUST_PATH + "' --plugin '" HLSFILTER_PLUGIN_PATH
                            "' --quiet --force --hue 10 '" + Path("in.png") + "' '" + Path("out.png") + "'";
    const std::string both = "sh -c \"" + run + " 2>>'" + Path("errors") + "' & first=\\$!; " + run +
                             " 2>>'" + Path("errors") + "'; second=\\$?; wait \\$first && exit \\$second\"";
    for (int round = 0; round < 10; ++round) {
        unlink(Path("out.png").c_str());
        const int status = system(both.c_str());
        const Bytes errors = ReadBytes("errors");
        ASSERT_EQ(status, 0) << "round " << round << ": " << std::string(errors.begin(), errors.end());
    }
    ExpectSamePixels(Load("out.png"), Adjusted(Sample(300, 300, false), {10, 0, 0}));
    EXPECT_EQ(Files(), (std::set<std::string>{"errors", "in.png", "out.png"}));
}

// The sample picture with an ICC profile, EXIF (its orientation only,
// which a TIFF keeps) and XMP.
Picture SampleWithMetadata()
{
    Picture sample = Sample(24, 16, false);
    sample.metadata.icc = Bytes(3000, 0);
    for (size_t i = 0; i < sample.metadata.icc.size(); ++i) sample.metadata.icc[i] = uint8_t(i * 7);
    memcpy(&sample.metadata.icc[16], "RGB XYZ ", 8);
    sample.metadata.exif = ExifWithOrientation(6);
    const std::string xmp = "<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF/></x:xmpmeta>";
    sample.metadata.xmp.assign(xmp.begin(), xmp.end());
    return sample;
}

// Each allocation of a run from `input` to `output` failing in turn: no run
// ends by a signal, a failed run says why in one line and leaves no
// output, and a run that succeeds writes all of the metadata or names what
// it left out.
void HostCli::SweepAllocations(const Picture& sample, const std::string& input, const std::string& output)
{
    SCOPED_TRACE(input + " to " + output);
    const std::string preload = "LD_PRELOAD=" PROCESS_FAULTS_PATH;
    const std::string countFile = Path("count");
    Save(sample, input);
    const std::vector<std::string> args = WithPlugin({"--hue", "20", Path(input), Path(output)});
    ASSERT_EQ(Run(args, Writing(Outputs::kUnnamed, {preload, "FAULT_COUNT_FILE=" + countFile})).status, 0);
    const Bytes count = ReadBytes("count");
    const long allocations = atol(std::string(count.begin(), count.end()).c_str());
    ASSERT_GT(allocations, 10);
    for (long n = 1; n <= allocations; ++n) {
        SCOPED_TRACE("allocation " + std::to_string(n));
        unlink(Path(output).c_str());
        const Result r = Run(args, Writing(Outputs::kUnnamed, {preload, "FAULT_ALLOCATION=" + std::to_string(n)}));
        ASSERT_TRUE(r.status == 0 || r.status == 1 || r.status == 3) << r.status << " " << r.errors;
        if (r.status != 0) {
            EXPECT_EQ(Lines(r.errors), 1u) << r.errors;
            EXPECT_EQ(access(Path(output).c_str(), F_OK), -1);
            continue;
        }
        const Metadata written = Load(output).metadata;
        const struct {
            const char* what;
            bool kept;
        } parts[] = {{"ICC profile", written.icc == sample.metadata.icc},
                     {"EXIF", written.exif == sample.metadata.exif},
                     {"XMP", written.xmp == sample.metadata.xmp}};
        for (const auto& part : parts) {
            EXPECT_TRUE(part.kept || r.errors.find(part.what) != std::string::npos)
                << part.what << " lost without a word: " << r.errors;
        }
    }
}

TEST_F(HostCli, MetadataIsKeptOrNamedWhateverAllocationFails)
{
    if (kSanitized) GTEST_SKIP() << "a sanitizer's allocator takes the place of malloc";
    const Picture sample = SampleWithMetadata();
    for (const char* format : {"webp", "png", "jpg", "tif"}) {
        SweepAllocations(sample, std::string("in.") + (strcmp(format, "tif") ? format : "png"),
                         std::string("out.") + format);
    }
}

// libtiff 4.5 counts a field of a directory it reads before it allocates
// room for it; after that allocation fails it reads the next field beyond
// its list, inside TIFFClientOpen, where nothing outside can step in.
TEST_F(HostCli, TiffMetadataIsKeptOrNamedWhateverAllocationFails)
{
    if (kSanitized) GTEST_SKIP() << "a sanitizer's allocator takes the place of malloc";
    if (strstr(TIFFGetVersion(), "Version 4.5.") != nullptr) {
        GTEST_SKIP() << "libtiff 4.5 can crash reading a directory after a failed allocation";
    }
    SweepAllocations(SampleWithMetadata(), "in.tif", "out.tif");
}

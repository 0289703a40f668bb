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

#include <algorithm>
#include <initializer_list>
#include <string>
#include <vector>

#include <gtest/gtest.h>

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

// Sanitizers add their own memory and time.
#if HLSFILTER_SANITIZED
constexpr double kBaseMiB = 1e9;
constexpr double kSlowdown = 5;
#else
constexpr double kBaseMiB = 24;
constexpr double kSlowdown = 1;
#endif

// Every hostile file is refused with one line naming it, or (the palette
// PNG) adjusted within about 4 bytes a pixel; none takes long or much memory.
TEST_F(HostCli, HostileFilesCostLittle)
{
    Write("bomb.png", TruncatedPng(16384, 16384));
    Write("bomb-progressive.jpg", TruncatedJpeg(JpegKind::kProgressive, 16384, 16384));
    Write("bomb-baseline.jpg", TruncatedJpeg(JpegKind::kBaseline, 16384, 16384));
    WritePalettePng(Path("palette.png"), 4096);
    Write("scans.jpg", EncodeJpegOf(16, 16, JpegKind::kManyScans));
    Write("progressive.jpg", EncodeJpegOf(1024, 1024, JpegKind::kProgressive));
    Save(Sample(4, 4, false), "padded.bmp");
    ASSERT_EQ(truncate(Path("padded.bmp").c_str(), off_t(2) << 30), 0);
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

    struct Case {
        std::vector<std::string> args;
        const char* message;  // nullptr: adjusted
        double peakMiB;
    };
    const double pixels = 4096.0 * 4096;
    const Case cases[] = {
        {{"bomb.png"}, "bomb.png: truncated PNG: 10 bytes of data cannot hold 16384 x 16384", kBaseMiB},
        {{"bomb-progressive.jpg"}, "bomb-progressive.jpg: truncated JPEG", kBaseMiB},
        {{"bomb-baseline.jpg"}, "bomb-baseline.jpg: truncated JPEG", kBaseMiB},
        {{"palette.png"}, nullptr, kBaseMiB + 4 * pixels / (1 << 20)},
        {{"scans.jpg"}, "scans.jpg: JPEG of more than 256 scans", kBaseMiB},
        {{"--max-memory", "4M", "progressive.jpg"}, "progressive.jpg: decoding needs more than the memory limit of 4 MiB", kBaseMiB},
        {{"--max-memory", "2M", "mega.png"}, "mega.png: needs 4 MiB, above the memory limit of 2 MiB", kBaseMiB},
        {{"padded.bmp"}, "padded.bmp: file of 2147483648 bytes, far more than its BMP picture needs", kBaseMiB},
        {{"/dev/zero"}, "/dev/zero: not a regular file", kBaseMiB},
        {{"fifo.png"}, "fifo.png: not a regular file", kBaseMiB},
        {{"offset0.bmp"}, "offset0.bmp: BMP pixel data at offset 0 would overlap its header", kBaseMiB},
        {{"header.bmp"}, "header.bmp: unsupported BMP header of 4294967295 bytes", kBaseMiB},
        {{"planes.bmp"}, "planes.bmp: BMP of 0 planes (expected 1)", kBaseMiB},
    };
    for (const Case& c : cases) {
        const std::string& input = c.args.back();
        SCOPED_TRACE(input);
        std::vector<std::string> args(c.args);
        if (input[0] != '/') args.back() = Path(input);
        args.push_back(Path("out.ppm"));
        const Result r = Run(args);
        EXPECT_LT(r.seconds, 2 * kSlowdown);
        EXPECT_LT(r.peakMiB, c.peakMiB);
        if (c.message == nullptr) {
            EXPECT_EQ(r.status, 0) << r.errors;
            EXPECT_EQ(unlink(Path("out.ppm").c_str()), 0);
            continue;
        }
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.errors.find(c.message), std::string::npos) << r.errors;
        EXPECT_EQ(std::count(r.errors.begin(), r.errors.end(), '\n'), 1) << r.errors;
        EXPECT_EQ(access(Path("out.ppm").c_str(), F_OK), -1);
    }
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

}  // namespace

// End-to-end tests of hlsadjust: the built program on generated files, its
// pixels compared with the library called directly.
#include <png.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <tiffio.h>
#include <zlib.h>

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "codec.h"
#include "hls_adjust.h"
#include "hls_image.h"
#include "host_cli.h"
#include "options.h"

namespace {

// Each picture is adjusted twice, by the program and by AdjustImage's scalar kernel in this
// process, and the two must agree byte for byte. Whatever kernel, thread count and file format the
// program uses therefore must not show in the pixels.
TEST_F(HostCli, AdjustsEveryFormatLikeTheLibrary)
{
    const hlscolor::HlsAdjustment adjustment{30, -10, 20};
    const char* const cases[][2] = {
        {"in.png", "out.png"}, {"in.bmp", "out.bmp"}, {"in.ppm", "out.ppm"},
        {"in.ppm", "out.png"}, {"in.png", "out.bmp"},
    };
    // A width of 37 makes rows of 111 bytes, one short of a multiple of 4, so a codec that
    // mishandles row padding is caught.
    const Picture sample = Sample(37, 23, false);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c[0]) + " -> " + c[1]);
        Save(sample, c[0]);
        // out.png and out.bmp are each written by two of the cases, and the program refuses an
        // output that exists unless --force is given.
        const Result r = Run({"--hue", "30", "--lightness", "-10", "--saturation", "20", "--force",
                              Path(c[0]), Path(c[1])});
        ASSERT_EQ(r.status, 0) << r.errors;
        ExpectSamePixels(Load(c[1]), Adjusted(sample, adjustment));
    }

    // JPEG: compare with the library applied to the decoded input.
    Save(sample, "in.jpg");
    // The record sets the same three values as the options above, so the same `adjustment` serves
    // for the comparison.
    ASSERT_EQ(Run({"--params", "HLS  HVAL30 LVAL-10 SVAL20;", Path("in.jpg"), Path("j.png")}).status, 0);
    ExpectSamePixels(Load("j.png"), Adjusted(Load("in.jpg"), adjustment));
    // JPEG output is lossy, so only the size is checked. in.png is still there from the cases
    // above.
    ASSERT_EQ(Run({"--quality", "80", Path("in.png"), Path("out.jpg")}).status, 0);
    EXPECT_EQ(Load("out.jpg").width, 37u);
}

// Adjusted hands only the colour bytes to AdjustImage and leaves the alpha of its copy alone, so
// ExpectSamePixels here demands the sample's own alpha back, along with adjusted colours.
TEST_F(HostCli, AlphaPassesThroughUntouched)
{
    const Picture sample = Sample(19, 11, true);
    for (const char* name : {"a.png", "a.bmp"}) {
        SCOPED_TRACE(name);
        Save(sample, name);
        const std::string out = std::string("out-") + name;
        ASSERT_EQ(Run({"--saturation", "-60", Path(name), Path(out)}).status, 0);
        ExpectSamePixels(Load(out), Adjusted(sample, {0, 0, -60}));
    }
}

// A picture as Pillow, an independent reader, decodes it: RGBA rows.
std::vector<uint8_t> PillowRgba(const std::string& path)
{
    // The path stands between single quotes in the shell command, so it must hold none itself; the
    // scratch directory's names do not. If python3 or Pillow fails, the output is empty or cut
    // short and the caller's comparison with real pixels fails.
    const std::string command =
        "/usr/bin/python3 -c 'import sys; from PIL import Image; "
        "sys.stdout.buffer.write(Image.open(sys.argv[1]).convert(\"RGBA\").tobytes())' '" +
        path + "'";
    std::vector<uint8_t> bytes;
    FILE* p = popen(command.c_str(), "r");
    if (p == nullptr) return bytes;
    uint8_t buffer[1 << 16];
    for (size_t n; (n = fread(buffer, 1, sizeof buffer, p)) > 0;) {
        bytes.insert(bytes.end(), buffer, buffer + n);
    }
    pclose(p);
    return bytes;
}

// Our pixels in the form PillowRgba returns: rows without padding, BGR turned to RGB, and an alpha
// of 255 where the picture has none, as Pillow's conversion to RGBA gives.
std::vector<uint8_t> Rgba(const Picture& p)
{
    std::vector<uint8_t> rgba;
    for (uint32_t y = 0; y < p.height; ++y) {
        for (uint32_t x = 0; x < p.width; ++x) {
            const uint8_t* px = p.Row(y) + 3 * size_t(x);
            rgba.insert(rgba.end(), {px[2], px[1], px[0],
                                     p.HasAlpha() ? p.alpha[size_t(y) * p.width + x] : uint8_t(255)});
        }
    }
    return rgba;
}

TEST_F(HostCli, PngIsTheSameForEveryThreadCountAndLevel)
{
    // Several row strips of compressed data, with and without alpha.
    for (const bool alpha : {false, true}) {
        SCOPED_TRACE(alpha ? "RGBA" : "RGB");
        Save(Sample(301, 700, alpha), "in.bmp");
        // The program runs below without an adjustment. Taking the sample through Adjusted with
        // three zeros keeps the expectation right even if a zero adjustment should alter a pixel.
        const Picture sample = Adjusted(Sample(301, 700, alpha), {0, 0, 0});
        std::vector<uint8_t> first;
        for (const std::string threads : {"1", "2", "7", "all"}) {
            std::vector<std::string> args = {"--force", Path("in.bmp"), Path("out.png")};
            // "all" stands for leaving --threads out, which tests the program's default.
            if (threads != "all") args.insert(args.begin(), {"--threads", threads});
            ASSERT_EQ(Run(args).status, 0);
            const std::vector<uint8_t> bytes = ReadBytes("out.png");
            // The first run, with one thread, sets the reference; the later runs must give the
            // same compressed bytes, not merely the same pixels.
            if (first.empty()) first = bytes;
            EXPECT_EQ(bytes, first) << threads << " threads";
        }
        ExpectSamePixels(Load("out.png"), sample);
        EXPECT_EQ(PillowRgba(Path("out.png")), Rgba(sample));
        // Different levels may give different files, so here only the decoded pixels are compared.
        for (const char* level : {"0", "1", "9"}) {
            ASSERT_EQ(Run({"--force", "--png-level", level, Path("in.bmp"), Path("l.png")}).status, 0);
            ExpectSamePixels(Load("l.png"), sample);
        }
    }
}

// Metadata fixtures: a file's blocks as (name, payload), PNG chunks up to
// IEND or JPEG marker segments up to the start of scan.
using Blocks = std::vector<std::pair<std::string, std::vector<uint8_t>>>;

// The first byte is widened before its shift: as an int, a value of 128 or more shifted by 24
// would overflow. The other three fit in 24 bits.
uint32_t Be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]; }

// Starts behind the 8-byte signature. A chunk is a length, a type, the payload and a CRC, so it
// takes 12 bytes more than its payload: IHDR with 13 bytes runs from 8 to 33. The CRC is skipped
// unchecked, and the lengths are taken as they stand, so the file must be a whole PNG.
Blocks PngChunks(const std::vector<uint8_t>& file)
{
    Blocks chunks;
    for (size_t at = 8; at + 12 <= file.size();) {
        const uint32_t length = Be32(&file[at]);
        chunks.push_back({std::string(file.begin() + at + 4, file.begin() + at + 8),
                          std::vector<uint8_t>(file.begin() + at + 8, file.begin() + at + 8 + length)});
        at += 12 + length;
    }
    return chunks;
}

// Starts behind the two bytes of the start-of-image marker. A segment's length counts its own two
// bytes but not the marker's two, hence a payload from at + 4 to at + 2 + length. The walk stops
// at 0xDA, start of scan, because the compressed data after it has no lengths to follow. The names
// are the marker bytes in decimal: 0xE0 is "224", 0xE1 "225" and 0xE2 "226".
Blocks JpegSegments(const std::vector<uint8_t>& file)
{
    Blocks segments;
    for (size_t at = 2; at + 4 <= file.size() && file[at + 1] != 0xDA;) {
        const size_t length = file[at + 2] << 8 | file[at + 3];
        segments.push_back({std::to_string(file[at + 1]),
                            std::vector<uint8_t>(file.begin() + at + 4, file.begin() + at + 2 + length)});
        at += 2 + length;
    }
    return segments;
}

// Returns every payload of that name in file order, and an empty list when there is none.
// Comparing the whole list therefore also catches a block that was written twice or in another
// order.
std::vector<std::vector<uint8_t>> Find(const Blocks& blocks, const std::string& name)
{
    std::vector<std::vector<uint8_t>> found;
    for (const auto& b : blocks) {
        if (b.first == name) found.push_back(b.second);
    }
    return found;
}

// Text with a NUL inside must arrive as a std::string built in pieces or with a length, as the
// callers do; a bare literal would end at its first NUL.
std::vector<uint8_t> Bytes(const std::string& text) { return {text.begin(), text.end()}; }

std::vector<uint8_t> Cat(std::vector<uint8_t> a, const std::vector<uint8_t>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A PNG chunk with its length and CRC, or a JPEG marker segment.
std::vector<uint8_t> PngChunk(const char* type, const std::vector<uint8_t>& body)
{
    std::vector<uint8_t> chunk = {uint8_t(body.size() >> 24), uint8_t(body.size() >> 16),
                                  uint8_t(body.size() >> 8), uint8_t(body.size())};
    chunk.insert(chunk.end(), type, type + 4);
    chunk.insert(chunk.end(), body.begin(), body.end());
    // A PNG chunk's CRC covers the type and the payload but not the length, so it starts 4 bytes
    // in and runs over 4 bytes more than the body.
    const uLong crc = crc32(0, chunk.data() + 4, uInt(body.size() + 4));
    return Cat(chunk, {uint8_t(crc >> 24), uint8_t(crc >> 16), uint8_t(crc >> 8), uint8_t(crc)});
}

std::vector<uint8_t> JpegSegment(uint8_t marker, const std::vector<uint8_t>& body)
{
    // The length field counts itself: the 32 bytes of an EXIF body are announced as 34. With 16
    // bits for it, a body can have at most 65533 bytes.
    const size_t length = body.size() + 2;
    return Cat({0xFF, marker, uint8_t(length >> 8), uint8_t(length)}, body);
}

// EXIF saying "rotate 90 degrees clockwise to display" (orientation 6).
const std::vector<uint8_t> kExifOrientation6 = {'I', 'I', 42, 0, 8, 0, 0, 0, 1, 0, 0x12, 0x01,
                                               3, 0, 1, 0, 0, 0, 6, 0, 0, 0, 0, 0, 0, 0};

// An RGB display profile's header, then filler: large enough to take two
// JPEG markers when `size` is above 65519.
std::vector<uint8_t> IccProfile(size_t size)
{
    std::vector<uint8_t> icc(size);
    // The slow term i / 251 keeps the filler from repeating every 256 bytes, so that pieces
    // swapped or shifted by a round amount do not compare equal.
    for (size_t i = 0; i < size; ++i) icc[i] = uint8_t(i * 7 + i / 251);
    // The header opens with the profile's own size, most significant byte first: 3000 is 0x0BB8,
    // stored as 0, 0, 0x0B, 0xB8. It must match the real size for a reader that checks it.
    icc[0] = uint8_t(size >> 24), icc[1] = uint8_t(size >> 16), icc[2] = uint8_t(size >> 8);
    icc[3] = uint8_t(size);
    // Offset 12 holds the device class, colour space and connection space, four letters each, and
    // offset 36 the signature every ICC profile carries. `size` must therefore be at least 40.
    memcpy(&icc[12], "mntrRGB XYZ ", 12);
    memcpy(&icc[36], "acsp", 4);
    return icc;
}

std::vector<uint8_t> Inflated(const std::vector<uint8_t>& iccp)
{
    // An iCCP payload is a profile name, a NUL, one byte for the compression method and then the
    // zlib stream. For the name "Camera RGB" the stream starts at 10 + 2 = 12.
    const size_t start = strlen(reinterpret_cast<const char*>(iccp.data())) + 2;
    // The buffer bounds what can be unpacked: a profile of more than 1 MiB would fail the Z_OK
    // check.
    std::vector<uint8_t> out(1 << 20);
    uLongf size = out.size();
    EXPECT_EQ(uncompress(out.data(), &size, &iccp[start], uLong(iccp.size() - start)), Z_OK);
    out.resize(size);
    return out;
}

// Builds a PNG by hand from a plain one plus four extra chunks, and follows them through three
// outputs: PNG, which keeps all four, JPEG, which keeps what it has a place for and names the
// rest, and --strip, which drops them without a word.
TEST_F(HostCli, PngMetadataPassesThrough)
{
    const Picture sample = Sample(31, 17, false);
    Save(sample, "plain.png");
    const std::vector<uint8_t> plain = ReadBytes("plain.png");
    const std::vector<uint8_t> icc = IccProfile(3000);
    // The two NULs are the end of the name and compression method 0, deflate.
    std::vector<uint8_t> iccp = Bytes(std::string("Camera RGB") + '\0' + '\0');
    std::vector<uint8_t> packed(compressBound(icc.size()));
    uLongf packedSize = packed.size();
    ASSERT_EQ(compress(packed.data(), &packedSize, icc.data(), icc.size()), Z_OK);
    iccp.insert(iccp.end(), packed.begin(), packed.begin() + packedSize);
    const std::vector<uint8_t> text = Bytes(std::string("Author") + '\0' + "A. Photographer");
    // 0x0B13 is 2835, for both axes, and the final 1 says per metre: 2835 * 0.0254 is 72 dots an
    // inch.
    const std::vector<uint8_t> phys = {0, 0, 0x0B, 0x13, 0, 0, 0x0B, 0x13, 1};
    // 8 bytes of signature and 13 + 12 of IHDR make 33. The new chunks go in right there because
    // IHDR must come first, and iCCP and pHYs must stand before the image data.
    std::vector<uint8_t> file(plain.begin(), plain.begin() + 33);  // signature and IHDR
    for (const auto& chunk : {PngChunk("iCCP", iccp), PngChunk("pHYs", phys),
                              PngChunk("eXIf", kExifOrientation6), PngChunk("tEXt", text)}) {
        file = Cat(file, chunk);
    }
    Write("meta.png", Cat(file, std::vector<uint8_t>(plain.begin() + 33, plain.end())));

    ASSERT_EQ(Run({"--hue", "40", Path("meta.png"), Path("out.png")}).status, 0);
    const Blocks chunks = PngChunks(ReadBytes("out.png"));
    ASSERT_EQ(Find(chunks, "iCCP").size(), 1u);
    // The profile is compared unpacked, since the program may compress it differently or give it
    // another name. The other chunks must match byte for byte.
    EXPECT_EQ(Inflated(Find(chunks, "iCCP")[0]), icc);
    EXPECT_EQ(Find(chunks, "eXIf"), std::vector<std::vector<uint8_t>>{kExifOrientation6});
    EXPECT_EQ(Find(chunks, "pHYs"), std::vector<std::vector<uint8_t>>{phys});
    EXPECT_EQ(Find(chunks, "tEXt"), std::vector<std::vector<uint8_t>>{text});
    ExpectSamePixels(Load("out.png"), Adjusted(sample, {40, 0, 0}));

    // Into JPEG: the profile and EXIF are kept, the PNG-only chunks named.
    const Result r = Run({"--hue", "40", Path("meta.png"), Path("out.jpg")});
    ASSERT_EQ(r.status, 0) << r.errors;
    EXPECT_NE(r.errors.find("input's PNG tEXt, which"), std::string::npos) << r.errors;
    // Exactly one line of notice: the chunks that JPEG can take, iCCP, pHYs and eXIf, must not
    // cause another.
    EXPECT_EQ(std::count(r.errors.begin(), r.errors.end(), '\n'), 1) << r.errors;
    const Blocks segments = JpegSegments(ReadBytes("out.jpg"));
    // pHYs's 2835 pixels a metre are JFIF's 72 dots an inch, beside the EXIF,
    // which has no resolution of its own.
    EXPECT_EQ(Find(segments, "224"), std::vector<std::vector<uint8_t>>{Bytes(std::string("JFIF\0\1\1\1\0\x48\0\x48\0\0", 14))});
    EXPECT_EQ(Find(segments, "225"), std::vector<std::vector<uint8_t>>{Cat(Bytes(std::string("Exif") + '\0' + '\0'), kExifOrientation6)});
    const auto iccMarkers = Find(segments, "226");
    ASSERT_EQ(iccMarkers.size(), 1u);
    // A profile segment begins with "ICC_PROFILE" and its NUL, then the piece's number and the
    // number of pieces: 12 + 2 = 14 bytes before the profile itself.
    EXPECT_EQ(std::vector<uint8_t>(iccMarkers[0].begin() + 14, iccMarkers[0].end()), icc);

    // A profile that cannot be read is left out; the picture is not refused.
    Write("bad-icc.png", Cat(Cat(std::vector<uint8_t>(plain.begin(), plain.begin() + 33),
                                 PngChunk("iCCP", Bytes(std::string("x") + '\0' + '\0' + "junk"))),
                             std::vector<uint8_t>(plain.begin() + 33, plain.end())));
    // The payload has a valid name and method, but "junk" is no zlib stream. The run must still
    // succeed, say that the profile was left out, and write no iCCP chunk.
    const Result bad = Run({Path("bad-icc.png"), Path("bad-icc-out.png")});
    EXPECT_EQ(bad.status, 0);
    EXPECT_NE(bad.errors.find("bad-icc.png: ICC profile left out"), std::string::npos) << bad.errors;
    EXPECT_TRUE(Find(PngChunks(ReadBytes("bad-icc-out.png")), "iCCP").empty());

    // A PPM holds none of this metadata, yet with --strip there must be no notice: what the user
    // asked to drop is not reported as lost.
    const Result stripped = Run({"--strip", Path("meta.png"), Path("bare.ppm")});
    EXPECT_EQ(stripped.errors, "");
    ASSERT_EQ(Run({"--strip", Path("meta.png"), Path("bare.png")}).status, 0);
    // The only chunks left are those a PNG without a palette cannot do without.
    for (const auto& chunk : PngChunks(ReadBytes("bare.png"))) {
        EXPECT_TRUE(chunk.first == "IHDR" || chunk.first == "IDAT" || chunk.first == "IEND") << chunk.first;
    }
}

TEST_F(HostCli, JpegMetadataPassesThrough)
{
    Save(Sample(40, 24, false), "plain.jpg");
    const std::vector<uint8_t> plain = ReadBytes("plain.jpg");
    // More than one segment can hold, so both reading and writing have to deal with a profile in
    // two pieces.
    const std::vector<uint8_t> icc = IccProfile(70000);
    const std::vector<uint8_t> xmp = Bytes("<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF/></x:xmpmeta>");
    const std::vector<uint8_t> exif = Cat(Bytes(std::string("Exif") + '\0' + '\0'), kExifOrientation6);
    const std::vector<uint8_t> xmpBody = Cat(Bytes(std::string("http://ns.adobe.com/xap/1.0/") + '\0'), xmp);
    // The most that fits in one segment: 65535, less 2 for the length field and 14 for the piece's
    // heading. The second piece gets 70000 - 65519 = 4481 bytes.
    const size_t split = 65519;
    // Piece numbers start at 1, and every piece repeats the total, here always 2, even where a
    // file is given only one of them.
    auto iccPiece = [&](int sequence, size_t from, size_t to) {
        return Cat(Bytes(std::string("ICC_PROFILE") + '\0' + char(sequence) + char(2)),
                   std::vector<uint8_t>(icc.begin() + from, icc.begin() + to));
    };
    std::vector<uint8_t> file = {0xFF, 0xD8};
    for (const auto& segment : {JpegSegment(0xE1, exif), JpegSegment(0xE1, xmpBody),
                                JpegSegment(0xE2, iccPiece(1, 0, split)),
                                JpegSegment(0xE2, iccPiece(2, split, icc.size()))}) {
        file = Cat(file, segment);
    }
    // The segments go between the start-of-image marker and the rest of the plain file, whose own
    // first two bytes are skipped so that the marker does not appear twice.
    Write("meta.jpg", Cat(file, std::vector<uint8_t>(plain.begin() + 2, plain.end())));

    ASSERT_EQ(Run({"--saturation", "30", Path("meta.jpg"), Path("out.jpg")}).status, 0);
    const Blocks segments = JpegSegments(ReadBytes("out.jpg"));
    // EXIF and XMP share marker 0xE1 and differ only in their opening text, so one list shows that
    // both arrived, once each and in order.
    EXPECT_EQ(Find(segments, "225"), (std::vector<std::vector<uint8_t>>{exif, xmpBody}));
    // The program must cut the profile where `split` does, filling the first segment completely.
    EXPECT_EQ(Find(segments, "226"), (std::vector<std::vector<uint8_t>>{
                                         iccPiece(1, 0, split), iccPiece(2, split, icc.size())}));

    // One piece of two: the profile is left out, the picture read.
    Write("half-icc.jpg", Cat(Cat({0xFF, 0xD8}, JpegSegment(0xE2, iccPiece(1, 0, split))),
                              std::vector<uint8_t>(plain.begin() + 2, plain.end())));
    // The only piece says it is 1 of 2. A profile with a gap must not be passed on as if whole.
    const Result half = Run({Path("half-icc.jpg"), Path("half-icc.png")});
    EXPECT_EQ(half.status, 0);
    EXPECT_NE(half.errors.find("half-icc.jpg: ICC profile left out"), std::string::npos) << half.errors;

    // Into PNG, pixels exact: EXIF (its orientation a tag), profile and XMP.
    ASSERT_EQ(Run({"--saturation", "30", Path("meta.jpg"), Path("out.png")}).status, 0);
    // The source is lossy, so the expectation starts from its decoded pixels. PNG adds no loss,
    // and the comparison can be exact.
    ExpectSamePixels(Load("out.png"), Adjusted(Load("meta.jpg"), {0, 0, 30}));
    const Blocks chunks = PngChunks(ReadBytes("out.png"));
    // PNG stores the bare EXIF block, without the "Exif" and two NULs that open it in a JPEG.
    EXPECT_EQ(Find(chunks, "eXIf"), std::vector<std::vector<uint8_t>>{kExifOrientation6});
    ASSERT_EQ(Find(chunks, "iCCP").size(), 1u);
    EXPECT_EQ(Inflated(Find(chunks, "iCCP")[0]), icc);
    ASSERT_EQ(Find(chunks, "iTXt").size(), 1u);
    const std::vector<uint8_t> itxt = Find(chunks, "iTXt")[0];
    // The text of an iTXt chunk comes last, after its keyword, flags and language fields.
    // Comparing the tail avoids parsing those, and holds only if the text is stored uncompressed.
    EXPECT_EQ(std::vector<uint8_t>(itxt.end() - xmp.size(), itxt.end()), xmp);
}

// A TIFF layout: samples of 8 or 16 bits, grey or RGB, alpha or not, in
// strips or 16 x 16 tiles, interleaved or in planes.
struct TiffLayout {
    const char* name;
    uint16_t bits;
    uint16_t photometric;
    bool alpha;
    bool tiled;
    bool planar;
    uint16_t compression;
};

// A 16-bit sample near v * 257, below it by x % 3 so that the reduction
// to 8 bits is not a plain byte.
uint32_t Deep(uint32_t v, uint32_t x) { return v * 257 - (v ? x % 3 : 0); }

// Writes the layout with libtiff, its samples from `sample`'s channels
// (red, or the red channel as grey), 16-bit samples from Deep.
void WriteTiff(const std::string& path, const TiffLayout& l, const Picture& sample,
               const std::vector<uint8_t>& icc)
{
    TIFF* tiff = TIFFOpen(path.c_str(), "w");
    ASSERT_NE(tiff, nullptr);
    const bool colour = l.photometric == PHOTOMETRIC_RGB;
    // Three samples or one for the colour, and one more for alpha, which is always the last.
    const uint16_t samples = uint16_t((colour ? 3 : 1) + (l.alpha ? 1 : 0));
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, sample.width);
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, sample.height);
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, l.bits);
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, samples);
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, l.photometric);
    TIFFSetField(tiff, TIFFTAG_COMPRESSION, l.compression);
    TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, l.planar ? PLANARCONFIG_SEPARATE : PLANARCONFIG_CONTIG);
    if (l.alpha) {
        const uint16_t kind = EXTRASAMPLE_UNASSALPHA;
        TIFFSetField(tiff, TIFFTAG_EXTRASAMPLES, 1, &kind);
    }
    if (!icc.empty()) TIFFSetField(tiff, TIFFTAG_ICCPROFILE, uint32_t(icc.size()), icc.data());
    // Strips of 5 rows do not divide the 21 rows of the test picture: there are five, the last
    // with a single row. Tiles of 16 x 16 on 37 x 21 pixels make 3 across and 2 down, most of them
    // reaching past an edge.
    const uint32_t blockWidth = l.tiled ? 16 : sample.width, blockRows = l.tiled ? 16 : 5;
    if (l.tiled) {
        TIFFSetField(tiff, TIFFTAG_TILEWIDTH, blockWidth);
        TIFFSetField(tiff, TIFFTAG_TILELENGTH, blockRows);
    } else {
        TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, blockRows);
    }
    // Gives sample s of a pixel as the file is to hold it. Places outside the picture, in the
    // overhang of edge tiles, are 0. px[2 - s] turns BGR to the file's RGB order, and for grey,
    // where s is 0, picks the red channel.
    auto value = [&](uint32_t x, uint32_t y, int s) -> uint32_t {
        if (x >= sample.width || y >= sample.height) return 0;
        const uint8_t* px = sample.Row(y) + 3 * size_t(x);
        const uint32_t v = s == samples - 1 && l.alpha ? sample.alpha[size_t(y) * sample.width + x]
                                                       : px[2 - s];
        return l.bits == 8 ? v : Deep(v, x);
    };
    // With planes, the whole picture is written once for each sample, one sample to a pixel;
    // interleaved, it is written once with all samples together.
    const int planes = l.planar ? samples : 1;
    const int perBlock = l.planar ? 1 : samples;
    std::vector<uint8_t> block(size_t(blockWidth) * blockRows * perBlock * (l.bits / 8));
    // Not reset between planes, because libtiff numbers the blocks of the second plane on from
    // those of the first. With 6 tiles to a plane, plane 1 starts at tile 6 and the four planes of
    // RGBA end at tile 23.
    uint32_t index = 0;
    for (int plane = 0; plane < planes; ++plane) {
        for (uint32_t y0 = 0; y0 < sample.height; y0 += blockRows) {
            for (uint32_t x0 = 0; x0 < sample.width; x0 += blockWidth, ++index) {
                // A tile is stored at full height with its overhang, while the last strip has only
                // the rows that remain.
                const uint32_t rows = l.tiled ? blockRows : std::min(blockRows, sample.height - y0);
                for (uint32_t r = 0; r < rows; ++r) {
                    for (uint32_t c = 0; c < blockWidth; ++c) {
                        for (int k = 0; k < perBlock; ++k) {
                            const uint32_t v = value(x0 + c, y0 + r, l.planar ? plane : k);
                            const size_t at = (size_t(r) * blockWidth + c) * perBlock + k;
                            if (l.bits == 8) {
                                block[at] = uint8_t(v);
                            } else {
                                // libtiff takes 16-bit samples in the machine's own byte order, so
                                // the value is copied as it lies in memory.
                                const uint16_t v16 = uint16_t(v);
                                memcpy(&block[2 * at], &v16, 2);
                            }
                        }
                    }
                }
                const tmsize_t bytes = tmsize_t(size_t(blockWidth) * rows * perBlock * (l.bits / 8));
                ASSERT_GE(l.tiled ? TIFFWriteEncodedTile(tiff, index, block.data(), bytes)
                                  : TIFFWriteEncodedStrip(tiff, index, block.data(), bytes),
                          0);
            }
        }
    }
    TIFFClose(tiff);
}

// Each layout is checked three ways: the expected pixels are worked out here from the sample,
// compared with our reader and, for 8-bit files, with Pillow, and then the program's own TIFF
// output is read by both.
TEST_F(HostCli, ReadsTiffLayoutsAsAnotherReaderDoes)
{
    const TiffLayout layouts[] = {
        {"rgb8", 8, PHOTOMETRIC_RGB, false, false, false, COMPRESSION_NONE},
        {"rgb8-lzw", 8, PHOTOMETRIC_RGB, false, false, false, COMPRESSION_LZW},
        {"rgba8-tiles-deflate", 8, PHOTOMETRIC_RGB, true, true, false, COMPRESSION_ADOBE_DEFLATE},
        {"rgb8-planes-packbits", 8, PHOTOMETRIC_RGB, false, false, true, COMPRESSION_PACKBITS},
        {"rgba8-planar-tiles", 8, PHOTOMETRIC_RGB, true, true, true, COMPRESSION_LZW},
        {"grey8", 8, PHOTOMETRIC_MINISBLACK, false, false, false, COMPRESSION_ADOBE_DEFLATE},
        {"grey8-alpha-tiles", 8, PHOTOMETRIC_MINISBLACK, true, true, false, COMPRESSION_NONE},
        {"white-is-zero", 8, PHOTOMETRIC_MINISWHITE, false, false, false, COMPRESSION_NONE},
        {"rgb16", 16, PHOTOMETRIC_RGB, false, false, false, COMPRESSION_ADOBE_DEFLATE},
        {"rgba16-tiles", 16, PHOTOMETRIC_RGB, true, true, false, COMPRESSION_NONE},
        {"grey16", 16, PHOTOMETRIC_MINISBLACK, false, true, false, COMPRESSION_LZW},
    };
    const Picture sample = Sample(37, 21, true);
    for (const TiffLayout& l : layouts) {
        SCOPED_TRACE(l.name);
        const std::string name = std::string(l.name) + ".tif";
        WriteTiff(Path(name), l, sample, {});
        Picture expected = sample;
        const bool colour = l.photometric == PHOTOMETRIC_RGB;
        if (!l.alpha) expected.alpha.clear();
        for (uint32_t y = 0; y < sample.height; ++y) {
            for (uint32_t x = 0; x < sample.width; ++x) {
                uint8_t* px = expected.Row(y) + 3 * size_t(x);
                for (int c = 0; c < 3; ++c) {
                    // For grey every channel comes from red, px[2]. The loop writes that channel
                    // last, so it still holds the sample's value when the other two are made.
                    uint32_t v = colour ? px[c] : px[2];
                    // 16 bits come down to 8 by rounding, not by dropping the low byte. A value of
                    // 1 at x = 2 is stored as 257 - 2 = 255, whose high byte is 0; (255 * 255 +
                    // 32767) / 65535 gives 1 again.
                    if (l.bits == 16) v = (Deep(v, x) * 255 + 32767) / 65535;
                    // Where white is zero, the file's samples run the other way, so the reader
                    // must turn them round.
                    if (l.photometric == PHOTOMETRIC_MINISWHITE) v = 255 - v;
                    px[c] = uint8_t(v);
                }
                if (l.alpha && l.bits == 16) {
                    uint8_t& a = expected.alpha[size_t(y) * sample.width + x];
                    a = uint8_t((Deep(a, x) * 255 + 32767) / 65535);
                }
            }
        }
        // Pillow is asked about 8-bit files only; for 16 bits the rounding worked out above is the
        // measure.
        if (l.bits == 16) {
            ExpectSamePixels(Load(name), expected);
        } else {
            EXPECT_EQ(Rgba(Load(name)), PillowRgba(Path(name)));
            ExpectSamePixels(Load(name), expected);
        }
        const Result r = Run({"--hue", "25", Path(name), Path("out.tif")});
        ASSERT_EQ(r.status, 0) << r.errors;
        // The notice about reduced samples must appear for the 16-bit layouts and for no other.
        EXPECT_EQ(r.errors.find("16-bit") != std::string::npos, l.bits == 16) << r.errors;
        ExpectSamePixels(Load("out.tif"), Adjusted(expected, {25, 0, 0}));
        EXPECT_EQ(PillowRgba(Path("out.tif")), Rgba(Adjusted(expected, {25, 0, 0})));
        // The next layout writes the same name, and without --force an existing file would be
        // refused.
        unlink(Path("out.tif").c_str());
    }
}

// The payload of each chunk of a WebP file (RIFF), by its four letters.
Blocks WebpChunks(const std::vector<uint8_t>& file)
{
    // The first 12 bytes are "RIFF", a size and "WEBP". Lengths are stored least significant byte
    // first, and a payload of odd length is followed by one byte of padding that the length leaves
    // out: a chunk of 5 bytes takes 8 + 5 + 1 = 14.
    Blocks chunks;
    for (size_t at = 12; at + 8 <= file.size();) {
        const size_t length = file[at + 4] | file[at + 5] << 8 | file[at + 6] << 16 | size_t(file[at + 7]) << 24;
        chunks.push_back({std::string(file.begin() + at, file.begin() + at + 4),
                          std::vector<uint8_t>(file.begin() + at + 8, file.begin() + at + 8 + length)});
        at += 8 + length + (length & 1);
    }
    return chunks;
}

// Follows an ICC profile and an orientation through TIFF and WebP: first TIFF to TIFF, then a
// turned TIFF to JPEG, then WebP files made by Pillow back into lossless WebP.
TEST_F(HostCli, TiffAndWebpKeepTheirMetadataAndPixels)
{
    const Picture sample = Sample(29, 19, true);
    const std::vector<uint8_t> icc = IccProfile(5000);
    WriteTiff(Path("icc.tif"), {"rgba8", 8, PHOTOMETRIC_RGB, true, false, false, COMPRESSION_LZW}, sample, icc);
    ASSERT_EQ(Run({"--lightness", "-15", Path("icc.tif"), Path("out.tif")}).status, 0);
    ExpectSamePixels(Load("out.tif"), Adjusted(sample, {0, -15, 0}));
    TIFF* tiff = TIFFOpen(Path("out.tif").c_str(), "r");
    ASSERT_NE(tiff, nullptr);
    uint32_t size = 0;
    void* data = nullptr;
    ASSERT_TRUE(TIFFGetField(tiff, TIFFTAG_ICCPROFILE, &size, &data));
    // `data` points into libtiff's own memory, so it has to be compared before TIFFClose.
    EXPECT_EQ(std::vector<uint8_t>(static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + size), icc);
    TIFFClose(tiff);

    // A TIFF's orientation goes on as EXIF, its EXIF directory is named.
    {
        TIFF* t = TIFFOpen(Path("turned.tif").c_str(), "w");
        ASSERT_NE(t, nullptr);
        // Where the EXIF directory would be; the reader only notes that there is one.
        const uint64_t exifDirectory = 8;
        const uint8_t pixels[3] = {10, 20, 30};
        TIFFSetField(t, TIFFTAG_IMAGEWIDTH, 1);
        TIFFSetField(t, TIFFTAG_IMAGELENGTH, 1);
        TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
        TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 3);
        TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
        // This orientation has the value 6, so the EXIF that the program makes for the JPEG can be
        // compared with kExifOrientation6.
        TIFFSetField(t, TIFFTAG_ORIENTATION, ORIENTATION_RIGHTTOP);
        TIFFSetField(t, TIFFTAG_EXIFIFD, exifDirectory);
        ASSERT_GE(TIFFWriteEncodedStrip(t, 0, const_cast<uint8_t*>(pixels), 3), 0);
        TIFFClose(t);
    }
    const Result turned = Run({Path("turned.tif"), Path("turned.jpg")});
    ASSERT_EQ(turned.status, 0) << turned.errors;
    EXPECT_NE(turned.errors.find("written without the input's TIFF EXIF directory, which JPEG cannot hold"), std::string::npos)
        << turned.errors;
    const auto exifMarkers = Find(JpegSegments(ReadBytes("turned.jpg")), "225");
    ASSERT_EQ(exifMarkers.size(), 1u);
    // The first 6 bytes are the "Exif" heading with its two NULs.
    EXPECT_EQ(std::vector<uint8_t>(exifMarkers[0].begin() + 6, exifMarkers[0].end()), kExifOrientation6);

    // WebP from Pillow, each kind; lossless output keeps the pixels exact.
    const std::string iccPath = Path("profile.icc");
    Write("profile.icc", icc);
    Write("exif.bin", Cat(Bytes(std::string("Exif") + '\0' + '\0'), kExifOrientation6));
    Save(sample, "in.png");
    // Writes three files: lossless with `exact`, which keeps the colours under fully transparent
    // pixels, lossy with alpha, and lossy without alpha. Only the first two carry the profile and
    // the EXIF.
    const std::string script =
        "import sys; from PIL import Image; d = sys.argv[1]; "
        "im = Image.open(d + '/in.png'); icc = open(d + '/profile.icc', 'rb').read(); "
        "exif = open(d + '/exif.bin', 'rb').read(); "
        "im.save(d + '/lossless.webp', lossless=True, exact=True, icc_profile=icc, exif=exif); "
        "im.save(d + '/lossy.webp', quality=80, icc_profile=icc, exif=exif); "
        "im.convert('RGB').save(d + '/opaque.webp', quality=80)";
    ASSERT_EQ(system(("/usr/bin/python3 -c \"" + script + "\" '" + dir_ + "'").c_str()), 0);
    for (const char* name : {"lossless.webp", "lossy.webp", "opaque.webp"}) {
        SCOPED_TRACE(name);
        // Even a lossy file must decode to the very pixels that Pillow gets from it.
        EXPECT_EQ(Rgba(Load(name)), PillowRgba(Path(name)));
        ASSERT_EQ(Run({"--force", "--lossless", "--hue", "-50", Path(name), Path("out.webp")}).status, 0);
        ExpectSamePixels(Load("out.webp"), Adjusted(Load(name), {-50, 0, 0}));
        // Pillow was given no metadata for this file, so there is none to look for in the output.
        if (std::string(name) == "opaque.webp") continue;
        const Blocks chunks = WebpChunks(ReadBytes("out.webp"));
        EXPECT_EQ(Find(chunks, "ICCP"), std::vector<std::vector<uint8_t>>{icc});
        EXPECT_EQ(Find(chunks, "EXIF"), std::vector<std::vector<uint8_t>>{kExifOrientation6});
    }
    // Checks the fixture as well as the reader: what Pillow stored as lossless and exact must load
    // as the picture it was made from, colours under transparent pixels included.
    ExpectSamePixels(Load("lossless.webp"), sample);
}

TEST_F(HostCli, GreyStaysGreyAndNoticesSayWhatHappened)
{
    // A colour picture made grey by the adjustment is written grey.
    const Picture sample = Sample(23, 9, false);
    Save(sample, "colour.png");
    for (const char* out : {"grey.png", "grey.ppm", "grey.tif"}) {
        SCOPED_TRACE(out);
        ASSERT_EQ(Run({"--saturation", "-100", Path("colour.png"), Path(out)}).status, 0);
        ExpectSamePixels(Load(out), Adjusted(sample, {0, 0, -100}));
    }
    // The colour type is the tenth byte of IHDR's payload: 8 of signature, 8 of length and type,
    // then index 9, which makes byte 25. Zero means grey. The last check below finds the same byte
    // through PngChunks.
    EXPECT_EQ(ReadBytes("grey.png")[25], 0) << "PNG colour type";
    // A grey PPM is written as the "P5" kind, a colour one as "P6".
    EXPECT_EQ(ReadBytes("grey.ppm")[1], '5');
    EXPECT_EQ(PngChunks(ReadBytes("grey.png"))[0].second[9], 0);

    // A picture of few colours, translucent ones among them, is indexed.
    Picture few;
    few.Allocate(40, 30, true);
    for (uint32_t y = 0; y < 30; ++y) {
        for (uint32_t x = 0; x < 40; ++x) {
            const uint8_t colours[5][3] = {{0, 0, 255}, {0, 200, 0}, {90, 10, 10}, {1, 2, 3}, {7, 7, 250}};
            memcpy(few.Row(y) + 3 * x, colours[(x / 7 + y / 5) % 5], 3);
            // The left half is opaque; on the right the alpha is 0, 8 and so on up to 29 * 8 =
            // 232, one value a row. That makes 31 alphas with 5 colours, at most 155 pairs, so the
            // picture fits a palette of 256 entries.
            few.alpha[y * 40 + x] = uint8_t(x < 20 ? 255 : y * 8);
        }
    }
    Save(few, "few.bmp");
    ASSERT_EQ(Run({"--hue", "100", Path("few.bmp"), Path("few.png")}).status, 0);
    const Blocks chunks = PngChunks(ReadBytes("few.png"));
    // Type 3 is a palette picture. PLTE then has 3 bytes an entry and may hold no more than the
    // 155 pairs, and tRNS carries the alphas.
    EXPECT_EQ(chunks[0].second[9], 3) << "PNG colour type";
    ASSERT_EQ(Find(chunks, "PLTE").size(), 1u);
    EXPECT_LE(Find(chunks, "PLTE")[0].size(), 3u * 5 * 31);
    EXPECT_EQ(Find(chunks, "tRNS").size(), 1u);
    ExpectSamePixels(Load("few.png"), Adjusted(few, {100, 0, 0}));
    EXPECT_EQ(PillowRgba(Path("few.png")), Rgba(Adjusted(few, {100, 0, 0})));

    // A PPM of maxval 511 has 9-bit samples, not 16-bit ones.
    std::vector<uint8_t> deep = Bytes("P6\n1 1\n511\n");
    // With a maxval above 255 each sample takes two bytes, the high one first: 1, 255 is 511, then
    // 0, then 7. Reduced to 8 bits, 7 * 255 / 511 is 3.49 and becomes 3.
    deep.insert(deep.end(), {1, 255, 0, 0, 0, 7});
    Write("deep.ppm", deep);
    const Result r = Run({Path("deep.ppm"), Path("deep.png")});
    ASSERT_EQ(r.status, 0) << r.errors;
    EXPECT_NE(r.errors.find("deep.ppm: samples of up to 511 reduced to 8 bits"), std::string::npos)
        << r.errors;
    Picture expected;
    expected.Allocate(1, 1, false);
    const uint8_t bgr[3] = {3, 0, 255};  // 7, 0 and 511 of 511, rounded to 255ths
    memcpy(expected.Row(0), bgr, 3);
    ExpectSamePixels(Load("deep.png"), Adjusted(expected, {0, 0, 0}));
}

// Saturation is an offset and a grey's hue is red's: a positive one tints
// greys red (but the few next to black and white, where the tint rounds
// away), a negative one leaves them grey.
TEST_F(HostCli, SaturationTintsGreysRedUnlessNegative)
{
    Picture ramp;
    ramp.Allocate(256, 1, false);
    // One pixel for each grey level, its value equal to its x, so a failure's message names the
    // level.
    for (uint32_t x = 0; x < 256; ++x) memset(ramp.Row(0) + 3 * x, int(x), 3);
    Save(ramp, "ramp.png");
    for (const char* saturation : {"20", "-20"}) {
        SCOPED_TRACE(saturation);
        ASSERT_EQ(Run({"--force", "--saturation", saturation, Path("ramp.png"), Path("out.png")}).status, 0);
        const Picture out = Load("out.png");
        // Black and white themselves are left out. Blue and green must stay equal whatever the
        // sign, since a red tint moves them together and lets only red rise above them.
        for (uint32_t x = 1; x < 255; ++x) {
            const uint8_t* bgr = out.Row(0) + 3 * x;
            EXPECT_EQ(bgr[0], bgr[1]) << x;
            if (saturation[0] == '-') {
                EXPECT_EQ(bgr[2], bgr[1]) << x;
            } else if (x < 3 || x > 252) {
                EXPECT_GE(bgr[2], bgr[1]) << x;
            } else {
                EXPECT_GT(bgr[2], bgr[1]) << x;
            }
        }
    }
}

// Written as PPM, which is not compressed, so equal files mean equal pixels and nothing a PNG
// encoder does can enter the comparison.
TEST_F(HostCli, ThreadCountDoesNotChangeTheOutput)
{
    Save(Sample(301, 203, false), "in.png");
    ASSERT_EQ(Run({"--hue", "-75", "--threads", "1", Path("in.png"), Path("one.ppm")}).status, 0);
    ASSERT_EQ(Run({"--hue", "-75", "--threads", "7", Path("in.png"), Path("seven.ppm")}).status, 0);
    EXPECT_EQ(ReadBytes("one.ppm"), ReadBytes("seven.ppm"));
}

// PNG colour types other than 8-bit RGB, written with libpng's simple API.
void WritePng(const std::string& path, uint32_t format, uint32_t w, uint32_t h, const void* data,
              const void* colormap = nullptr, int entries = 0)
{
    // libpng's simple API wants the structure cleared and its version set before use. In the write
    // call, the first 0 keeps 16-bit data at 16 bits, and the second says that the rows follow
    // each other without gaps.
    png_image image;
    memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    image.width = w;
    image.height = h;
    image.format = format;
    image.colormap_entries = entries;
    ASSERT_TRUE(png_image_write_to_file(&image, path.c_str(), 0, data, 0, colormap)) << image.message;
}

TEST_F(HostCli, ReadsEveryPngColourType)
{
    const uint8_t grey[4] = {0, 85, 170, 255};
    const uint8_t greyAlpha[8] = {10, 1, 20, 2, 30, 3, 40, 4};
    const uint8_t palette[6] = {200, 100, 50, 1, 2, 3};  // RGB entries
    const uint8_t indices[4] = {0, 1, 1, 0};
    // Samples of 16 bits, written as given. The reader must scale them straight to 8 bits with
    // rounding and no gamma: 32768 * 255 / 65535 is 127.5 and becomes 128, 257 becomes 1, and 1000
    // is 3.9 and becomes 4.
    const uint16_t deep[12] = {0, 65535, 32768, 257, 514, 771, 65535, 0, 0, 1000, 2000, 3000};
    WritePng(Path("grey.png"), PNG_FORMAT_GRAY, 2, 2, grey);
    WritePng(Path("ga.png"), PNG_FORMAT_GA, 2, 2, greyAlpha);
    WritePng(Path("pal.png"), PNG_FORMAT_RGB_COLORMAP, 2, 2, indices, palette, 2);
    WritePng(Path("deep.png"), PNG_FORMAT_LINEAR_RGB, 2, 2, deep);

    struct Case {
        const char* name;
        std::vector<uint8_t> bgr;  // 2 x 2, unpadded
        std::vector<uint8_t> alpha;
    };
    const Case cases[] = {
        {"grey.png", {0, 0, 0, 85, 85, 85, 170, 170, 170, 255, 255, 255}, {}},
        {"ga.png", {10, 10, 10, 20, 20, 20, 30, 30, 30, 40, 40, 40}, {1, 2, 3, 4}},
        {"pal.png", {50, 100, 200, 3, 2, 1, 3, 2, 1, 50, 100, 200}, {}},
        {"deep.png", {128, 255, 0, 3, 2, 1, 0, 0, 255, 12, 8, 4}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Result r = Run({Path(c.name), Path(std::string("out-") + c.name)});
        ASSERT_EQ(r.status, 0) << r.errors;
        // Only the 16-bit file may bring the notice about reduced samples.
        EXPECT_EQ(r.errors.find("16-bit") != std::string::npos, c.name == std::string("deep.png"))
            << r.errors;
        Picture expected;
        expected.Allocate(2, 2, !c.alpha.empty());
        // The case's rows are 6 bytes with no gap, so each is copied to where Row says it starts
        // in the picture.
        for (int y = 0; y < 2; ++y) memcpy(expected.Row(y), &c.bgr[6 * y], 6);
        expected.alpha.assign(c.alpha.begin(), c.alpha.end());
        ExpectSamePixels(Load(std::string("out-") + c.name), Adjusted(expected, {0, 0, 0}));
    }
}

// The program's to-hls and from-hls must match the library's two conversions, including the order
// in which a file holds the three values.
TEST_F(HostCli, ConvertsToAndFromPackedHls)
{
    const Picture sample = Sample(33, 17, false);
    Save(sample, "in.png");
    ASSERT_EQ(Run({"--force", "to-hls", Path("in.png"), Path("hls.png")}).status, 0);
    // The expected bytes are made in place: the same buffer is converted to HLS here and back
    // again further down, just as the program does through its file.
    Picture packed = sample;
    RgbToHlsImage(packed.width, packed.height, packed.bgr.data(), packed.bgr.data());
    const Picture stored = Load("hls.png");
    for (uint32_t y = 0; y < packed.height; ++y) {
        for (uint32_t x = 0; x < packed.width; ++x) {
            const uint8_t* p = packed.Row(y) + 3 * x;
            const uint8_t* s = stored.Row(y) + 3 * x;
            // The file's red, green and blue carry hue, saturation and lightness. Load returns
            // BGR, so the hue is found at s[2], while the library's buffer has it at p[0].
            ASSERT_TRUE(s[2] == p[0] && s[1] == p[1] && s[0] == p[2]) << x << "," << y;
        }
    }
    ASSERT_EQ(Run({"from-hls", Path("hls.png"), Path("back.png")}).status, 0);
    HlsToRgbImage(packed.width, packed.height, packed.bgr.data(), packed.bgr.data());
    ExpectSamePixels(Load("back.png"), packed);
    // JPEG would alter the packed values, and a small change of a hue byte is another colour, so
    // the program must refuse it.
    EXPECT_EQ(Run({"to-hls", Path("in.png"), Path("hls.jpg")}).status, 1);
}

// Four inputs, two of them unusable for different reasons. The run must end with status 1, name
// both, and still write the two good ones.
TEST_F(HostCli, BatchGoesOnPastABadFile)
{
    mkdir(Path("out").c_str(), 0700);
    const Picture sample = Sample(8, 8, false);
    Save(sample, "a.png");
    Save(sample, "c.bmp");
    // A correct PNG signature and then almost nothing: the file is recognised by its first bytes
    // and fails only while it is decoded.
    Write("b.png", {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0});
    Save(sample, "d.png");
    // Save picks the format from the name, so the picture is saved as a PNG first and renamed. Its
    // content can be read, but ".dat" does not say what to write.
    rename(Path("d.png").c_str(), Path("d.dat").c_str());
    const Result r = Run({"-o", Path("out"), "--hue", "90", Path("a.png"), Path("b.png"),
                          Path("c.bmp"), Path("d.dat")});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.errors.find("b.png"), std::string::npos) << r.errors;
    EXPECT_NE(r.errors.find("d.dat: its name gives no format to write it in (give --format"),
              std::string::npos) << r.errors;
    EXPECT_NE(r.errors.find("adjusted 2 of 4 files"), std::string::npos) << r.errors;
    ExpectSamePixels(Load("out/a.png"), Adjusted(sample, {90, 0, 0}));
    ExpectSamePixels(Load("out/c.bmp"), Adjusted(sample, {90, 0, 0}));
    // With --format the output takes the new extension, a.ppm, so it does not meet the a.png
    // written before. The status must be 0.
    EXPECT_FALSE(Run({"-o", Path("out"), "--format", "ppm", "-q", Path("a.png")}).status);
    EXPECT_EQ(Load("out/a.ppm").width, 8u);
}

// Several files at once write what one at a time writes and say it in the
// same order: a notice, a corrupt file, a collision, a file that needs more
// than its share of --max-memory (done again alone) and one that needs more
// than all of it, and the summary.
TEST_F(HostCli, BatchOfSeveralAtOnceMatchesOneAtATime)
{
    // Two inputs named a.png from different folders both lead to out/a.jpg, which makes the
    // collision. The first also has an alpha channel, which JPEG must leave out, and so gives the
    // notice.
    mkdir(Path("one").c_str(), 0700);
    mkdir(Path("two").c_str(), 0700);
    Save(Sample(64, 48, true), "one/a.png");
    Write("b.png", {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0});
    Save(Sample(40, 30, false), "two/a.png");
    // Its pixels alone take 600 * 400 * 3 = 720,000 bytes: within the limit of 2 MiB, but more
    // than a quarter of it, which matters when four threads work at once.
    Save(Sample(600, 400, false), "share.png");
    // Too wide for the limit even a few rows at a time.
    Save(Sample(4000, 200, false), "all.png");
    Save(Sample(33, 17, false), "c.bmp");
    const std::vector<std::string> inputs = {Path("one/a.png"), Path("b.png"),   Path("two/a.png"),
                                             Path("share.png"), Path("all.png"), Path("c.bmp")};
    const std::vector<std::string> outputs = {"a.jpg", "share.jpg", "c.jpg"};
    std::string said[2];
    std::vector<uint8_t> written[2][3];
    for (int run = 0; run < 2; ++run) {
        const std::string out = run ? "parallel" : "serial";
        // Both runs write to a folder of the same name, so that the paths in their messages are
        // equal. It is renamed after each run, which also leaves the name free for the next.
        mkdir(Path("out").c_str(), 0700);
        std::vector<std::string> args = {"-o", Path("out"), "--format", "jpg", "--hue", "40",
                                         "--max-memory", "2M", "--threads", run ? "4" : "1"};
        args.insert(args.end(), inputs.begin(), inputs.end());
        const Result r = Run(args);
        EXPECT_EQ(r.status, 1);
        // The summary ends in the time taken, which differs from run to run, so the text is cut at
        // its last " in ".
        said[run] = r.errors.substr(0, r.errors.rfind(" in "));
        ASSERT_EQ(rename(Path("out").c_str(), Path(out).c_str()), 0);
        for (size_t i = 0; i < outputs.size(); ++i) written[run][i] = ReadBytes(out + "/" + outputs[i]);
    }
    EXPECT_EQ(said[1], said[0]);
    for (size_t i = 0; i < outputs.size(); ++i) {
        // ReadBytes returns nothing for a missing file, and two missing files would compare equal,
        // so the output must first be shown to exist.
        EXPECT_FALSE(written[0][i].empty()) << outputs[i];
        EXPECT_EQ(written[1][i], written[0][i]) << outputs[i];
    }
    const char* inOrder[] = {"a.jpg: written without", "b.png: corrupt", "two/a.png: output",
                             "all.png: needs", "adjusted 3 of 6"};
    size_t at = 0;
    for (const char* text : inOrder) {
        // Each search starts where the last text was found, so the messages must appear in this
        // order. Once one is missing, `at` is npos and the remaining ones fail too.
        at = said[1].find(text, at);
        EXPECT_NE(at, std::string::npos) << text << " in order in:\n" << said[1];
    }
}

// HLSADJUST_TIMING adds where a file's time went to its notices.
TEST_F(HostCli, TimingOnRequest)
{
    Save(Sample(8, 8, false), "a.png");
    Child timed;
    // Run puts these entries ahead of the inherited environment for this child only; the last call
    // here, without them, must say nothing at all.
    timed.environment = {"HLSADJUST_TIMING=1"};
    const Result r = Run({Path("a.png"), Path("b.jpg")}, timed);
    ASSERT_EQ(r.status, 0) << r.errors;
    EXPECT_NE(r.errors.find("a.png: decoded in "), std::string::npos) << r.errors;
    EXPECT_NE(r.errors.find(" s, filtered in "), std::string::npos) << r.errors;
    EXPECT_NE(r.errors.find(" s, encoded in "), std::string::npos) << r.errors;
    EXPECT_EQ(Run({"--force", Path("a.png"), Path("b.jpg")}).errors, "");
}

// Naming one file as both input and output must fail and leave it as it was. With --in-place,
// which takes the name once, the same file is replaced.
TEST_F(HostCli, InPlaceOnlyWhenAsked)
{
    const Picture sample = Sample(5, 4, false);
    Save(sample, "a.png");
    EXPECT_EQ(Run({Path("a.png"), Path("a.png")}).status, 1);
    ExpectSamePixels(Load("a.png"), sample);
    ASSERT_EQ(Run({"--in-place", "--lightness", "20", Path("a.png")}).status, 0);
    ExpectSamePixels(Load("a.png"), Adjusted(sample, {0, 20, 0}));
}

TEST_F(HostCli, ErrorsNameTheProblemAndLeaveNoFile)
{
    Save(Sample(4, 4, false), "ok.png");
    const std::vector<uint8_t> png = ReadBytes("ok.png");
    // Half a PNG and half a JPEG still begin correctly, so the error has to come from decoding and
    // not from recognising the format.
    Write("truncated.png", std::vector<uint8_t>(png.begin(), png.begin() + png.size() / 2));
    Save(Sample(64, 64, false), "big.jpg");
    const std::vector<uint8_t> jpeg = ReadBytes("big.jpg");
    Write("truncated.jpg", std::vector<uint8_t>(jpeg.begin(), jpeg.begin() + jpeg.size() / 2));
    Write("text.png", {'h', 'e', 'l', 'l', 'o'});
    Write("bad.bmp", {'B', 'M', 1, 2, 3});
    // One byte that is no picture: it is there to be in the way of an output, and the last check
    // makes sure it was not touched.
    Write("exists.png", {1});
    Save(Sample(64, 64, false), "photo.png");
    const std::string missingPlugin = Path("nowhere.so");

    struct Case {
        std::vector<std::string> args;
        int status;
        const char* message;
    };
    // The statuses fall into three groups: 1 when a file cannot be read or written, 2 when the
    // command line is wrong, 3 when the plug-in cannot be used. The limit of 15 pixels is one less
    // than the 4 x 4 of ok.png.
    const Case cases[] = {
        {{Path("missing.png"), Path("o1.png")}, 1, "missing.png: cannot open"},
        {{Path("truncated.png"), Path("o2.png")}, 1, "truncated.png: corrupt PNG"},
        {{Path("truncated.jpg"), Path("o3.png")}, 1, "truncated.jpg: corrupt or truncated JPEG"},
        {{Path("text.png"), Path("o4.png")}, 1, "text.png: unknown image format"},
        {{Path("bad.bmp"), Path("o5.png")}, 1, "bad.bmp: truncated BMP header"},
        {{"--max-pixels", "15", Path("ok.png"), Path("o6.png")}, 1, "above the limit of 15"},
        {{Path("ok.png"), Path("o7.xcf")}, 1, "o7.xcf: unknown output format"},
        {{Path("photo.png"), Path("o8.gif")}, 1, "o8.gif: frame 1 has more than the 256 colours a GIF frame holds"},
        {{Path("ok.png"), Path("exists.png")}, 1, "exists.png: already exists"},
        {{"--plugin", missingPlugin, Path("ok.png"), Path("o8.png")}, 3, "cannot load plug-in"},
        {{"--plugin", FAKE_NO_FACTORY_PATH, Path("ok.png"), Path("o9.png")}, 3,
         "has no CreateInstance function"},
        {{"--plugin", FAKE_WRONG_ID_PATH, Path("ok.png"), Path("o10.png")}, 3,
         "identifier \"ATHR\", expected \"HLS \""},
        {{"--hue", "abc", Path("ok.png"), Path("o11.png")}, 2, "--hue: 'abc' is not a whole number"},
        {{"--saturation", "99999999999", Path("ok.png"), Path("o12.png")}, 2, "out of range"},
        {{"--frobnicate", Path("ok.png"), Path("o13.png")}, 2, "unknown option --frobnicate"},
        {{Path("ok.png")}, 2, "expected INPUT and OUTPUT"},
        {{"--params", "HLS  HVAL5", Path("ok.png"), Path("o14.png")}, 2, "ends with ';'"},
        {{"to-hls", "--hue", "5", Path("ok.png"), Path("o15.png")}, 2, "--hue does nothing with to-hls"},
        {{"--quality", "80", Path("ok.png"), Path("o16.png")}, 2, "--quality does nothing here"},
        {{"--png-level", "3", Path("ok.png"), Path("o17.bmp")}, 2, "--png-level does nothing here"},
        {{"--lossless", Path("ok.png"), Path("o18.jpg")}, 2, "--lossless does nothing here"},
        {{"--strip", "--demo", Path("o19.png")}, 2, "--strip does nothing with --demo"},
    };
    // Taken after all fixtures are written. Files lists hidden names too, so a temporary file left
    // behind by a failed run shows up as well as a half-written output.
    const std::set<std::string> before = Files();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        const Result r = Run(c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_NE(r.errors.find(c.message), std::string::npos) << r.errors;
        // One problem, one line: a second message after the first would only hide the cause.
        EXPECT_EQ(std::count(r.errors.begin(), r.errors.end(), '\n'), 1) << r.errors;
        EXPECT_EQ(Files(), before);
    }
    EXPECT_EQ(ReadBytes("exists.png"), std::vector<uint8_t>{1});
}

TEST_F(HostCli, PrintsTheRecordAndValuesBeyondAHundredPass)
{
    const std::string out = Path("record.txt");
    const std::string command = std::string(HLSADJUST_PATH) +
                                " --hue 30 --lightness 150 --saturation -20 --print-params > " + out;
    ASSERT_EQ(system(command.c_str()), 0);
    const std::vector<uint8_t> bytes = ReadBytes("record.txt");
    // A lightness of 150 must come out as given, not cut to 100. The record ends with ';', and the
    // program adds the line break.
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "HLS  HVAL30 LVAL150 SVAL-20;\n");
}

// --demo takes only an output name. The chart's exact pixels are not fixed here, only that it
// loads and is more than 1000 wide and 300 high.
TEST_F(HostCli, DemoWritesTheChart)
{
    const Result r = Run({"--hue", "120", "--demo", Path("demo.png")});
    ASSERT_EQ(r.status, 0) << r.errors;
    const Picture demo = Load("demo.png");
    EXPECT_GT(demo.width, 1000u);
    EXPECT_GT(demo.height, 300u);
}

TEST_F(HostCli, NoticesClearTheProgressLine)
{
    // The progress line shows on a terminal only: `script` gives it one.
    const uint16_t deep[12] = {0, 65535, 32768, 257, 514, 771, 65535, 0, 0, 1000, 2000, 3000};
    WritePng(Path("deep.png"), PNG_FORMAT_LINEAR_RGB, 2, 2, deep);
    Save(Sample(8, 8, false), "a.png");
    Write("bad.png", {1, 2, 3});
    mkdir(Path("out").c_str(), 0700);
    // `script` runs the program on a terminal of its own and copies what appears there to its
    // standard output, which the shell sends to a file. Its -e option passes on the program's exit
    // status.
    const std::string command = "script -qec \"" + std::string(HLSADJUST_PATH) + " -o '" +
                                Path("out") + "' '" + Path("a.png") + "' '" + Path("deep.png") +
                                "' '" + Path("bad.png") + "'\" /dev/null < /dev/null > '" + Path("terminal") + "'";
    ASSERT_EQ(system(command.c_str()) == 0, false);  // bad.png fails
    const std::vector<uint8_t> bytes = ReadBytes("terminal");
    const std::string terminal(bytes.begin(), bytes.end());
    const size_t note = terminal.find("hlsadjust: note: ");
    ASSERT_NE(note, std::string::npos) << terminal;
    // A carriage return and the escape sequence that clears to the end of the line, four bytes
    // together. They must stand directly before the message, or it would be mixed with what is
    // left of the progress line.
    EXPECT_EQ(terminal.substr(note - 4, 4), "\r\033[K") << terminal;
    // So does an error.
    const size_t error = terminal.find("hlsadjust: " + Path("bad.png"));
    ASSERT_NE(error, std::string::npos) << terminal;
    EXPECT_EQ(terminal.substr(error - 4, 4), "\r\033[K") << terminal;
    // deep.png is the second of three files, so the count beside its name is of the files finished
    // before it.
    EXPECT_NE(terminal.find("] 1/3 deep.png"), std::string::npos) << terminal;
    // Two tiny files take well under a second: no rate yet.
    EXPECT_EQ(terminal.find("files/s"), std::string::npos) << terminal;
}

}  // namespace

// A resolution goes to every format that has a field for it, TIFF text
// fields from TIFF to TIFF, and either is named where it cannot go.
TEST_F(HostCli, ResolutionAndTiffTextGoWhereTheyFit)
{
    Picture dpi = Sample(8, 8, false);
    // Saved into the JPEG's header by our own encoder, this is the only metadata in the file, so a
    // notice can only be about the resolution.
    dpi.metadata.resolution = {Resolution::kInch, 300, 300};
    Save(dpi, "dpi.jpg");
    for (const char* out : {"dpi.png", "dpi.tif", "dpi-out.jpg", "dpi.bmp"}) {
        const Result r = Run({Path("dpi.jpg"), Path(out)});
        ASSERT_EQ(r.status, 0) << r.errors;
        // Of the four outputs only the BMP may report the resolution as not kept.
        EXPECT_EQ(r.errors.find("resolution") != std::string::npos, std::string(out) == "dpi.bmp") << r.errors;
    }
    // 300 dots an inch are 300 / 0.0254 = 11811 a metre, which is 0x2E23. In the JPEG the unit
    // stays the inch, and 300 is stored as 1 and 0x2C.
    const std::vector<uint8_t> phys = {0, 0, 0x2E, 0x23, 0, 0, 0x2E, 0x23, 1};  // 11811 a metre
    EXPECT_EQ(Find(PngChunks(ReadBytes("dpi.png")), "pHYs"), std::vector<std::vector<uint8_t>>{phys});
    EXPECT_EQ(Find(JpegSegments(ReadBytes("dpi-out.jpg")), "224"),
              std::vector<std::vector<uint8_t>>{Bytes(std::string("JFIF\0\1\1\1\1\x2C\1\x2C\0\0", 14))});
    TIFF* tiff = TIFFOpen(Path("dpi.tif").c_str(), "r");
    ASSERT_NE(tiff, nullptr);
    float x = 0, y = 0;
    uint16_t unit = 0;
    EXPECT_TRUE(TIFFGetField(tiff, TIFFTAG_XRESOLUTION, &x) && TIFFGetField(tiff, TIFFTAG_YRESOLUTION, &y));
    EXPECT_TRUE(TIFFGetField(tiff, TIFFTAG_RESOLUTIONUNIT, &unit));
    EXPECT_EQ(x, 300.0f);
    EXPECT_EQ(y, 300.0f);
    EXPECT_EQ(unit, RESUNIT_INCH);
    TIFFClose(tiff);

    {
        TIFF* t = TIFFOpen(Path("text.tif").c_str(), "w");
        ASSERT_NE(t, nullptr);
        const uint8_t pixels[3] = {10, 20, 30};
        TIFFSetField(t, TIFFTAG_IMAGEWIDTH, 1);
        TIFFSetField(t, TIFFTAG_IMAGELENGTH, 1);
        TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
        TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 3);
        TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
        TIFFSetField(t, TIFFTAG_ARTIST, "A. Photographer");
        TIFFSetField(t, TIFFTAG_COPYRIGHT, "(c) 2026");
        // Only enough to make the field present; the test wants it named, not carried over.
        const uint8_t resources[4] = {'8', 'B', 'I', 'M'};
        TIFFSetField(t, TIFFTAG_PHOTOSHOP, 4, resources);
        ASSERT_GE(TIFFWriteEncodedStrip(t, 0, const_cast<uint8_t*>(pixels), 3), 0);
        TIFFClose(t);
    }
    // Kept but for a field this reader does not carry, which is named.
    const Result kept = Run({Path("text.tif"), Path("text-out.tif")});
    ASSERT_EQ(kept.status, 0) << kept.errors;
    // Photoshop is the one field to be reported; Artist must not be mentioned, since it is kept.
    EXPECT_NE(kept.errors.find("input's TIFF Photoshop, which TIFF cannot hold"), std::string::npos) << kept.errors;
    EXPECT_EQ(kept.errors.find("Artist"), std::string::npos) << kept.errors;
    tiff = TIFFOpen(Path("text-out.tif").c_str(), "r");
    ASSERT_NE(tiff, nullptr);
    const char* artist = nullptr;
    const char* copyright = nullptr;
    ASSERT_TRUE(TIFFGetField(tiff, TIFFTAG_ARTIST, &artist) && TIFFGetField(tiff, TIFFTAG_COPYRIGHT, &copyright));
    // The two strings belong to libtiff and go with TIFFClose, so they are compared before it.
    EXPECT_STREQ(artist, "A. Photographer");
    EXPECT_STREQ(copyright, "(c) 2026");
    TIFFClose(tiff);
    const Result named = Run({Path("text.tif"), Path("text.png")});
    ASSERT_EQ(named.status, 0) << named.errors;
    // PNG takes neither text field, so both must be named, and in one notice.
    EXPECT_NE(named.errors.find("TIFF Artist, TIFF Copyright"), std::string::npos)
        << named.errors;
}

namespace {

std::string Text(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

TEST_F(HostCli, WorksInAPipe)
{
    const Picture sample = Sample(21, 13, false);
    Save(sample, "in.png");
    Save(sample, "in.bmp");
    Save(Sample(64, 64, false), "big.bmp");
    Write("text", {'h', 'i'});
    const Picture adjusted = Adjusted(sample, {30, 0, 0});
    struct Case {
        std::vector<std::string> args;
        const char* input;   // standard input, or none
        const char* output;  // what standard output goes to and is read as, or none
        int status;
        const char* message;
    };
    // "-" stands for standard input or output by its place. The rows cover pipes at both ends or
    // at one, then the combinations that must be refused with status 2, then input that fails once
    // it is read, with status 1. big.bmp has 64 * 64 * 3 = 12,288 bytes of pixels, well over the
    // 1K allowed.
    const Case cases[] = {
        {{"--format", "png", "-", "-"}, "in.png", "out.png", 0, ""},
        {{"-", Path("from-stdin.png")}, "in.bmp", nullptr, 0, ""},
        {{"--format", "bmp", Path("in.png"), "-"}, nullptr, "out.bmp", 0, ""},
        {{"--format", "png", "to-hls", "-", "-"}, "in.png", nullptr, 0, ""},
        {{"-", "-"}, "in.png", nullptr, 2, "- as OUTPUT needs --format"},
        {{"--format", "png", Path("in.png"), Path("x.png")}, nullptr, nullptr, 2, "--format applies to -o DIR and to -"},
        {{"--print-params", "--format", "png", Path("in.png"), "-"}, nullptr, nullptr, 2, "both write to standard output"},
        {{"-o", Path(""), "-"}, "in.png", nullptr, 2, "- (standard input) takes one OUTPUT"},
        {{"-", Path("bad.png")}, "text", nullptr, 1, "standard input: unknown image format"},
        {{"--max-memory", "1K", "-", Path("big.png")}, "big.bmp", nullptr, 1, "standard input: more than 1024 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.back() + " " + c.message);
        Child child;
        if (c.input) child.input = Path(c.input);
        if (c.output) child.output = Path(c.output);
        std::vector<std::string> args = {"--hue", "30"};
        // --hue is refused together with to-hls, so that case runs without it. It is recognised by
        // its third argument, where a row using to-hls must keep the word.
        if (c.args.size() > 2 && c.args[2] == "to-hls") args.clear();
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Result r = Run(args, child);
        EXPECT_EQ(r.status, c.status) << r.errors;
        // An empty message is found in any text, so for the rows that succeed this line checks
        // nothing.
        EXPECT_NE(r.errors.find(c.message), std::string::npos) << r.errors;
        // The to-hls output is not compared here; only the runs that began with --hue give
        // `adjusted`. A row without an output file is the one that wrote from-stdin.png.
        if (c.status == 0 && args[0] == "--hue") {
            ExpectSamePixels(Load(c.output ? c.output : "from-stdin.png"), adjusted);
        }
    }
    // Input that fails must not leave an output file behind.
    EXPECT_EQ(Files().count("bad.png") + Files().count("big.png"), 0u);

    // Binary output to a terminal is refused; `script` gives it one.
    const std::string command = "script -qec \"" + std::string(HLSADJUST_PATH) + " --format png '" +
                                Path("in.png") + "' -\" /dev/null < /dev/null > '" + Path("terminal") + "'";
    // The status comes through `script`, and the message is read from what it recorded of the
    // terminal.
    EXPECT_NE(system(command.c_str()), 0);
    EXPECT_NE(Text(ReadBytes("terminal")).find("standard output is a terminal"), std::string::npos);
}

TEST_F(HostCli, AdjustsTheFilesOfAFolder)
{
    const Picture sample = Sample(9, 7, false);
    for (const char* folder : {"p", "p/sub", "p/sub/deep", "p/.hidden", "out", "out2"}) {
        mkdir(Path(folder).c_str(), 0700);
    }
    for (const char* name : {"p/a.png", "p/b.bmp", "p/sub/c.png", "p/sub/deep/d.png", "p/.e.png", "p/.hidden/f.png"}) {
        Save(sample, name);
    }
    Write("p/notes.txt", {'x'});
    // A link from inside the folder back to its top: a walk that followed it would go round and
    // round. No "loop" may therefore appear in the output.
    symlink(Path("p").c_str(), Path("p/sub/loop").c_str());
    struct Case {
        std::vector<std::string> args;
        const char* folder;
        std::set<std::string> files;
    };
    // Without -r only the top folder's pictures are taken; with it the subfolders are made again
    // under the output. In both, the hidden file, the hidden folder and notes.txt are passed over
    // without an error.
    const Case cases[] = {
        {{"-o", Path("out"), Path("p")}, "out", {"a.png", "b.bmp"}},
        {{"-r", "--format", "ppm", "-o", Path("out2"), Path("p")}, "out2", {"a.ppm", "b.ppm", "sub"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder);
        std::vector<std::string> args = {"--hue", "60"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Result r = Run(args);
        ASSERT_EQ(r.status, 0) << r.errors;
        EXPECT_EQ(Files(c.folder), c.files);
    }
    EXPECT_EQ(Files("out2/sub"), (std::set<std::string>{"c.ppm", "deep"}));
    EXPECT_EQ(Files("out2/sub/deep"), std::set<std::string>{"d.ppm"});
    ExpectSamePixels(Load("out2/sub/deep/d.ppm"), Adjusted(sample, {60, 0, 0}));

    ASSERT_EQ(Run({"--in-place", "-r", "--lightness", "10", Path("p/sub")}).status, 0);
    ExpectSamePixels(Load("p/sub/deep/d.png"), Adjusted(sample, {0, 10, 0}));
    // The top folder's picture must be unchanged although p/sub was processed with -r: this would
    // fail if the link in it had been followed.
    ExpectSamePixels(Load("p/a.png"), sample);

    const Result single = Run({Path("p"), Path("x.png")});
    EXPECT_EQ(single.status, 1);
    EXPECT_NE(single.errors.find("p: is a folder (for the pictures in it, use -o DIR"), std::string::npos)
        << single.errors;
    const Result idle = Run({"-r", Path("p/a.png"), Path("x.png")});
    // A folder given where one INPUT is expected is a file error, status 1, while -r without a
    // folder to walk is a mistake in the command line, status 2.
    EXPECT_EQ(idle.status, 2);
    EXPECT_NE(idle.errors.find("-r does nothing with one INPUT and OUTPUT"), std::string::npos) << idle.errors;
}

// Runs a shell command and returns its standard output. The exit status is dropped, so a command
// that fails shows only as missing text in the caller's checks.
std::string Output(const std::string& command)
{
    std::string text;
    FILE* p = popen(command.c_str(), "r");
    for (int c; p && (c = fgetc(p)) != EOF;) text += char(c);
    if (p) pclose(p);
    return text;
}

// Every row of the option table must turn up in the help, the manual page and both shells'
// completions, so an option added to the table cannot be forgotten in any of them.
TEST_F(HostCli, HelpManualAndCompletionsComeFromTheOptionTable)
{
    const std::string help = Output(std::string(HLSADJUST_PATH) + " --help");
    const std::string man = Text([] {
        std::vector<uint8_t> b;
        FILE* f = fopen(HLSADJUST_MADE_DIR "/hlsadjust.1", "rb");
        for (int c; f && (c = fgetc(f)) != EOF;) b.push_back(uint8_t(c));
        if (f) fclose(f);
        return b;
    }());
    const std::string bash = Output("cat " HLSADJUST_MADE_DIR "/hlsadjust.bash");
    const std::string zsh = Output("cat " HLSADJUST_MADE_DIR "/_hlsadjust");
    ASSERT_FALSE(man.empty());
    for (const OptionRow& row : OptionTable()) {
        SCOPED_TRACE(row.longName);
        const std::string name = std::string("--") + row.longName;
        std::string roffName;
        // A manual page writes each hyphen of an option as a backslash and a hyphen, so
        // --max-memory must be looked for in that form.
        for (char c : name) roffName += c == '-' ? std::string("\\-") : std::string(1, c);
        EXPECT_NE(help.find(name), std::string::npos);
        EXPECT_NE(help.find(OptionHelp(row)), std::string::npos);
        EXPECT_NE(man.find(roffName), std::string::npos);
        EXPECT_NE(bash.find(" " + name), std::string::npos);
        EXPECT_NE(zsh.find("--" + std::string(row.longName)), std::string::npos);
    }
    for (const char* heading : {"usage: hlsadjust", "Formats:", "Exit status:", "Examples:"}) {
        EXPECT_NE(help.find(heading), std::string::npos) << heading;
    }
    // The list ends with an entry whose term is null.
    for (const HelpEntry* e = kExamples; e->term; ++e) EXPECT_NE(help.find(e->term), std::string::npos);

    // The README's reference is the table's, as the build makes it.
    const std::string readme = Output("cat " README_PATH);
    // The begin marker includes its line break, so that the text between the markers starts on the
    // next line and can be compared whole with what hlsadjust_docs prints.
    const std::string begin = "<!-- reference: begin -->\n", end = "<!-- reference: end -->";
    const size_t from = readme.find(begin), to = readme.find(end);
    ASSERT_TRUE(from != std::string::npos && to != std::string::npos);
    EXPECT_EQ(readme.substr(from + begin.size(), to - from - begin.size()),
              Output(std::string(HLSADJUST_DOCS_PATH) + " markdown"))
        << "run: hlsadjust_docs markdown, and put its output in the README";
}

}  // namespace

// Every band reader and writer against the whole-picture decoder and
// encoder of its format: the same rows and the same bytes, at any band
// size the pipeline uses and any thread count.
#include <gtest/gtest.h>
#include <jpeglib.h>
#include <png.h>
#include <stdio.h>
#include <string.h>
#include <zlib.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "codec.h"
#include "row_stream.h"
#include "row_strips.h"

namespace {

// Takes the notices of the decoders and drops them; the tests judge only pictures, metadata and
// errors.
void IgnoreNotice(const std::string&) {}

struct Case {
    const char* name;
    uint32_t width, height;
    bool alpha;
    // The colour of a pixel, as blue, green and red from one number.
    uint32_t (*colour)(uint32_t x, uint32_t y);
};

uint32_t Photo(uint32_t x, uint32_t y)
{
    // The product wraps at 32 bits and the shift keeps its top five, so the noise is 0 to 31 and
    // the same on each run. Pixel (1, 0) has noise 19, which gives blue 20, green 19 and red 0, or
    // 0x001314.
    const uint32_t noise = (x * 2654435761u ^ y * 40503u) >> 27;
    return ((x + noise) & 255) | ((y * 3 + noise) & 255) << 8 | ((x + y) / 2 & 255) << 16;
}
// The multiplication copies one byte into all three channels: 0x2A becomes 0x2A2A2A.
uint32_t Grey(uint32_t x, uint32_t y) { return ((x ^ y) & 255) * 0x010101u; }
// Cells of 7 by 5 pixels share a colour, and the remainder allows at most 200 colours, few enough
// for a palette of 256.
uint32_t FewColours(uint32_t x, uint32_t y) { return (x / 7 + y / 5) % 200 * 0x0F0D0Bu & 0xFFFFFF; }
// Grey until its last row, where one pixel has colour.
uint32_t ColourAtTheEnd(uint32_t x, uint32_t y) { return y == 299 && x == 5 ? 0x102030 : Grey(x, y); }

// Later tests pick cases 0, 1 and 7 by index, so new cases belong at the end. The height of
// colour_at_the_end must stay 300, as its one coloured pixel is in row 299.
const Case kCases[] = {
    {"photo", 1000, 300, false, Photo},      {"photo_alpha", 333, 211, true, Photo},
    {"grey", 640, 290, false, Grey},         {"few_colours", 500, 260, false, FewColours},
    {"colour_at_the_end", 700, 300, false, ColourAtTheEnd},
    {"one_pixel", 1, 1, false, Photo},       {"one_row", 4097, 1, true, Photo},
    {"tall_narrow", 3, 3000, false, Photo},
};

// Builds the picture of a case from its colour function alone, so two calls with the same case
// give equal pictures.
Picture Make(const Case& c)
{
    Picture p;
    p.Allocate(c.width, c.height, c.alpha);
    for (uint32_t y = 0; y < c.height; ++y) {
        uint8_t* row = p.Row(y);
        // Gives the padding behind the pixels a defined value, since the loop below writes only
        // three bytes a pixel.
        memset(row + 3 * size_t(c.width), 0, p.Stride() - 3 * size_t(c.width));
        for (uint32_t x = 0; x < c.width; ++x) {
            const uint32_t v = c.colour(x, y);
            row[3 * x] = uint8_t(v);
            row[3 * x + 1] = uint8_t(v >> 8);
            row[3 * x + 2] = uint8_t(v >> 16);
            // Alpha is a plane of its own with no padding between rows, and its values wrap at
            // 256.
            if (c.alpha) p.alpha[size_t(y) * c.width + x] = uint8_t(x * 7 + y);
        }
    }
    return p;
}

// Takes over the file: it is closed here, and the caller must not use it again.
std::vector<uint8_t> ReadAll(FILE* f)
{
    std::vector<uint8_t> bytes;
    // Flushing and rewinding come before the first read, since C requires a flush or a seek
    // between writing a stream and reading it.
    fflush(f);
    rewind(f);
    uint8_t chunk[1 << 16];
    for (size_t n; (n = fread(chunk, 1, sizeof chunk, f)) > 0;) bytes.insert(bytes.end(), chunk, chunk + n);
    fclose(f);
    return bytes;
}

// The reference for the band writers: the bytes the whole-picture encoder gives for the same
// picture and settings.
std::vector<uint8_t> EncodeWhole(const Picture& p, ImageFormat format, const EncodeSettings& settings)
{
    FILE* f = tmpfile();
    EncodeImage(p, format, settings, f, "whole");
    return ReadAll(f);
}

// The band points into the picture and copies nothing, so the picture must outlive it and keep its
// buffers. Readers fill a picture through such a band and writers take their rows from one.
RowBand BandOf(Picture& p, uint32_t first, uint32_t rows)
{
    RowBand band;
    band.firstRow = first;
    band.rows = rows;
    band.bgr = p.Row(first);
    // Alpha rows are width bytes apart: for a width of 333, row 100 starts at byte 33300.
    band.alpha = p.HasAlpha() ? p.alpha.data() + size_t(first) * p.width : nullptr;
    return band;
}

// Null when the format is written whole.
bool EncodeInBands(Picture& p, ImageFormat format, const EncodeSettings& settings, std::vector<uint8_t>& out)
{
    // The writer gets size, alpha and metadata up front, before it has seen a row.
    PictureHead head;
    head.width = p.width;
    head.height = p.height;
    head.alpha = p.HasAlpha();
    head.metadata = p.metadata;
    FILE* f = tmpfile();
    std::unique_ptr<RowWriter> writer = CreateRowWriter(format, head, settings, UINT64_MAX, f, "bands");
    if (!writer) {
        fclose(f);
        return false;
    }
    const uint32_t band = BandRows(p.width, settings.threads);
    // The last band holds what is left: bands of 128 rows would split a height of 300 into 128,
    // 128 and 44.
    for (uint32_t y = 0; y < p.height; y += band) writer->Write(BandOf(p, y, std::min(band, p.height - y)));
    writer->Finish();
    // The writer is destroyed while its file is still open, because ReadAll closes that file.
    writer.reset();
    out = ReadAll(f);
    return true;
}

// A failed ASSERT here leaves only this function, and the calling test goes on with its next step.
void ExpectSameRows(const Picture& whole, const Picture& banded)
{
    ASSERT_EQ(whole.width, banded.width);
    ASSERT_EQ(whole.height, banded.height);
    ASSERT_EQ(whole.HasAlpha(), banded.HasAlpha());
    // Only the pixel bytes of a row are compared; the padding up to the stride is no part of the
    // picture.
    const size_t bytes = 3 * size_t(whole.width);
    for (uint32_t y = 0; y < whole.height; ++y) {
        ASSERT_EQ(0, memcmp(whole.Row(y), banded.Row(y), bytes)) << "row " << y;
    }
    EXPECT_TRUE(whole.alpha == banded.alpha);
}

const ImageFormat kFormats[] = {ImageFormat::kPng, ImageFormat::kJpeg, ImageFormat::kTiff, ImageFormat::kBmp,
                                ImageFormat::kPpm};

class RowStream : public testing::TestWithParam<ImageFormat> {};

// The thread count goes to both encoders and also sets the band size, so each case is cut in more
// than one way if BandRows varies with it. The first case without a band writer ends the test for
// that format as skipped.
TEST_P(RowStream, WritesTheWholePictureBytes)
{
    for (const Case& c : kCases) {
        for (unsigned threads : {1u, 3u, 8u}) {
            SCOPED_TRACE(std::string(c.name) + " on " + std::to_string(threads) + " threads");
            Picture p = Make(c);
            EncodeSettings settings;
            settings.threads = threads;
            std::vector<uint8_t> banded;
            if (!EncodeInBands(p, GetParam(), settings, banded)) GTEST_SKIP() << "written whole";
            EXPECT_TRUE(banded == EncodeWhole(p, GetParam(), settings));
        }
    }
}

TEST_P(RowStream, ReadsTheWholePictureRows)
{
    // Counts the runs that had a band reader. A format is reported as skipped only if none of its
    // cases had one, so a single case read whole does not hide the others.
    int streamed = 0;
    for (const Case& c : kCases) {
        for (unsigned threads : {1u, 8u}) {
            SCOPED_TRACE(std::string(c.name) + " in bands for " + std::to_string(threads) + " threads");
            EncodeSettings settings;
            // The file is written with default settings for both thread counts; only the reading
            // side changes.
            const std::vector<uint8_t> file = EncodeWhole(Make(c), GetParam(), settings);
            DecodeLimits limits{kDefaultMaxPixels};
            limits.threads = threads;
            ImageSource wholeSource(file.data(), file.size(), "whole");
            const Picture whole = DecodeImage(wholeSource, limits, IgnoreNotice);
            ImageSource source(file.data(), file.size(), "bands");
            std::unique_ptr<RowReader> reader = OpenRowReader(source, limits, IgnoreNotice);
            // A BMP with alpha is read whole.
            if (!reader) continue;
            ++streamed;
            const PictureHead& head = reader->head();
            Picture banded;
            banded.Allocate(head.width, head.height, head.alpha);
            const uint32_t band = BandRows(head.width, threads);
            for (uint32_t y = 0; y < head.height; y += band) {
                reader->Read(BandOf(banded, y, std::min(band, head.height - y)));
            }
            reader->Finish();
            ExpectSameRows(whole, banded);
        }
    }
    if (streamed == 0) GTEST_SKIP() << "read whole";
}

// A PNG whose chunks are given: the signature, then each chunk with its
// length and checksum.
struct Chunk {
    std::string type;
    std::vector<uint8_t> body;
};

// Splits a well-formed PNG into its chunks; the lengths in the file are taken as they stand.
std::vector<Chunk> ChunksOf(const std::vector<uint8_t>& file)
{
    std::vector<Chunk> chunks;
    // Starts behind the 8 bytes of the signature. Each chunk has 12 bytes besides its body:
    // length, type and checksum of 4 each. An IHDR of 13 bytes at 8 therefore puts the next chunk
    // at 33.
    for (size_t at = 8; at + 12 <= file.size();) {
        const uint32_t length = uint32_t(file[at]) << 24 | file[at + 1] << 16 | file[at + 2] << 8 | file[at + 3];
        chunks.push_back({std::string(file.begin() + at + 4, file.begin() + at + 8),
                          std::vector<uint8_t>(file.begin() + at + 8, file.begin() + at + 8 + length)});
        at += 12 + length;
    }
    return chunks;
}

// The reverse of ChunksOf, with fresh checksums, so that an altered or added chunk still passes
// the checksum test of a decoder.
std::vector<uint8_t> FileOf(const std::vector<Chunk>& chunks)
{
    std::vector<uint8_t> file = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    for (const Chunk& c : chunks) {
        const uint32_t length = uint32_t(c.body.size());
        // Type and body are joined because the checksum covers both, but not the length.
        std::vector<uint8_t> typed(c.type.begin(), c.type.end());
        typed.insert(typed.end(), c.body.begin(), c.body.end());
        const uint32_t crc = uint32_t(crc32(0, typed.data(), uInt(typed.size())));
        // PNG numbers have their highest byte first: a length of 13 is written as 0, 0, 0, 13.
        for (uint32_t v : {length}) file.insert(file.end(), {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)});
        file.insert(file.end(), typed.begin(), typed.end());
        file.insert(file.end(), {uint8_t(crc >> 24), uint8_t(crc >> 16), uint8_t(crc >> 8), uint8_t(crc)});
    }
    return file;
}

// The photo case written by libpng with Adam7 interlacing.
std::vector<uint8_t> InterlacedPng(const Picture& p)
{
    std::vector<uint8_t> file;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // Output is appended to the vector passed as the I/O pointer, so no temporary file is needed;
    // the vector must live until png_write_end is done.
    png_set_write_fn(
        png, &file,
        [](png_structp s, png_bytep data, png_size_t n) {
            auto* out = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(s));
            out->insert(out->end(), data, data + n);
        },
        nullptr);
    png_set_IHDR(png, info, p.width, p.height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_ADAM7,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    // The rows hold blue first and PNG stores red first, so libpng swaps them while writing.
    png_set_bgr(png);
    std::vector<png_bytep> rows;
    // Adam7 goes over the picture in seven passes, so libpng is given the pointers of all rows at
    // once.
    for (uint32_t y = 0; y < p.height; ++y) rows.push_back(const_cast<uint8_t*>(p.Row(y)));
    png_write_image(png, rows.data());
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return file;
}

// Reads every band, then what follows them.
Picture ReadInBands(RowReader& reader, uint32_t band = 0)
{
    const PictureHead& head = reader.head();
    Picture banded;
    banded.Allocate(head.width, head.height, head.alpha);
    // A band of 0 stands for the size that goes with three threads.
    if (band == 0) band = BandRows(head.width, 3);
    for (uint32_t y = 0; y < head.height; y += band) reader.Read(BandOf(banded, y, std::min(band, head.height - y)));
    reader.Finish();
    return banded;
}

TEST(PngRows, FilesWhoseRowsOrMetadataComeLateAreReadWhole)
{
    const Picture p = Make(kCases[0]);
    const std::vector<uint8_t> plain = EncodeWhole(p, ImageFormat::kPng, EncodeSettings());
    std::vector<Chunk> late = ChunksOf(plain);
    const Chunk text{"tEXt", {'C', 'o', 'm', 'm', 'e', 'n', 't', 0, 'l', 'a', 't', 'e'}};
    // Before the last chunk, IEND, and so behind the image data.
    late.insert(late.end() - 1, text);
    std::vector<Chunk> early = ChunksOf(plain);
    // Right behind IHDR, which must stay the first chunk, and so ahead of the image data.
    early.insert(early.begin() + 1, text);
    struct LateCase {
        const char* name;
        std::vector<uint8_t> file;
        bool inBands;
        size_t texts;
    };
    const LateCase cases[] = {
        {"interlaced", InterlacedPng(p), false, 0},
        {"text after the image data", FileOf(late), false, 1},
        {"text before the image data", FileOf(early), true, 1},
    };
    const DecodeLimits limits{kDefaultMaxPixels};
    for (const LateCase& c : cases) {
        SCOPED_TRACE(c.name);
        ImageSource source(c.file.data(), c.file.size(), "late");
        std::unique_ptr<RowReader> reader = OpenRowReader(source, limits, IgnoreNotice);
        ASSERT_EQ(reader != nullptr, c.inBands);
        // Left where it was, for the whole-picture decoder.
        if (!reader) {
            // A refused file must leave the source at its start, or a decoder that takes it over
            // would miss the bytes already read.
            ASSERT_EQ(source.position(), 0u);
        }
        ImageSource wholeSource(c.file.data(), c.file.size(), "late");
        const Picture whole = DecodeImage(wholeSource, limits, IgnoreNotice);
        // PNG is lossless, so the decoded rows can be compared with the picture that was made.
        ExpectSameRows(p, whole);
        ASSERT_EQ(whole.metadata.native.size(), c.texts);
        if (!reader) continue;
        // The head is checked before any band is read, so the text must be known by the time the
        // reader is open.
        ASSERT_EQ(reader->head().metadata.native.size(), 1u);
        EXPECT_EQ(reader->head().metadata.native[0].data, whole.metadata.native[0].data);
        ExpectSameRows(whole, ReadInBands(*reader));
    }
}

// Strips inflated on several threads, in bands that are no whole number of
// them, and on one thread through libpng.
TEST(PngRows, BandsOfAnySizeHoldTheRowsOfTheWholePicture)
{
    for (const Case& c : {kCases[0], kCases[1], kCases[7]}) {
        const std::vector<uint8_t> file = EncodeWhole(Make(c), ImageFormat::kPng, EncodeSettings());
        ImageSource wholeSource(file.data(), file.size(), "whole");
        const Picture whole = DecodeImage(wholeSource, DecodeLimits{kDefaultMaxPixels}, IgnoreNotice);
        for (unsigned threads : {1u, 3u}) {
            // 5000 is more than the tallest case, so the picture comes in a single band. Bands of
            // 7 do not divide 3000 rows: 428 full ones leave 4 rows for the last.
            for (uint32_t band : {1u, 7u, 100u, 5000u}) {
                SCOPED_TRACE(std::string(c.name) + " in bands of " + std::to_string(band) + " on " +
                             std::to_string(threads) + " threads");
                DecodeLimits limits{kDefaultMaxPixels};
                limits.threads = threads;
                ImageSource source(file.data(), file.size(), "bands");
                std::unique_ptr<RowReader> reader = OpenRowReader(source, limits, IgnoreNotice);
                ASSERT_NE(reader, nullptr);
                ExpectSameRows(whole, ReadInBands(*reader, band));
            }
        }
    }
}

TEST(PngRows, DamageAmongTheRowsIsAnErrorNamingTheFile)
{
    const std::vector<uint8_t> file = EncodeWhole(Make(kCases[0]), ImageFormat::kPng, EncodeSettings());
    std::vector<uint8_t> flipped = file;
    // XOR with a value other than zero changes each of the 16 bytes, while the stored checksums
    // stay as they were.
    for (size_t i = file.size() / 2; i < file.size() / 2 + 16; ++i) flipped[i] ^= 0x5A;
    // Deflate data damaged in the middle of a strip, under a checksum that
    // matches it.
    std::vector<Chunk> chunks = ChunksOf(file);
    std::vector<uint8_t>& strip = chunks.at(3).body;
    // Guards the index above: if the encoder wrote its chunks in another order, the damage would
    // land outside the image data.
    ASSERT_EQ(chunks[3].type, "IDAT");
    for (size_t i = strip.size() / 2; i < strip.size() / 2 + 16; ++i) strip[i] ^= 0x5A;
    // In order: a file cut at three fifths, one with bytes changed under old checksums, one with
    // changed data under a new checksum, and one whose rows are complete but whose closing chunk
    // is gone.
    const std::vector<uint8_t> damaged[] = {
        std::vector<uint8_t>(file.begin(), file.begin() + file.size() * 3 / 5),
        flipped,
        FileOf(chunks),
        std::vector<uint8_t>(file.begin(), file.end() - 12),  // no IEND
    };
    for (const std::vector<uint8_t>& bytes : damaged) {
        for (unsigned threads : {1u, 3u}) {
            SCOPED_TRACE(std::to_string(bytes.size()) + " bytes on " + std::to_string(threads) + " threads");
            DecodeLimits limits{kDefaultMaxPixels};
            limits.threads = threads;
            ImageSource source(bytes.data(), bytes.size(), "damaged.png");
            std::unique_ptr<RowReader> reader = OpenRowReader(source, limits, IgnoreNotice);
            // Opening must succeed, as the start of each file is intact; the error has to come
            // from reading the bands or from Finish.
            ASSERT_NE(reader, nullptr);
            try {
                ReadInBands(*reader);
                ADD_FAILURE() << "read without an error";
            } catch (const FileError& e) {
                // A result of 0 from rfind with position 0 means that the message starts with this
                // text.
                EXPECT_EQ(std::string(e.what()).rfind("damaged.png: corrupt PNG: ", 0), 0u) << e.what();
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, RowStream, testing::ValuesIn(kFormats),
                         [](const testing::TestParamInfo<ImageFormat>& info) {
                             // The format name becomes part of the test name, where GoogleTest
                             // accepts only letters, digits and underscores.
                             return std::string(FormatName(info.param));
                         });


// JPEG: files our encoder does not write, and what a picture carries
// besides its rows.

// A progressive JPEG of the picture, as cameras and web tools write them.
std::vector<uint8_t> ProgressiveJpeg(Picture& p)
{
    jpeg_compress_struct cinfo{};
    jpeg_error_mgr errors;
    cinfo.err = jpeg_std_error(&errors);
    jpeg_create_compress(&cinfo);
    FILE* f = tmpfile();
    jpeg_stdio_dest(&cinfo, f);
    cinfo.image_width = p.width;
    cinfo.image_height = p.height;
    cinfo.input_components = 3;
    // A colour space of libjpeg-turbo that takes the rows as they are, blue first. It must be set
    // before jpeg_set_defaults, which derives the file's colour space from it.
    cinfo.in_color_space = JCS_EXT_BGR;
    jpeg_set_defaults(&cinfo);
    // Replaces the single scan of the defaults with a progressive script, so it has to follow
    // them.
    jpeg_simple_progression(&cinfo);
    jpeg_start_compress(&cinfo, TRUE);
    while (cinfo.next_scanline < cinfo.image_height) {
        JSAMPROW row = p.Row(cinfo.next_scanline);
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    return ReadAll(f);
}

// Gives the whole-picture encoder the signature that JpegKind::encode needs.
std::vector<uint8_t> BaselineJpeg(Picture& p) { return EncodeWhole(p, ImageFormat::kJpeg, EncodeSettings()); }

// Reads the file in bands for `threads` threads into a picture.
Picture ReadInBands(const std::vector<uint8_t>& file, const char* name, unsigned threads, uint64_t* memory)
{
    ImageSource source(file.data(), file.size(), name);
    // The thread count is not passed to the reader here; it only sets the band size below.
    std::unique_ptr<RowReader> reader = OpenRowReader(source, {kDefaultMaxPixels}, IgnoreNotice);
    // Not a FileError, so ErrorOf lets it through and a missing reader cannot pass for a damaged
    // file.
    if (!reader) throw std::logic_error("no band reader");
    if (memory != nullptr) *memory = reader->Memory();
    const PictureHead& head = reader->head();
    Picture p;
    p.Allocate(head.width, head.height, head.alpha);
    const uint32_t band = BandRows(head.width, threads);
    for (uint32_t y = 0; y < head.height; y += band) reader->Read(BandOf(p, y, std::min(band, head.height - y)));
    reader->Finish();
    return p;
}

Picture ReadWhole(const std::vector<uint8_t>& file, const char* name)
{
    ImageSource source(file.data(), file.size(), name);
    return DecodeImage(source, {kDefaultMaxPixels}, IgnoreNotice);
}

struct JpegKind {
    const char* name;
    std::vector<uint8_t> (*encode)(Picture&);
    bool allCoefficients;  // decoded whole before the first row
};
const JpegKind kJpegKinds[] = {{"baseline", BaselineJpeg, false}, {"progressive", ProgressiveJpeg, true}};

TEST(JpegRows, EveryKindReadsAsDecodedWhole)
{
    for (const JpegKind& kind : kJpegKinds) {
        SCOPED_TRACE(kind.name);
        // With 1024 by 768 there are 786432 pixels, so the progressive reader must report more
        // than 1572864 bytes and the baseline one less than 393216.
        Picture p = Make({"photo", 1024, 768, false, Photo});
        const std::vector<uint8_t> file = kind.encode(p);
        const Picture whole = ReadWhole(file, "in.jpg");
        for (unsigned threads : {1u, 8u}) {
            uint64_t memory = 0;
            ExpectSameRows(whole, ReadInBands(file, "in.jpg", threads, &memory));
            // A progressive file's coefficients, two bytes each of 1.5
            // samples a pixel, are held; else a few rows.
            const uint64_t pixels = uint64_t(p.width) * p.height;
            if (kind.allCoefficients) {
                EXPECT_GT(memory, 2 * pixels);
            } else {
                EXPECT_LT(memory, pixels / 2);
            }
        }
    }
}

// Turns the outcome into text, so two ways of reading or writing can be compared by their
// messages. Exceptions other than FileError pass through to the test.
std::string ErrorOf(const std::function<void()>& read)
{
    try {
        read();
    } catch (const FileError& e) {
        return e.what();
    }
    return "no error";
}

TEST(JpegRows, CutInTheScanFailsAsDecodedWhole)
{
    for (const JpegKind& kind : kJpegKinds) {
        SCOPED_TRACE(kind.name);
        Picture p = Make({"photo", 400, 300, false, Photo});
        std::vector<uint8_t> file = kind.encode(p);
        file.resize(file.size() / 2);
        const std::string whole = ErrorOf([&] { ReadWhole(file, "cut.jpg"); });
        // Checked first, because two results of "no error" would also be equal below.
        EXPECT_EQ(whole.rfind("cut.jpg: corrupt or truncated JPEG", 0), 0u) << whole;
        EXPECT_EQ(ErrorOf([&] { ReadInBands(file, "cut.jpg", 1, nullptr); }), whole);
    }
}

Metadata AllMetadata(const char* profileSpace)
{
    Metadata m;
    // Two markers' worth of profile.
    m.icc.assign(70000, 7);
    // Bytes 16 to 19 of an ICC header name the colour space of the profile. The argument must have
    // four characters, hence the space in "RGB ".
    memcpy(&m.icc[16], profileSpace, 4);
    // A minimal TIFF block: little-endian mark, the number 42, the offset 8 of the first
    // directory, and a directory with no entries.
    m.exif = {'I', 'I', 42, 0, 8, 0, 0, 0, 0, 0};
    m.xmp = {'<', 'x', '/', '>'};
    m.native.push_back({"COM", 0xFE, {'h', 'i'}});
    m.native.push_back({"APP13", 0xED, {1, 2, 3}});
    // The two values differ, so swapping x and y would show.
    m.resolution = {Resolution::kInch, 300, 150};
    return m;
}

void ExpectSameMetadata(const Metadata& a, const Metadata& b)
{
    EXPECT_TRUE(a.icc == b.icc);
    EXPECT_TRUE(a.exif == b.exif);
    EXPECT_TRUE(a.xmp == b.xmp);
    // Must stop here on a difference, as the loop indexes both lists by the size of the first. The
    // order of the entries counts too.
    ASSERT_EQ(a.native.size(), b.native.size());
    for (size_t i = 0; i < a.native.size(); ++i) {
        EXPECT_EQ(a.native[i].marker, b.native[i].marker);
        EXPECT_TRUE(a.native[i].data == b.native[i].data);
    }
    EXPECT_EQ(a.resolution.unit, b.resolution.unit);
    EXPECT_EQ(a.resolution.x, b.resolution.x);
    EXPECT_EQ(a.resolution.y, b.resolution.y);
}

// A grey picture with a colour profile is written in colour from its first
// band; with a grey one, held and written grey: the same bytes either way,
// and its metadata all in the head before the first row is read.
TEST(JpegRows, MetadataIsWrittenAndInTheHead)
{
    for (const char* space : {"RGB ", "GRAY"}) {
        SCOPED_TRACE(space);
        Picture p = Make({"grey", 640, 290, false, Grey});
        p.metadata = AllMetadata(space);
        EncodeSettings settings;
        std::vector<uint8_t> banded;
        ASSERT_TRUE(EncodeInBands(p, ImageFormat::kJpeg, settings, banded));
        const std::vector<uint8_t> file = EncodeWhole(p, ImageFormat::kJpeg, settings);
        EXPECT_TRUE(banded == file);
        ImageSource source(file.data(), file.size(), "meta.jpg");
        std::unique_ptr<RowReader> reader = OpenRowReader(source, {kDefaultMaxPixels}, IgnoreNotice);
        ASSERT_TRUE(reader);
        ExpectSameMetadata(reader->head().metadata, p.metadata);
        // The first comparison finds metadata lost on the way through the file, this one a
        // difference between the band reader and the whole decoder.
        ExpectSameMetadata(reader->head().metadata, ReadWhole(file, "meta.jpg").metadata);
    }
}


// A full disk fails the band writer as it fails the whole encoder, whether
// it streams (colour) or holds the rows to the end (grey).
TEST(JpegRows, AFailedWriteFailsAsEncodedWhole)
{
    for (uint32_t (*colour)(uint32_t, uint32_t) : {Photo, Grey}) {
        Picture p = Make({"picture", 640, 300, false, colour});
        // On Linux, writing to this device fails as if no space were left.
        FILE* full = fopen("/dev/full", "wb");
        if (full == nullptr) GTEST_SKIP() << "no /dev/full";
        const std::string whole = ErrorOf([&] { EncodeImage(p, ImageFormat::kJpeg, EncodeSettings(), full, "out.jpg"); });
        EXPECT_EQ(whole.rfind("out.jpg: cannot write JPEG", 0), 0u) << whole;
        // Both encoders share the stream, so the error flag left by the first is cleared before
        // the second one starts.
        clearerr(full);
        PictureHead head;
        head.width = p.width;
        head.height = p.height;
        std::unique_ptr<RowWriter> writer =
            CreateRowWriter(ImageFormat::kJpeg, head, EncodeSettings(), UINT64_MAX, full, "out.jpg");
        // Write and Finish are both inside, since a writer that holds its rows can fail only at
        // the end.
        EXPECT_EQ(ErrorOf([&] {
                      const uint32_t band = BandRows(p.width, 1);
                      for (uint32_t y = 0; y < p.height; y += band) {
                          writer->Write(BandOf(p, y, std::min(band, p.height - y)));
                      }
                      writer->Finish();
                  }),
                  whole);
        fclose(full);
    }
}

}  // namespace

// Every band reader and writer against the whole-picture decoder and
// encoder of its format: the same rows and the same bytes, at any band
// size the pipeline uses and any thread count.
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "codec.h"
#include "row_stream.h"
#include "row_strips.h"

namespace {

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
    const uint32_t noise = (x * 2654435761u ^ y * 40503u) >> 27;
    return ((x + noise) & 255) | ((y * 3 + noise) & 255) << 8 | ((x + y) / 2 & 255) << 16;
}
uint32_t Grey(uint32_t x, uint32_t y) { return ((x ^ y) & 255) * 0x010101u; }
uint32_t FewColours(uint32_t x, uint32_t y) { return (x / 7 + y / 5) % 200 * 0x0F0D0Bu & 0xFFFFFF; }
// Grey until its last row, where one pixel has colour.
uint32_t ColourAtTheEnd(uint32_t x, uint32_t y) { return y == 299 && x == 5 ? 0x102030 : Grey(x, y); }

const Case kCases[] = {
    {"photo", 1000, 300, false, Photo},      {"photo_alpha", 333, 211, true, Photo},
    {"grey", 640, 290, false, Grey},         {"few_colours", 500, 260, false, FewColours},
    {"colour_at_the_end", 700, 300, false, ColourAtTheEnd},
    {"one_pixel", 1, 1, false, Photo},       {"one_row", 4097, 1, true, Photo},
    {"tall_narrow", 3, 3000, false, Photo},
};

Picture Make(const Case& c)
{
    Picture p;
    p.Allocate(c.width, c.height, c.alpha);
    for (uint32_t y = 0; y < c.height; ++y) {
        uint8_t* row = p.Row(y);
        memset(row + 3 * size_t(c.width), 0, p.Stride() - 3 * size_t(c.width));
        for (uint32_t x = 0; x < c.width; ++x) {
            const uint32_t v = c.colour(x, y);
            row[3 * x] = uint8_t(v);
            row[3 * x + 1] = uint8_t(v >> 8);
            row[3 * x + 2] = uint8_t(v >> 16);
            if (c.alpha) p.alpha[size_t(y) * c.width + x] = uint8_t(x * 7 + y);
        }
    }
    return p;
}

std::vector<uint8_t> ReadAll(FILE* f)
{
    std::vector<uint8_t> bytes;
    fflush(f);
    rewind(f);
    uint8_t chunk[1 << 16];
    for (size_t n; (n = fread(chunk, 1, sizeof chunk, f)) > 0;) bytes.insert(bytes.end(), chunk, chunk + n);
    fclose(f);
    return bytes;
}

std::vector<uint8_t> EncodeWhole(const Picture& p, ImageFormat format, const EncodeSettings& settings)
{
    FILE* f = tmpfile();
    EncodeImage(p, format, settings, f, "whole");
    return ReadAll(f);
}

RowBand BandOf(Picture& p, uint32_t first, uint32_t rows)
{
    RowBand band;
    band.firstRow = first;
    band.rows = rows;
    band.bgr = p.Row(first);
    band.alpha = p.HasAlpha() ? p.alpha.data() + size_t(first) * p.width : nullptr;
    return band;
}

// Null when the format is written whole.
bool EncodeInBands(Picture& p, ImageFormat format, const EncodeSettings& settings, std::vector<uint8_t>& out)
{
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
    for (uint32_t y = 0; y < p.height; y += band) writer->Write(BandOf(p, y, std::min(band, p.height - y)));
    writer->Finish();
    writer.reset();
    out = ReadAll(f);
    return true;
}

void ExpectSameRows(const Picture& whole, const Picture& banded)
{
    ASSERT_EQ(whole.width, banded.width);
    ASSERT_EQ(whole.height, banded.height);
    ASSERT_EQ(whole.HasAlpha(), banded.HasAlpha());
    const size_t bytes = 3 * size_t(whole.width);
    for (uint32_t y = 0; y < whole.height; ++y) {
        ASSERT_EQ(0, memcmp(whole.Row(y), banded.Row(y), bytes)) << "row " << y;
    }
    EXPECT_TRUE(whole.alpha == banded.alpha);
}

const ImageFormat kFormats[] = {ImageFormat::kPng, ImageFormat::kJpeg, ImageFormat::kTiff, ImageFormat::kBmp,
                                ImageFormat::kPpm};

class RowStream : public testing::TestWithParam<ImageFormat> {};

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
    int streamed = 0;
    for (const Case& c : kCases) {
        for (unsigned threads : {1u, 8u}) {
            SCOPED_TRACE(std::string(c.name) + " in bands for " + std::to_string(threads) + " threads");
            EncodeSettings settings;
            const std::vector<uint8_t> file = EncodeWhole(Make(c), GetParam(), settings);
            const DecodeLimits limits{kDefaultMaxPixels};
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

INSTANTIATE_TEST_SUITE_P(Formats, RowStream, testing::ValuesIn(kFormats),
                         [](const testing::TestParamInfo<ImageFormat>& info) {
                             return std::string(FormatName(info.param));
                         });

}  // namespace

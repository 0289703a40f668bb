/*
 * Tests the conversion of 24-bit BGR rows to packed HLS (hue in half degrees, saturation,
 * lightness) and back. Chosen pixels go through the hlscolor functions once for each kernel, set
 * in turn at every position of a long row. The plain RgbToHlsImage and HlsToRgbImage then run on
 * arguments with nothing to convert, on padded rows and on pictures holding every 24-bit value.
 * Nearly all checks compare exact bytes, so a change in rounding shows even where the colour looks
 * the same.
 */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include <gtest/gtest.h>

#include "hls_adjust.h"
#include "hls_image.h"
#include "kernels.h"
#include "test_images.h"

using hlscolor::HlsKernel;
using testimages::Image;

namespace {

// Three bytes compared and printed as one value: blue, green, red for a pixel; half the hue,
// saturation, lightness when packed.
struct Triple {
    uint8_t v[3];
    bool operator==(const Triple& o) const { return memcmp(v, o.v, 3) == 0; }
};

std::ostream& operator<<(std::ostream& os, const Triple& t)
{
    return os << "(" << int(t.v[0]) << ", " << int(t.v[1]) << ", " << int(t.v[2]) << ")";
}

using KernelConversion = int32_t (*)(HlsKernel, uint32_t, uint32_t, const uint8_t*, uint8_t*);

// The pixel at each position of a long row of other pixels, so that it
// meets every part of a vector kernel.
void ExpectAtEveryPosition(KernelConversion convert, HlsKernel kernel, Triple in, Triple expected)
{
    Image row = testkernels::LongRow();
    Image out = testimages::Blank(row.width, 1);
    for (int32_t at = 0; at < row.width; ++at) {
        Triple filler;
        memcpy(filler.v, row.Pixel(at, 0), 3);
        memcpy(row.Pixel(at, 0), in.v, 3);
        ASSERT_EQ(convert(kernel, row.width, 1, row.bytes.data(), out.bytes.data()), 1);
        // The filler goes back so that the next pass again has one foreign pixel among the row's
        // own.
        memcpy(row.Pixel(at, 0), filler.v, 3);
        Triple result;
        memcpy(result.v, out.Pixel(at, 0), 3);
        ASSERT_EQ(result, expected) << "at pixel " << at;
    }
    // `out` is not cleared between passes, so one look at the end covers the padding for all of
    // them.
    ASSERT_TRUE(testimages::PaddingUntouched(out));
}

class HlsImageKernel : public testkernels::KernelTest {};

TEST_P(HlsImageKernel, KnownRoundTrips)
{
    struct Case {
        Triple pixel, packed, back;
    };
    // Take {1, 2, 3}: red leads, the hue is 60 * (2 - 1) / (3 - 1) = 30 degrees, stored as 15; the
    // saturation 2 / 4 becomes 127 of 255, the lightness (1 + 3) / 2 is 2. For {0, 1, 0} the
    // lightness 1 / 2 drops to 0, so the way back is black although hue and saturation survive.
    const Case cases[] = {
        {{{0, 0, 255}}, {{0, 255, 127}}, {{0, 0, 254}}},  // the lightness's half is lost
        {{{10, 210, 255}}, {{24, 252, 132}}, {{10, 205, 254}}},
        {{{0, 1, 0}}, {{60, 255, 0}}, {{0, 0, 0}}},
        {{{200, 100, 50}}, {{110, 153, 125}}, {{200, 100, 50}}},
        {{{1, 2, 3}}, {{15, 127, 2}}, {{1, 2, 3}}},
        {{{0, 0, 0}}, {{0, 0, 0}}, {{0, 0, 0}}},
        {{{77, 77, 77}}, {{0, 0, 77}}, {{77, 77, 77}}},
        {{{255, 255, 255}}, {{0, 0, 255}}, {{255, 255, 255}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.pixel);
        ExpectAtEveryPosition(hlscolor::RgbToHlsImage, GetParam(), c.pixel, c.packed);
        ExpectAtEveryPosition(hlscolor::HlsToRgbImage, GetParam(), c.packed, c.back);
    }
}

TEST_P(HlsImageKernel, PackedInputNoAnalysisProducesStillConverts)
{
    struct Case {
        Triple packed, pixel;
    };
    // A hue byte above 179 stands for 360 degrees or more and must wrap: 255 is 510 degrees, less
    // 360 is 150, a green with half its strength in blue.
    const Case cases[] = {
        {{{180, 255, 128}}, {{1, 1, 255}}},       // 360 degrees: red
        {{{255, 255, 128}}, {{128, 255, 1}}},     // 510 degrees: 150 once corrected
        {{{200, 255, 255}}, {{255, 255, 255}}},   // full saturation at full lightness
        {{{90, 255, 1}}, {{2, 2, 0}}},
        {{{0, 200, 0}}, {{0, 0, 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.packed);
        ExpectAtEveryPosition(hlscolor::HlsToRgbImage, GetParam(), c.packed, c.pixel);
    }
}

INSTANTIATE_TEST_SUITE_P(EveryKernel, HlsImageKernel, testkernels::EveryKernel(),
                         testkernels::KernelName);

TEST(HlsImage, NothingToConvertWritesNothing)
{
    uint8_t source[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    uint8_t destination[8] = {};
    // An empty size or a null buffer must return 0 with the destination still all zero.
    for (auto convert : {RgbToHlsImage, HlsToRgbImage}) {
        EXPECT_EQ(convert(0, 1, source, destination), 0);
        EXPECT_EQ(convert(1, 0, source, destination), 0);
        EXPECT_EQ(convert(1, 1, nullptr, destination), 0);
        EXPECT_EQ(convert(1, 1, source, nullptr), 0);
    }
    EXPECT_EQ(std::vector<uint8_t>(destination, destination + 8), std::vector<uint8_t>(8, 0));
}

TEST(HlsImage, RowStrideDoesNotWrapForHugeWidths)
{
    // Three bytes a pixel, rounded up to a multiple of 4, in 64 bits: 3 * 0x55555555 is
    // 0xFFFFFFFF, which rounds up to 2^32 and would be 0 in 32 bits.
    EXPECT_EQ(RowStride(0xFFFFFFFFu), 3 * uint64_t(0xFFFFFFFFu) + 3);
    EXPECT_EQ(RowStride(0x55555555u), uint64_t(1) << 32);
}

TEST(HlsImage, RowsKeepTheirPadding)
{
    // Five pixels take 15 bytes, so each row ends in one byte of padding.
    Image image = testimages::Blank(5, 3);
    for (int32_t y = 0; y < 3; ++y)
        for (int32_t x = 0; x < 5; ++x) memset(image.Pixel(x, y), 40 * x + 7 * y, 2);
    Image packed = testimages::Blank(5, 3);
    ASSERT_EQ(RgbToHlsImage(5, 3, image.bytes.data(), packed.bytes.data()), 1);
    Image back = testimages::Blank(5, 3);
    ASSERT_EQ(HlsToRgbImage(5, 3, packed.bytes.data(), back.bytes.data()), 1);
    EXPECT_TRUE(testimages::PaddingUntouched(packed));
    EXPECT_TRUE(testimages::PaddingUntouched(back));
}

TEST(HlsImage, EveryColour)
{
    const Image colours = testimages::AllColours();
    const uint32_t w = colours.width, h = colours.height;
    Image packed = testimages::Blank(w, h);
    ASSERT_EQ(RgbToHlsImage(w, h, colours.bytes.data(), packed.bytes.data()), 1);
    Image back = testimages::Blank(w, h);
    ASSERT_EQ(HlsToRgbImage(w, h, packed.bytes.data(), back.bytes.data()), 1);

    // Measured once: the round trip moves no channel by more than 9 levels.
    const int kRoundTripBound = 9;
    int worst = 0;
    size_t badHues = 0, greyFailures = 0;
    // Stepping by 3 through the whole buffer relies on rows without padding.
    for (size_t i = 0; i < colours.bytes.size(); i += 3) {
        const uint8_t* in = &colours.bytes[i];
        if (packed.bytes[i] > 179) ++badHues;
        for (int c = 0; c < 3; ++c) worst = std::max(worst, abs(in[c] - back.bytes[i + c]));
        if (in[0] == in[1] && in[1] == in[2] && memcmp(in, &back.bytes[i], 3) != 0) ++greyFailures;
    }
    EXPECT_EQ(badHues, 0u);
    EXPECT_EQ(greyFailures, 0u);
    // Equality, not an upper bound: a smaller worst error is a change of behaviour too.
    EXPECT_EQ(worst, kRoundTripBound);

    // Source and destination may be the same buffer, and must then give the same bytes.
    Image inPlace = colours;
    ASSERT_EQ(RgbToHlsImage(w, h, inPlace.bytes.data(), inPlace.bytes.data()), 1);
    EXPECT_TRUE(inPlace.bytes == packed.bytes);
    ASSERT_EQ(HlsToRgbImage(w, h, inPlace.bytes.data(), inPlace.bytes.data()), 1);
    EXPECT_TRUE(inPlace.bytes == back.bytes);
}

// Any three bytes are a packed pixel: read as one, every 24-bit value
// converts (the sanitizer builds prove it free of undefined behaviour).
TEST(HlsImage, EveryPackedPixel)
{
    const Image packed = testimages::AllColours();
    Image out = testimages::Blank(packed.width, packed.height);
    ASSERT_EQ(HlsToRgbImage(packed.width, packed.height, packed.bytes.data(), out.bytes.data()), 1);
    // Saturation 0 gives the lightness as a grey whatever the hue byte.
    for (size_t i = 0; i < packed.bytes.size(); i += 3) {
        if (packed.bytes[i + 1] != 0) continue;
        const uint8_t l = packed.bytes[i + 2];
        ASSERT_TRUE(out.bytes[i] == l && out.bytes[i + 1] == l && out.bytes[i + 2] == l) << i;
    }
}

}  // namespace

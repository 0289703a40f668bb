/*
 * Checks the pixel pass AdjustImage against known answers and against properties its output must
 * keep. A table of single pixels runs through each kernel that EveryKernel() yields, with the
 * pixel tried at every position of a long row. The remaining tests call LevelOffset directly or
 * use the scalar kernel alone: they cover padding and stride, empty shapes, in-place runs, and hue
 * turns and limits over one shared image of all colours.
 */
#include <stdint.h>
#include <string.h>

#include <vector>

#include <gtest/gtest.h>

#include "hls_adjust.h"
#include "kernels.h"
#include "test_images.h"

using hlscolor::AdjustImage;
using hlscolor::HlsAdjustment;
using hlscolor::HlsKernel;
using testimages::Image;

namespace {

// Three single bytes in the image's own order, so a pixel can be copied in and out of a row with a
// 3-byte memcpy.
struct Bgr {
    uint8_t b, g, r;
    bool operator==(const Bgr& o) const { return b == o.b && g == o.g && r == o.r; }
};

// Lets gtest print a pixel when a comparison or trace mentions one. The casts to int matter
// because a uint8_t would be streamed as a character.
std::ostream& operator<<(std::ostream& os, const Bgr& p)
{
    return os << "(" << int(p.b) << ", " << int(p.g) << ", " << int(p.r) << ")";
}

struct PixelCase {
    HlsAdjustment adjustment;
    Bgr in;
    Bgr out;
};

// The case's pixel at each position of a long row of other pixels, so that
// it meets every part of a vector kernel.
void ExpectAtEveryPosition(HlsKernel kernel, const PixelCase& c)
{
    Image row = testkernels::LongRow();
    Image out = testimages::Blank(row.width, 1);
    // The whole row is processed again for each position, but only the case's pixel is compared;
    // its neighbours are there to fill the kernel's registers.
    for (int32_t at = 0; at < row.width; ++at) {
        Bgr filler;
        memcpy(&filler, row.Pixel(at, 0), 3);
        memcpy(row.Pixel(at, 0), &c.in, 3);
        AdjustImage(kernel, c.adjustment, row.width, 1, row.bytes.data(), out.bytes.data());
        // Putting the filler back keeps the case's pixel in one place at a time, so the next
        // position again meets ordinary neighbours.
        memcpy(row.Pixel(at, 0), &filler, 3);
        Bgr result;
        memcpy(&result, out.Pixel(at, 0), 3);
        // Ends this case at its first wrong position instead of reporting the whole row.
        ASSERT_EQ(result, c.out) << "at pixel " << at;
    }
}

class AdjustPassKernel : public testkernels::KernelTest {};

TEST_P(AdjustPassKernel, KnownPixels)
{
    // Each entry is hue, lightness and saturation, then the input and expected pixels as blue,
    // green, red, so {0, 0, 255} is red. For example, hue 480 leaves 120 and turns red to green,
    // while -420 leaves -60, the same as 300, and gives blue plus red.
    const PixelCase cases[] = {
        // No adjustment: greys, primaries and secondaries are fixed points.
        {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}},
        {{0, 0, 0}, {128, 128, 128}, {128, 128, 128}},
        {{0, 0, 0}, {255, 255, 255}, {255, 255, 255}},
        {{0, 0, 0}, {0, 0, 255}, {0, 0, 255}},
        {{0, 0, 0}, {0, 255, 0}, {0, 255, 0}},
        {{0, 0, 0}, {255, 0, 0}, {255, 0, 0}},
        {{0, 0, 0}, {0, 255, 255}, {0, 255, 255}},
        {{0, 0, 0}, {255, 0, 255}, {255, 0, 255}},
        {{0, 0, 0}, {255, 255, 0}, {255, 255, 0}},
        {{0, 0, 0}, {10, 20, 30}, {10, 20, 30}},
        {{0, 0, 0}, {200, 100, 50}, {200, 100, 50}},
        // Whole-degree hue and the 512 denominator move this one.
        {{0, 0, 0}, {10, 210, 255}, {11, 205, 254}},
        // Lightness saturates, and beyond 100 percent acts as 100.
        {{0, 100, 0}, {10, 210, 255}, {255, 255, 255}},
        {{0, -100, 0}, {10, 210, 255}, {0, 0, 0}},
        {{0, 1000, 0}, {1, 2, 3}, {255, 255, 255}},
        {{0, -1000, 0}, {1, 2, 3}, {0, 0, 0}},
        {{0, 50, 0}, {0, 0, 255}, {254, 254, 255}},
        // Saturation: -100 leaves the lightness, rounded half to even.
        {{0, 0, -100}, {1, 2, 3}, {2, 2, 2}},
        {{0, 0, -100}, {0, 1, 0}, {0, 0, 0}},
        {{0, 0, -50}, {0, 0, 255}, {64, 64, 192}},
        // A grey has hue 0, which is red.
        {{0, 0, 100}, {128, 128, 128}, {1, 1, 255}},
        {{0, 0, 100}, {255, 255, 255}, {255, 255, 255}},
        {{0, 0, 100}, {0, 0, 0}, {0, 0, 0}},
        // Hue rotations, with one wrap-around each way.
        {{120, 0, 0}, {0, 0, 255}, {0, 255, 0}},
        {{180, 0, 0}, {0, 0, 255}, {255, 255, 0}},
        {{-180, 0, 0}, {0, 0, 255}, {255, 255, 0}},
        {{60, 0, 0}, {0, 0, 255}, {0, 255, 255}},
        {{360, 0, 0}, {0, 0, 255}, {0, 0, 255}},
        {{-360, 0, 0}, {0, 0, 255}, {0, 0, 255}},
        {{-120, 0, 0}, {0, 0, 255}, {255, 0, 0}},
        {{90, 0, 0}, {128, 128, 128}, {128, 128, 128}},
        // Beyond a full turn the hue acts as its remainder.
        {{480, 0, 0}, {0, 0, 255}, {0, 255, 0}},
        {{-420, 0, 0}, {0, 0, 255}, {255, 0, 255}},
    };
    for (const PixelCase& c : cases) {
        // The helper's own message gives only the position, so the trace adds which case failed.
        SCOPED_TRACE(testing::Message() << "hue " << c.adjustment.hue << " lightness "
                                        << c.adjustment.lightness << " saturation "
                                        << c.adjustment.saturation << " on " << c.in);
        // A fatal assertion in the helper returns from the helper only, so the later cases still
        // run.
        ExpectAtEveryPosition(GetParam(), c);
    }
}

INSTANTIATE_TEST_SUITE_P(EveryKernel, AdjustPassKernel, testkernels::EveryKernel(),
                         testkernels::KernelName);

// The offset is percent x 255 / 100 with the fraction dropped: 50 gives 127.5, hence 127, and -50
// gives -127, not -128. Percentages are limited to 100 either way; multiplying INT32_MAX by 255
// first would overflow 32 bits.
TEST(AdjustPass, LevelOffsetsTruncateTowardZero)
{
    const int32_t cases[][2] = {{0, 0},       {1, 2},       {-1, -2},         {50, 127},
                                {-50, -127},  {100, 255},   {-100, -255},     {101, 255},
                                {-101, -255}, {INT32_MAX, 255}, {INT32_MIN, -255}};
    for (const auto& c : cases) {
        EXPECT_EQ(hlscolor::LevelOffset(c[0]), c[1]) << c[0];
    }
}

TEST(AdjustPass, RowsKeepTheirPaddingAndStride)
{
    Image source = testimages::Blank(5, 2);
    for (int32_t y = 0; y < 2; ++y)
        for (int32_t x = 0; x < 5; ++x) {
            uint8_t* p = source.Pixel(x, y);
            // Blue and red vary by column and green by row, all within a byte, so a mixed-up row
            // or column changes the result.
            p[0] = uint8_t(40 * x);
            p[1] = uint8_t(100 + 30 * y);
            p[2] = uint8_t(250 - 20 * x);
        }
    // Five pixels take 15 bytes, which leaves one padding byte in each row for the checks below.
    ASSERT_EQ(source.stride, 16u);
    Image separate = testimages::Blank(5, 2);
    AdjustImage(HlsKernel::kScalar, {45, 10, 20}, 5, 2, source.bytes.data(), separate.bytes.data());
    EXPECT_TRUE(testimages::PaddingUntouched(separate));

    Image inPlace = source;
    AdjustImage(HlsKernel::kScalar, {45, 10, 20}, 5, 2, inPlace.bytes.data(), inPlace.bytes.data());
    // Compares the padding bytes too, as both images began as the same blank.
    EXPECT_EQ(inPlace.bytes, separate.bytes);

    // The second row is the same pixels as a one-row image at offset 16.
    Image secondRow = testimages::Blank(5, 1);
    AdjustImage(HlsKernel::kScalar, {45, 10, 20}, 5, 1, source.Pixel(0, 1), secondRow.bytes.data());
    // 15 bytes are the five pixels without the padding.
    EXPECT_EQ(0, memcmp(secondRow.bytes.data(), separate.Pixel(0, 1), 15));
}

TEST(AdjustPass, EmptyImagesWriteNothing)
{
    Image image = testimages::Blank(4, 4);
    const std::vector<uint8_t> before = image.bytes;
    // Either dimension may be zero or negative; INT32_MIN is included because negating it or
    // multiplying two of them overflows.
    const int32_t shapes[][2] = {{4, 0}, {4, -1}, {0, 4}, {-3, 4}, {INT32_MIN, INT32_MIN}};
    for (const auto& shape : shapes) {
        AdjustImage(HlsKernel::kScalar, {30, 30, 30}, shape[0], shape[1], image.bytes.data(), image.bytes.data());
    }
    EXPECT_EQ(image.bytes, before);
}

// Every colour at once, for properties that must hold for all of them.
class AllColours : public testing::Test {
protected:
    // Built once for the suite and shared, so tests must leave it unchanged: they copy it or write
    // to a new image.
    static void SetUpTestSuite() { colours_ = new Image(testimages::AllColours()); }
    static void TearDownTestSuite() { delete colours_; }

    static Image Adjusted(const HlsAdjustment& adjustment)
    {
        Image out = testimages::Blank(colours_->width, colours_->height);
        AdjustImage(HlsKernel::kScalar, adjustment, out.width, out.height, colours_->bytes.data(), out.bytes.data());
        return out;
    }

    static Image* colours_;
};

Image* AllColours::colours_ = nullptr;

TEST_F(AllColours, InPlaceEqualsSeparateBuffers)
{
    const HlsAdjustment adjustment{-75, 15, -30};
    Image inPlace = *colours_;
    AdjustImage(HlsKernel::kScalar, adjustment, inPlace.width, inPlace.height, inPlace.bytes.data(),
                inPlace.bytes.data());
    // EXPECT_TRUE on the comparison keeps a failure from printing the buffers' contents.
    EXPECT_TRUE(inPlace.bytes == Adjusted(adjustment).bytes);
}

TEST_F(AllColours, FullTurnsEqualNoTurn)
{
    const Image none = Adjusted({0, 0, 0});
    EXPECT_TRUE(Adjusted({360, 0, 0}).bytes == none.bytes);
    EXPECT_TRUE(Adjusted({-360, 0, 0}).bytes == none.bytes);
    // One degree back and 359 forward are the same rotation, which checks the wrap for negative
    // hues.
    EXPECT_TRUE(Adjusted({-1, 0, 0}).bytes == Adjusted({359, 0, 0}).bytes);
}

TEST_F(AllColours, ExtremeAdjustmentsActAsTheirLimits)
{
    struct Case {
        HlsAdjustment extreme;
        HlsAdjustment limit;
    };
    // Lightness and saturation stop at 100 either way, while hue keeps its signed remainder:
    // 2147483647 is 5965232 x 360 + 127, and INT32_MIN leaves -128.
    const Case cases[] = {
        {{0, 1000, 0}, {0, 100, 0}},
        {{0, INT32_MIN, 0}, {0, -100, 0}},
        {{0, 0, 1000}, {0, 0, 100}},
        {{0, 0, -1000}, {0, 0, -100}},
        {{720, 0, 0}, {0, 0, 0}},
        {{-720, 0, 0}, {0, 0, 0}},
        {{INT32_MAX, 0, INT32_MAX}, {127, 0, 100}},
        {{INT32_MIN, INT32_MAX, INT32_MIN}, {-128, 100, -100}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.extreme.hue << " " << c.extreme.lightness << " "
                                        << c.extreme.saturation);
        EXPECT_TRUE(Adjusted(c.extreme).bytes == Adjusted(c.limit).bytes);
    }
}

}  // namespace

/*
 * Pins the colour arithmetic to exact results: the bits of the scale constants, the analysis of
 * integer pixels, then the way back from hue to channel value to byte. MeasureChannels runs first
 * because its range feeds SaturationDenominator and HueDegrees. The floating-point checks use
 * exact equality, so a change in precision or rounding shows up.
 */
#include <stdint.h>
#include <string.h>

#include <gtest/gtest.h>

#include "hls_model.h"

using namespace hlscolor;

namespace {

uint32_t Bits(float value)
{
    // memcpy reads the bits without breaking the aliasing rules, as a pointer cast would.
    uint32_t bits;
    memcpy(&bits, &value, sizeof bits);
    return bits;
}

TEST(ColorModel, ConstantsHaveTheirExactBitPatterns)
{
    EXPECT_EQ(Bits(k255), 0x3B808081u);
    EXPECT_EQ(Bits(k60), 0x3C888889u);
}

struct AnalysisCase {
    int blue, green, red;
    int hue, sum, denominator;
};

TEST(ColorModel, AnalysisFollowsTheHexcone)
{
    // For 10,210,255 the sum is 255 + 10 = 265 and the hue 60 * 200 / 245 = 48.98, cut to 48.
    const AnalysisCase cases[] = {
        {0, 0, 255, 0, 255, 255},        // red
        {255, 0, 0, 240, 255, 255},      // blue
        {0, 255, 0, 120, 255, 255},      // green
        {10, 210, 255, 48, 265, 247},    // denominator 512 - sum, hue truncated
        {0, 1, 0, 120, 1, 1},            // darkest green
        {0, 255, 255, 60, 255, 255},     // red and green tie: red wins
        {255, 255, 0, 180, 255, 255},    // green and blue tie: green wins
        {255, 0, 255, 300, 255, 255},    // red and blue tie: red wins
        {20, 10, 30, 330, 40, 40},       // negative before the 360 is added
        {255, 254, 255, 300, 509, 3},    // max red ties blue; lightest colour
    };
    for (const AnalysisCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.blue << "," << c.green << "," << c.red);
        const ChannelRange range = MeasureChannels(c.blue, c.green, c.red);
        EXPECT_EQ(range.sum, c.sum);
        EXPECT_EQ(SaturationDenominator(range.sum), c.denominator);
        EXPECT_EQ(HueDegrees(c.blue, c.green, c.red, range), c.hue);
    }
}

TEST(ColorModel, HlsValueCorrectsTheHueOnceEachWay)
{
    struct Case {
        float hue;
        double expected;
    };
    // One turn is added or taken off at most: -150 becomes 210 and gives 30 * k60, while 800 only
    // drops to 440, which still counts as 240 or more and gives 0.
    const double thirty = 30.0 * k60;
    const Case cases[] = {
        {30, thirty}, {120, 1.0}, {360, 0.0}, {-120, 0.0}, {-150, thirty},
        {400, 40.0 * k60}, {800, 0.0}, {0, 0.0}, {59, 59.0 * k60}, {60, 1.0},
        {180, (240.0 - 180) * k60}, {210, thirty}, {240, 0.0}, {359, 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hue);
        EXPECT_EQ(HlsValue(0.0f, 1.0f, c.hue), c.expected);
    }
    // 30 * k60 is about 0.50000003 in double; rounded to float it would be exactly 0.5.
    EXPECT_GT(HlsValue(0.0f, 1.0f, 30.0f), 0.5);
}

TEST(ColorModel, ChannelBytesRoundHalfToEven)
{
    EXPECT_EQ(ChannelByte(0.5 / 255), 0);
    EXPECT_EQ(ChannelByte(1.5 / 255), 2);
    EXPECT_EQ(ChannelByte(2.5 / 255), 2);
    EXPECT_EQ(ChannelByte(254.5 / 255), 254);
    EXPECT_EQ(ChannelByte(1.0), 255);
    // This product lies just above 1 and must still give 255.
    EXPECT_EQ(ChannelByte(255 * static_cast<double>(k255)), 255);
    EXPECT_EQ(ChannelByte(-1e-9), 0);
}

}  // namespace

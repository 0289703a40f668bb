// Every vector kernel against the scalar reference, byte for byte, in both
// channel orders, and every kernel against the reference's pinned bytes.
#include <stdint.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <initializer_list>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "hls_adjust.h"
#include "kernels.h"
#include "test_images.h"

using hlscolor::AdjustImage;
using hlscolor::ChannelOrder;
using hlscolor::HlsAdjustment;
using hlscolor::HlsKernel;
using testimages::Image;

namespace {

const ChannelOrder kOrders[] = {ChannelOrder::kBgr, ChannelOrder::kRgb};

// The name goes into each failure trace, so that a mismatch says which channel order produced it.
const char* OrderName(ChannelOrder order) { return order == ChannelOrder::kBgr ? "bgr" : "rgb"; }

// Both strides are in.stride, so out must have the same row layout as in. It may be in's own
// buffer, which is how the in-place checks call it.
void Adjust(HlsKernel kernel, ChannelOrder order, const HlsAdjustment& a, const Image& in,
            uint8_t* out)
{
    hlscolor::AdjustRows(kernel, order, a, uint32_t(in.width), uint32_t(in.height), in.bytes.data(),
                         ptrdiff_t(in.stride), out, ptrdiff_t(in.stride));
}

using ConvertRows = decltype(hlscolor::RgbToHlsRows);

// Both conversions over an image's rows in one order, as RgbToHlsRows and
// HlsToRgbRows are called.
void Convert(ConvertRows* convert, HlsKernel kernel, ChannelOrder order,
             const Image& in, const uint8_t* source, uint8_t* destination)
{
    // The image gives only the width, height and stride here. The pixels come from source, so a
    // caller can pair one image's shape with another buffer of the same layout, such as the
    // red-first copy of the colours.
    convert(kernel, order, uint32_t(in.width), uint32_t(in.height), source, ptrdiff_t(in.stride),
            destination, ptrdiff_t(in.stride));
}

// ConvertRows is a function type, so the table holds pointers. Both conversions share one
// signature, which lets a single loop drive either.
ConvertRows* const kConversions[] = {hlscolor::RgbToHlsRows, hlscolor::HlsToRgbRows};

// Pixels in `order` brought, in place, into the image buffer's: red-first
// pixels with their first and third bytes swapped are the same colours.
void ToBufferOrder(Image& image, ChannelOrder order)
{
    // Image buffers are blue-first already, so there is nothing to move.
    if (order == ChannelOrder::kBgr) return;
    // The loop stops at the width and leaves row padding as it was. A red-first blue pixel 0, 0,
    // 255 becomes 255, 0, 0. The swap is its own inverse, so the same loop also turns blue-first
    // pixels into red-first ones.
    for (int32_t y = 0; y < image.height; ++y)
        for (int32_t x = 0; x < image.width; ++x) std::swap(image.Pixel(x, y)[0], image.Pixel(x, y)[2]);
}

// Works on a copy, so the shared images passed in stay unchanged. Naming kRgb is what makes
// ToBufferOrder swap; with kBgr it would return at once.
Image WithOuterBytesSwapped(const Image& in)
{
    Image out = in;
    ToBufferOrder(out, ChannelOrder::kRgb);
    return out;
}

// Holds the two large input images that the tests of a suite share, once blue-first and once
// red-first. Tests read them through const references and write to images of their own, because a
// change to either would reach every later test in the suite.
class Kernel : public testkernels::KernelTest {
protected:
    // Runs once per suite, not once per test. PinnedBytes inherits it, so that suite builds its
    // own pair. The colours must come first, as the red-first image is made from them.
    static void SetUpTestSuite()
    {
        colours_ = new Image(testimages::AllColours());
        swapped_ = new Image(WithOuterBytesSwapped(*colours_));
    }
    static void TearDownTestSuite()
    {
        delete colours_;
        delete swapped_;
    }
    // Every colour, in each order.
    static const Image& Colours(ChannelOrder order)
    {
        return order == ChannelOrder::kBgr ? *colours_ : *swapped_;
    }
    static Image* colours_;
    static Image* swapped_;
};

Image* Kernel::colours_ = nullptr;
Image* Kernel::swapped_ = nullptr;

TEST_P(Kernel, MatchesTheScalarPassOnEveryColour)
{
    // Besides small steps and ordinary mixes, the list has hues of a full turn and more, lightness
    // and saturation beyond 100, and the limits of int32_t. A vector kernel must treat such values
    // exactly as the scalar one does, not merely the usual range.
    const HlsAdjustment adjustments[] = {
        {0, 0, 0},         {1, 0, 0},          {-1, 0, 0},       {120, 0, 0},    {-240, 0, 0},
        {359, 0, 0},       {-359, 0, 0},       {360, 0, 0},      {0, 1, 0},      {0, -1, 0},
        {0, 37, 0},        {0, -64, 0},        {0, 100, 0},      {0, -1000, 0},  {0, 0, 1},
        {0, 0, -1},        {0, 0, 45},         {0, 0, -77},      {0, 0, 100},    {0, 0, -100},
        {30, -10, 20},     {-150, 60, -40},    {200, -99, 99},   {721, 5, 5},    {-1000, -3, 70},
        {INT32_MIN, 50, INT32_MAX},            {INT32_MAX, INT32_MIN, 12},
    };
    // The scalar reference once in the image buffer's order: red-first rows
    // must give the same colours.
    const Image& in = *colours_;
    // Both images have the shape of the input, as Adjust applies the input's stride to the output.
    // They are reused for every adjustment, since each pass writes all the pixels again.
    Image expected = testimages::Blank(in.width, in.height);
    Image actual = testimages::Blank(in.width, in.height);
    for (const HlsAdjustment& a : adjustments) {
        AdjustImage(HlsKernel::kScalar, a, in.width, in.height, in.bytes.data(), expected.bytes.data());
        for (ChannelOrder order : kOrders) {
            SCOPED_TRACE(testing::Message() << OrderName(order) << " " << a.hue << " "
                                            << a.lightness << " " << a.saturation);
            Adjust(GetParam(), order, a, Colours(order), actual.bytes.data());
            // The red-first result is put back into blue-first order, so one scalar result serves
            // both orders. The next pass overwrites actual, so changing it here does no harm.
            ToBufferOrder(actual, order);
            ASSERT_TRUE(actual.bytes == expected.bytes);
        }
    }
}

TEST_P(Kernel, EveryWidthKeepsPaddingAndWorksInPlace)
{
    const HlsAdjustment a{-45, 12, 33};
    for (ChannelOrder order : kOrders) {
        // Counting up from a single pixel covers rows too short for a full vector as well as the
        // differing remainders that longer rows leave at their end.
        for (int32_t width = 1; width <= testkernels::kLongRow; ++width) {
            SCOPED_TRACE(testing::Message() << OrderName(order) << " " << width);
            Image source = testimages::Blank(width, 3);
            // Only the 3 * width pixel bytes are filled, so the padding keeps what Blank put
            // there. The cast wraps modulo 256: x = 10 in row 1 gives 370 + 101 = 471, stored as
            // 215.
            for (int32_t y = 0; y < 3; ++y)
                for (int32_t x = 0; x < 3 * width; ++x) source.Pixel(0, y)[x] = uint8_t(x * 37 + y * 101);
            Image expected = testimages::Blank(width, 3);
            Image actual = testimages::Blank(width, 3);
            Adjust(HlsKernel::kScalar, order, a, source, expected.bytes.data());
            Adjust(GetParam(), order, a, source, actual.bytes.data());
            // The comparison takes in whole rows, so a kernel that wrote into the padding would
            // fail here even with every pixel right.
            EXPECT_TRUE(actual.bytes == expected.bytes);
            // The in-place run has to come last, because it overwrites the source that the two
            // runs above read.
            Adjust(GetParam(), order, a, source, source.bytes.data());
            EXPECT_TRUE(source.bytes == expected.bytes);
        }
    }
}

// The last row ends at a page boundary with nothing mapped after it, so a
// read or write past the pixels would fault.
TEST_P(Kernel, LastRowMayEndAtTheEndOfTheBuffer)
{
    const long page = sysconf(_SC_PAGESIZE);
    for (int32_t width : {4, 8, 12, 17, 21, 64, 65, 127, 143, testkernels::kLongRow}) {
        SCOPED_TRACE(width);
        const size_t size = static_cast<size_t>(RowStride(width)) * 2;
        // Rounds the rows up to whole pages and adds one more for the guard. With 4096-byte pages,
        // 100 bytes of rows map 8192.
        const size_t mapped = (size + page - 1) / page * page + page;
        uint8_t* base = static_cast<uint8_t*>(
            mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        ASSERT_NE(base, MAP_FAILED);
        uint8_t* guard = base + mapped - page;
        ASSERT_EQ(mprotect(guard, page, PROT_NONE), 0);
        // The rows are pushed against the guard page, so their start falls wherever the size puts
        // it. In the 100-byte case that is offset 3996 of the mapping.
        uint8_t* buffer = guard - size;
        // The padding gets the pattern too, so the comparisons below also show whether it was
        // preserved.
        for (size_t i = 0; i < size; ++i) buffer[i] = uint8_t(i * 13);
        std::vector<uint8_t> expected(buffer, buffer + size);
        AdjustImage(HlsKernel::kScalar, {10, 10, 10}, width, 2, expected.data(), expected.data());
        AdjustImage(GetParam(), {10, 10, 10}, width, 2, buffer, buffer);
        EXPECT_EQ(0, memcmp(buffer, expected.data(), size));
        // The steps are chained: each conversion takes what the previous step left in both
        // buffers. The adjusted colours become packed HLS, and that becomes the input of the way
        // back.
        for (auto convert : {hlscolor::RgbToHlsImage, hlscolor::HlsToRgbImage}) {
            convert(HlsKernel::kScalar, width, 2, expected.data(), expected.data());
            convert(GetParam(), width, 2, buffer, buffer);
            EXPECT_EQ(0, memcmp(buffer, expected.data(), size));
        }
        munmap(base, mapped);
    }
}

// Both conversions, read as every 24-bit value: in order the values are
// every colour for RgbToHlsImage and every packed pixel, valid or not, for
// HlsToRgbImage.
TEST_P(Kernel, ConversionsMatchTheScalarOnesOnEveryValue)
{
    const Image& in = *colours_;
    Image expected = testimages::Blank(in.width, in.height);
    Image actual = testimages::Blank(in.width, in.height);
    Convert(hlscolor::RgbToHlsRows, HlsKernel::kScalar, ChannelOrder::kBgr, in, in.bytes.data(),
            expected.bytes.data());
    for (ChannelOrder order : kOrders) {
        SCOPED_TRACE(OrderName(order));
        // The source follows the order under test but the packed HLS result does not, so it is
        // compared without any swap.
        Convert(hlscolor::RgbToHlsRows, GetParam(), order, in, Colours(order).bytes.data(),
                actual.bytes.data());
        ASSERT_TRUE(actual.bytes == expected.bytes);
    }
    // This reuses expected, so it must wait until the loop above has finished with the HLS result.
    Convert(hlscolor::HlsToRgbRows, HlsKernel::kScalar, ChannelOrder::kBgr, in, in.bytes.data(),
            expected.bytes.data());
    for (ChannelOrder order : kOrders) {
        SCOPED_TRACE(OrderName(order));
        // Here the order affects the output instead: both passes read the same packed values, and
        // the red-first result is swapped before the comparison.
        Convert(hlscolor::HlsToRgbRows, GetParam(), order, in, in.bytes.data(), actual.bytes.data());
        ToBufferOrder(actual, order);
        ASSERT_TRUE(actual.bytes == expected.bytes);
    }
}

TEST_P(Kernel, ConversionsKeepPaddingAndWorkInPlaceAtEveryWidth)
{
    for (ChannelOrder order : kOrders) {
        for (int32_t width = 1; width <= testkernels::kLongRow; ++width) {
            SCOPED_TRACE(testing::Message() << OrderName(order) << " " << width);
            Image source = testimages::Blank(width, 3);
            for (int32_t y = 0; y < 3; ++y)
                for (int32_t x = 0; x < 3 * width; ++x) source.Pixel(0, y)[x] = uint8_t(x * 53 + y * 7);
            for (auto convert : kConversions) {
                Image expected = testimages::Blank(width, 3);
                // Starting from a copy lets the conversion run in place while source keeps the
                // original padding to compare with.
                Image actual = source;
                Convert(convert, HlsKernel::kScalar, order, source, source.bytes.data(),
                        expected.bytes.data());
                Convert(convert, GetParam(), order, actual, actual.bytes.data(), actual.bytes.data());
                for (int32_t y = 0; y < 3; ++y) {
                    EXPECT_EQ(0, memcmp(actual.Pixel(0, y), expected.Pixel(0, y), 3 * size_t(width)));
                    // Pixel(width, y) is the first byte after the row's last pixel, where the
                    // padding starts. When the pixels fill the stride the length is 0 and memcmp
                    // reports equality.
                    EXPECT_EQ(0, memcmp(actual.Pixel(width, y), source.Pixel(width, y),
                                        actual.stride - 3 * size_t(width)));
                }
            }
        }
    }
}

// Tests declared on Kernel run for this suite alone. PinnedBytes inherits the images and helpers,
// not these tests.
INSTANTIATE_TEST_SUITE_P(VectorKernels, Kernel, testkernels::VectorKernels(),
                         testkernels::KernelName);

// The scalar reference pinned to bytes: the digests of every colour after
// each adjustment (the extremes and a few mixed ones) and through each
// conversion, taken once from the scalar kernel. Every kernel, the scalar
// one included, must reproduce them.
class PinnedBytes : public Kernel {};

TEST_P(PinnedBytes, EveryColourAfterEachAdjustment)
{
    struct Pinned {
        HlsAdjustment adjustment;
        uint64_t digest;
    };
    // The digest for 30, -10, 20 is also expected by the red-first test below and by the plug-in
    // test in host_load_test.cpp. A deliberate change to the output bytes has to update all of
    // them together.
    const Pinned table[] = {
        {{0, 0, 0}, 0x44933E033DC64FD7u},
        {{180, 0, 0}, 0x782C4F817E61445Eu},
        {{359, 0, 0}, 0x9B07019087FC8F29u},
        {{-359, 0, 0}, 0x1098BC47166D36F6u},
        {{0, 100, 0}, 0xAE7C33B3FF422325u},
        {{0, -100, 0}, 0x467A69B11BA22325u},
        {{0, 0, 100}, 0x955C8CB2313FDAA3u},
        {{0, 0, -100}, 0xFEE24AA542FB4431u},
        {{30, -10, 20}, 0xC8C168951E8D411Cu},
        {{-150, 60, -40}, 0xC23F2F16E0A83539u},
        {{200, -99, 99}, 0x2108024C981C30E2u},
        {{INT32_MIN, 0, INT32_MAX}, 0x6B6DCA7AE8742BB9u},
        {{INT32_MAX, 45, -77}, 0x1AD73F8512C38006u},
    };
    const Image& in = *colours_;
    Image out = testimages::Blank(in.width, in.height);
    for (const Pinned& p : table) {
        const HlsAdjustment& a = p.adjustment;
        SCOPED_TRACE(testing::Message() << a.hue << " " << a.lightness << " " << a.saturation);
        AdjustImage(GetParam(), a, in.width, in.height, in.bytes.data(), out.bytes.data());
        // EXPECT lets the loop go on, so one run lists every adjustment whose bytes differ.
        EXPECT_EQ(testimages::Digest(out), p.digest);
    }
}

TEST_P(PinnedBytes, EveryValueThroughEachConversion)
{
    const Image& in = *colours_;
    Image out = testimages::Blank(in.width, in.height);
    ASSERT_EQ(hlscolor::RgbToHlsImage(GetParam(), in.width, in.height, in.bytes.data(), out.bytes.data()), 1);
    EXPECT_EQ(testimages::Digest(out), 0xB35724C9C340F1B4u);
    // The input is the full set of values again, not the HLS just written to out. This digest
    // therefore does not depend on the first conversion and covers packed pixels which that
    // conversion may never produce.
    ASSERT_EQ(hlscolor::HlsToRgbImage(GetParam(), in.width, in.height, in.bytes.data(), out.bytes.data()), 1);
    EXPECT_EQ(testimages::Digest(out), 0x7F427AA8829AA087u);
}

// Red-first pixels give the red-first bytes of the reference's colours, so
// every kernel's red-first rows match the pinned bytes too. Packed HLS
// bytes keep their order.
TEST_P(PinnedBytes, RedFirstOrderGivesTheSameColours)
{
    const Image& in = *colours_;
    const Image& swapped = *swapped_;
    Image actual = testimages::Blank(in.width, in.height);
    Adjust(GetParam(), ChannelOrder::kRgb, {30, -10, 20}, swapped, actual.bytes.data());
    EXPECT_EQ(testimages::Digest(WithOuterBytesSwapped(actual)), 0xC8C168951E8D411Cu);
    // Only the shape is taken from in; the pixels are the red-first ones. The result is digested
    // as it stands and must equal the blue-first digest above.
    Convert(hlscolor::RgbToHlsRows, GetParam(), ChannelOrder::kRgb, in, swapped.bytes.data(),
            actual.bytes.data());
    EXPECT_EQ(testimages::Digest(actual), 0xB35724C9C340F1B4u);
    // The packed input is the same as for blue-first output, so only the result needs its outer
    // bytes swapped before the digest.
    Convert(hlscolor::HlsToRgbRows, GetParam(), ChannelOrder::kRgb, in, in.bytes.data(),
            actual.bytes.data());
    EXPECT_EQ(testimages::Digest(WithOuterBytesSwapped(actual)), 0x7F427AA8829AA087u);
}

INSTANTIATE_TEST_SUITE_P(EveryKernel, PinnedBytes, testkernels::EveryKernel(),
                         testkernels::KernelName);

}  // namespace

// Segments deflated apart join into one stream that zlib inflates back,
// whatever blocks the compressor chose: stored (noise), fixed (a few bytes)
// or dynamic (patterns), and whichever way filtered rows went: matches
// (patterns), runs (small residuals that hardly repeat) or long matches only
// (residuals that repeat a little). Each way gives the same bytes every time.
#include <zlib.h>

#include <vector>

#include <gtest/gtest.h>

#include "deflate.h"

namespace {

std::vector<uint8_t> Inflate(const std::vector<uint8_t>& stream, size_t size)
{
    std::vector<uint8_t> out(size + 1);
    z_stream z{};
    EXPECT_EQ(inflateInit2(&z, -15), Z_OK);
    z.next_in = const_cast<Bytef*>(stream.data());
    z.avail_in = uInt(stream.size());
    z.next_out = out.data();
    z.avail_out = uInt(out.size());
    EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END);
    EXPECT_EQ(z.avail_in, 0u) << "bytes after the end";
    out.resize(z.total_out);
    inflateEnd(&z);
    return out;
}

TEST(Deflate, SegmentsJoinIntoOneStream)
{
    uint32_t seed = 7;
    auto noise = [&seed](size_t n) {
        std::vector<uint8_t> v(n);
        for (uint8_t& b : v) b = uint8_t((seed = seed * 1103515245 + 12345) >> 24);
        return v;
    };
    std::vector<uint8_t> pattern(300000);
    for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = uint8_t(i % 251 + (i / 977) % 3);
    std::vector<uint8_t> residuals = noise(200000);
    for (uint8_t& b : residuals) b = b < 96 ? 0 : uint8_t(b % 5 - 2);
    // Residuals of a few steps, now and then repeating a dozen bytes from
    // about a row before.
    std::vector<uint8_t> repeats = noise(200000);
    for (size_t i = 0; i < repeats.size(); ++i) {
        repeats[i] = uint8_t(repeats[i] % 7 - 3);
        if (i > 4000 && i % 61 == 0) {
            for (size_t k = 0; k < 12 && i < repeats.size(); ++k, ++i) repeats[i] = repeats[i - 3000];
        }
    }
    const std::vector<std::vector<uint8_t>> pieces = {noise(70000), {1, 2, 3}, pattern, residuals,
                                                      noise(5), repeats, pattern};
    for (int level : {0, 1, 6, 9})
    for (bool filtered : {false, true}) {
        SCOPED_TRACE(testing::Message() << "level " << level << (filtered ? ", filtered" : ""));
        std::vector<uint8_t> stream, whole;
        for (size_t i = 0; i < pieces.size(); ++i) {
            std::vector<uint8_t> segment;
            ASSERT_TRUE(DeflateSegment(pieces[i].data(), pieces[i].size(), level, filtered,
                                       i + 1 == pieces.size(), segment));
            std::vector<uint8_t> again;
            ASSERT_TRUE(DeflateSegment(pieces[i].data(), pieces[i].size(), level, filtered,
                                       i + 1 == pieces.size(), again));
            EXPECT_EQ(again, segment) << "piece " << i;
            stream.insert(stream.end(), segment.begin(), segment.end());
            whole.insert(whole.end(), pieces[i].begin(), pieces[i].end());
        }
        EXPECT_EQ(Inflate(stream, whole.size()), whole);
    }
}

}  // namespace

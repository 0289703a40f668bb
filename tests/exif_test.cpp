// The EXIF orientation reader on blocks cut short at every length: each
// read stays inside its block (the sanitizer builds see every byte).
#include <gtest/gtest.h>

#include <vector>

#include "exif.h"

namespace {

TEST(Exif, ReadsOrientationWithinTheBlockOnly)
{
    const std::vector<uint8_t> whole = ExifWithOrientation(6);
    ASSERT_EQ(whole.size(), 26u);
    for (size_t size = 0; size <= whole.size(); ++size) {
        SCOPED_TRACE(size);
        // A copy of exactly `size` bytes, so that one byte more is outside it.
        const std::vector<uint8_t> cut(whole.begin(), whole.begin() + ptrdiff_t(size));
        // The entry ends at 22; the next directory's offset may be left out.
        EXPECT_EQ(ExifOrientation(cut), size >= 22 ? 6 : 0);
        EXPECT_EQ(ExifHoldsOnlyOrientation(cut), size >= 22);
    }
}

TEST(Exif, OffsetsBeyondTheBlockReadAsNothing)
{
    std::vector<uint8_t> block = ExifWithOrientation(3);
    block[4] = 0xFF;  // first directory far beyond the end
    EXPECT_EQ(ExifOrientation(block), 0);
    block = ExifWithOrientation(3);
    block[8] = 0xFF;  // 255 entries in a block of one
    EXPECT_EQ(ExifOrientation(block), 0);
    EXPECT_FALSE(ExifHoldsOnlyOrientation(block));
    block = {'M', 'M', 0, 42, 0xFF, 0xFF, 0xFF, 0xF8};  // an offset near 2^32
    EXPECT_EQ(ExifOrientation(block), 0);
}

}  // namespace

/*
 * Checks the filter object as a host sees it: its first state, memory layout, stored settings and
 * pixel pass, then the record handling inherited from FilterBase. Offsets are measured on a live
 * object, so the same expectations fit 4-byte and 8-byte pointers. HostFilter overrides only GetId
 * and Process, which leaves the base class's GetParams and SetParams to be tested.
 */
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <gtest/gtest.h>

#include "hls_filter.h"
#include "hlsfilter.h"

namespace {

size_t OffsetIn(const void* object, const void* field)
{
    return static_cast<size_t>(static_cast<const char*>(field) -
                               static_cast<const char*>(object));
}

TEST(FilterObject, FreshObjectHasItsIdentifierAndZeroFields)
{
    HlsFilter* filter = new HlsFilter;
    ASSERT_NE(filter, nullptr);
    EXPECT_EQ(filter->GetId(), 0x20534C48u);
    const FilterId id = filter->GetId();
    // In memory the identifier spells its four characters in order, which holds for little-endian
    // storage.
    EXPECT_EQ(0, memcmp(&id, "HLS ", 4));
    EXPECT_EQ(filter->reserved1, 0);
    EXPECT_EQ(filter->reserved2, 0);
    EXPECT_EQ(filter->paramText, nullptr);
    EXPECT_EQ(filter->hue, 0);
    EXPECT_EQ(filter->lightness, 0);
    EXPECT_EQ(filter->saturation, 0);
    delete filter;
}

TEST(FilterObject, FieldsFollowTheTableOfOperationsInOrder)
{
    HlsFilter filter;
    const size_t pointer = sizeof(void*);
    EXPECT_EQ(OffsetIn(&filter, &filter.reserved1), pointer);
    EXPECT_EQ(OffsetIn(&filter, &filter.reserved2), pointer + 4);
    // Two 4-byte fields follow the table pointer, so the text pointer lands at 8 + 8 = 16 or 4 + 8
    // = 12.
    EXPECT_EQ(OffsetIn(&filter, &filter.paramText), pointer == 8 ? 16u : 12u);
    EXPECT_EQ(OffsetIn(&filter, &filter.hue), OffsetIn(&filter, &filter.paramText) + pointer);
    EXPECT_EQ(OffsetIn(&filter, &filter.lightness), OffsetIn(&filter, &filter.hue) + 4);
    EXPECT_EQ(OffsetIn(&filter, &filter.saturation), OffsetIn(&filter, &filter.hue) + 8);
}

TEST(FilterObject, SetValuesStoresUnchecked)
{
    HlsFilter filter;
    // Values far outside any usual setting must come back as given, neither clamped nor wrapped.
    filter.SetValues(INT32_MIN, 1000, -7);
    EXPECT_EQ(filter.hue, INT32_MIN);
    EXPECT_EQ(filter.lightness, 1000);
    EXPECT_EQ(filter.saturation, -7);
}

TEST(FilterObject, ProcessRefusesNullBuffersAndAcceptsEmptyImages)
{
    HlsFilter filter;
    uint8_t pixel[4] = {1, 2, 3, 0xA5};
    EXPECT_EQ(filter.Process(1, 1, nullptr, pixel, 0), 0);
    EXPECT_EQ(filter.Process(1, 1, pixel, nullptr, 0), 0);
    EXPECT_EQ(filter.Process(1, 0, pixel, pixel, 0), 1);
    EXPECT_EQ(filter.Process(0, 1, pixel, pixel, 0), 1);
    // With saturation at -100 the pixel turns grey at its lightness, (1 + 3) / 2 = 2. The fourth
    // byte pads the row to four bytes and must stay 0xA5.
    filter.SetValues(0, 0, -100);
    EXPECT_EQ(filter.Process(1, 1, pixel, pixel, 12345), 1);
    const uint8_t grey[4] = {2, 2, 2, 0xA5};
    EXPECT_EQ(0, memcmp(pixel, grey, 4));
}

// A host's own filter on FilterBase, with the default record operations.
class HostFilter : public FilterBase {
public:
    FilterId GetId() const override { return 0x54534F48; }  // "HOST"
    int32_t Process(int32_t, int32_t, const uint8_t*, uint8_t*, int32_t) const override
    {
        return 1;
    }
};

TEST(FilterBaseDefaults, GetParamsBuildsTheIdentifierRecordOnce)
{
    HostFilter filter;
    const char* first = filter.GetParams();
    ASSERT_NE(first, nullptr);
    // Six bytes are compared, so the terminating null is checked as well.
    EXPECT_EQ(0, memcmp(first, "HOST;", 6));
    // The second call returns the same pointer, held in paramText, rather than building the text
    // again.
    EXPECT_EQ(filter.GetParams(), first);
    EXPECT_EQ(filter.paramText, first);
}

TEST(FilterBaseDefaults, SetParamsFindsTheEndOfTheFirstRecord)
{
    HostFilter filter;
    const char* more = "ab;cd";
    // The result points at the semicolon itself, not past it. It is null when nothing follows the
    // semicolon or there is none, so a caller can tell whether another record comes next.
    EXPECT_EQ(filter.SetParams(more), more + 2);
    EXPECT_EQ(filter.SetParams("ab;"), nullptr);
    EXPECT_EQ(filter.SetParams("abcd"), nullptr);
    EXPECT_EQ(filter.SetParams(""), nullptr);
    EXPECT_EQ(filter.SetParams(nullptr), nullptr);
    const char* two = "a;b;c";
    EXPECT_EQ(filter.SetParams(two), two + 1);
}

}  // namespace

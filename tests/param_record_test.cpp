/*
 * Checks how a filter's hue, lightness and saturation are read from a text record by SetParams and
 * written out as one by GetParams. Reading runs mostly from a table of texts, each with the values
 * and return pointer it should give; two more tests cover null text and a walk over joined
 * records. The writing tests compare exact text, feed it back into a second filter, and check that
 * the returned pointer is the filter's own paramText.
 */
#include <stdint.h>
#include <string.h>

#include <string>

#include <gtest/gtest.h>

#include "hls_filter.h"

namespace {

struct ReadCase {
    const char* text;
    int32_t hue, lightness, saturation;
    // Offset in text of the ";" that the returned pointer must address: "HLS  HVAL1;HLS  HVAL2;"
    // gives 10, the ";" itself and not the record behind it. A ";" that is the last character
    // gives null.
    int returnOffset;  // -1: null
};

// Every case starts from hue 11, lightness 22, saturation 33.
const ReadCase kReadCases[] = {
    {"HLS  HVAL-45 LVAL12 SVAL-100;", -45, 12, -100, -1},
    {"HLS  LVAL5;", 11, 5, 33, -1},
    {"HLS  SVAL7 HVAL3;", 3, 22, 7, -1},
    {"HLS  HVAL1 some text LVAL2 and more SVAL3;", 1, 2, 3, -1},
    {"XYZW HVAL4 LVAL5 SVAL6;", 4, 5, 6, -1},               // identifier not checked
    {"HLS HVAL8;", 8, 22, 33, -1},                          // key may use the id's space
    {"HLSHVAL8;", 11, 22, 33, -1},                          // no key without its space
    {"HLS  HVAL1 HVAL2;", 1, 22, 33, -1},                   // first occurrence wins
    {"HLS ; HVAL5;", 11, 22, 33, 4},                        // key after the first ";"
    {"HLS  HVAL1;HLS  HVAL2;", 1, 22, 33, 10},
    {"HLS  HVAL1;\n", 1, 22, 33, 10},
    {" HVAL20", 11, 22, 33, -1},                            // no ";"
    {"", 11, 22, 33, -1},
    {";", 11, 22, 33, -1},
    {";x", 11, 22, 33, 0},
    {"HLS  HVAL;", 0, 22, 33, -1},
    {"HLS  HVALx;", 0, 22, 33, -1},
    {"HLS  HVAL007;", 7, 22, 33, -1},
    {"HLS  HVAL+12;", 12, 22, 33, -1},
    {"HLS  HVAL \t\n\v\f\r-5;", -5, 22, 33, -1},
    {"HLS  HVAL- 5;", 0, 22, 33, -1},
    {"HLS  HVAL--5;", 0, 22, 33, -1},
    {"HLS  HVAL12abc;", 12, 22, 33, -1},
    {"HLS  HVAL2147483647 LVAL-2147483648;", INT32_MAX, INT32_MIN, 33, -1},
    {"HLS  HVAL2147483648 LVAL-2147483649;", INT32_MAX, INT32_MIN, 33, -1},
    {"HLS  HVAL99999999999;", INT32_MAX, 22, 33, -1},
    {"HLS  SVAL-99999999999999999999999999999999999999;", 11, 22, INT32_MIN, -1},
    {"HLS  HVAL00000000000000000000000000000042;", 42, 22, 33, -1},
};

TEST(ParamRecordReading, Table)
{
    for (const ReadCase& c : kReadCases) {
        SCOPED_TRACE(c.text);
        HlsFilter filter;
        // Starting values other than zero tell a missing key, which leaves 11, from a key without
        // digits, which sets 0.
        filter.SetValues(11, 22, 33);
        const char* result = filter.SetParams(c.text);
        EXPECT_EQ(filter.hue, c.hue);
        EXPECT_EQ(filter.lightness, c.lightness);
        EXPECT_EQ(filter.saturation, c.saturation);
        if (c.returnOffset < 0) {
            EXPECT_EQ(result, nullptr);
        } else {
            // Compares addresses, so the result must point into the caller's text and not into a
            // copy.
            EXPECT_EQ(result, c.text + c.returnOffset);
        }
    }
}

TEST(ParamRecordReading, NullTextChangesNothing)
{
    HlsFilter filter;
    filter.SetValues(1, 2, 3);
    EXPECT_EQ(filter.SetParams(nullptr), nullptr);
    EXPECT_EQ(filter.hue, 1);
    EXPECT_EQ(filter.lightness, 2);
    EXPECT_EQ(filter.saturation, 3);
}

TEST(ParamRecordReading, WalksSeveralRecords)
{
    const char* text = "HLS  HVAL1;HLS  LVAL2;HLS  SVAL3 HVAL4;";
    HlsFilter filter;
    int32_t hues[4];
    int records = 0;
    // The limit of 4 keeps hues within bounds and ends the loop even if null is never returned.
    for (const char* next = text; next != nullptr && records < 4; ++records) {
        const char* end = filter.SetParams(next);
        hues[records] = filter.hue;
        next = end != nullptr ? end + 1 : nullptr;
    }
    EXPECT_EQ(records, 3);
    EXPECT_EQ(hues[0], 1);
    // The second record has no HVAL, so the hue set by the first one stays.
    EXPECT_EQ(hues[1], 1);
    EXPECT_EQ(hues[2], 4);
    EXPECT_EQ(filter.lightness, 2);
    EXPECT_EQ(filter.saturation, 3);
}

TEST(ParamRecordWriting, FreshFilterWritesZeros)
{
    HlsFilter filter;
    const char* record = filter.GetParams();
    ASSERT_NE(record, nullptr);
    // 23 characters and the terminator, so the end of the string is compared too.
    EXPECT_EQ(0, memcmp(record, "HLS  HVAL0 LVAL0 SVAL0;", 24));
    EXPECT_EQ(strlen(record) + 1, 24u);
    EXPECT_EQ(record, filter.paramText);
}

TEST(ParamRecordWriting, ValuesInBaseTen)
{
    struct Case {
        int32_t hue, lightness, saturation;
        const char* record;
    };
    const Case cases[] = {
        {30, -10, 20, "HLS  HVAL30 LVAL-10 SVAL20;"},
        {INT32_MIN, INT32_MAX, -1, "HLS  HVAL-2147483648 LVAL2147483647 SVAL-1;"},
        {-360, 100, 1000000, "HLS  HVAL-360 LVAL100 SVAL1000000;"},
    };
    for (const Case& c : cases) {
        HlsFilter filter;
        filter.SetValues(c.hue, c.lightness, c.saturation);
        EXPECT_STREQ(filter.GetParams(), c.record);

        // Reading the text into a second filter shows that it restores the values, INT32_MIN and
        // INT32_MAX included.
        HlsFilter copy;
        EXPECT_EQ(copy.SetParams(filter.GetParams()), nullptr);
        EXPECT_EQ(copy.hue, c.hue);
        EXPECT_EQ(copy.lightness, c.lightness);
        EXPECT_EQ(copy.saturation, c.saturation);
    }
}

TEST(ParamRecordWriting, LeadingZerosAreNotWrittenBack)
{
    HlsFilter filter;
    filter.SetParams("HLS  HVAL007 LVAL-0 SVAL+3;");
    EXPECT_STREQ(filter.GetParams(), "HLS  HVAL7 LVAL0 SVAL3;");
}

TEST(ParamRecordWriting, EveryCallBuildsAFreshRecord)
{
    HlsFilter filter;
    // Copied into a string, because the next call is expected to replace the buffer.
    const std::string first = filter.GetParams();
    const char* firstPointer = filter.paramText;
    const char* second = filter.GetParams();
    EXPECT_NE(second, firstPointer);
    EXPECT_EQ(first, second);
    filter.SetValues(5, 6, 7);
    EXPECT_STREQ(filter.GetParams(), "HLS  HVAL5 LVAL6 SVAL7;");
}

// The identifier comes from GetId through the table of operations.
class RenamedFilter : public HlsFilter {
public:
    // The lowest byte is the first character: 0x4E is "N" and the top byte 0x45 is "E". All four
    // are used here, so one space precedes HVAL, where "HLS " with its own space shows two.
    FilterId GetId() const override { return 0x454D414E; }  // "NAME"
};

TEST(ParamRecordWriting, IdentifierComesFromGetId)
{
    RenamedFilter filter;
    EXPECT_STREQ(filter.GetParams(), "NAME HVAL0 LVAL0 SVAL0;");
}

}  // namespace

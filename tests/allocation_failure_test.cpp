// Every allocation the filter makes, failed in turn: no crash, no null
// record, no lost adjustment.
#include <stdint.h>
#include <string.h>

#include <gtest/gtest.h>

#include "failing_malloc.h"
#include "hls_filter.h"

namespace {

// f must not allocate by itself: gtest's assertions allocate only when they
// fail. Runs f with the (n+1)-th malloc failing, for n = 0 .. until f needs no
// more; returns how many failure points were covered.
template <typename F>
int EachAllocationFailing(F f)
{
    int points = 0;
    for (long n = 0;; ++n) {
        failingmalloc::FailAfter(n);
        f();
        const long calls = failingmalloc::Calls();
        failingmalloc::Disarm();
        if (calls <= n) break;
        ++points;
    }
    return points;
}

// Every allocation failing in turn over a filter's whole life: creation,
// records written and read, deletion. Nothing may crash, and nothing may be
// left allocated at the end.
TEST(AllocationFailure, AWholeLifeLeaksNothing)
{
    int points = 0;
    for (long n = 0;; ++n) {
        failingmalloc::StartTracking();
        failingmalloc::FailAfter(n);
        Filter* filter = CreateInstance();
        if (filter != nullptr) {
            FilterBase* base = static_cast<FilterBase*>(filter);
            base->SetParams("HLS  HVAL30 LVAL-10 SVAL20;");
            const char* first = base->GetParams();
            base->SetParams("HLS  HVAL-2147483648 LVAL2147483647 SVAL-100;");
            const char* second = base->GetParams();
            if (first == nullptr || second == nullptr || second[0] != 'H') ADD_FAILURE() << n;
            delete filter;
        }
        const long calls = failingmalloc::Calls();
        failingmalloc::Disarm();
        EXPECT_EQ(failingmalloc::Outstanding(), 0) << "failing from allocation " << n;
        if (calls <= n) break;
        ++points;
    }
    EXPECT_EQ(points, 3);  // the object and two records
}

TEST(AllocationFailure, CreateReturnsNull)
{
    failingmalloc::FailAfter(0);
    Filter* filter = CreateInstance();
    failingmalloc::Disarm();
    EXPECT_EQ(filter, nullptr);
}

TEST(AllocationFailure, FirstGetParamsAnswersWithARecordWithoutValues)
{
    HlsFilter filter;
    filter.SetValues(30, -10, 20);
    const int points = EachAllocationFailing([&] {
        const char* record = filter.GetParams();
        ASSERT_NE(record, nullptr);
        const bool expected = strcmp(record, "HLS ;") == 0 ||
                              strcmp(record, "HLS  HVAL30 LVAL-10 SVAL20;") == 0;
        EXPECT_TRUE(expected);
    });
    EXPECT_EQ(points, 1);
    // The fallback record changes nothing when read back.
    HlsFilter reader;
    reader.SetValues(1, 2, 3);
    reader.SetParams("HLS ;");
    EXPECT_EQ(reader.hue, 1);
}

TEST(AllocationFailure, LaterGetParamsRewritesThePreviousRecordWhenItFits)
{
    HlsFilter filter;
    filter.SetValues(100, 200, 300);
    ASSERT_NE(filter.GetParams(), nullptr);
    const char* previous = filter.paramText;

    filter.SetValues(-1, 2, -3);  // shorter: fits in the previous buffer
    failingmalloc::FailAfter(0);
    const char* record = filter.GetParams();
    failingmalloc::Disarm();
    EXPECT_EQ(record, previous);
    EXPECT_STREQ(record, "HLS  HVAL-1 LVAL2 SVAL-3;");

    filter.SetValues(INT32_MIN, INT32_MIN, INT32_MIN);  // longer: does not fit
    failingmalloc::FailAfter(0);
    record = filter.GetParams();
    failingmalloc::Disarm();
    EXPECT_EQ(record, previous);
    EXPECT_STREQ(record, "HLS ;");

    EXPECT_STREQ(filter.GetParams(), "HLS  HVAL-2147483648 LVAL-2147483648 SVAL-2147483648;");
}

TEST(AllocationFailure, SetParamsNeedsNoMemory)
{
    HlsFilter filter;
    const char* text = "HLS  HVAL-45 LVAL12 SVAL-100;HLS ;";
    const char* result = nullptr;
    const int points = EachAllocationFailing([&] { result = filter.SetParams(text); });
    EXPECT_EQ(points, 0);
    EXPECT_EQ(result, text + 28);
    EXPECT_EQ(filter.hue, -45);
    EXPECT_EQ(filter.lightness, 12);
    EXPECT_EQ(filter.saturation, -100);
}

TEST(AllocationFailure, FilterBaseDefaultAnswersEmptyAndRetries)
{
    HlsFilter filter;
    FilterBase& base = filter;
    failingmalloc::FailAfter(0);
    const char* record = base.FilterBase::GetParams();
    failingmalloc::Disarm();
    ASSERT_NE(record, nullptr);
    EXPECT_STREQ(record, "");
    EXPECT_EQ(filter.paramText, nullptr);
    EXPECT_EQ(0, memcmp(base.FilterBase::GetParams(), "HLS ;", 6));
}

}  // namespace

#include "row_strips.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

namespace {

// Every row is visited exactly once, whatever the shape and thread count.
TEST(RowStrips, CoverEveryRowOnce)
{
    struct Case {
        uint32_t width, height;
        unsigned threads;
    };
    for (const Case& c : {Case{1, 1, 1}, Case{7, 0, 4}, Case{4096, 1000, 15}, Case{3, 100000, 3},
                          Case{100, 33, 0}, Case{65536, 5, 64}}) {
        std::vector<std::atomic<int>> visits(c.height);
        auto visit = [&](uint32_t first, uint32_t rows) {
            for (uint32_t y = first; y < first + rows; ++y) visits[y]++;
            return true;
        };
        const hlsparallel::StripRun run = hlsparallel::RunInStrips(c.width, c.height, c.threads, visit);
        EXPECT_TRUE(run.succeeded);
        EXPECT_GE(run.threads, 1u);
        EXPECT_LE(run.threads, std::max(1u, c.threads));
        for (uint32_t y = 0; y < c.height; ++y) ASSERT_EQ(visits[y], 1) << c.width << "x" << c.height;
    }
}

TEST(RowStrips, OneFailingStripFailsTheRun)
{
    auto failAtRow40 = [](uint32_t first, uint32_t rows) { return !(first <= 40 && 40 < first + rows); };
    EXPECT_FALSE(hlsparallel::RunInStrips(1000, 500, 4, failAtRow40).succeeded);
}

}  // namespace

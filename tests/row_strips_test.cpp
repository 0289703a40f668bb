#include "row_strips.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>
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

// Ordered strips reach done in order, each once and after its work, with
// never more than StripsInFlight(threads) taken and not yet done, even
// when the first strip is slow and the others finish before it.
TEST(RowStrips, OrderedStripsAreDoneInOrderWithinTheWindow)
{
    struct Case {
        uint32_t width, height;
        unsigned threads;
    };
    for (const Case& c : {Case{1, 1, 1}, Case{7, 0, 4}, Case{4096, 1000, 15}, Case{3, 100000, 3},
                          Case{100, 33, 0}}) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        std::vector<std::atomic<int>> worked(c.height);
        std::atomic<uint32_t> taken{0};
        auto work = [&](uint32_t first, uint32_t rows) {
            taken++;
            if (first == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
            for (uint32_t y = first; y < first + rows; ++y) worked[y]++;
            return true;
        };
        uint32_t nextRow = 0, done = 0;
        const uint32_t window = hlsparallel::StripsInFlight(c.threads);
        auto write = [&](uint32_t first, uint32_t rows) {
            EXPECT_EQ(first, nextRow);
            EXPECT_LE(taken.load(), done + window);
            for (uint32_t y = first; y < first + rows; ++y) EXPECT_EQ(worked[y], 1);
            nextRow = first + rows;
            ++done;
            return true;
        };
        const hlsparallel::StripRun run =
            hlsparallel::RunInOrderedStrips(c.width, c.height, c.threads, work, write);
        EXPECT_TRUE(run.succeeded);
        EXPECT_LE(run.threads, std::max(1u, c.threads));
        EXPECT_EQ(nextRow, c.height);
    }
}

TEST(RowStrips, OneFailingStripFailsTheRun)
{
    auto failAtRow40 = [](uint32_t first, uint32_t rows) { return !(first <= 40 && 40 < first + rows); };
    auto succeed = [](uint32_t, uint32_t) { return true; };
    EXPECT_FALSE(hlsparallel::RunInStrips(1000, 500, 4, failAtRow40).succeeded);
    EXPECT_FALSE(hlsparallel::RunInOrderedStrips(1000, 500, 4, failAtRow40, succeed).succeeded);
    EXPECT_FALSE(hlsparallel::RunInOrderedStrips(1000, 500, 4, succeed, failAtRow40).succeeded);
}

// Runs keep their helper threads. A child made by fork has none of the
// parent's, and must get threads of its own rather than run alone or wait
// for threads that do not exist in it.
TEST(RowStrips, AChildMadeByForkRunsOnThreadsOfItsOwn)
{
#if defined(HLSFILTER_EMULATED)
    GTEST_SKIP() << "the emulator cannot start threads in a child forked from a threaded process";
#endif
    auto slowStrips = [](std::set<std::thread::id>& threads) {
        std::mutex mutex;
        auto work = [&](uint32_t, uint32_t) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            std::lock_guard<std::mutex> lock(mutex);
            threads.insert(std::this_thread::get_id());
            return true;
        };
        return hlsparallel::RunInStrips(4096, 32 * 32, 4, work).succeeded;
    };
    std::set<std::thread::id> parentThreads;
    ASSERT_TRUE(slowStrips(parentThreads));
    EXPECT_GT(parentThreads.size(), 1u);
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        alarm(30);
        std::set<std::thread::id> childThreads;
        const bool ok = slowStrips(childThreads);
        _exit(ok && childThreads.size() > 1 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

}  // namespace

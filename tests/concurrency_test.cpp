// Process on one object from several threads at once (a host's row bands),
// separate objects driven from separate threads, and strip runs started
// from several threads at once, which share the runner's helper threads:
// the results equal the single-threaded ones. Run under ThreadSanitizer by the test script.
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "hls_filter.h"
#include "row_strips.h"
#include "test_images.h"

namespace {

// The fixed seed gives the same bytes on every call, so separate runs can be compared. The top
// byte of the seed is taken because the low bits of such a generator repeat quickly. Row padding
// is filled too, so the comparisons cover it.
testimages::Image Noise(int32_t width, int32_t height)
{
    testimages::Image image = testimages::Blank(width, height);
    uint32_t seed = 99;
    for (uint8_t& b : image.bytes) {
        seed = seed * 1664525 + 1013904223;
        b = uint8_t(seed >> 24);
    }
    return image;
}

constexpr int32_t kBandWidth = 517;

TEST(Concurrency, OneObjectManyBands)
{
    const int32_t height = 300, threads = 8;
    const testimages::Image source = Noise(kBandWidth, height);
    HlsFilter filter;
    filter.SetValues(-40, 15, 35);
    testimages::Image expected = source;
    // Asserting before a thread starts matters: a failed ASSERT returns at once, and destroying a
    // joinable std::thread ends the program.
    ASSERT_EQ(filter.Process(kBandWidth, height, expected.bytes.data(), expected.bytes.data(), 0), 1);

    testimages::Image banded = source;
    std::vector<std::thread> pool;
    // Rounded up so that eight bands cover the image: 307 / 8 gives 38 rows, seven bands take 266
    // and the last the remaining 34.
    const int32_t rows = (height + threads - 1) / threads;
    for (int32_t first = 0; first < height; first += rows) {
        const int32_t count = std::min(rows, height - first);
        uint8_t* band = banded.bytes.data() + size_t(first) * banded.stride;
        // The band pointer and count are copied because they change with each turn of the loop;
        // the filter is shared on purpose. Bands start on whole rows and do not overlap, so each
        // thread writes its own bytes in place.
        pool.emplace_back([&filter, band, count] {
            for (int repeat = 0; repeat < 3; ++repeat) {
                EXPECT_EQ(filter.GetId(), 0x20534C48u);
            }
            EXPECT_EQ(filter.Process(kBandWidth, count, band, band, 0), 1);
        });
    }
    for (std::thread& t : pool) t.join();
    EXPECT_TRUE(banded.bytes == expected.bytes);
}

TEST(Concurrency, SeparateObjectsInSeparateThreads)
{
    const int32_t width = 64, height = 40, threads = 8;
    const testimages::Image source = Noise(width, height);
    // Sized before the threads start, so that each thread touches only its own element and neither
    // vector reallocates under the others.
    std::vector<testimages::Image> results(threads, testimages::Blank(width, height));
    std::vector<std::string> records(threads);
    std::vector<std::thread> pool;
    for (int32_t t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            Filter* filter = CreateInstance();
            FilterBase* base = static_cast<FilterBase*>(filter);
            // Each thread has its own settings, so state leaking between objects would show:
            // thread 2 sends HVAL90, LVAL-2 and SVAL20.
            const std::string record = "HLS  HVAL" + std::to_string(t * 45) + " LVAL" +
                                       std::to_string(t - 4) + " SVAL" + std::to_string(10 * t) + ";";
            for (int repeat = 0; repeat < 20; ++repeat) {
                base->SetParams(record.c_str());
                // Assigning to a std::string copies the text, so it outlives the filter deleted
                // below.
                records[t] = base->GetParams();
            }
            filter->Process(width, height, source.bytes.data(), results[t].bytes.data(), 0);
            delete filter;
        });
    }
    for (std::thread& t : pool) t.join();
    for (int32_t t = 0; t < threads; ++t) {
        // Replays each saved record on a fresh object in this thread, which checks both that
        // GetParams text can be read back and that the pixels match.
        HlsFilter alone;
        alone.SetParams(records[t].c_str());
        EXPECT_EQ(alone.hue, t * 45);
        testimages::Image expected = testimages::Blank(width, height);
        alone.Process(width, height, source.bytes.data(), expected.bytes.data(), 0);
        EXPECT_TRUE(results[t].bytes == expected.bytes) << t;
    }
}

TEST(Concurrency, StripRunsFromSeveralThreadsAtOnce)
{
    const int32_t width = 300, height = 700, callers = 4;
    const testimages::Image source = Noise(width, height);
    HlsFilter filter;
    filter.SetValues(25, -5, 40);
    testimages::Image expected = source;
    ASSERT_EQ(filter.Process(width, height, expected.bytes.data(), expected.bytes.data(), 0), 1);
    std::vector<testimages::Image> results(callers, testimages::Blank(width, height));
    std::vector<std::thread> pool;
    for (int32_t c = 0; c < callers; ++c) {
        pool.emplace_back([&, c] {
            // Every run must report success, but each overwrites the caller's previous result, so
            // the bytes compared at the end are those of the tenth run. The filter and the source
            // are shared and only read from here.
            for (int repeat = 0; repeat < 10; ++repeat) {
                const hlsparallel::StripRun run = hlsparallel::ProcessInStrips(
                    filter, width, height, source.bytes.data(), results[c].bytes.data(), 3);
                EXPECT_TRUE(run.succeeded);
            }
        });
    }
    for (std::thread& t : pool) t.join();
    for (const testimages::Image& result : results) EXPECT_TRUE(result.bytes == expected.bytes);
}

}  // namespace

#include "row_strips.h"

#include <algorithm>
#include <atomic>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

namespace hlsparallel {

namespace {

// Below this many pixels a strip costs more to hand out than to run.
constexpr uint32_t kMinStripPixels = 1u << 16;
constexpr uint32_t kStripRows = 32;

struct Strips {
    uint32_t height;
    uint32_t rowsPerStrip;
    StripWork work;
    void* context;
    std::atomic<uint32_t> next{0};
    std::atomic<bool> failed{false};

    void Run()
    {
        const uint32_t strips = (height + rowsPerStrip - 1) / rowsPerStrip;
        for (uint32_t strip; (strip = next.fetch_add(1, std::memory_order_relaxed)) < strips;) {
            const uint32_t first = strip * rowsPerStrip;
            const uint32_t rows = std::min(rowsPerStrip, height - first);
            if (!work(context, first, rows)) failed.store(true, std::memory_order_relaxed);
        }
    }
};

}  // namespace

uint32_t StripRows(uint32_t width)
{
    const uint32_t forPixels = width == 0 ? 1 : (kMinStripPixels + width - 1) / width;
    return std::max(kStripRows, forPixels);
}

StripRun RunInStrips(uint32_t width, uint32_t height, unsigned threads, StripWork work,
                     void* context) noexcept
{
    Strips strips{height, StripRows(width), work, context};
    const uint32_t count = (height + strips.rowsPerStrip - 1) / strips.rowsPerStrip;
    const unsigned wanted = std::max(1u, std::min<unsigned>(threads, count));

    std::vector<std::thread> pool;
    try {
        pool.reserve(wanted - 1);
        for (unsigned i = 1; i < wanted; ++i) pool.emplace_back([&strips] { strips.Run(); });
    } catch (const std::bad_alloc&) {
        // Fewer threads: the strips still all get done.
    } catch (const std::system_error&) {
    }
    strips.Run();
    for (std::thread& thread : pool) thread.join();
    return StripRun{!strips.failed.load(), static_cast<unsigned>(pool.size()) + 1};
}

StripRun ProcessInStrips(const Filter& filter, uint32_t width, uint32_t height,
                         const uint8_t* source, uint8_t* destination, unsigned threads) noexcept
{
    const size_t stride = RowStride(width);
    auto process = [&](uint32_t firstRow, uint32_t rows) {
        const size_t offset = firstRow * stride;
        return filter.Process(int32_t(width), int32_t(rows), source + offset, destination + offset,
                              0) == 1;
    };
    return RunInStrips(width, height, threads, process);
}

}  // namespace hlsparallel

#include "row_strips.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

namespace hlsparallel {

namespace {

// Below this many pixels a strip costs more to hand out than to run.
constexpr uint32_t kMinStripPixels = 1u << 16;
constexpr uint32_t kStripRows = 32;

uint32_t StripCount(uint32_t height, uint32_t rowsPerStrip)
{
    return (height + rowsPerStrip - 1) / rowsPerStrip;
}

struct Strips {
    uint32_t height;
    uint32_t rowsPerStrip;
    StripWork work;
    void* context;
    std::atomic<uint32_t> next{0};
    std::atomic<bool> failed{false};

    void Run()
    {
        const uint32_t strips = StripCount(height, rowsPerStrip);
        for (uint32_t strip; (strip = next.fetch_add(1, std::memory_order_relaxed)) < strips;) {
            const uint32_t first = strip * rowsPerStrip;
            const uint32_t rows = std::min(rowsPerStrip, height - first);
            if (!work(context, first, rows)) failed.store(true, std::memory_order_relaxed);
        }
    }
};

// Strips taken in order, finished in any order, handed to `done` in order.
// The lock guards the counters and flags; work and done run without it.
struct OrderedStrips {
    uint32_t height;
    uint32_t rowsPerStrip;
    uint32_t count;
    uint32_t window;  // strips taken and not yet done, at most
    bool* finished;   // by strip modulo window: worked on, not yet done
    StripWork work;
    StripDone done;
    void* context;
    std::mutex mutex{};
    std::condition_variable windowMoved{};
    uint32_t next = 0;     // the strip to take next
    uint32_t written = 0;  // strips done
    bool writing = false;  // a thread is calling done
    bool failed = false;

    uint32_t Rows(uint32_t strip) const { return std::min(rowsPerStrip, height - strip * rowsPerStrip); }

    void Run()
    {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            while (next < count && next >= written + window) windowMoved.wait(lock);
            if (next == count) return;
            const uint32_t strip = next++;
            const bool skip = failed;
            lock.unlock();
            const bool ok = skip || work(context, strip * rowsPerStrip, Rows(strip));
            lock.lock();
            failed = failed || !ok;
            finished[strip % window] = true;
            if (!writing) Write(lock);
        }
    }

    // Hands the finished strips that are next in order to done. The lock is
    // released around each call so that the other threads keep working; a
    // strip finished meanwhile is seen when the lock is taken back.
    void Write(std::unique_lock<std::mutex>& lock)
    {
        writing = true;
        while (written < count && finished[written % window]) {
            const uint32_t strip = written;
            finished[strip % window] = false;
            const bool skip = failed;
            lock.unlock();
            const bool ok = skip || done(context, strip * rowsPerStrip, Rows(strip));
            lock.lock();
            failed = failed || !ok;
            written = strip + 1;
            windowMoved.notify_all();
        }
        writing = false;
    }
};

// Runs run() on up to `wanted` threads, the calling one included, and
// returns how many ran. A thread that cannot be started, for lack of memory
// or of a process slot, is done without.
template <typename Run>
unsigned RunOnThreads(unsigned wanted, Run run) noexcept
{
    std::vector<std::thread> pool;
    try {
        pool.reserve(wanted - 1);
        for (unsigned i = 1; i < wanted; ++i) pool.emplace_back(run);
    } catch (const std::bad_alloc&) {
    } catch (const std::system_error&) {
    }
    run();
    for (std::thread& thread : pool) thread.join();
    return static_cast<unsigned>(pool.size()) + 1;
}

}  // namespace

uint32_t StripRows(uint32_t width)
{
    const uint32_t forPixels = width == 0 ? 1 : (kMinStripPixels + width - 1) / width;
    return std::max(kStripRows, forPixels);
}

uint32_t StripsInFlight(unsigned threads) { return 2 * std::max(1u, threads); }

StripRun RunInStrips(uint32_t width, uint32_t height, unsigned threads, StripWork work,
                     void* context) noexcept
{
    Strips strips{height, StripRows(width), work, context};
    const uint32_t count = StripCount(height, strips.rowsPerStrip);
    const unsigned wanted = std::max(1u, std::min<unsigned>(threads, count));
    const unsigned ran = RunOnThreads(wanted, [&strips] { strips.Run(); });
    return StripRun{!strips.failed.load(), ran};
}

StripRun RunInOrderedStrips(uint32_t width, uint32_t height, unsigned threads, StripWork work,
                            StripDone done, void* context) noexcept
{
    const uint32_t rowsPerStrip = StripRows(width);
    const uint32_t count = StripCount(height, rowsPerStrip);
    unsigned wanted = std::max(1u, std::min<unsigned>(threads, count));
    uint32_t window = StripsInFlight(wanted);
    std::unique_ptr<bool[]> ring(new (std::nothrow) bool[window]());
    bool single = false;
    if (!ring) {
        // Without memory for the flags, one strip at a time on this thread.
        wanted = window = 1;
    }
    OrderedStrips strips{height, rowsPerStrip, count, window, ring ? ring.get() : &single,
                         work, done, context};
    const unsigned ran = RunOnThreads(wanted, [&strips] { strips.Run(); });
    return StripRun{!strips.failed, ran};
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

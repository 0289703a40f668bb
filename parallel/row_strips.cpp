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

#if defined(__unix__)
#include <pthread.h>
#endif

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
unsigned RunOnNewThreads(unsigned wanted, Run& run) noexcept
{
    std::vector<std::thread> pool;
    try {
        pool.reserve(wanted - 1);
        for (unsigned i = 1; i < wanted; ++i) pool.emplace_back([&run] { run(); });
    } catch (const std::bad_alloc&) {
    } catch (const std::system_error&) {
    }
    run();
    for (std::thread& thread : pool) thread.join();
    return static_cast<unsigned>(pool.size()) + 1;
}

// Helper threads kept from one run to the next: starting and joining a
// thread costs tens of microseconds (about 34 in a virtual machine), which
// at 15 threads is a third of the time of a 16-megapixel pass. One caller
// at a time has the pool; another caller meanwhile starts threads of its
// own. The pool is never destroyed, so that no exit-time destructor races
// its threads, which wait detached; a child process made by fork, which has
// none of them, starts a pool of its own.
class HelperPool {
public:
    // Starts task(context) on up to `helpers` threads of the pool, starting
    // the threads it lacks, and sets `started` to how many. Returns false,
    // and starts nothing, when another caller has the pool or `helpers` is
    // beyond its limit. Every Begin that returns true is followed by End.
    bool Begin(unsigned helpers, void (*task)(void*), void* context, unsigned& started) noexcept
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (busy_ || helpers > limit_) return false;
        busy_ = true;
        try {
            while (workers_ < helpers) {
                std::thread([this, last = job_] { Serve(last); }).detach();
                ++workers_;
            }
        } catch (const std::bad_alloc&) {
        } catch (const std::system_error&) {
        }
        started = std::min(helpers, workers_);
        task_ = task;
        context_ = context;
        open_ = started;
        ++job_;
        lock.unlock();
        wake_.notify_all();
        return true;
    }

    // Closes the job to helpers that have not yet taken it (the caller's own
    // run has finished it) and waits for those that have.
    void End() noexcept
    {
        std::unique_lock<std::mutex> lock(mutex_);
        open_ = 0;
        left_.wait(lock, [this] { return active_ == 0; });
        busy_ = false;
    }

private:
    // Serves the jobs after `served`, the last one before the thread began.
    void Serve(uint64_t served) noexcept
    {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            wake_.wait(lock, [&] { return open_ > 0 && job_ != served; });
            served = job_;
            --open_;
            ++active_;
            void (*task)(void*) = task_;
            void* context = context_;
            lock.unlock();
            task(context);
            lock.lock();
            if (--active_ == 0) left_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;  // a job is open
    std::condition_variable left_;  // the last helper has left the job
    // A run that wants more helpers than this starts threads of its own, so
    // that an odd request for hundreds of threads leaves none behind.
    const unsigned limit_ = std::max(64u, 2 * std::thread::hardware_concurrency());
    unsigned workers_ = 0;
    bool busy_ = false;
    uint64_t job_ = 0;  // counts jobs, so that a helper takes each at most once
    void (*task_)(void*) = nullptr;
    void* context_ = nullptr;
    unsigned open_ = 0;    // helpers the job still takes
    unsigned active_ = 0;  // helpers in the job
};

std::atomic<HelperPool*> thePool{nullptr};

#if defined(__unix__)
void ForgetPoolInChild() { thePool.store(nullptr); }
#endif

// The process's pool, made when first needed; null without memory for it.
HelperPool* Pool() noexcept
{
    HelperPool* pool = thePool.load(std::memory_order_acquire);
    if (pool != nullptr) return pool;
    HelperPool* fresh = new (std::nothrow) HelperPool;
    if (fresh == nullptr) return nullptr;
    if (!thePool.compare_exchange_strong(pool, fresh, std::memory_order_acq_rel)) {
        delete fresh;
        return pool;
    }
#if defined(__unix__)
    static std::atomic<bool> forkHandled{false};
    if (!forkHandled.exchange(true)) pthread_atfork(nullptr, nullptr, ForgetPoolInChild);
#endif
    return fresh;
}

// Runs run() on up to `wanted` threads, the calling one included, and
// returns how many it had: the pool's helpers, or threads of its own while
// another caller has the pool. A helper that wakes after the caller's run
// has taken the last strip has nothing left to do, and is not waited for.
template <typename Run>
unsigned RunOnThreads(unsigned wanted, Run run) noexcept
{
    if (wanted <= 1) {
        run();
        return 1;
    }
    HelperPool* pool = Pool();
    unsigned helpers = 0;
    auto task = [](void* context) { (*static_cast<Run*>(context))(); };
    if (pool == nullptr || !pool->Begin(wanted - 1, task, &run, helpers)) {
        return RunOnNewThreads(wanted, run);
    }
    run();
    pool->End();
    return helpers + 1;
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

StripRun RunEach(uint32_t count, unsigned threads, StripWork work, void* context) noexcept
{
    Strips tasks{count, 1, work, context};
    const unsigned wanted = std::max(1u, std::min<unsigned>(threads, count));
    const unsigned ran = RunOnThreads(wanted, [&tasks] { tasks.Run(); });
    return StripRun{!tasks.failed.load(), ran};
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

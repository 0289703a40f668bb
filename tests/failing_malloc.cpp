/*
 * Takes over malloc and free and passes calls on to the C library's __libc_malloc and __libc_free.
 * While armed, a countdown decides which calls fail; while tracking, a table of addresses records
 * the blocks still held.
 */
#include "failing_malloc.h"

#include <stddef.h>

#include <atomic>

extern "C" void* __libc_malloc(size_t size);
extern "C" void __libc_free(void* memory);

namespace {
std::atomic<bool> armed{false};
std::atomic<long> remaining{0};
std::atomic<long> calls{0};

// The tracked blocks; the tests make only a handful at a time.
constexpr int kTracked = 256;
std::atomic<bool> tracking{false};
// A static array, because a container that allocates would call malloc again from inside malloc.
void* tracked[kTracked];
std::atomic<int> trackedCount{0};

void Remember(void* memory)
{
    for (int i = 0; i < kTracked; ++i) {
        if (tracked[i] == nullptr) {
            tracked[i] = memory;
            ++trackedCount;
            return;
        }
    }
}

// A block handed out before tracking began is not in the table and leaves the count alone.
void Forget(void* memory)
{
    for (int i = 0; i < kTracked; ++i) {
        if (tracked[i] == memory) {
            tracked[i] = nullptr;
            --trackedCount;
            return;
        }
    }
}
}  // namespace

namespace failingmalloc {

void FailAfter(long count)
{
    calls = 0;
    remaining = count;
    // Armed last, once the counters are set.
    armed = true;
}

void Disarm() { armed = false; }

long Calls() { return calls; }

void StartTracking()
{
    for (void*& slot : tracked) slot = nullptr;
    trackedCount = 0;
    tracking = true;
}

long Outstanding() { return trackedCount; }

}  // namespace failingmalloc

extern "C" void* malloc(size_t size)
{
    if (armed) {
        ++calls;
        // After FailAfter(2) the countdown reads 2, then 1, and the third call finds 0 and fails.
        if (remaining-- <= 0) return nullptr;
    }
    void* memory = __libc_malloc(size);
    if (tracking && memory != nullptr) Remember(memory);
    return memory;
}

extern "C" void free(void* memory)
{
    if (tracking && memory != nullptr) Forget(memory);
    __libc_free(memory);
}

#include "failing_malloc.h"

#include <stddef.h>

#include <atomic>

extern "C" void* __libc_malloc(size_t size);

namespace {
std::atomic<bool> armed{false};
std::atomic<long> remaining{0};
std::atomic<long> calls{0};
}  // namespace

namespace failingmalloc {

void FailAfter(long count)
{
    calls = 0;
    remaining = count;
    armed = true;
}

void Disarm() { armed = false; }

long Calls() { return calls; }

}  // namespace failingmalloc

extern "C" void* malloc(size_t size)
{
    if (armed) {
        ++calls;
        if (remaining-- <= 0) return nullptr;
    }
    return __libc_malloc(size);
}

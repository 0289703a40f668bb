/*
 * Backs global new and delete with malloc and free; a new that then throws is still counted,
 * deleting null is not.
 */
#include "counting_allocator.h"

#include <stdlib.h>

#include <atomic>
#include <new>

namespace {
std::atomic<long> news{0};
std::atomic<long> deletes{0};
}  // namespace

namespace countingallocator {
long News() { return news; }
long Deletes() { return deletes; }
}  // namespace countingallocator

void* operator new(size_t size)
{
    ++news;
    // malloc(0) may return null, which would look like failure.
    if (void* memory = malloc(size ? size : 1)) return memory;
    throw std::bad_alloc();
}

void operator delete(void* memory) noexcept
{
    if (memory) ++deletes;
    free(memory);
}

void operator delete(void* memory, size_t) noexcept
{
    if (memory) ++deletes;
    free(memory);
}

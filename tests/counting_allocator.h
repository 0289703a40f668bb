// Replaced global operator new and delete that count their calls, as a host
// that brings its own allocator would have them.
#ifndef HLSFILTER_TESTS_COUNTING_ALLOCATOR_H
#define HLSFILTER_TESTS_COUNTING_ALLOCATOR_H

namespace countingallocator {

long News();
long Deletes();

}  // namespace countingallocator

#endif

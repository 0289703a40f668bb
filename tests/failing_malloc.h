// A malloc and free interposed over the C library's for this test program
// alone (and for the plug-in code it links), that fail on request and keep
// count of the blocks they hand out.
#ifndef HLSFILTER_TESTS_FAILING_MALLOC_H
#define HLSFILTER_TESTS_FAILING_MALLOC_H

namespace failingmalloc {

// From now on, the next `count` calls of malloc succeed and every later one
// fails, until Disarm. Calls counts the calls since arming.
void FailAfter(long count);
void Disarm();
long Calls();

// Blocks allocated since the last StartTracking that are not yet freed.
void StartTracking();
long Outstanding();

}  // namespace failingmalloc

#endif

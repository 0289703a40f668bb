// A malloc interposed over the C library's for this test program alone
// (and for the plug-in it loads), that fails on request.
#ifndef HLSFILTER_TESTS_FAILING_MALLOC_H
#define HLSFILTER_TESTS_FAILING_MALLOC_H

namespace failingmalloc {

// The next `count` calls of malloc succeed, then every call fails until
// Disarm. Returns nothing; Calls counts the calls since arming.
void FailAfter(long count);
void Disarm();
long Calls();

}  // namespace failingmalloc

#endif

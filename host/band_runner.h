// Runs a filter over a picture in row bands on a small pool of threads. The
// filter's Process may run concurrently on one object; each band is a
// separate, non-overlapping range of rows, so the output does not depend
// on the number of threads.
#ifndef HLSFILTER_HOST_BAND_RUNNER_H
#define HLSFILTER_HOST_BAND_RUNNER_H

#include "hlsfilter.h"
#include "picture.h"

// Adjusts the picture in place with `threads` threads (at least 1). Returns
// false if any call of Process reported failure.
bool ProcessInBands(const Filter& filter, Picture& picture, unsigned threads);

#endif

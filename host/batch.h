// Many inputs, each adjusted into -o DIR or in place: their output names and
// collisions, the next input decoded ahead, the progress line and the
// summary.
#ifndef HLSFILTER_HOST_BATCH_H
#define HLSFILTER_HOST_BATCH_H

#include "hlsfilter.h"
#include "options.h"

// Adjusts every input; the exit status.
int RunBatch(const Options& o, const Filter& filter);

#endif

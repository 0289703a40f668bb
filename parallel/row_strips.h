// Runs work over the rows of an image in strips of a few dozen rows, handed
// out from a shared counter to a small pool of threads. A thread that has
// finished a strip takes the next one, so a thread slowed by its neighbours
// delays the whole image by one strip at most, not by a static band. The
// pool's threads wait between runs rather than being started for each.
//
// Strips never overlap and do not depend on the thread count, so the result
// of work that writes only its own rows is the same for any thread count.
#ifndef HLSFILTER_PARALLEL_ROW_STRIPS_H
#define HLSFILTER_PARALLEL_ROW_STRIPS_H

#include <stddef.h>
#include <stdint.h>

#include "hlsfilter.h"

namespace hlsparallel {

struct StripRun {
    bool succeeded;   // every call of the work returned true
    unsigned threads; // threads the run had, the calling one included
};

// Rows per strip for an image of this width: a few dozen rows, more for
// narrow images so that a strip is worth taking from the counter.
uint32_t StripRows(uint32_t width);

// Calls work(context, firstRow, rows) for strips covering rows 0 to height,
// on up to `threads` threads (0 counts as 1). The calling thread works too.
// When a thread cannot be started, for lack of memory or of a process
// slot, the others finish the image: the run still succeeds, with fewer
// threads. Never throws.
using StripWork = bool (*)(void* context, uint32_t firstRow, uint32_t rows);
StripRun RunInStrips(uint32_t width, uint32_t height, unsigned threads, StripWork work,
                     void* context) noexcept;

template <typename Work>
StripRun RunInStrips(uint32_t width, uint32_t height, unsigned threads, Work& work) noexcept
{
    return RunInStrips(
        width, height, threads,
        [](void* context, uint32_t firstRow, uint32_t rows) {
            return (*static_cast<Work*>(context))(firstRow, rows);
        },
        &work);
}

// Calls work(context, index, 1) for each index below count, one at a
// time from the shared counter, on up to `threads` threads: for tasks that
// are not rows of one image (the blocks of an image file). Never throws.
StripRun RunEach(uint32_t count, unsigned threads, StripWork work, void* context) noexcept;

template <typename Work>
StripRun RunEach(uint32_t count, unsigned threads, Work& work) noexcept
{
    return RunEach(
        count, threads,
        [](void* context, uint32_t index, uint32_t) { return (*static_cast<Work*>(context))(index); },
        &work);
}

// Like RunInStrips, for work whose results go out in order (an encoder's
// compressed strips): strips are taken in order, and after each one's work
// done(context, firstRow, rows) is called for it, in order of strips, one
// call at a time, on whichever thread finished the strip that was next.
// At most StripsInFlight(threads) strips are taken and not yet done: a
// thread that would run further ahead of the slowest waits, so that only
// that many results are held at once. After a failure of work or done, the
// remaining strips are skipped. Never throws.
using StripDone = bool (*)(void* context, uint32_t firstRow, uint32_t rows);
StripRun RunInOrderedStrips(uint32_t width, uint32_t height, unsigned threads, StripWork work,
                            StripDone done, void* context) noexcept;

// Two strips a thread: one being worked on, one finished and waiting for
// an earlier, slower one.
uint32_t StripsInFlight(unsigned threads);

template <typename Work, typename Done>
StripRun RunInOrderedStrips(uint32_t width, uint32_t height, unsigned threads, Work& work,
                            Done& done) noexcept
{
    struct Both {
        Work& work;
        Done& done;
    } both{work, done};
    return RunInOrderedStrips(
        width, height, threads,
        [](void* context, uint32_t firstRow, uint32_t rows) {
            return static_cast<Both*>(context)->work(firstRow, rows);
        },
        [](void* context, uint32_t firstRow, uint32_t rows) {
            return static_cast<Both*>(context)->done(firstRow, rows);
        },
        &both);
}

// Runs filter.Process over an image buffer (rows of RowStride(width)
// bytes) in strips; source and destination may be the same buffer. Fails
// when any call of Process does.
StripRun ProcessInStrips(const Filter& filter, uint32_t width, uint32_t height,
                         const uint8_t* source, uint8_t* destination, unsigned threads) noexcept;

}  // namespace hlsparallel

#endif

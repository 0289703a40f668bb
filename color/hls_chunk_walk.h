// How every vector kernel walks a row: over its whole blocks, a chunk at a
// time. Internal linkage and no instruction-set code, so that it may join
// the vector kernels' own headers.
#ifndef HLSFILTER_COLOR_HLS_CHUNK_WALK_H
#define HLSFILTER_COLOR_HLS_CHUNK_WALK_H

#include <stddef.h>

namespace hlscolor {

namespace {

// Calls run(first, count) over a row's whole blocks of `block` pixels, up to
// `chunk` pixels at a time, and returns how many pixels that covered.
template <size_t block, size_t chunk, typename Run>
size_t ForWholeChunks(size_t pixels, Run run)
{
    size_t done = 0;
    while (pixels - done >= block) {
        const size_t count = pixels - done >= chunk ? chunk : (pixels - done) / block * block;
        run(done, count);
        done += count;
    }
    return done;
}

}  // namespace

}  // namespace hlscolor

#endif

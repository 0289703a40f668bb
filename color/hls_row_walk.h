// How every vector kernel walks a row. Internal linkage and no
// instruction-set code, so that it may join the vector kernels' own texts.
#ifndef HLSFILTER_COLOR_HLS_ROW_WALK_H
#define HLSFILTER_COLOR_HLS_ROW_WALK_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

namespace hlscolor {

namespace {

// Calls chunk(in, out, count) over a row, up to `chunk` pixels at a time, a
// multiple of `block`. The last few pixels go through one block of their
// own, from a copy padded with zeros, so that nothing is read or written
// past the row. A chunk reads all its source bytes before it writes, so
// in and out may be the same.
template <size_t block, size_t chunk, typename Chunk>
void WalkRow(const uint8_t* source, uint8_t* destination, size_t pixels, Chunk run)
{
    size_t done = 0;
    while (pixels - done >= block) {
        const size_t count = pixels - done >= chunk ? chunk : (pixels - done) / block * block;
        run(source + 3 * done, destination + 3 * done, count);
        done += count;
    }
    const size_t rest = pixels - done;
    if (rest == 0) return;
    uint8_t tail[3 * block] = {};
    memcpy(tail, source + 3 * done, 3 * rest);
    run(tail, static_cast<uint8_t*>(tail), block);
    memcpy(destination + 3 * done, tail, 3 * rest);
}

}  // namespace

}  // namespace hlscolor

#endif

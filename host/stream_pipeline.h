// A still picture streamed from a band reader to a band writer: one thread
// decodes the next bands while the calling one transforms and encodes the
// last, so that the three overlap and only a few bands are held.
#ifndef HLSFILTER_HOST_STREAM_PIPELINE_H
#define HLSFILTER_HOST_STREAM_PIPELINE_H

#include <stdint.h>

#include <functional>

#include "row_stream.h"

// What is done to each band of a picture `width` pixels wide before it is
// written; false when the filter refused it.
using BandTransform = std::function<bool(uint32_t width, const RowBand& band)>;

// Seconds each stage was busy: they overlap, so they add up to more than
// the run took.
struct StreamTimes {
    double decode = 0, transform = 0, encode = 0;
};

// Bands decoded and not yet written, at most: one being decoded, one
// ready, one being transformed and encoded.
constexpr unsigned kBandsInFlight = 3;

// The memory the pipeline holds for its bands, at most the whole picture's.
uint64_t StreamBandMemory(const PictureHead& head, unsigned threads);

// Every band of the reader through `transform` to the writer, then both
// finished. Throws what the reader, the writer or the transform throws
// (FileError, std::bad_alloc); a refusal of the transform is a FileError
// naming `name`.
void StreamPicture(RowReader& reader, RowWriter& writer, unsigned threads, const BandTransform& transform,
                   const std::string& name, StreamTimes& times);

// The most threads, up to `threads`, whose bands and `other` bytes fit in
// `limit`; 1 when none do.
unsigned ThreadsWithin(const PictureHead& head, unsigned threads, uint64_t other, uint64_t limit);

#endif

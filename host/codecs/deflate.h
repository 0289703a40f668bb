// zlib streams for the codecs: PNG's image data compressed in independent
// row groups, TIFF strips, and the compressed metadata of PNG chunks.
#ifndef HLSFILTER_HOST_DEFLATE_H
#define HLSFILTER_HOST_DEFLATE_H

#include <stddef.h>
#include <stdint.h>

#include <vector>

// Raw deflate data for one segment of a longer stream. A segment other than
// the last ends on a full flush (byte-aligned, no reference to earlier
// data), so segments compressed apart concatenate into one valid stream.
// `filtered` says the data is PNG-filtered rows, which may compress better
// as runs alone, or with long matches only, than with every match: a sample
// of them decides. False when out of memory.
bool DeflateSegment(const uint8_t* data, size_t size, int level, bool filtered, bool last,
                    std::vector<uint8_t>& out);

// The two bytes that open a zlib stream compressed at `level`.
void ZlibHeader(int level, uint8_t header[2]);

// Adler-32 of data, and of two pieces joined from their own checksums.
uint32_t Adler32(const uint8_t* data, size_t size);
uint32_t Adler32Combine(uint32_t first, uint32_t second, size_t secondSize);

// A whole zlib stream.
bool ZlibCompress(const uint8_t* data, size_t size, int level, std::vector<uint8_t>& out);

// Decompresses a whole zlib stream of at most `limit` bytes. It inflates
// the stream twice, first only to count, so that `out` is allocated once at
// its exact size, and nothing when the stream is beyond the limit.
enum class Inflated { kDone, kCorrupt, kBeyondLimit, kOutOfMemory };
Inflated ZlibDecompress(const uint8_t* data, size_t size, size_t limit, std::vector<uint8_t>& out);

#endif

// The image data of a PNG as this library writes it, read on several
// threads: each strip of rows is its own deflate segment, and each but the
// last ends on a full flush, so that each inflates alone. The filters are
// then undone in order, as they must be.
#ifndef HLSFILTER_HOST_PNG_SEGMENTS_H
#define HLSFILTER_HOST_PNG_SEGMENTS_H

#include <stdint.h>

#include <memory>
#include <vector>

#include "image_source.h"
#include "row_stream.h"

// An image data chunk: where its data starts, and its length.
struct DataChunk {
    uint64_t at;
    uint32_t length;
};

// A zlib header without a preset dictionary.
bool IsZlibHeader(const uint8_t* header);
// True when a deflate segment's last four bytes are those of a full flush.
bool EndsOnFullFlush(const uint8_t* last);

// The rows of an 8-bit RGB or RGBA picture from its image data chunks: the
// zlib header, a segment for each strip of StripRows(width) rows, and the
// checksum, right before IEND. Read and Finish throw FileError naming the
// file ("corrupt PNG: ..."); one thread at a time calls them.
class SegmentedRows {
public:
    SegmentedRows(ImageSource& source, std::vector<DataChunk> chunks, uint32_t width, uint32_t height, bool alpha,
                  unsigned threads);
    ~SegmentedRows();
    // What it holds for the strips in flight and the rows waiting.
    static uint64_t Memory(const std::vector<DataChunk>& chunks, uint32_t width, uint32_t height, bool alpha,
                           unsigned threads);
    // The next band.rows rows as BGR (and alpha) rows: bands of any size.
    void Read(const RowBand& band);
    // After the last row: the checksums of the data and of the chunks.
    void Finish();

private:
    struct Strips;
    std::unique_ptr<Strips> strips_;
};

#endif

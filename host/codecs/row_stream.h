// Pictures read and written a band of rows at a time, so that decoding,
// the filter and encoding overlap and only the bands in flight are held:
// for formats whose libraries read and write rows in order (PNG, JPEG,
// TIFF, BMP, PPM). A band read through a RowReader holds the same bytes as
// those rows of the picture DecodeImage returns, and a RowWriter given all
// of a picture's rows writes the bytes EncodeImage writes.
#ifndef HLSFILTER_HOST_ROW_STREAM_H
#define HLSFILTER_HOST_ROW_STREAM_H

#include <stdint.h>
#include <stdio.h>

#include <functional>
#include <memory>
#include <string>

#include "decode_limits.h"
#include "image_format.h"
#include "image_source.h"
#include "picture.h"

// What is known of a picture before its pixels.
struct PictureHead {
    uint32_t width = 0;
    uint32_t height = 0;
    bool alpha = false;
    Metadata metadata;
};

// Rows firstRow to firstRow + rows of a picture, in the picture's layout:
// BGR rows RowStride(width) bytes apart, alpha rows width bytes apart (null
// when the picture is opaque).
struct RowBand {
    uint32_t firstRow = 0;
    uint32_t rows = 0;
    uint8_t* bgr = nullptr;
    uint8_t* alpha = nullptr;
};

// All of a picture's rows, as a band.
RowBand WholeBand(Picture& picture);

// Rows in a band: a whole number of the strip runner's strips, two for
// each thread, so that a writer compresses a band's strips in parallel and
// cuts them where it would cut the whole picture.
uint32_t BandRows(uint32_t width, unsigned threads);

// Decodes a picture from the top down. Read and Finish throw FileError
// naming the file; one thread at a time calls them.
class RowReader {
public:
    virtual ~RowReader() = default;
    const PictureHead& head() const { return head_; }
    // Fills band.rows rows from band.firstRow, the first row not yet read.
    virtual void Read(const RowBand& band) = 0;
    // After the last row: reads and checks what follows the pixels.
    virtual void Finish() = 0;
    // What the reader holds besides the bands: its library's state, the
    // block of rows (a TIFF strip or row of tiles) it decodes at once.
    virtual uint64_t Memory() const = 0;

protected:
    PictureHead head_;
};

// Encodes a picture from the top down into a stream. Write and Finish
// throw FileError naming the output; one thread at a time calls them. The
// head a writer is made for outlives it: the writer refers to its
// metadata (a profile may take megabytes) rather than copy it.
class RowWriter {
public:
    virtual ~RowWriter() = default;
    // The next rows: bands come in order, each BandRows(width, threads)
    // rows but the last.
    virtual void Write(const RowBand& band) = 0;
    // After the last band: writes what follows the pixels.
    virtual void Finish() = 0;
    // What the writer holds besides the band it is given, at most.
    virtual uint64_t Memory() const = 0;
};

// The rows a writer has been given while what it writes first depends on
// rows it has not yet seen (one sample per pixel only when every pixel is
// grey, say): held as a picture until a row settles the question, or until
// the last row, when the picture is written whole as EncodeImage would.
class HeldRows {
public:
    // `limit` bounds the bytes held, for a picture that never settles it.
    // The head outlives the rows held.
    HeldRows(const PictureHead& head, uint64_t limit, const std::string& name);
    // Copies the next band in; throws FileError past the limit.
    void Hold(const RowBand& band);
    uint32_t rows() const { return rows_; }
    // The rows held, as a band from row 0.
    RowBand Rows();
    // Every row, once all are held, with a copy of the head's metadata.
    Picture& picture();
    // Frees the rows held.
    void Clear();

private:
    Picture picture_;
    const Metadata& metadata_;
    uint32_t rows_ = 0;
    uint64_t limit_;
    std::string name_;
};

// True when a band has a pixel that is not grey.
bool BandHasColour(const RowBand& band, uint32_t width);

#endif

/*
 * Decodes PNG image data that was compressed in independent pieces, one IDAT chunk for each strip
 * of rows, on several threads. The first chunk must hold just the zlib header and the last just
 * the Adler-32 checksum, with the strips' chunks between them. Strips are read one at a time and
 * inflated side by side, then unfiltered and placed strictly in order, because a filter needs the
 * finished row above. Bands must be read from the top without gaps, as rows past a band's end are
 * carried over to the next. After the last band Finish checks the header's and checksum's chunks
 * and compares the Adler-32 gathered from the strips.
 */
#include "png_segments.h"

#include <string.h>
#include <zlib.h>

#include <algorithm>
#include <mutex>
#include <string>

#include "deflate.h"
#include "picture.h"
#include "png_rows.h"
#include "row_strips.h"

namespace {

// The empty stored block a full flush ends on.
const uint8_t kFullFlush[4] = {0, 0, 0xFF, 0xFF};

// Undoes filter F on a row, in place.
template <RowFilter F>
void UnfilterRow(uint8_t* row, const uint8_t* above, size_t bytes, size_t pixelBytes)
{
    // The first pixel has no left neighbour, so 0 stands in for it and for the corner.
    for (size_t i = 0; i < pixelBytes; ++i) row[i] = uint8_t(row[i] + Predict<F>(0, above[i], 0));
    // Runs left to right because the byte one pixel back must already be restored. With kSub and 3
    // bytes a pixel, a first byte of 10 and a fourth of 5 give 15 for the fourth.
    for (size_t i = pixelBytes; i < bytes; ++i) {
        row[i] = uint8_t(row[i] + Predict<F>(row[i - pixelBytes], above[i], above[i - pixelBytes]));
    }
}

// Undoes the filter of a row (its type byte first) in place; false for an
// unknown filter.
bool Unfilter(uint8_t* row, const uint8_t* above, size_t bytes, size_t pixelBytes)
{
    using UnfilterFn = void (*)(uint8_t*, const uint8_t*, size_t, size_t);
    // Indexed by the filter's number, so the order must be that of RowFilter.
    static constexpr UnfilterFn kUnfilters[] = {UnfilterRow<kNone>, UnfilterRow<kSub>, UnfilterRow<kUp>,
                                                UnfilterRow<kAverage>, UnfilterRow<kPaeth>};
    // Checked before the type is used as an index into the table.
    if (row[0] >= kFilters) return false;
    if (row[0] != kNone) kUnfilters[row[0]](row + 1, above, bytes, pixelBytes);
    return true;
}

}  // namespace

// The strips in flight, each inflated on a thread of its own, and the
// rows of the last one past a band's last, which wait for the next band.
struct SegmentedRows::Strips {
    // `segments` is the header's chunk, one chunk a strip, then the checksum's. above_ starts as
    // zeros, which is what PNG's filters take for the row above the first.
    Strips(ImageSource& source, std::vector<DataChunk> segments, uint32_t width, uint32_t height, bool alpha,
           unsigned threads)
        : source_(source), segments_(std::move(segments)), width_(width), height_(height),
          pixelBytes_(alpha ? 4 : 3), rowBytes_(size_t(width) * pixelBytes_),
          stripRows_(hlsparallel::StripRows(width)), threads_(threads), strips_(hlsparallel::StripsInFlight(threads)),
          above_(rowBytes_, 0)
    {
        // Only the last strip of a Read can reach past the band, so one strip's rows are room
        // enough.
        carry_.Allocate(width, std::min(stripRows_, height), alpha);
    }

    void Read(const RowBand& band)
    {
        uint32_t done = TakeCarried(band);
        if (done == band.rows) return;
        const uint32_t first = next_ * stripRows_;
        // Rounds the band's end up to whole strips, but not past the image. With strips of 64 rows
        // and a band of rows 0 to 99 this gives 128: two strips are read and rows 100 to 127 are
        // carried.
        const uint32_t last = std::min<uint64_t>(height_, uint64_t(band.firstRow + band.rows + stripRows_ - 1) /
                                                              stripRows_ * stripRows_);
        // `work` may run on several threads at once and touches just its own slot, apart from the
        // locked source. `undo` changes the shared state (above_, carry_, adler_, next_) and
        // relies on being called in strip order.
        auto work = [&](uint32_t firstRow, uint32_t rows) {
            Inflate(Slot(first + firstRow), (first + firstRow) / stripRows_, rows);
            return true;
        };
        auto undo = [&](uint32_t firstRow, uint32_t rows) { return Place(Slot(first + firstRow), first + firstRow, rows, band); };
        hlsparallel::RunInOrderedStrips(width_, last - first, threads_, work, undo);
        // Errors are gathered in error_ while the strips run and thrown here, once they are done.
        if (!error_.empty()) throw FileError(error_);
    }

    void Finish()
    {
        // The first chunk's type, the two bytes of zlib header and the chunk's checksum. A
        // segment's `at` points to its data, so the type lies 4 bytes before it.
        uint8_t header[4 + 2 + 4];
        source_.Seek(segments_.front().at - 4);
        if (source_.Read(header, sizeof header) != sizeof header) Fail("file is truncated");
        if (crc32(0, header, 6) != BigEndian32(header + 6)) Fail("IDAT: CRC error");
        // The checksum's chunk, then IEND's.
        uint8_t end[4 + 4 + 4 + 12];
        source_.Seek(segments_.back().at - 4);
        if (source_.Read(end, sizeof end) != sizeof end) Fail("file is truncated");
        if (crc32(0, end, 8) != BigEndian32(end + 8)) Fail("IDAT: CRC error");
        // adler_ covers the whole image only after the last strip has been placed, so Finish must
        // come after the last band.
        if (BigEndian32(end + 4) != adler_) Fail("incorrect data check");
        if (BigEndian32(end + 20) != crc32(0, end + 16, 4)) Fail("IEND: CRC error");
    }

private:
    struct Strip {
        std::vector<uint8_t> chunk;  // the chunk's type, data and checksum
        std::vector<uint8_t> rows;   // filtered, then unfiltered in place
        uint32_t adler = 0;
        std::string error;           // what went wrong, as "corrupt PNG: " goes on
        bool outOfMemory = false;
    };

    // Slots are reused in turn: with 4 slots and strips of 64 rows, row 320 is in strip 5 and
    // takes slot 1.
    Strip& Slot(uint32_t firstRow) { return strips_[firstRow / stripRows_ % strips_.size()]; }

    [[noreturn]] void Fail(const std::string& what) const
    {
        throw FileError(source_.name() + ": corrupt PNG: " + what);
    }

    // Rows of the last strip read that the band before did not take.
    uint32_t TakeCarried(const RowBand& band)
    {
        const uint32_t rows = std::min(band.rows, carried_);
        const size_t stride = carry_.Stride();
        memcpy(band.bgr, carry_.Row(carryAt_), rows * stride);
        if (band.alpha) memcpy(band.alpha, carry_.alpha.data() + size_t(carryAt_) * width_, size_t(rows) * width_);
        carryAt_ += rows;
        carried_ -= rows;
        return rows;
    }

    // Reads segment `index` (one at a time from the file) and inflates it.
    void Inflate(Strip& strip, uint32_t index, uint32_t rows)
    {
        strip.error.clear();
        strip.outOfMemory = false;
        const DataChunk& segment = segments_[1 + index];
        try {
            // The 8 bytes more are the chunk's type and checksum, read along with the data because
            // the checksum covers the type too.
            strip.chunk.resize(size_t(segment.length) + 8);
            strip.rows.resize(size_t(rows) * (rowBytes_ + 1) + 1);
        } catch (const std::bad_alloc&) {
            strip.outOfMemory = true;
            return;
        }
        {
            // Seek and Read share the source's position, so both must happen under one lock.
            // Inflating stays outside it and runs in parallel.
            std::lock_guard<std::mutex> lock(sourceMutex_);
            source_.Seek(segment.at - 4);
            if (source_.Read(strip.chunk.data(), strip.chunk.size()) != strip.chunk.size()) {
                strip.error = source_.error() != 0 ? std::string("cannot read: ") + strerror(source_.error())
                                                   : "file is truncated";
                return;
            }
        }
        if (crc32(0, strip.chunk.data(), uInt(segment.length + 4)) != BigEndian32(&strip.chunk[segment.length + 4])) {
            strip.error = "IDAT: CRC error";
            return;
        }
        z_stream z = {};
        // Negative window bits mean raw deflate: the zlib header and checksum lie in chunks of
        // their own. A strip can start with an empty window because the data before it ended on a
        // full flush.
        if (inflateInit2(&z, -15) != Z_OK) {
            strip.outOfMemory = true;
            return;
        }
        z.next_in = strip.chunk.data() + 4;
        z.avail_in = segment.length;
        z.next_out = strip.rows.data();
        // A byte of room beyond the rows shows data that goes on past them.
        z.avail_out = uInt(strip.rows.size());
        const int status = inflate(&z, Z_SYNC_FLUSH);
        // Strip `index` is segment 1 + index and the checksum's chunk comes last. With 5 segments
        // the strips are 0 to 2, and 2 + 2 == 4 marks the last.
        const bool last = index + 2 == segments_.size() - 1;
        const size_t expected = strip.rows.size() - 1;
        if (status == Z_MEM_ERROR) {
            strip.outOfMemory = true;
        } else if (status != Z_OK && status != Z_STREAM_END && status != Z_BUF_ERROR) {
            strip.error = std::string("IDAT: ") + (z.msg ? z.msg : "bad compressed data");
        } else if (z.total_out < expected || (last && status != Z_STREAM_END)) {
            strip.error = "Not enough image data";
        } else if (z.total_out > expected || z.avail_in != 0 || (!last && status == Z_STREAM_END)) {
            strip.error = "Too much image data";
        } else {
            // Taken over the filtered bytes, type bytes included, as zlib's checksum is. It must
            // be done before Place undoes the filters in the same buffer.
            strip.adler = Adler32(strip.rows.data(), expected);
        }
        inflateEnd(&z);
    }

    // In order of strips: undoes the filters of a strip's rows and places
    // them in the band, those past its end among the rows carried.
    bool Place(Strip& strip, uint32_t firstRow, uint32_t rows, const RowBand& band)
    {
        if (strip.outOfMemory) error_ = source_.name() + ": out of memory";
        if (!strip.error.empty()) error_ = source_.name() + ": corrupt PNG: " + strip.error;
        // False stops the strips that follow, whose first row could not be unfiltered without this
        // one's last.
        if (!error_.empty()) return false;
        const size_t filtered = rowBytes_ + 1;
        const uint8_t* above = above_.data();
        const uint32_t bandEnd = band.firstRow + band.rows;
        for (uint32_t i = 0; i < rows; ++i) {
            uint8_t* row = &strip.rows[i * filtered];
            if (!Unfilter(row, above, rowBytes_, pixelBytes_)) {
                error_ = source_.name() + ": corrupt PNG: bad adaptive filter value";
                return false;
            }
            above = row + 1;
            const uint32_t y = firstRow + i;
            const bool inBand = y < bandEnd;
            // With a band ending at row 100, row 110 goes to row 10 of the carried ones.
            const uint32_t at = inBand ? y - band.firstRow : y - bandEnd;
            uint8_t* bgr = inBand ? band.bgr + size_t(at) * RowStride(width_) : carry_.Row(at);
            uint8_t* alpha = !carry_.HasAlpha() ? nullptr
                             : inBand        ? band.alpha + size_t(at) * width_
                                             : carry_.alpha.data() + size_t(at) * width_;
            PlaceRgb(row + 1, bgr, alpha);
            if (!inBand) ++carried_;
        }
        // Kept as a copy, since `above` points into a slot that a later strip will overwrite.
        memcpy(above_.data(), above, rowBytes_);
        // Joins the strip's checksum to that of all rows before it, which needs the strip's length
        // in bytes. adler_ starts at 1, the Adler-32 of no data.
        adler_ = Adler32Combine(adler_, strip.adler, size_t(rows) * filtered);
        carryAt_ = 0;
        ++next_;
        return true;
    }

    // RGB or RGBA samples as BGR and alpha.
    void PlaceRgb(const uint8_t* in, uint8_t* bgr, uint8_t* alpha) const
    {
        for (uint32_t x = 0; x < width_; ++x, in += pixelBytes_, bgr += 3) {
            bgr[0] = in[2];
            bgr[1] = in[1];
            bgr[2] = in[0];
            if (alpha) alpha[x] = in[3];
        }
    }

    ImageSource& source_;
    std::mutex sourceMutex_;
    const std::vector<DataChunk> segments_;
    const uint32_t width_, height_;
    // The order of these members matters: rowBytes_ is computed from pixelBytes_, and above_
    // further down is sized by rowBytes_.
    const size_t pixelBytes_, rowBytes_;
    const uint32_t stripRows_;
    const unsigned threads_;
    std::vector<Strip> strips_;
    std::vector<uint8_t> above_;  // the last row placed, unfiltered
    Picture carry_;
    uint32_t carryAt_ = 0, carried_ = 0;
    uint32_t next_ = 0;  // the next strip to read
    uint32_t adler_ = 1;
    std::string error_;
};

// Accepts deflate (method 8) with a window of at most 32 KB, a valid check and no preset
// dictionary. 78 9C passes: 0x789C is 30876, or 31 * 996.
bool IsZlibHeader(const uint8_t* h)
{
    return (h[0] & 0x0F) == 8 && (h[0] >> 4) <= 7 && (h[0] << 8 | h[1]) % 31 == 0 && (h[1] & 0x20) == 0;
}

// `last` points to the final 4 bytes of a chunk's data, so the caller must know there are that
// many.
bool EndsOnFullFlush(const uint8_t* last) { return memcmp(last, kFullFlush, 4) == 0; }

SegmentedRows::SegmentedRows(ImageSource& source, std::vector<DataChunk> chunks, uint32_t width, uint32_t height,
                             bool alpha, unsigned threads)
    : strips_(std::make_unique<Strips>(source, std::move(chunks), width, height, alpha, threads))
{
}

SegmentedRows::~SegmentedRows() = default;

// An estimate of what Strips will hold for the same arguments: a slot's rows and chunk for each
// strip in flight, the inflaters, the carried rows and the row above. Height must be at least 1,
// as `rows` is a divisor below.
uint64_t SegmentedRows::Memory(const std::vector<DataChunk>& segments, uint32_t width, uint32_t height, bool alpha,
                          unsigned threads)
{
    uint64_t largest = 0;
    for (const DataChunk& c : segments) largest = std::max<uint64_t>(largest, c.length);
    const uint64_t rows = std::min(hlsparallel::StripRows(width), height);
    // A filtered row has its type byte first, so 100 RGB pixels take 301 bytes.
    const uint64_t strip = rows * (uint64_t(width) * (alpha ? 4 : 3) + 1);
    // zlib's inflate state and window on each thread.
    const uint64_t inflater = 48 << 10;
    return hlsparallel::StripsInFlight(threads) * (strip + largest + 12) + threads * inflater +
           Picture::Bytes(width, uint32_t(rows), alpha) + strip / rows;
}

void SegmentedRows::Read(const RowBand& band) { strips_->Read(band); }

void SegmentedRows::Finish() { strips_->Finish(); }

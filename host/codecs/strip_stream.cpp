/*
 * Takes bands of rows on the caller's thread while a second thread drives the compression and
 * writing of their strips. Add copies rows into one of two band buffers and raises delivered_; the
 * callbacks in Run wait for that count, compress, write and raise written_, which tells Add when a
 * buffer may be overwritten. The mutex guards the counts and end flags, and changed_ is signalled
 * after they change. Bands must come from the top down, followed by one call of Finish.
 */
#include "strip_stream.h"

#include <string.h>

#include <algorithm>

#include "row_strips.h"

StripStream::StripStream(uint32_t width, uint32_t height, bool alpha, unsigned threads, Compress compress,
                         Write write)
    : width_(width), height_(height), threads_(threads), bandRows_(BandRows(width, threads)),
      stripRows_(hlsparallel::StripRows(width)), compress_(std::move(compress)), write_(std::move(write)),
      // A slot for each strip the runner may have in flight, taken again
      // (buffer and all) by the strip that many later: its memory stays in
      // the process rather than being faulted in again for every strip.
      slots_(hlsparallel::StripsInFlight(threads))
{
    const uint32_t rows = std::min(bandRows_, height);
    for (Copy& copy : copies_) {
        copy.bgr.resize(size_t(RowStride(width)) * rows);
        if (alpha) copy.alpha.resize(size_t(width) * rows);
    }
    // Started last, since Run uses the slots, the copies and both callbacks.
    runner_ = std::thread([this] { Run(); });
}

StripStream::~StripStream()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        abandoned_ = true;
    }
    changed_.notify_all();
    // Finish has already joined the thread; only a stream left unfinished waits here.
    if (runner_.joinable()) runner_.join();
}

uint64_t StripStream::Memory(uint32_t width, uint32_t height, bool alpha, unsigned threads)
{
    return kCopies * Picture::Bytes(width, std::min(BandRows(width, threads), height), alpha);
}

bool StripStream::Add(const RowBand& band)
{
    const size_t stride = RowStride(width_);
    for (uint32_t done = 0; done < band.rows;) {
        const uint32_t first = band.firstRow + done;
        const uint32_t index = first / bandRows_, offset = first % bandRows_;
        const uint32_t rows = std::min(band.rows - done, bandRows_ - offset);
        {
            // A copy is free once its band's strips are written, and the
            // first strip after them, which reads its last row.
            std::unique_lock<std::mutex> lock(mutex_);
            // The first two bands find unused copies, and testing that first keeps index - kCopies
            // from wrapping around. With bands of 64 rows and strips of 16, band 2 takes band 0's
            // copy once 80 rows are written: rows 0 to 63, and the strip from row 64, which looks
            // back at row 63.
            changed_.wait(lock, [&] {
                return ended_ || index < kCopies ||
                       written_ >= std::min(height_, (index - kCopies + 1) * bandRows_ + stripRows_);
            });
            if (ended_) return false;
        }
        // Filled without the lock: no strip reads these rows until delivered_ covers them.
        Copy& copy = copies_[index % kCopies];
        memcpy(copy.bgr.data() + offset * stride, band.bgr + done * stride, rows * stride);
        if (band.alpha) {
            memcpy(copy.alpha.data() + size_t(offset) * width_, band.alpha + size_t(done) * width_,
                   size_t(rows) * width_);
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            delivered_ = first + rows;
        }
        changed_.notify_all();
        done += rows;
    }
    return true;
}

bool StripStream::Finish(bool& outOfMemory)
{
    // Waits for Run to end, which takes every row delivered or a failure. After the join the
    // results can be read without the lock.
    runner_.join();
    outOfMemory = compressionFailed_;
    return succeeded_;
}

const uint8_t* StripStream::RowOf(uint32_t y, bool alpha)
{
    const Copy& copy = copies_[y / bandRows_ % kCopies];
    const uint32_t row = y % bandRows_;
    if (alpha) return copy.alpha.empty() ? nullptr : copy.alpha.data() + size_t(row) * width_;
    return copy.bgr.data() + size_t(RowStride(width_)) * row;
}

void StripStream::Run()
{
    auto compress = [&](uint32_t firstRow, uint32_t rows) {
        {
            std::unique_lock<std::mutex> lock(mutex_);
            changed_.wait(lock, [&] { return abandoned_ || delivered_ >= firstRow + rows; });
            if (abandoned_) return false;
        }
        // A strip lies within one band: bands are whole numbers of strips.
        Strip strip;
        strip.band.firstRow = firstRow;
        strip.band.rows = rows;
        strip.band.bgr = const_cast<uint8_t*>(RowOf(firstRow, false));
        strip.band.alpha = const_cast<uint8_t*>(RowOf(firstRow, true));
        if (firstRow > 0) {
            // For the first strip of a band, this row lies in the other copy.
            strip.aboveBgr = RowOf(firstRow - 1, false);
            strip.aboveAlpha = RowOf(firstRow - 1, true);
        }
        if (compress_(strip, Slot(firstRow))) return true;
        compressionFailed_ = true;
        return false;
    };
    auto write = [&](uint32_t firstRow, uint32_t rows) {
        const bool written = write_(firstRow, Slot(firstRow));
        {
            std::lock_guard<std::mutex> lock(mutex_);
            written_ = firstRow + rows;
        }
        changed_.notify_all();
        return written;
    };
    const bool succeeded = hlsparallel::RunInOrderedStrips(width_, height_, threads_, compress, write).succeeded;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ended_ = true;
        succeeded_ = succeeded;
    }
    changed_.notify_all();
}

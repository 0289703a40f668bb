/*
 * Takes a picture from reader to writer in bands of rows: a second thread decodes, while the
 * calling thread transforms and writes. They share one ring buffer, and two counters under a mutex
 * tell which bands are ready and which rows may be reused. An error on either side reaches the
 * caller only after the decoding thread has been joined. If that thread cannot be started, the
 * calling thread does all the steps in turn.
 */
#include "stream_pipeline.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double Since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Rows the bands in flight take: three bands, or the whole picture when
// that is less.
uint32_t RingRows(const PictureHead& head, unsigned threads)
{
    // The product is taken in 64 bits so that it cannot wrap before the smaller value is chosen.
    // With bands of 16 rows, a height of 100 gives 48 rows and a height of 40 gives 40.
    return uint32_t(std::min<uint64_t>(head.height, uint64_t(kBandsInFlight) * BandRows(head.width, threads)));
}

// The bands between the decoding thread and the calling one, in one buffer
// of RingRows: band i at row i * bandRows modulo its rows. `decoded` and
// `written` count bands.
class BandRing {
public:
    BandRing(const PictureHead& head, unsigned threads)
        : width_(head.width), height_(head.height), bandRows_(BandRows(head.width, threads)),
          rows_(RingRows(head, threads))
    {
        bgr_.resize(size_t(RowStride(head.width)) * rows_);
        if (head.alpha) alpha_.resize(size_t(head.width) * rows_);
        // Rounds up, so a short last band counts: 100 rows in bands of 16 make 7.
        bands_ = (head.height + bandRows_ - 1) / bandRows_;
    }

    uint32_t bands() const { return bands_; }

    // A band is always contiguous, because the ring holds either three full bands or the whole
    // picture. With 100 rows, bands of 16 and a ring of 48, band 4 starts at picture row 64 and
    // ring row 16; band 6 has the last 4 rows, at ring row 0. No lock is taken, as the buffers
    // keep their size and the counters keep the two threads on different bands.
    RowBand Band(uint32_t i)
    {
        RowBand band;
        band.firstRow = i * bandRows_;
        band.rows = std::min(bandRows_, height_ - band.firstRow);
        const uint32_t at = band.firstRow % rows_;
        band.bgr = bgr_.data() + size_t(RowStride(width_)) * at;
        band.alpha = alpha_.empty() ? nullptr : alpha_.data() + size_t(width_) * at;
        return band;
    }

    // The decoding side: false once the run has stopped.
    bool WaitForRoom(uint32_t i)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        // Band i reuses the rows of band i - 3, so band 3 waits until one band has been written.
        moved_.wait(lock, [&] { return stopped_ || i < written_ + kBandsInFlight; });
        return !stopped_;
    }
    void Decoded()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++decoded_;
        moved_.notify_all();
    }
    void DecoderFailed(std::exception_ptr error)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        error_ = error;
        stopped_ = true;
        moved_.notify_all();
    }
    void DecoderFinished()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        finished_ = true;
        moved_.notify_all();
    }

    // The writing side: false when the decoder failed.
    bool WaitForBand(uint32_t i)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        // An error wins over bands already decoded: those not yet written are dropped.
        moved_.wait(lock, [&] { return error_ != nullptr || i < decoded_; });
        return error_ == nullptr;
    }
    void Written()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++written_;
        moved_.notify_all();
    }
    // After the last band: waits for the decoder's Finish.
    bool WaitForFinish()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        moved_.wait(lock, [&] { return error_ != nullptr || finished_; });
        return error_ == nullptr;
    }
    void Stop()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopped_ = true;
        moved_.notify_all();
    }
    // Reads without the lock, so call it only once the decoding thread has been joined.
    std::exception_ptr error() const { return error_; }

private:
    uint32_t width_, height_, bandRows_, rows_;
    uint32_t bands_;
    PixelBytes bgr_, alpha_;
    std::mutex mutex_;
    std::condition_variable moved_;
    // Both only grow, and decoded_ stays between written_ and written_ + kBandsInFlight.
    uint32_t decoded_ = 0, written_ = 0;
    bool stopped_ = false, finished_ = false;
    std::exception_ptr error_;
};

// The calling thread's part of a band: the transform, then the writer.
void TransformAndWrite(const BandTransform& transform, RowWriter& writer, uint32_t width, const RowBand& band,
                       const std::string& name, StreamTimes& times)
{
    Clock::time_point start = Clock::now();
    // The writer gets the same band afterwards, so the transform must leave its result in the
    // band's own memory.
    if (!transform(width, band)) throw FileError(name + ": the filter refused the image");
    times.transform += Since(start);
    start = Clock::now();
    writer.Write(band);
    times.encode += Since(start);
}

// One band after another on the calling thread, for when no thread for
// decoding could be started.
void StreamInline(RowReader& reader, RowWriter& writer, BandRing& ring, const BandTransform& transform,
                  const std::string& name, StreamTimes& times)
{
    // Needs no waiting: each band is written before the next is read into the ring.
    for (uint32_t i = 0; i < ring.bands(); ++i) {
        const RowBand band = ring.Band(i);
        const Clock::time_point start = Clock::now();
        reader.Read(band);
        times.decode += Since(start);
        TransformAndWrite(transform, writer, reader.head().width, band, name, times);
    }
    reader.Finish();
    writer.Finish();
}

}  // namespace

uint64_t StreamBandMemory(const PictureHead& head, unsigned threads)
{
    // Uses the row count that BandRing allocates, so the estimate follows the real buffers.
    return Picture::Bytes(head.width, RingRows(head, threads), head.alpha);
}

// Asks other again for each thread count tried. The result is at least 1, even for 0 threads or
// when a single thread still exceeds the limit.
unsigned ThreadsWithin(const PictureHead& head, unsigned threads, const std::function<uint64_t(unsigned)>& other,
                       uint64_t limit)
{
    // Bands are two strips a thread: fewer threads, narrower bands.
    while (threads > 1 && StreamBandMemory(head, threads) + other(threads) > limit) --threads;
    return std::max(1u, threads);
}

void StreamPicture(RowReader& reader, RowWriter& writer, unsigned threads, const BandTransform& transform,
                   const std::string& name, StreamTimes& times)
{
    // Declared before the thread, which refers to it. The times need no lock: the decoding thread
    // adds only to decode, this one only to transform and encode.
    BandRing ring(reader.head(), threads);
    auto decode = [&] {
        try {
            for (uint32_t i = 0; i < ring.bands(); ++i) {
                // Only Stop can cause this return, and by then the calling thread waits for no
                // more bands.
                if (!ring.WaitForRoom(i)) return;
                const Clock::time_point start = Clock::now();
                reader.Read(ring.Band(i));
                times.decode += Since(start);
                ring.Decoded();
            }
            const Clock::time_point start = Clock::now();
            reader.Finish();
            times.decode += Since(start);
            ring.DecoderFinished();
        } catch (...) {
            // An exception leaving a thread's function would end the process, so it is handed over
            // instead.
            ring.DecoderFailed(std::current_exception());
        }
    };
    std::thread decoder;
    try {
        decoder = std::thread(decode);
    } catch (const std::system_error&) {
        // The thread never ran, so nothing has been read and the inline run can begin at band 0.
        StreamInline(reader, writer, ring, transform, name, times);
        return;
    }
    try {
        for (uint32_t i = 0; i < ring.bands(); ++i) {
            // After this break WaitForFinish returns false too, which skips the writer's Finish
            // and leads to the rethrow below.
            if (!ring.WaitForBand(i)) break;
            TransformAndWrite(transform, writer, reader.head().width, ring.Band(i), name, times);
            ring.Written();
        }
        if (ring.WaitForFinish()) {
            const Clock::time_point start = Clock::now();
            writer.Finish();
            times.encode += Since(start);
        }
    } catch (...) {
        // Without this the decoder could wait for room forever and the join would never return.
        ring.Stop();
        decoder.join();
        throw;
    }
    decoder.join();
    if (ring.error() != nullptr) std::rethrow_exception(ring.error());
}

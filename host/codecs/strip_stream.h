// Strips of a picture compressed on several threads while its rows still
// come in bands, and handed out in order: one run of the strip runner over
// the whole picture, as for a picture held whole, driven by a thread of
// its own. Its work on a strip waits for the band that holds the strip's
// rows, so that a band's last strips are compressed while the next band
// comes rather than before it, and the strips are cut where the whole
// picture's are. Bands are copied in, into two bands of rows.
#ifndef HLSFILTER_HOST_STRIP_STREAM_H
#define HLSFILTER_HOST_STRIP_STREAM_H

#include <stdint.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "row_stream.h"

class StripStream {
public:
    // One strip's rows (band.firstRow is the strip's first row in the
    // picture) and the row above it, null above the picture's first.
    struct Strip {
        RowBand band;
        const uint8_t* aboveBgr = nullptr;
        const uint8_t* aboveAlpha = nullptr;
    };
    // A compressed strip, and a checksum and count of the bytes it holds
    // for a writer that needs them.
    struct Compressed {
        std::vector<uint8_t> bytes;
        uint32_t check = 0;
        size_t size = 0;
    };
    // False when out of memory.
    using Compress = std::function<bool(const Strip& strip, Compressed& out)>;
    // Writes the strips in order; false when writing failed.
    using Write = std::function<bool(uint32_t firstRow, Compressed& strip)>;

    // Throws std::system_error when its thread cannot be started.
    StripStream(uint32_t width, uint32_t height, bool alpha, unsigned threads, Compress compress, Write write);
    StripStream(const StripStream&) = delete;
    StripStream& operator=(const StripStream&) = delete;
    // Unfinished, the run ends at the strip that waits for rows.
    ~StripStream();

    // What it holds beside the strips in flight: the two bands of rows.
    static uint64_t Memory(uint32_t width, uint32_t height, bool alpha, unsigned threads);

    // Copies the band's rows in, each once the copy it goes into has been
    // compressed and written; false when the run has ended for a failure.
    bool Add(const RowBand& band);
    // After the last band: false unless every strip was written, with
    // `outOfMemory` when one could not be compressed.
    bool Finish(bool& outOfMemory);

private:
    static constexpr uint32_t kCopies = 2;
    struct Copy {
        PixelBytes bgr, alpha;
    };

    Compressed& Slot(uint32_t firstRow) { return slots_[firstRow / stripRows_ % slots_.size()]; }
    const uint8_t* RowOf(uint32_t y, bool alpha);
    void Run();

    uint32_t width_, height_;
    unsigned threads_;
    uint32_t bandRows_, stripRows_;
    Compress compress_;
    Write write_;
    std::vector<Compressed> slots_;  // the strips in flight
    Copy copies_[kCopies];           // band i in copy i % kCopies
    std::atomic<bool> compressionFailed_{false};
    std::mutex mutex_;
    std::condition_variable changed_;
    uint32_t delivered_ = 0;  // rows copied in
    uint32_t written_ = 0;    // rows written out
    bool abandoned_ = false;
    bool ended_ = false;
    bool succeeded_ = false;
    std::thread runner_;
};

#endif

/*
 * Cuts the picture into row bands that the calling thread and its helpers claim from a shared
 * atomic counter; a refused band sets a flag, and the rest still run.
 */
#include "band_runner.h"

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

bool ProcessInBands(const Filter& filter, Picture& picture, unsigned threads)
{
    // A few bands per thread even out uneven progress; rows of one band are
    // contiguous in memory.
    const uint32_t bands = std::max(1u, std::min(picture.height, 4 * std::max(1u, threads)));
    // Rounded up, so the last bands can be empty: 10 rows and 2 threads give 8 bands of 2 rows,
    // and band 5, starting at row 10, ends the loop.
    const uint32_t rowsPerBand = (picture.height + bands - 1) / bands;
    std::atomic<uint32_t> nextBand{0};
    std::atomic<bool> failed{false};
    auto work = [&] {
        for (uint32_t band; (band = nextBand++) < bands;) {
            const uint32_t first = band * rowsPerBand;
            if (first >= picture.height) break;
            const uint32_t rows = std::min(rowsPerBand, picture.height - first);
            uint8_t* start = picture.Row(first);
            if (filter.Process(int32_t(picture.width), int32_t(rows), start, start, 0) != 1) {
                failed = true;
            }
        }
    };
    // The calling thread takes bands too, hence one less.
    const unsigned helpers = std::min<unsigned>(threads, bands) - 1;
    std::vector<std::thread> pool;
    pool.reserve(helpers);
    for (unsigned i = 0; i < helpers; ++i) pool.emplace_back(work);
    work();
    for (std::thread& t : pool) t.join();
    return !failed;
}

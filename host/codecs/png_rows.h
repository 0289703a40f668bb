// What PNG's reader and writer share: the row filters, and the file's
// big-endian numbers.
#ifndef HLSFILTER_HOST_PNG_ROWS_H
#define HLSFILTER_HOST_PNG_ROWS_H

#include <stdint.h>
#include <stdlib.h>

inline uint32_t BigEndian32(const uint8_t* p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// PNG's five row filters.
enum RowFilter : uint8_t { kNone, kSub, kUp, kAverage, kPaeth, kFilters };

inline uint8_t PaethPredictor(int left, int up, int corner)
{
    const int p = left + up - corner;
    const int pa = abs(p - left), pb = abs(p - up), pc = abs(p - corner);
    if (pa <= pb && pa <= pc) return uint8_t(left);
    return uint8_t(pb <= pc ? up : corner);
}

// The byte predicted from the previous pixel's (`left`), the one above
// (`up`) and the one above `left` (`corner`).
template <RowFilter F>
uint8_t Predict(uint8_t left, uint8_t up, uint8_t corner)
{
    switch (F) {
    case kNone: return 0;
    case kSub: return left;
    case kUp: return up;
    case kAverage: return uint8_t((left + up) / 2);
    default: return PaethPredictor(left, up, corner);
    }
}

#endif

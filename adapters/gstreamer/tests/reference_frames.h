// What the element must make of a frame: the library's bytes for blue, green
// and red, every other byte as it was. Written from the formats' definitions,
// apart from the element's own reading of them.
//
// Copyright (c) 2026 The hlsfilter developers
// This file is free software under the GNU Lesser General Public License,
// version 2.1 or (at your option) any later version; see COPYING in the
// folder above.
#ifndef HLSFILTER_ADAPTERS_GSTREAMER_TESTS_REFERENCE_FRAMES_H
#define HLSFILTER_ADAPTERS_GSTREAMER_TESTS_REFERENCE_FRAMES_H

#include <stdint.h>
#include <string.h>

#include <vector>

#include "hls_filter.h"

namespace hlsgsttest {

struct FormatBytes {
    const char* name;
    uint32_t pixelBytes;
    uint32_t blue, green, red;
};

// GStreamer's names, bytes in memory order.
constexpr FormatBytes kFormats[] = {
    {"BGR", 3, 0, 1, 2},  {"RGB", 3, 2, 1, 0},  {"BGRx", 4, 0, 1, 2}, {"RGBx", 4, 2, 1, 0},
    {"xBGR", 4, 1, 2, 3}, {"xRGB", 4, 3, 2, 1}, {"BGRA", 4, 0, 1, 2}, {"RGBA", 4, 2, 1, 0},
    {"ARGB", 4, 3, 2, 1}, {"ABGR", 4, 1, 2, 3},
};

inline const FormatBytes* FindFormat(const char* name)
{
    for (const FormatBytes& format : kFormats)
        if (strcmp(format.name, name) == 0) return &format;
    return nullptr;
}

// GStreamer's default row stride: whole pixels rounded up to 4 bytes.
inline size_t DefaultStride(const FormatBytes& format, uint32_t width)
{
    return (size_t(format.pixelBytes) * width + 3) & ~size_t(3);
}

// Adjusts a frame whose rows are `stride` bytes apart, pixel by pixel.
inline void AdjustLikeTheLibrary(const FormatBytes& format, uint32_t width, uint32_t height,
                                 size_t stride, const char* record, uint8_t* frame)
{
    HlsFilter filter;
    filter.SetParams(record);
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x) {
            uint8_t* pixel = frame + y * stride + x * format.pixelBytes;
            uint8_t bgr[4] = {pixel[format.blue], pixel[format.green], pixel[format.red], 0};
            filter.Process(1, 1, bgr, bgr, 0);
            pixel[format.blue] = bgr[0];
            pixel[format.green] = bgr[1];
            pixel[format.red] = bgr[2];
        }
    }
}

}  // namespace hlsgsttest

#endif

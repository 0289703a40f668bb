// frei0r_reference WIDTH HEIGHT RECORD < frames.bgra > adjusted.bgra
// Adjusts raw BGRA frames with the library itself, alpha carried through:
// the bytes an application must produce through the frei0r adapter.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "hls_filter.h"

int main(int argc, char** argv)
{
    if (argc != 4) {
        fprintf(stderr, "usage: frei0r_reference WIDTH HEIGHT RECORD < in.bgra > out.bgra\n");
        return 2;
    }
    const uint32_t width = uint32_t(atoi(argv[1])), height = uint32_t(atoi(argv[2]));
    HlsFilter filter;
    filter.SetParams(argv[3]);
    const size_t frameBytes = size_t(width) * height * 4;
    const size_t stride = size_t(RowStride(width));
    std::vector<uint8_t> frame(frameBytes), pixels(stride * height);
    while (fread(frame.data(), 1, frameBytes, stdin) == frameBytes) {
        for (uint32_t y = 0; y < height; ++y)
            for (uint32_t x = 0; x < width; ++x)
                memcpy(&pixels[y * stride + 3 * x], &frame[(size_t(y) * width + x) * 4], 3);
        filter.Process(int32_t(width), int32_t(height), pixels.data(), pixels.data(), 0);
        for (uint32_t y = 0; y < height; ++y)
            for (uint32_t x = 0; x < width; ++x)
                memcpy(&frame[(size_t(y) * width + x) * 4], &pixels[y * stride + 3 * x], 3);
        fwrite(frame.data(), 1, frameBytes, stdout);
    }
    return 0;
}

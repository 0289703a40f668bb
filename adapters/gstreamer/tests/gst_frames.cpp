// gst_frames noise WIDTH HEIGHT > frame.rgba
//   writes an RGBA frame of scattered colours and alpha.
// gst_frames expect FORMAT WIDTH HEIGHT RECORD < frames.raw > adjusted.raw
//   adjusts raw frames of a GStreamer format in its default strides as the
//   element must: the library's bytes, every other byte carried through.
//
// Copyright (c) 2026 The hlsfilter developers
// This file is free software under the GNU Lesser General Public License,
// version 2.1 or (at your option) any later version; see COPYING in the
// folder above.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "reference_frames.h"

int main(int argc, char** argv)
{
    if (argc == 4 && strcmp(argv[1], "noise") == 0) {
        const size_t pixels = size_t(atoi(argv[2])) * size_t(atoi(argv[3]));
        uint32_t state = 7;
        for (size_t i = 0; i < pixels; ++i) {
            state = state * 1664525u + 1013904223u;
            fwrite(&state, 1, 4, stdout);
        }
        return 0;
    }
    const hlsgsttest::FormatBytes* format = argc == 6 ? hlsgsttest::FindFormat(argv[2]) : nullptr;
    if (format == nullptr || strcmp(argv[1], "expect") != 0) {
        fprintf(stderr,
                "usage: gst_frames noise WIDTH HEIGHT > frame.rgba\n"
                "       gst_frames expect FORMAT WIDTH HEIGHT RECORD < in.raw > out.raw\n");
        return 2;
    }
    const uint32_t width = uint32_t(atoi(argv[3])), height = uint32_t(atoi(argv[4]));
    const size_t stride = hlsgsttest::DefaultStride(*format, width);
    std::vector<uint8_t> frame(stride * height);
    while (fread(frame.data(), 1, frame.size(), stdin) == frame.size()) {
        hlsgsttest::AdjustLikeTheLibrary(*format, width, height, stride, argv[5], frame.data());
        fwrite(frame.data(), 1, frame.size(), stdout);
    }
    return 0;
}

// The words the formats and their callers share: which format, how to
// write it, and where a decoder's notices go.
#ifndef HLSFILTER_HOST_IMAGE_FORMAT_H
#define HLSFILTER_HOST_IMAGE_FORMAT_H

#include <string>

enum class ImageFormat { kPng, kJpeg, kBmp, kPpm, kTiff, kWebp, kGif };

// One line for the person running the program, e.g. a 16-bit reduction.
using NoticeSink = void (*)(const std::string& notice);

struct EncodeSettings {
    int quality = 92;      // JPEG and lossy WebP quality, 1 to 100
    int pngLevel = 6;      // PNG deflate level, 0 (stored) to 9
    bool lossless = false; // WebP: lossless rather than at `quality`
    unsigned threads = 1;  // for the encoders that compress rows in parallel
};

#endif

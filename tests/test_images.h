// Image buffers for tests: the filter's layout (blue, green, red; rows padded
// to RowStride) with the padding bytes set to a marker so writes show.
#ifndef HLSFILTER_TESTS_TEST_IMAGES_H
#define HLSFILTER_TESTS_TEST_IMAGES_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "hlsfilter.h"

namespace testimages {

constexpr uint8_t kPaddingMarker = 0xA5;

struct Image {
    int32_t width = 0;
    int32_t height = 0;
    size_t stride = 0;
    std::vector<uint8_t> bytes;

    uint8_t* Pixel(int32_t x, int32_t y) { return bytes.data() + y * stride + 3 * size_t(x); }
    const uint8_t* Pixel(int32_t x, int32_t y) const
    {
        return bytes.data() + y * stride + 3 * size_t(x);
    }
};

inline Image Blank(int32_t width, int32_t height)
{
    Image image;
    image.width = width;
    image.height = height;
    image.stride = static_cast<size_t>(RowStride(static_cast<uint32_t>(width)));
    image.bytes.assign(image.stride * height, kPaddingMarker);
    return image;
}

// Every 24-bit colour once: 4096 x 4096 pixels, blue varying fastest.
inline Image AllColours()
{
    Image image = Blank(4096, 4096);
    uint8_t* out = image.bytes.data();
    for (uint32_t colour = 0; colour < (1u << 24); ++colour) {
        out[0] = static_cast<uint8_t>(colour);
        out[1] = static_cast<uint8_t>(colour >> 8);
        out[2] = static_cast<uint8_t>(colour >> 16);
        out += 3;
    }
    return image;
}

// True when every padding byte still holds the marker.
inline bool PaddingUntouched(const Image& image)
{
    for (int32_t y = 0; y < image.height; ++y) {
        for (size_t i = 3 * size_t(image.width); i < image.stride; ++i) {
            if (image.bytes[y * image.stride + i] != kPaddingMarker) return false;
        }
    }
    return true;
}

// FNV-1a over an image's bytes taken 8 at a time: each step is a bijection
// of the digest, so any one changed word changes the result.
inline uint64_t Digest(const Image& image)
{
    uint64_t digest = 0xCBF29CE484222325u;
    for (size_t i = 0; i < image.bytes.size(); i += 8) {
        uint64_t word = 0;
        memcpy(&word, image.bytes.data() + i, std::min<size_t>(8, image.bytes.size() - i));
        digest = (digest ^ word) * 0x100000001B3u;
    }
    return digest;
}

}  // namespace testimages

#endif

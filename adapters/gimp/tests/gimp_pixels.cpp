// gimp_pixels make OUT.png WIDTH HEIGHT rgb|rgba
//   writes a fixture of scattered colours (and alpha, 0 and 255 among them).
// gimp_pixels check BEFORE.png AFTER.png LEFT TOP WIDTH HEIGHT RECORD
//   checks what GIMP wrote after plug-in-hls-adjust on the rectangle: the
//   library's own bytes inside, the original outside, alpha everywhere kept.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "codec.h"
#include "formats.h"
#include "hls_filter.h"
#include "image_source.h"

namespace {

// Decodes a whole PNG. Any notice from the decoder is turned into a FileError, so a file that
// draws one ends the run with exit code 1 instead of being compared.
Picture Read(const char* path)
{
    ImageSource source{std::string(path)};
    return DecodePng(source, DecodeLimits{uint64_t(1) << 28}, [](const std::string& notice) {
        throw FileError(notice);
    });
}

// The fixed seed gives the same fixture on every run. As the state steps once a pixel with or
// without alpha, rgb and rgba files of one size share their colours.
int Make(const char* path, uint32_t width, uint32_t height, bool withAlpha)
{
    Picture picture;
    picture.Allocate(width, height, withAlpha);
    uint32_t state = 1;
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x) {
            // Wraps modulo 2^32: the first step gives 1664525 + 1013904223 = 1015568748, whose
            // bytes from the lowest are 108, 89, 136 and 60. On a little-endian machine the first
            // three become the colour and the fourth the alpha, except in column 0, where alpha is
            // forced to 0 so that each row has a fully transparent pixel.
            state = state * 1664525u + 1013904223u;
            memcpy(picture.Row(y) + 3 * x, &state, 3);
            if (withAlpha) picture.alpha[size_t(y) * width + x] = uint8_t(x == 0 ? 0 : state >> 24);
        }
    }
    FILE* out = fopen(path, "wb");
    if (out == nullptr) throw FileError(std::string(path) + ": cannot create");
    EncodePng(picture, EncodeSettings{}, out, path);
    // Buffered bytes may be written only at the close, so a failure here counts as a failed write.
    return fclose(out) == 0 ? 0 : 1;
}

int Check(const char* beforePath, const char* afterPath, uint32_t left, uint32_t top,
          uint32_t width, uint32_t height, const char* record)
{
    const Picture before = Read(beforePath), after = Read(afterPath);
    if (after.width != before.width || after.height != before.height ||
        after.HasAlpha() != before.HasAlpha()) {
        fprintf(stderr, "%s: not of the shape of %s\n", afterPath, beforePath);
        return 1;
    }
    // The copy gives the output its size; Process then fills in adjusted colours for the entire
    // image, and the loop below picks per pixel which picture applies.
    Picture expected = before;
    HlsFilter filter;
    filter.SetParams(record);
    filter.Process(int32_t(before.width), int32_t(before.height), before.bgr.data(),
                   expected.bgr.data(), 0);
    size_t inside = 0, outside = 0;
    for (uint32_t y = 0; y < before.height; ++y) {
        for (uint32_t x = 0; x < before.width; ++x) {
            // Half-open on both axes: LEFT 2 and WIDTH 3 select columns 2, 3 and 4.
            const bool selected = x >= left && x < left + width && y >= top && y < top + height;
            const Picture& want = selected ? expected : before;
            const size_t at = size_t(y) * before.width + x;
            if (memcmp(after.Row(y) + 3 * x, want.Row(y) + 3 * x, 3) != 0 ||
                (before.HasAlpha() && after.alpha[at] != before.alpha[at])) {
                fprintf(stderr, "%s: pixel (%u, %u) %s\n", afterPath, x, y,
                        selected ? "is not the library's" : "outside the selection changed");
                return 1;
            }
            ++(selected ? inside : outside);
        }
    }
    printf("%s: %zu pixels adjusted exactly, %zu untouched\n", afterPath, inside, outside);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    try {
        if (argc == 6 && strcmp(argv[1], "make") == 0) {
            return Make(argv[2], uint32_t(atoi(argv[3])), uint32_t(atoi(argv[4])),
                        strcmp(argv[5], "rgba") == 0);
        }
        if (argc == 9 && strcmp(argv[1], "check") == 0) {
            return Check(argv[2], argv[3], uint32_t(atoi(argv[4])), uint32_t(atoi(argv[5])),
                         uint32_t(atoi(argv[6])), uint32_t(atoi(argv[7])), argv[8]);
        }
    } catch (const FileError& error) {
        fprintf(stderr, "%s\n", error.what());
        return 1;
    }
    // Exit code 2 marks a wrong call, apart from the 1 of a failed check or a file error.
    fprintf(stderr, "usage: gimp_pixels make OUT.png WIDTH HEIGHT rgb|rgba\n"
                    "       gimp_pixels check BEFORE.png AFTER.png LEFT TOP WIDTH HEIGHT RECORD\n");
    return 2;
}

// Binary portable pixmaps (P6) and greymaps (P5), any maxval up to 65535.
// A fuzz target drives DecodePpm.
#include <string.h>

#include "codec.h"

namespace {

struct HeaderReader {
    const uint8_t* data;
    size_t size;
    size_t offset;

    bool AtSpace() const
    {
        const uint8_t c = data[offset];
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
    }

    // Skips white space and "#" comments running to the end of a line.
    void SkipSpace()
    {
        while (offset < size) {
            if (data[offset] == '#') {
                while (offset < size && data[offset] != '\n') ++offset;
            } else if (AtSpace()) {
                ++offset;
            } else {
                break;
            }
        }
    }

    // A decimal field of at most `limit`; false when absent or too large.
    bool ReadNumber(uint64_t limit, uint64_t& value)
    {
        SkipSpace();
        value = 0;
        const size_t start = offset;
        while (offset < size && data[offset] >= '0' && data[offset] <= '9') {
            value = value * 10 + (data[offset] - '0');
            if (value > limit) return false;
            ++offset;
        }
        return offset > start;
    }
};

uint8_t ScaleSample(uint32_t value, uint32_t maxval)
{
    if (value > maxval) value = maxval;
    return static_cast<uint8_t>((value * 255u + maxval / 2) / maxval);
}

}  // namespace

Picture DecodePpm(const uint8_t* data, size_t size, const std::string& name,
                  const DecodeLimits& limits, NoticeSink notice)
{
    const bool grey = data[1] == '5';
    HeaderReader header{data, size, 2};
    uint64_t width, height, maxval;
    if (!header.ReadNumber(UINT32_MAX, width) || !header.ReadNumber(UINT32_MAX, height) ||
        !header.ReadNumber(65535, maxval) || maxval == 0) {
        throw FileError(name + ": corrupt PPM header");
    }
    if (header.offset >= size || !header.AtSpace()) throw FileError(name + ": corrupt PPM header");
    ++header.offset;  // the single white-space byte before the samples
    CheckDimensions(width, height, name, limits);

    const uint64_t channels = grey ? 1 : 3;
    const uint64_t sampleBytes = maxval > 255 ? 2 : 1;
    const uint64_t rowBytes = width * channels * sampleBytes;
    if ((size - header.offset) / rowBytes < height) throw FileError(name + ": truncated PPM data");
    if (sampleBytes == 2) {
        notice(name + ": samples of up to " + std::to_string(maxval) + " reduced to 8 bits");
    }

    Picture picture;
    picture.Allocate(uint32_t(width), uint32_t(height), false);
    const uint8_t* in = data + header.offset;
    for (uint32_t y = 0; y < picture.height; ++y) {
        uint8_t* out = picture.Row(y);
        for (uint32_t x = 0; x < picture.width; ++x) {
            uint8_t rgb[3];
            for (uint64_t c = 0; c < channels; ++c) {
                const uint32_t value = sampleBytes == 2 ? (in[0] << 8 | in[1]) : in[0];
                in += sampleBytes;
                rgb[c] = ScaleSample(value, uint32_t(maxval));
            }
            if (grey) rgb[1] = rgb[2] = rgb[0];
            out[3 * size_t(x)] = rgb[2];
            out[3 * size_t(x) + 1] = rgb[1];
            out[3 * size_t(x) + 2] = rgb[0];
        }
    }
    return picture;
}

void EncodePpm(const Picture& picture, const EncodeSettings& settings, FILE* out,
               const std::string& name)
{
    const bool grey = WriteAsGrey(picture, settings.threads);
    const size_t channels = grey ? 1 : 3;
    bool ok = fprintf(out, "P%c\n%u %u\n255\n", grey ? '5' : '6', picture.width, picture.height) > 0;
    std::vector<uint8_t> row(channels * picture.width);
    for (uint32_t y = 0; ok && y < picture.height; ++y) {
        const uint8_t* in = picture.Row(y);
        uint8_t* p = row.data();
        for (uint32_t x = 0; x < picture.width; ++x, in += 3) {
            *p++ = in[2];
            if (!grey) {
                *p++ = in[1];
                *p++ = in[0];
            }
        }
        ok = fwrite(row.data(), 1, row.size(), out) == row.size();
    }
    if (!ok) throw FileError(name + ": cannot write PPM data");
}

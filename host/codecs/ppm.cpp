// Binary portable pixmaps (P6) and greymaps (P5), any maxval up to 65535.
// A fuzz target drives DecodePpm.
#include <string.h>

#include <algorithm>

#include "formats.h"
#include "metadata.h"

namespace {

struct HeaderReader {
    ImageSource& source;
    int next;  // the byte at the source's position - 1, or -1 at the end

    explicit HeaderReader(ImageSource& from) : source(from) { Advance(); }

    void Advance()
    {
        uint8_t c;
        next = source.Read(&c, 1) == 1 ? c : -1;
    }

    bool AtSpace() const
    {
        return next == ' ' || next == '\t' || next == '\n' || next == '\r' || next == '\v' ||
               next == '\f';
    }

    // Skips white space and "#" comments running to the end of a line.
    void SkipSpace()
    {
        while (next >= 0) {
            if (next == '#') {
                while (next >= 0 && next != '\n') Advance();
            } else if (AtSpace()) {
                Advance();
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
        bool any = false;
        while (next >= '0' && next <= '9') {
            value = value * 10 + uint64_t(next - '0');
            if (value > limit) return false;
            any = true;
            Advance();
        }
        return any;
    }
};

uint8_t ScaleSample(uint32_t value, uint32_t maxval)
{
    if (value > maxval) value = maxval;
    return static_cast<uint8_t>((value * 255u + maxval / 2) / maxval);
}

}  // namespace

Picture DecodePpm(ImageSource& source, const DecodeLimits& limits, NoticeSink notice)
{
    const std::string& name = source.name();
    uint8_t magic[2];
    source.ReadExactly(magic, 2, "PPM header");
    const bool grey = magic[1] == '5';
    HeaderReader header(source);
    uint64_t width, height, maxval;
    if (!header.ReadNumber(UINT32_MAX, width) || !header.ReadNumber(UINT32_MAX, height) ||
        !header.ReadNumber(65535, maxval) || maxval == 0) {
        throw FileError(name + ": corrupt PPM header");
    }
    // The single white-space byte before the samples is the one just read.
    if (!header.AtSpace()) throw FileError(name + ": corrupt PPM header");
    CheckDimensions(width, height, name, limits);

    const uint64_t channels = grey ? 1 : 3;
    const uint64_t sampleBytes = maxval > 255 ? 2 : 1;
    const uint64_t rowBytes = width * channels * sampleBytes;
    if (source.left() / rowBytes < height) throw FileError(name + ": truncated PPM data");
    CheckFileSize(source, source.position() + rowBytes * height, "PPM");
    CheckMemory(Picture::Bytes(uint32_t(width), uint32_t(height), false) +
                    std::max<uint64_t>(rowBytes, 1 << 20) + (maxval + 1), name, limits);
    if (sampleBytes == 2) {
        notice(name + ": samples of up to " + std::to_string(maxval) + " reduced to 8 bits");
    }

    Picture picture;
    picture.Allocate(uint32_t(width), uint32_t(height), false);
    // Every sample value's 8-bit one, looked up rather than divided for.
    std::vector<uint8_t> scaled(maxval + 1);
    for (uint32_t v = 0; v <= maxval; ++v) scaled[v] = ScaleSample(v, uint32_t(maxval));
    // Rows are read a group at a time, about a mebibyte each.
    const uint32_t groupRows = uint32_t(std::max<uint64_t>(1, std::min<uint64_t>(height, (1 << 20) / rowBytes)));
    std::vector<uint8_t> rows(groupRows * rowBytes);
    for (uint32_t first = 0; first < picture.height; first += groupRows) {
        const uint32_t count = std::min(groupRows, picture.height - first);
        source.ReadExactly(rows.data(), count * rowBytes, "PPM data");
        for (uint32_t r = 0; r < count; ++r) {
            const uint8_t* in = &rows[r * rowBytes];
            uint8_t* out = picture.Row(first + r);
            if (sampleBytes == 1 && maxval == 255 && !grey) {
                for (uint32_t x = 0; x < picture.width; ++x, in += 3, out += 3) {
                    out[0] = in[2];
                    out[1] = in[1];
                    out[2] = in[0];
                }
                continue;
            }
            for (uint32_t x = 0; x < picture.width; ++x, out += 3) {
                uint8_t rgb[3];
                for (uint64_t c = 0; c < channels; ++c, in += sampleBytes) {
                    const uint32_t value = sampleBytes == 2 ? (in[0] << 8 | in[1]) : in[0];
                    rgb[c] = scaled[std::min<uint32_t>(value, uint32_t(maxval))];
                }
                if (grey) rgb[1] = rgb[2] = rgb[0];
                out[0] = rgb[2];
                out[1] = rgb[1];
                out[2] = rgb[0];
            }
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

std::unique_ptr<RowReader> OpenPpmRows(ImageSource&, const DecodeLimits&, NoticeSink) { return nullptr; }

std::unique_ptr<RowWriter> CreatePpmRowWriter(const PictureHead&, const EncodeSettings&, uint64_t, FILE*,
                                              const std::string&)
{
    return nullptr;
}

// Binary portable pixmaps (P6) and greymaps (P5), any maxval up to 65535.
// A fuzz target drives DecodePpm.
#include <string.h>

#include <algorithm>

#include "formats.h"
#include "metadata.h"

namespace {

// Works one byte ahead: a field ends when next stops being a digit, and by then that byte has been
// taken from the source. So after the last field the source stands right at the first sample.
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
            // Tested after each digit, so value is within the limit whenever it is multiplied:
            // with limits no larger than UINT32_MAX, value * 10 + 9 fits 64 bits however many
            // digits the field has.
            if (value > limit) return false;
            any = true;
            Advance();
        }
        return any;
    }
};

// Maps 0 to maxval onto 0 to 255, rounded to the nearest by adding half the divisor: 512 of 1023
// gives (130560 + 511) / 1023 = 128. The largest sum, 65535 * 255 + 32767, fits 32 bits. maxval
// must not be zero.
uint8_t ScaleSample(uint32_t value, uint32_t maxval)
{
    if (value > maxval) value = maxval;
    return static_cast<uint8_t>((value * 255u + maxval / 2) / maxval);
}

}  // namespace

namespace {

// A P6 or P5 file's header, read and checked, and the rows after it.
class PpmRowReader : public RowReader {
public:
    PpmRowReader(ImageSource& source, const DecodeLimits& limits, NoticeSink notice) : source_(source)
    {
        const std::string& name = source.name();
        uint8_t magic[2];
        source.ReadExactly(magic, 2, "PPM header");
        grey_ = magic[1] == '5';
        HeaderReader header(source);
        uint64_t width, height, maxval;
        if (!header.ReadNumber(UINT32_MAX, width) || !header.ReadNumber(UINT32_MAX, height) ||
            !header.ReadNumber(65535, maxval) || maxval == 0) {
            throw FileError(name + ": corrupt PPM header");
        }
        // The single white-space byte before the samples is the one just read.
        if (!header.AtSpace()) throw FileError(name + ": corrupt PPM header");
        CheckDimensions(width, height, name, limits);

        channels_ = grey_ ? 1 : 3;
        sampleBytes_ = maxval > 255 ? 2 : 1;
        rowBytes_ = width * channels_ * sampleBytes_;
        // Divided rather than multiplied, as the product of a huge claimed width and height could
        // overflow. Once this has passed, rowBytes_ * height is at most the bytes left, so the sum
        // below is exact.
        if (source.left() / rowBytes_ < height) throw FileError(name + ": truncated PPM data");
        CheckFileSize(source, source.position() + rowBytes_ * height, "PPM");
        head_.width = uint32_t(width);
        head_.height = uint32_t(height);
        maxval_ = uint32_t(maxval);
        // Memory() reads rowBytes_ and maxval_, so both must be set by now; the scaling table is
        // allocated only after the check.
        CheckMemory(Memory(), name, limits);
        if (sampleBytes_ == 2) {
            notice(name + ": samples of up to " + std::to_string(maxval) + " reduced to 8 bits");
        }
        // Every sample value's 8-bit one, looked up rather than divided for.
        scaled_.resize(maxval + 1);
        for (uint32_t v = 0; v <= maxval; ++v) scaled_[v] = ScaleSample(v, maxval_);
        // As many rows as fit in kGroupBytes, but at least one and no more than the picture has:
        // 1000 RGB pixels of 8 bits make a row of 3000 bytes, and so groups of 349 rows.
        groupRows_ = uint32_t(std::max<uint64_t>(1, std::min<uint64_t>(height, kGroupBytes / rowBytes_)));
    }

    // The source is read straight on and band.firstRow is not consulted, so bands must be asked
    // for in order. The last group of a band may fill only part of the buffer.
    void Read(const RowBand& band) override
    {
        if (rows_.empty()) rows_.resize(groupRows_ * rowBytes_);
        const size_t stride = size_t(RowStride(head_.width));
        for (uint32_t first = 0; first < band.rows; first += groupRows_) {
            const uint32_t count = std::min(groupRows_, band.rows - first);
            source_.ReadExactly(rows_.data(), count * rowBytes_, "PPM data");
            for (uint32_t r = 0; r < count; ++r) PlaceRow(&rows_[r * rowBytes_], band.bgr + (first + r) * stride);
        }
    }

    void Finish() override {}

    uint64_t Memory() const override
    {
        return std::max<uint64_t>(rowBytes_, kGroupBytes) + (maxval_ + 1);
    }

private:
    // Rows are read a group at a time, about a mebibyte each.
    static constexpr uint64_t kGroupBytes = 1 << 20;

    void PlaceRow(const uint8_t* in, uint8_t* out) const
    {
        // With one-byte samples and a maxval of 255 the table maps each value to itself, so colour
        // rows need only RGB turned to BGR.
        if (sampleBytes_ == 1 && maxval_ == 255 && !grey_) {
            for (uint32_t x = 0; x < head_.width; ++x, in += 3, out += 3) {
                out[0] = in[2];
                out[1] = in[1];
                out[2] = in[0];
            }
            return;
        }
        for (uint32_t x = 0; x < head_.width; ++x, out += 3) {
            uint8_t rgb[3];
            for (uint64_t c = 0; c < channels_; ++c, in += sampleBytes_) {
                // Two-byte samples come high byte first: bytes 1 and 2 make 258. A sample may
                // exceed the header's maxval; the clamp below keeps the lookup within the table.
                const uint32_t value = sampleBytes_ == 2 ? (in[0] << 8 | in[1]) : in[0];
                rgb[c] = scaled_[std::min(value, maxval_)];
            }
            if (grey_) rgb[1] = rgb[2] = rgb[0];
            out[0] = rgb[2];
            out[1] = rgb[1];
            out[2] = rgb[0];
        }
    }

    ImageSource& source_;
    bool grey_ = false;
    uint64_t channels_ = 3, sampleBytes_ = 1, rowBytes_ = 0;
    uint32_t maxval_ = 255;
    uint32_t groupRows_ = 1;
    std::vector<uint8_t> scaled_;
    std::vector<uint8_t> rows_;
};

bool WritePpmHead(FILE* out, bool grey, uint32_t width, uint32_t height)
{
    return fprintf(out, "P%c\n%u %u\n255\n", grey ? '5' : '6', width, height) > 0;
}

// For grey, one channel stands for all three, so the caller must know that they are equal. Each
// row is packed into `row` first, since the band's rows lie a stride apart while the file's follow
// one another directly.
bool WritePpmRows(FILE* out, bool grey, uint32_t width, const RowBand& band, std::vector<uint8_t>& row)
{
    const size_t stride = size_t(RowStride(width));
    row.resize((grey ? 1 : 3) * size_t(width));
    for (uint32_t y = 0; y < band.rows; ++y) {
        const uint8_t* in = band.bgr + y * stride;
        uint8_t* p = row.data();
        for (uint32_t x = 0; x < width; ++x, in += 3) {
            *p++ = in[2];
            if (!grey) {
                *p++ = in[1];
                *p++ = in[0];
            }
        }
        if (fwrite(row.data(), 1, row.size(), out) != row.size()) return false;
    }
    return true;
}

// Greys (P5) when every pixel is grey, which is known only at the end:
// until a pixel has colour, the rows are held.
class PpmRowWriter : public RowWriter {
public:
    PpmRowWriter(const PictureHead& head, const EncodeSettings& settings, uint64_t limit, FILE* out,
                 const std::string& name)
        : width_(head.width), height_(head.height), settings_(settings), out_(out), name_(name),
          held_(head, limit, name)
    {
        // A profile that rules out grey settles the question at once: the colour head is written
        // here, with no rows held yet.
        if (!ProfileAllowsGrey(head.metadata)) StartColour();
    }

    void Write(const RowBand& band) override
    {
        if (!colour_) {
            // Once colour_ is set, later bands are written without this test. The band that brings
            // the first colour is not held itself: StartColour writes the rows before it, then it
            // follows.
            if (!BandHasColour(band, width_)) {
                held_.Hold(band);
                return;
            }
            StartColour();
        }
        Check(WritePpmRows(out_, false, width_, band, row_));
    }

    void Finish() override
    {
        // Without colour nothing has been written so far and every row is held, so EncodePpm
        // writes the file from its head on.
        if (!colour_) EncodePpm(held_.picture(), settings_, out_, name_);
    }

    uint64_t Memory() const override { return 3 * uint64_t(width_); }

private:
    // The held rows must go out before the caller's band to keep the picture's order, and are
    // freed only once written.
    void StartColour()
    {
        colour_ = true;
        Check(WritePpmHead(out_, false, width_, height_) && WritePpmRows(out_, false, width_, held_.Rows(), row_));
        held_.Clear();
    }

    void Check(bool written) const
    {
        if (!written) throw FileError(name_ + ": cannot write PPM data");
    }

    uint32_t width_, height_;
    EncodeSettings settings_;
    FILE* out_;
    std::string name_;
    HeldRows held_;
    bool colour_ = false;
    std::vector<uint8_t> row_;
};

}  // namespace

Picture DecodePpm(ImageSource& source, const DecodeLimits& limits, NoticeSink notice)
{
    PpmRowReader reader(source, limits, notice);
    const PictureHead& head = reader.head();
    // The reader has checked its own buffers alone; this counts the whole picture with them,
    // before it is allocated.
    CheckMemory(Picture::Bytes(head.width, head.height, false) + reader.Memory(), source.name(), limits);
    Picture picture;
    picture.Allocate(head.width, head.height, false);
    reader.Read(WholeBand(picture));
    reader.Finish();
    return picture;
}

void EncodePpm(const Picture& picture, const EncodeSettings& settings, FILE* out,
               const std::string& name)
{
    const bool grey = WriteAsGrey(picture, settings.threads);
    std::vector<uint8_t> row;
    if (!WritePpmHead(out, grey, picture.width, picture.height) ||
        !WritePpmRows(out, grey, picture.width, WholeBand(const_cast<Picture&>(picture)), row)) {  // only read
        throw FileError(name + ": cannot write PPM data");
    }
}

std::unique_ptr<RowReader> OpenPpmRows(ImageSource& source, const DecodeLimits& limits, NoticeSink notice)
{
    return std::unique_ptr<RowReader>(new PpmRowReader(source, limits, notice));
}

std::unique_ptr<RowWriter> CreatePpmRowWriter(const PictureHead& head, const EncodeSettings& settings,
                                              uint64_t limit, FILE* out, const std::string& name)
{
    return std::unique_ptr<RowWriter>(new PpmRowWriter(head, settings, limit, out, name));
}

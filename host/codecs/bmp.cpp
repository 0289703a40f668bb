// Windows bitmaps, 24-bit and 32-bit, uncompressed, bottom-up or top-down.
// Every header field is checked against the file's size before it is used;
// a fuzz target drives DecodeBmp.
#include <stdio.h>
#include <string.h>

#include <algorithm>

#include "formats.h"

namespace {

uint32_t U16(const uint8_t* p) { return p[0] | (p[1] << 8); }
uint32_t U32(const uint8_t* p)
{
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
int32_t S32(const uint8_t* p) { return static_cast<int32_t>(U32(p)); }

void Put16(std::vector<uint8_t>& out, uint32_t v)
{
    out.push_back(uint8_t(v));
    out.push_back(uint8_t(v >> 8));
}
void Put32(std::vector<uint8_t>& out, uint32_t v)
{
    Put16(out, v & 0xFFFF);
    Put16(out, v >> 16);
}

constexpr size_t kFileHeaderSize = 14;
constexpr size_t kInfoHeaderSize = 40;
constexpr size_t kV4HeaderSize = 108;
constexpr size_t kV5HeaderSize = 124;
constexpr uint32_t kBiRgb = 0;
constexpr uint32_t kBiBitfields = 3;

// The header fields the decoder uses, from the file header and up to a V5
// info header.
struct BmpHeader {
    uint8_t bytes[kFileHeaderSize + kV5HeaderSize] = {};
    uint32_t PixelOffset() const { return U32(bytes + 10); }
    uint32_t HeaderSize() const { return U32(bytes + 14); }
    int32_t Width() const { return S32(bytes + 18); }
    int32_t Height() const { return S32(bytes + 22); }
    uint32_t Planes() const { return U16(bytes + 26); }
    uint32_t BitsPerPixel() const { return U16(bytes + 28); }
    uint32_t Compression() const { return U32(bytes + 30); }
    uint32_t Mask(int i) const { return U32(bytes + kFileHeaderSize + kInfoHeaderSize + 4 * i); }
    // A V5 header's embedded profile: offset from the info header, size.
    uint64_t ProfileEnd() const
    {
        if (HeaderSize() < kV5HeaderSize) return 0;
        return kFileHeaderSize + uint64_t(U32(bytes + 14 + 112)) + U32(bytes + 14 + 116);
    }
};

void CheckLayout(const BmpHeader& h, uint64_t start, uint64_t masksEnd, uint64_t pixelEnd,
                 const ImageSource& source)
{
    const std::string& name = source.name();
    if (h.PixelOffset() < masksEnd) {
        throw FileError(name + ": BMP pixel data at offset " + std::to_string(h.PixelOffset()) +
                        " would overlap its header");
    }
    if (start + pixelEnd > source.size()) throw FileError(name + ": truncated BMP pixel data");
    CheckFileSize(source, start + std::max(pixelEnd, h.ProfileEnd()), "BMP");
}

// Where a checked file's pixels lie and how they are laid out.
struct BmpLayout {
    uint64_t pixels;  // the offset of the first row in the file
    uint32_t width, height;
    bool topDown;
    uint32_t bitsPerPixel;
    bool alpha;  // a mask gives the fourth byte as alpha
    uint64_t rowBytes;

    uint64_t RowOffset(uint32_t y) const { return pixels + uint64_t(topDown ? y : height - 1 - y) * rowBytes; }
};

BmpLayout ReadBmpHeader(ImageSource& source, const DecodeLimits& limits)
{
    const std::string& name = source.name();
    const uint64_t start = source.position();
    BmpHeader h;
    source.ReadExactly(h.bytes, kFileHeaderSize + kInfoHeaderSize, "BMP header");
    const uint32_t headerSize = h.HeaderSize();
    if (headerSize < kInfoHeaderSize || headerSize > kV5HeaderSize) {
        throw FileError(name + ": unsupported BMP header of " + std::to_string(headerSize) + " bytes");
    }
    const uint32_t bitsPerPixel = h.BitsPerPixel();
    const uint32_t compression = h.Compression();
    if (h.Planes() != 1) {
        throw FileError(name + ": BMP of " + std::to_string(h.Planes()) + " planes (expected 1)");
    }
    if (bitsPerPixel != 24 && bitsPerPixel != 32) {
        throw FileError(name + ": unsupported BMP of " + std::to_string(bitsPerPixel) +
                        " bits per pixel (24 and 32 are supported)");
    }
    // Masks follow a 40-byte header, or lie inside a larger one.
    uint64_t masksEnd = kFileHeaderSize + headerSize;
    bool alpha = false;
    if (compression == kBiBitfields && bitsPerPixel == 32) {
        const size_t maskBytes = headerSize > kInfoHeaderSize ? 16 : 12;
        masksEnd = std::max<uint64_t>(masksEnd, kFileHeaderSize + kInfoHeaderSize + maskBytes);
        source.ReadExactly(h.bytes + kFileHeaderSize + kInfoHeaderSize,
                           size_t(masksEnd) - kFileHeaderSize - kInfoHeaderSize, "BMP header");
        if (h.Mask(0) != 0x00FF0000 || h.Mask(1) != 0x0000FF00 || h.Mask(2) != 0x000000FF) {
            throw FileError(name + ": unsupported BMP channel masks");
        }
        // Alpha only where the header gives it a mask; a zero mask (or none,
        // as in a plain 32-bit bitmap) leaves the fourth byte unused.
        const uint32_t alphaMask = maskBytes == 16 ? h.Mask(3) : 0;
        if (alphaMask != 0 && alphaMask != 0xFF000000) {
            throw FileError(name + ": unsupported BMP channel masks");
        }
        alpha = alphaMask != 0;
    } else if (compression != kBiRgb) {
        throw FileError(name + ": compressed BMP images are not supported");
    } else if (headerSize > kInfoHeaderSize) {
        source.ReadExactly(h.bytes + kFileHeaderSize + kInfoHeaderSize, headerSize - kInfoHeaderSize,
                           "BMP header");
    }
    const int64_t width = h.Width();
    const int64_t signedHeight = h.Height();
    if (width <= 0 || signedHeight == 0) throw FileError(name + ": BMP image has no pixels");
    const bool topDown = signedHeight < 0;
    const int64_t height = topDown ? -signedHeight : signedHeight;
    CheckDimensions(uint64_t(width), uint64_t(height), name, limits);

    const uint64_t rowBytes = (uint64_t(width) * bitsPerPixel + 31) / 32 * 4;
    CheckLayout(h, start, masksEnd, h.PixelOffset() + rowBytes * uint64_t(height), source);
    return BmpLayout{start + h.PixelOffset(), uint32_t(width), uint32_t(height), topDown, bitsPerPixel, alpha,
                     rowBytes};
}

// Reads row y into the filter's layout; `row` holds a 32-bit row's bytes.
// True when its alpha is not all zero.
bool ReadBmpRow(ImageSource& source, const BmpLayout& l, uint32_t y, uint8_t* out, uint8_t* alpha,
                std::vector<uint8_t>& row)
{
    source.Seek(l.RowOffset(y));
    if (l.bitsPerPixel == 24) {  // the file's rows are laid out as the picture's
        source.ReadExactly(out, l.rowBytes, "BMP pixel data");
        return false;
    }
    row.resize(l.rowBytes);
    source.ReadExactly(row.data(), l.rowBytes, "BMP pixel data");
    const uint8_t* in = row.data();
    bool anyAlpha = false;
    for (uint32_t x = 0; x < l.width; ++x, in += 4) {
        memcpy(out + 3 * size_t(x), in, 3);
        if (alpha) {
            alpha[x] = in[3];
            anyAlpha |= in[3] != 0;
        }
    }
    return anyAlpha;
}

// Rows top down, each sought where the file has it. A bitmap with alpha is
// read whole: an alpha channel that is zero everywhere means opaque.
class BmpRowReader : public RowReader {
public:
    BmpRowReader(ImageSource& source, const BmpLayout& layout) : source_(source), layout_(layout)
    {
        head_.width = layout.width;
        head_.height = layout.height;
    }

    void Read(const RowBand& band) override
    {
        const size_t stride = size_t(RowStride(head_.width));
        for (uint32_t r = 0; r < band.rows; ++r) {
            ReadBmpRow(source_, layout_, band.firstRow + r, band.bgr + r * stride, nullptr, row_);
        }
    }
    void Finish() override {}
    uint64_t Memory() const override { return layout_.rowBytes; }

private:
    ImageSource& source_;
    BmpLayout layout_;
    std::vector<uint8_t> row_;
};

// The file and info headers of a bottom-up bitmap, 32 bits a pixel with
// alpha, else 24.
std::vector<uint8_t> BmpHead(uint32_t width, uint32_t height, bool alpha, uint64_t rowBytes, const std::string& name)
{
    const uint64_t headerSize = alpha ? kV4HeaderSize : kInfoHeaderSize;
    const uint64_t pixelOffset = kFileHeaderSize + headerSize;
    const uint64_t fileSize = pixelOffset + rowBytes * height;
    if (fileSize > UINT32_MAX || width > INT32_MAX || height > INT32_MAX) {
        throw FileError(name + ": image too large for BMP");
    }
    std::vector<uint8_t> header;
    header.push_back('B');
    header.push_back('M');
    Put32(header, uint32_t(fileSize));
    Put32(header, 0);
    Put32(header, uint32_t(pixelOffset));
    Put32(header, uint32_t(headerSize));
    Put32(header, width);
    Put32(header, height);  // positive: bottom-up
    Put16(header, 1);
    Put16(header, alpha ? 32 : 24);
    Put32(header, alpha ? kBiBitfields : kBiRgb);
    Put32(header, uint32_t(rowBytes * height));
    Put32(header, 2835);  // 72 dots per inch
    Put32(header, 2835);
    Put32(header, 0);
    Put32(header, 0);
    if (alpha) {
        Put32(header, 0x00FF0000);
        Put32(header, 0x0000FF00);
        Put32(header, 0x000000FF);
        Put32(header, 0xFF000000);
        Put32(header, 0x73524742);  // "sRGB"
        header.resize(kFileHeaderSize + kV4HeaderSize, 0);
    }
    return header;
}

uint64_t BmpRowBytes(uint32_t width, bool alpha) { return alpha ? 4 * uint64_t(width) : RowStride(width); }

// One row as the file has it; the picture's padding bytes are unspecified,
// the file's are zero.
void PackBmpRow(const uint8_t* in, const uint8_t* alpha, uint32_t width, std::vector<uint8_t>& row)
{
    if (alpha == nullptr) {
        memcpy(row.data(), in, 3 * size_t(width));
        return;
    }
    for (uint32_t x = 0; x < width; ++x) {
        memcpy(&row[4 * size_t(x)], in + 3 * size_t(x), 3);
        row[4 * size_t(x) + 3] = alpha[x];
    }
}

// Bottom-up, as EncodeBmp writes: each band goes where the file has its
// rows, so the output must be seekable.
class BmpRowWriter : public RowWriter {
public:
    BmpRowWriter(const PictureHead& head, FILE* out, const std::string& name, off_t start)
        : width_(head.width), height_(head.height), alpha_(head.alpha), out_(out), name_(name),
          rowBytes_(BmpRowBytes(head.width, head.alpha)), row_(rowBytes_, 0)
    {
        const std::vector<uint8_t> header = BmpHead(width_, height_, alpha_, rowBytes_, name);
        pixels_ = start + off_t(header.size());
        Check(fwrite(header.data(), 1, header.size(), out) == header.size());
    }

    void Write(const RowBand& band) override
    {
        const size_t stride = size_t(RowStride(width_));
        const uint32_t below = height_ - band.firstRow - band.rows;
        Check(fseeko(out_, pixels_ + off_t(below * rowBytes_), SEEK_SET) == 0);
        for (uint32_t r = band.rows; r-- > 0;) {
            PackBmpRow(band.bgr + r * stride, band.alpha ? band.alpha + size_t(r) * width_ : nullptr, width_, row_);
            Check(fwrite(row_.data(), 1, rowBytes_, out_) == rowBytes_);
        }
    }

    void Finish() override { Check(fseeko(out_, pixels_ + off_t(height_ * rowBytes_), SEEK_SET) == 0); }
    uint64_t Memory() const override { return rowBytes_; }

private:
    void Check(bool written) const
    {
        if (!written) throw FileError(name_ + ": cannot write BMP data");
    }

    uint32_t width_, height_;
    bool alpha_;
    FILE* out_;
    std::string name_;
    uint64_t rowBytes_;
    std::vector<uint8_t> row_;
    off_t pixels_ = 0;
};

}  // namespace

Picture DecodeBmp(ImageSource& source, const DecodeLimits& limits)
{
    const BmpLayout l = ReadBmpHeader(source, limits);
    CheckMemory(Picture::Bytes(l.width, l.height, l.alpha) + l.rowBytes, source.name(), limits);
    Picture picture;
    picture.Allocate(l.width, l.height, l.alpha);
    std::vector<uint8_t> row;
    bool anyAlpha = false;
    for (uint32_t y = 0; y < l.height; ++y) {
        uint8_t* alpha = l.alpha ? picture.alpha.data() + size_t(y) * l.width : nullptr;
        anyAlpha |= ReadBmpRow(source, l, y, picture.Row(y), alpha, row);
    }
    // As common readers do, an alpha channel that is zero everywhere (written
    // by tools that fill the mask but not the bytes) shows an opaque image,
    // not an invisible one.
    if (!anyAlpha) picture.alpha.clear();
    return picture;
}

void EncodeBmp(const Picture& picture, FILE* out, const std::string& name)
{
    const bool alpha = picture.HasAlpha();
    const uint64_t rowBytes = BmpRowBytes(picture.width, alpha);
    const std::vector<uint8_t> header = BmpHead(picture.width, picture.height, alpha, rowBytes, name);
    bool ok = fwrite(header.data(), 1, header.size(), out) == header.size();
    std::vector<uint8_t> row(rowBytes, 0);
    for (uint32_t i = 0; ok && i < picture.height; ++i) {
        const uint32_t y = picture.height - 1 - i;
        PackBmpRow(picture.Row(y), alpha ? picture.alpha.data() + size_t(y) * picture.width : nullptr, picture.width,
                   row);
        ok = fwrite(row.data(), 1, rowBytes, out) == rowBytes;
    }
    if (!ok) throw FileError(name + ": cannot write BMP data");
}

std::unique_ptr<RowReader> OpenBmpRows(ImageSource& source, const DecodeLimits& limits)
{
    const BmpLayout layout = ReadBmpHeader(source, limits);
    if (layout.alpha) return nullptr;
    return std::unique_ptr<RowReader>(new BmpRowReader(source, layout));
}

std::unique_ptr<RowWriter> CreateBmpRowWriter(const PictureHead& head, FILE* out, const std::string& name)
{
    const off_t start = ftello(out);
    if (start < 0 || fseeko(out, start, SEEK_SET) != 0) return nullptr;  // a pipe
    return std::unique_ptr<RowWriter>(new BmpRowWriter(head, out, name, start));
}

// Windows bitmaps, 24-bit and 32-bit, uncompressed, bottom-up or top-down.
// Every header field is checked against the file's size before it is used;
// a fuzz target drives DecodeBmp.
#include <string.h>

#include "codec.h"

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
constexpr uint32_t kBiRgb = 0;
constexpr uint32_t kBiBitfields = 3;

}  // namespace

Picture DecodeBmp(const uint8_t* data, size_t size, const std::string& name,
                  const DecodeLimits& limits)
{
    if (size < kFileHeaderSize + kInfoHeaderSize) throw FileError(name + ": truncated BMP header");
    const uint32_t pixelOffset = U32(data + 10);
    const uint32_t headerSize = U32(data + 14);
    if (headerSize < kInfoHeaderSize) {
        throw FileError(name + ": unsupported BMP header of " + std::to_string(headerSize) + " bytes");
    }
    const int64_t width = S32(data + 18);
    const int64_t signedHeight = S32(data + 22);
    const uint32_t bitsPerPixel = U16(data + 28);
    const uint32_t compression = U32(data + 30);
    if (bitsPerPixel != 24 && bitsPerPixel != 32) {
        throw FileError(name + ": unsupported BMP of " + std::to_string(bitsPerPixel) +
                        " bits per pixel (24 and 32 are supported)");
    }
    bool alphaFromHeader = false;
    if (compression == kBiBitfields && bitsPerPixel == 32) {
        // Masks follow a 40-byte header, or lie inside a larger one.
        const size_t masks = kFileHeaderSize + kInfoHeaderSize;
        const size_t maskBytes = headerSize > kInfoHeaderSize ? 16 : 12;
        if (size < masks + maskBytes) throw FileError(name + ": truncated BMP header");
        if (U32(data + masks) != 0x00FF0000 || U32(data + masks + 4) != 0x0000FF00 ||
            U32(data + masks + 8) != 0x000000FF) {
            throw FileError(name + ": unsupported BMP channel masks");
        }
        alphaFromHeader = maskBytes == 16 && U32(data + masks + 12) == 0xFF000000;
    } else if (compression != kBiRgb) {
        throw FileError(name + ": compressed BMP images are not supported");
    }
    if (width <= 0 || signedHeight == 0) throw FileError(name + ": BMP image has no pixels");
    const bool topDown = signedHeight < 0;
    const int64_t height = topDown ? -signedHeight : signedHeight;
    CheckDimensions(uint64_t(width), uint64_t(height), name, limits);

    const uint64_t rowBytes = (uint64_t(width) * bitsPerPixel + 31) / 32 * 4;
    if (pixelOffset > size || (size - pixelOffset) / rowBytes < uint64_t(height)) {
        throw FileError(name + ": truncated BMP pixel data");
    }

    Picture picture;
    const uint32_t w = uint32_t(width), h = uint32_t(height);
    picture.Allocate(w, h, bitsPerPixel == 32);
    bool anyAlpha = false;
    for (uint32_t y = 0; y < h; ++y) {
        const uint8_t* in = data + pixelOffset + (topDown ? y : h - 1 - y) * rowBytes;
        uint8_t* out = picture.Row(y);
        if (bitsPerPixel == 24) {
            memcpy(out, in, 3 * size_t(w));
            continue;
        }
        uint8_t* alpha = picture.alpha.data() + size_t(y) * w;
        for (uint32_t x = 0; x < w; ++x, in += 4) {
            memcpy(out + 3 * size_t(x), in, 3);
            alpha[x] = in[3];
            anyAlpha |= in[3] != 0;
        }
    }
    // In a plain 32-bit bitmap the fourth byte is often unused and zero:
    // such an image is opaque, not invisible.
    if (bitsPerPixel == 32 && !alphaFromHeader && !anyAlpha) picture.alpha.clear();
    return picture;
}

void EncodeBmp(const Picture& picture, FILE* out, const std::string& name)
{
    const bool alpha = picture.HasAlpha();
    const uint64_t rowBytes = alpha ? 4 * uint64_t(picture.width) : picture.Stride();
    const uint64_t headerSize = alpha ? kV4HeaderSize : kInfoHeaderSize;
    const uint64_t pixelOffset = kFileHeaderSize + headerSize;
    const uint64_t fileSize = pixelOffset + rowBytes * picture.height;
    if (fileSize > UINT32_MAX || picture.width > INT32_MAX || picture.height > INT32_MAX) {
        throw FileError(name + ": image too large for BMP");
    }
    std::vector<uint8_t> header;
    header.push_back('B');
    header.push_back('M');
    Put32(header, uint32_t(fileSize));
    Put32(header, 0);
    Put32(header, uint32_t(pixelOffset));
    Put32(header, uint32_t(headerSize));
    Put32(header, picture.width);
    Put32(header, picture.height);  // positive: bottom-up
    Put16(header, 1);
    Put16(header, alpha ? 32 : 24);
    Put32(header, alpha ? kBiBitfields : kBiRgb);
    Put32(header, uint32_t(rowBytes * picture.height));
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
    bool ok = fwrite(header.data(), 1, header.size(), out) == header.size();
    std::vector<uint8_t> row(rowBytes);
    for (uint32_t i = 0; ok && i < picture.height; ++i) {
        const uint32_t y = picture.height - 1 - i;
        if (!alpha) {
            ok = fwrite(picture.Row(y), 1, rowBytes, out) == rowBytes;
            continue;
        }
        const uint8_t* in = picture.Row(y);
        const uint8_t* a = picture.alpha.data() + size_t(y) * picture.width;
        for (uint32_t x = 0; x < picture.width; ++x) {
            memcpy(&row[4 * size_t(x)], in + 3 * size_t(x), 3);
            row[4 * size_t(x) + 3] = a[x];
        }
        ok = fwrite(row.data(), 1, rowBytes, out) == rowBytes;
    }
    if (!ok) throw FileError(name + ": cannot write BMP data");
}

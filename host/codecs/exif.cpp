#include "exif.h"

namespace {

constexpr uint16_t kOrientationTag = 0x0112;
constexpr uint16_t kShortType = 3;
constexpr uint16_t kRationalType = 5;
constexpr uint16_t kXResolutionTag = 0x011A;
constexpr uint16_t kYResolutionTag = 0x011B;
constexpr uint16_t kResolutionUnitTag = 0x0128;

// Reads through a block of any length: a field that would run past its end
// reads as absent, whatever the block's offsets claim.
struct ExifReader {
    const std::vector<uint8_t>& bytes;
    bool littleEndian;

    bool Holds(size_t offset, size_t size) const
    {
        return offset <= bytes.size() && size <= bytes.size() - offset;
    }
    // The value of `size` bytes at offset; false when they lie beyond the block.
    bool Read(size_t offset, int size, uint32_t& v) const
    {
        if (!Holds(offset, size_t(size))) return false;
        v = 0;
        for (int i = 0; i < size; ++i) {
            const uint32_t b = bytes[offset + size_t(i)];
            v |= littleEndian ? b << (8 * i) : b << (8 * (size - 1 - i));
        }
        return true;
    }
};

// The offset and entry count of the first directory, whose entries all lie
// within the block; false when malformed.
bool FirstDirectory(const std::vector<uint8_t>& exif, ExifReader& reader, size_t& offset,
                    uint32_t& entries)
{
    if (exif.size() < 8) return false;
    if (exif[0] == 'I' && exif[1] == 'I') {
        reader.littleEndian = true;
    } else if (exif[0] != 'M' || exif[1] != 'M') {
        return false;
    }
    uint32_t magic = 0, first = 0;
    if (!reader.Read(2, 2, magic) || magic != 42 || !reader.Read(4, 4, first)) return false;
    offset = first;
    return reader.Read(offset, 2, entries) && reader.Holds(offset + 2, 12 * size_t(entries));
}

}  // namespace

int ExifOrientation(const std::vector<uint8_t>& exif)
{
    ExifReader reader{exif, false};
    size_t offset;
    uint32_t entries;
    if (!FirstDirectory(exif, reader, offset, entries)) return 0;
    for (uint32_t i = 0; i < entries; ++i) {
        const size_t entry = offset + 2 + 12 * size_t(i);
        uint32_t tag = 0, type = 0, value = 0;
        reader.Read(entry, 2, tag);
        reader.Read(entry + 2, 2, type);
        if (tag == kOrientationTag && type == kShortType) {
            reader.Read(entry + 8, 2, value);
            return value >= 1 && value <= 8 ? int(value) : 0;
        }
    }
    return 0;
}

Resolution ExifResolution(const std::vector<uint8_t>& exif)
{
    ExifReader reader{exif, false};
    size_t offset;
    uint32_t entries;
    Resolution r;
    if (!FirstDirectory(exif, reader, offset, entries)) return r;
    uint32_t unit = 2;  // inches unless it says otherwise
    for (uint32_t i = 0; i < entries; ++i) {
        const size_t entry = offset + 2 + 12 * size_t(i);
        uint32_t tag = 0, type = 0, at = 0, numerator = 0, denominator = 0;
        reader.Read(entry, 2, tag);
        reader.Read(entry + 2, 2, type);
        if (tag == kResolutionUnitTag && type == kShortType) reader.Read(entry + 8, 2, unit);
        if ((tag != kXResolutionTag && tag != kYResolutionTag) || type != kRationalType) continue;
        // A rational lies where the entry points.
        if (reader.Read(entry + 8, 4, at) && reader.Read(at, 4, numerator) &&
            reader.Read(size_t(at) + 4, 4, denominator) && denominator != 0) {
            (tag == kXResolutionTag ? r.x : r.y) = double(numerator) / denominator;
        }
    }
    if (unit < 1 || unit > 3) return Resolution();
    r.unit = unit == 1 ? Resolution::kNone : unit == 2 ? Resolution::kInch : Resolution::kCentimetre;
    return r.Known() ? r : Resolution();
}

bool ExifHoldsOnlyOrientation(const std::vector<uint8_t>& exif)
{
    ExifReader reader{exif, false};
    size_t offset;
    uint32_t entries;
    if (!FirstDirectory(exif, reader, offset, entries) || entries != 1 || ExifOrientation(exif) == 0) {
        return false;
    }
    // The next directory's offset may be missing altogether: then there is none.
    uint32_t next = 0;
    reader.Read(offset + 14, 4, next);
    return next == 0;
}

std::vector<uint8_t> ExifWithOrientation(int orientation)
{
    return {'I', 'I', 42, 0, 8, 0, 0, 0,                               // header, directory at 8
            1, 0,                                                      // one entry
            0x12, 0x01, kShortType, 0, 1, 0, 0, 0, uint8_t(orientation), 0, 0, 0,
            0, 0, 0, 0};                                               // no next directory
}

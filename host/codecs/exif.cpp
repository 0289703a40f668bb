#include "exif.h"

namespace {

constexpr uint16_t kOrientationTag = 0x0112;
constexpr uint16_t kShortType = 3;

struct ExifReader {
    const std::vector<uint8_t>& bytes;
    bool littleEndian;

    uint32_t At(size_t offset, int size) const
    {
        uint32_t v = 0;
        for (int i = 0; i < size; ++i) {
            const uint32_t b = bytes[offset + i];
            v |= littleEndian ? b << (8 * i) : b << (8 * (size - 1 - i));
        }
        return v;
    }
};

// The offset and entry count of the first directory; false when malformed.
bool FirstDirectory(const std::vector<uint8_t>& exif, ExifReader& reader, size_t& offset,
                    uint32_t& entries)
{
    if (exif.size() < 8) return false;
    if (exif[0] == 'I' && exif[1] == 'I') {
        reader.littleEndian = true;
    } else if (exif[0] != 'M' || exif[1] != 'M') {
        return false;
    }
    if (reader.At(2, 2) != 42) return false;
    offset = reader.At(4, 4);
    if (offset > exif.size() - 2) return false;
    entries = reader.At(offset, 2);
    return (exif.size() - offset - 2) / 12 >= entries;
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
        if (reader.At(entry, 2) == kOrientationTag && reader.At(entry + 2, 2) == kShortType) {
            const uint32_t value = reader.At(entry + 8, 2);
            return value >= 1 && value <= 8 ? int(value) : 0;
        }
    }
    return 0;
}

bool ExifHoldsOnlyOrientation(const std::vector<uint8_t>& exif)
{
    ExifReader reader{exif, false};
    size_t offset;
    uint32_t entries;
    return FirstDirectory(exif, reader, offset, entries) && entries == 1 &&
           ExifOrientation(exif) != 0 && reader.At(offset + 14, 4) == 0;
}

std::vector<uint8_t> ExifWithOrientation(int orientation)
{
    return {'I', 'I', 42, 0, 8, 0, 0, 0,                               // header, directory at 8
            1, 0,                                                      // one entry
            0x12, 0x01, kShortType, 0, 1, 0, 0, 0, uint8_t(orientation), 0, 0, 0,
            0, 0, 0, 0};                                               // no next directory
}

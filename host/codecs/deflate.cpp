#include "deflate.h"

#include <string.h>

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <memory>
#include <new>

namespace {

struct CompressorFreer {
    void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};
using Compressor = std::unique_ptr<libdeflate_compressor, CompressorFreer>;

// Raw deflate data read bit by bit, least significant bit first.
class BitReader {
public:
    BitReader(const uint8_t* data, size_t size) : data_(data), bits_(uint64_t(size) * 8) {}

    bool Take(int count, uint32_t& value)
    {
        if (bits_ - position_ < uint64_t(count)) return false;
        value = 0;
        for (int i = 0; i < count; ++i, ++position_) {
            value |= uint32_t(data_[position_ >> 3] >> (position_ & 7) & 1) << i;
        }
        return true;
    }
    void AlignToByte() { position_ = (position_ + 7) & ~uint64_t(7); }
    bool Skip(uint64_t bytes)
    {
        if ((bits_ - position_) / 8 < bytes) return false;
        position_ += bytes * 8;
        return true;
    }
    uint64_t position() const { return position_; }

private:
    const uint8_t* data_;
    uint64_t bits_;
    uint64_t position_ = 0;
};

// A canonical Huffman code: how many codes of each length, and the symbols
// in code order.
struct HuffmanCode {
    static constexpr int kMaxLength = 15;
    uint16_t count[kMaxLength + 1] = {};
    uint16_t symbol[288] = {};

    void Build(const uint8_t* lengths, int symbols)
    {
        uint16_t offset[kMaxLength + 2] = {};
        for (int s = 0; s < symbols; ++s) ++count[lengths[s]];
        count[0] = 0;
        for (int l = 1; l <= kMaxLength; ++l) offset[l + 1] = uint16_t(offset[l] + count[l]);
        for (int s = 0; s < symbols; ++s) {
            if (lengths[s]) symbol[offset[lengths[s]]++] = uint16_t(s);
        }
    }

    bool Decode(BitReader& in, uint32_t& value) const
    {
        int code = 0, first = 0, index = 0;
        for (int l = 1; l <= kMaxLength; ++l) {
            uint32_t bit;
            if (!in.Take(1, bit)) return false;
            code |= int(bit);
            if (code - count[l] < first) {
                value = symbol[index + code - first];
                return true;
            }
            index += count[l];
            first = (first + count[l]) << 1;
            code <<= 1;
        }
        return false;
    }
};

constexpr uint8_t kLengthExtraBits[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                          2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr uint8_t kDistanceExtraBits[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                            6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

// The code lengths of a dynamic block's two codes, themselves coded.
bool ReadDynamicCodes(BitReader& in, HuffmanCode& literals, HuffmanCode& distances)
{
    static constexpr uint8_t kOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5,
                                           11, 4, 12, 3, 13, 2, 14, 1, 15};
    uint32_t hlit, hdist, hclen;
    if (!in.Take(5, hlit) || !in.Take(5, hdist) || !in.Take(4, hclen)) return false;
    const uint32_t nlit = hlit + 257, ndist = hdist + 1;
    if (nlit > 286 || ndist > 30) return false;
    uint8_t codeLengths[19] = {};
    for (uint32_t i = 0; i < hclen + 4; ++i) {
        uint32_t v;
        if (!in.Take(3, v)) return false;
        codeLengths[kOrder[i]] = uint8_t(v);
    }
    HuffmanCode lengthCode;
    lengthCode.Build(codeLengths, 19);
    uint8_t lengths[286 + 30] = {};
    for (uint32_t i = 0; i < nlit + ndist;) {
        uint32_t symbol, repeat;
        if (!lengthCode.Decode(in, symbol)) return false;
        if (symbol < 16) {
            lengths[i++] = uint8_t(symbol);
            continue;
        }
        uint8_t value = 0;
        if (symbol == 16) {
            if (i == 0 || !in.Take(2, repeat)) return false;
            value = lengths[i - 1];
            repeat += 3;
        } else if (!in.Take(symbol == 17 ? 3 : 7, repeat)) {
            return false;
        } else {
            repeat += symbol == 17 ? 3 : 11;
        }
        if (i + repeat > nlit + ndist) return false;
        while (repeat--) lengths[i++] = value;
    }
    literals.Build(lengths, int(nlit));
    distances.Build(lengths + nlit, int(ndist));
    return true;
}

// Walks the symbols of one Huffman-coded block up to its end code.
bool SkipCodedBlock(BitReader& in, const HuffmanCode& literals, const HuffmanCode& distances)
{
    for (;;) {
        uint32_t symbol, extra, distance;
        if (!literals.Decode(in, symbol)) return false;
        if (symbol < 256) continue;
        if (symbol == 256) return true;
        if (symbol > 285 || !in.Take(kLengthExtraBits[symbol - 257], extra)) return false;
        if (!distances.Decode(in, distance) || distance > 29 ||
            !in.Take(kDistanceExtraBits[distance], extra)) {
            return false;
        }
    }
}

// Finds where the last block of a raw deflate stream begins and where the
// stream ends, in bits; false unless the data is exactly one stream.
bool FindLastBlock(const uint8_t* data, size_t size, uint64_t& lastHeader, uint64_t& end)
{
    BitReader in(data, size);
    for (uint32_t final = 0; !final;) {
        lastHeader = in.position();
        uint32_t type;
        if (!in.Take(1, final) || !in.Take(2, type)) return false;
        if (type == 0) {
            in.AlignToByte();
            uint32_t length, complement;
            if (!in.Take(16, length) || !in.Take(16, complement) || (length ^ complement) != 0xFFFF ||
                !in.Skip(length)) {
                return false;
            }
        } else if (type == 1) {
            static const HuffmanCode fixedLiterals = [] {
                uint8_t lengths[288];
                std::fill(lengths, lengths + 144, 8);
                std::fill(lengths + 144, lengths + 256, 9);
                std::fill(lengths + 256, lengths + 280, 7);
                std::fill(lengths + 280, lengths + 288, 8);
                HuffmanCode code;
                code.Build(lengths, 288);
                return code;
            }();
            static const HuffmanCode fixedDistances = [] {
                uint8_t lengths[30];
                std::fill(lengths, lengths + 30, 5);
                HuffmanCode code;
                code.Build(lengths, 30);
                return code;
            }();
            if (!SkipCodedBlock(in, fixedLiterals, fixedDistances)) return false;
        } else if (type == 2) {
            HuffmanCode literals, distances;
            if (!ReadDynamicCodes(in, literals, distances) || !SkipCodedBlock(in, literals, distances)) {
                return false;
            }
        } else {
            return false;
        }
    }
    end = in.position();
    return (end + 7) / 8 == size;
}

// libdeflate compresses faster and smaller than zlib but ends each stream
// with a final block. Clearing that block's final bit and closing with an
// empty stored block turns the stream into a segment that ends on a flush,
// as zlib's full flush would. False when the stream cannot be walked.
bool DeflateSegmentFast(libdeflate_compressor* compressor, const uint8_t* data, size_t size,
                        bool last, std::vector<uint8_t>& out)
{
    out.resize(libdeflate_deflate_compress_bound(compressor, size) + 5);
    const size_t written = libdeflate_deflate_compress(compressor, data, size, out.data(), out.size());
    if (written == 0) return false;
    out.resize(written);
    if (last) return true;
    uint64_t lastHeader, end;
    if (!FindLastBlock(out.data(), out.size(), lastHeader, end)) return false;
    out[lastHeader / 8] &= uint8_t(~(1u << (lastHeader % 8)));
    // The stored block's three header bits are zero, as is the padding
    // after `end`; they take a byte of their own if the last has no room.
    if (end + 3 > uint64_t(out.size()) * 8) out.push_back(0);
    out.insert(out.end(), {0x00, 0x00, 0xFF, 0xFF});
    return true;
}

// zlib takes at most 4 GiB per call; feeding it in pieces keeps size_t whole.
constexpr size_t kPiece = size_t(1) << 30;

bool Compress(z_stream& z, const uint8_t* data, size_t size, int flush, std::vector<uint8_t>& out)
{
    out.resize(deflateBound(&z, uLong(std::min(size, kPiece))) + 16);
    size_t written = 0;
    size_t offset = 0;
    for (;;) {
        const size_t piece = std::min(size - offset, kPiece);
        const bool end = offset + piece == size;
        z.next_in = const_cast<Bytef*>(data + offset);
        z.avail_in = uInt(piece);
        int status;
        do {
            if (out.size() - written < 64) out.resize(out.size() + out.size() / 2 + 64);
            z.next_out = out.data() + written;
            z.avail_out = uInt(std::min(out.size() - written, kPiece));
            status = deflate(&z, end ? flush : Z_NO_FLUSH);
            written = size_t(z.next_out - out.data());
            if (status == Z_STREAM_ERROR) return false;
        } while (z.avail_out == 0 || (end && flush == Z_FINISH && status != Z_STREAM_END));
        offset += piece;
        if (end) break;
    }
    out.resize(written);
    return true;
}

}  // namespace

bool DeflateSegment(const uint8_t* data, size_t size, int level, bool filtered, bool last,
                    std::vector<uint8_t>& out)
{
    // Out of memory for libdeflate means out of memory, not other bytes.
    if (level > 0) {
        Compressor compressor(libdeflate_alloc_compressor(level));
        if (!compressor) return false;
        if (DeflateSegmentFast(compressor.get(), data, size, last, out)) return true;
    }
    z_stream z{};
    if (deflateInit2(&z, level, Z_DEFLATED, -15, 8, filtered ? Z_FILTERED : Z_DEFAULT_STRATEGY) !=
        Z_OK) {
        return false;
    }
    const bool ok = Compress(z, data, size, last ? Z_FINISH : Z_FULL_FLUSH, out);
    deflateEnd(&z);
    return ok;
}

void ZlibHeader(int level, uint8_t header[2])
{
    const int flevel = level < 2 ? 0 : level < 6 ? 1 : level == 6 ? 2 : 3;
    header[0] = 0x78;  // deflate, 32 KiB window
    header[1] = uint8_t(flevel << 6);
    header[1] = uint8_t(header[1] + 31 - (header[0] * 256 + header[1]) % 31);
}

uint32_t Adler32(const uint8_t* data, size_t size)
{
    uLong adler = adler32(0, nullptr, 0);
    for (size_t offset = 0; offset < size; offset += kPiece) {
        adler = adler32(adler, data + offset, uInt(std::min(size - offset, kPiece)));
    }
    return uint32_t(adler);
}

uint32_t Adler32Combine(uint32_t first, uint32_t second, size_t secondSize)
{
    return uint32_t(adler32_combine64(first, second, z_off64_t(secondSize)));
}

bool ZlibCompress(const uint8_t* data, size_t size, int level, std::vector<uint8_t>& out)
{
    Compressor compressor(libdeflate_alloc_compressor(level));
    if (!compressor) return false;
    out.resize(libdeflate_zlib_compress_bound(compressor.get(), size));
    out.resize(libdeflate_zlib_compress(compressor.get(), data, size, out.data(), out.size()));
    if (!out.empty()) return true;
    z_stream z{};
    if (deflateInit(&z, level) != Z_OK) return false;
    const bool ok = Compress(z, data, size, Z_FINISH, out);
    deflateEnd(&z);
    return ok;
}

namespace {

// Inflates the stream into `out` (room for `limit` bytes) when given, else
// only counts its bytes, `produced`.
Inflated Inflate(const uint8_t* data, size_t size, size_t limit, uint8_t* out, size_t& produced)
{
    z_stream z{};
    const int init = inflateInit(&z);
    if (init != Z_OK) return init == Z_MEM_ERROR ? Inflated::kOutOfMemory : Inflated::kCorrupt;
    z.next_in = const_cast<Bytef*>(data);
    z.avail_in = uInt(std::min(size, kPiece));
    produced = 0;
    int status = Z_OK;
    uint8_t buffer[1 << 14];
    while (status == Z_OK) {
        z.next_out = buffer;
        z.avail_out = sizeof buffer;
        status = inflate(&z, Z_NO_FLUSH);
        const size_t n = sizeof buffer - z.avail_out;
        if (n > limit - produced) {
            inflateEnd(&z);
            return Inflated::kBeyondLimit;
        }
        if (out && n > 0) memcpy(out + produced, buffer, n);
        produced += n;
        if (status == Z_BUF_ERROR && n > 0) status = Z_OK;
    }
    inflateEnd(&z);
    if (status == Z_MEM_ERROR) return Inflated::kOutOfMemory;
    return status == Z_STREAM_END ? Inflated::kDone : Inflated::kCorrupt;
}

}  // namespace

Inflated ZlibDecompress(const uint8_t* data, size_t size, size_t limit, std::vector<uint8_t>& out)
{
    out.clear();
    size_t bytes = 0;
    const Inflated counted = Inflate(data, size, limit, nullptr, bytes);
    if (counted != Inflated::kDone) return counted;
    try {
        out.resize(bytes);
    } catch (const std::bad_alloc&) {
        return Inflated::kOutOfMemory;
    }
    size_t again = 0;
    const Inflated result = Inflate(data, size, bytes, out.data(), again);
    if (result != Inflated::kDone) out.clear();
    return result;
}

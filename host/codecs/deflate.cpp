#include "deflate.h"

#include <string.h>

#include <libdeflate.h>
#include <zlib.h>

#include <string.h>

#include <algorithm>
#include <memory>
#include <new>

namespace {

struct CompressorFreer {
    void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};
using Compressor = std::unique_ptr<libdeflate_compressor, CompressorFreer>;

// Raw deflate data read least significant bit first, up to 57 bits at a
// time; bits past the end read as zero.
class BitReader {
public:
    BitReader(const uint8_t* data, size_t size) : data_(data), size_(size), bits_(uint64_t(size) * 8) {}

    uint64_t Peek() const
    {
        const size_t at = size_t(position_ >> 3);
        uint8_t bytes[8] = {};
        if (size_ - std::min(at, size_) >= 8) {
            memcpy(bytes, data_ + at, 8);
        } else if (at < size_) {
            memcpy(bytes, data_ + at, size_ - at);
        }
        uint64_t word = 0;
        for (int i = 7; i >= 0; --i) word = word << 8 | bytes[i];
        return word >> (position_ & 7);
    }
    bool Advance(uint64_t count)
    {
        if (bits_ - position_ < count) return false;
        position_ += count;
        return true;
    }
    bool Take(int count, uint32_t& value)
    {
        value = uint32_t(Peek() & ((uint64_t(1) << count) - 1));
        return Advance(uint64_t(count));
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
    size_t size_;
    uint64_t bits_;
    uint64_t position_ = 0;
};

constexpr uint8_t kLengthExtraBits[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                          2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr uint8_t kDistanceExtraBits[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                            6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

// A Huffman code as a table indexed by the next 15 bits of input. The
// walker needs no symbol, only how many bits one takes with its extra bits
// and what comes after it, so that is what an entry holds; 0 where no code
// is.
class SkipTable {
public:
    static constexpr int kMaxLength = 15;
    static constexpr uint16_t kLiteral = 0, kLength = 1 << 10, kEnd = 2 << 10;

    // `literals` picks the literal/length alphabet, else the distances'.
    void Build(const uint8_t* lengths, int symbols, bool literals)
    {
        std::fill(entry_, entry_ + (1 << kMaxLength), uint16_t(0));
        uint16_t count[kMaxLength + 1] = {};
        for (int s = 0; s < symbols; ++s) ++count[lengths[s]];
        count[0] = 0;
        uint32_t next[kMaxLength + 1] = {};
        for (int l = 1, code = 0; l <= kMaxLength; ++l) {
            code = (code + count[l - 1]) << 1;
            next[l] = uint32_t(code);
        }
        for (int s = 0; s < symbols; ++s) {
            const int length = lengths[s];
            if (length == 0) continue;
            const uint32_t code = next[length]++;
            if (code >> length) continue;  // over-subscribed: no such code
            const uint16_t value = Entry(s, length, literals);
            if (value == 0) continue;
            for (uint32_t i = Reversed(code, length); i < (1u << kMaxLength); i += 1u << length) {
                entry_[i] = value;
            }
        }
    }
    uint16_t Lookup(uint64_t bits) const { return entry_[bits & ((1u << kMaxLength) - 1)]; }
    static uint32_t Bits(uint16_t entry) { return entry & 0x3FF; }
    static uint16_t Kind(uint16_t entry) { return entry & 0xC00; }

private:
    static uint16_t Entry(int symbol, int length, bool literals)
    {
        if (!literals) return symbol < 30 ? uint16_t(length + kDistanceExtraBits[symbol]) : 0;
        if (symbol < 256) return uint16_t(length | kLiteral);
        if (symbol == 256) return uint16_t(length | kEnd);
        if (symbol > 285) return 0;
        return uint16_t((length + kLengthExtraBits[symbol - 257]) | kLength);
    }
    static uint32_t Reversed(uint32_t code, int length)
    {
        uint32_t r = 0;
        for (int i = 0; i < length; ++i, code >>= 1) r = r << 1 | (code & 1);
        return r;
    }
    uint16_t entry_[1 << kMaxLength];
};

// The code lengths of a dynamic block's two codes, themselves coded.
bool ReadDynamicCodes(BitReader& in, SkipTable& literals, SkipTable& distances)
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
    // The code-length code is small: its symbols are read one by one by
    // matching the canonical codes bit by bit.
    uint16_t count[8] = {};
    uint8_t symbols[19];
    for (int s = 0; s < 19; ++s) ++count[codeLengths[s]];
    count[0] = 0;
    for (int l = 1, n = 0; l < 8; ++l) {
        for (int s = 0; s < 19; ++s) {
            if (codeLengths[s] == l) symbols[n++] = uint8_t(s);
        }
    }
    auto decode = [&](uint32_t& symbol) {
        int code = 0, first = 0, index = 0;
        for (int l = 1; l < 8; ++l) {
            uint32_t bit;
            if (!in.Take(1, bit)) return false;
            code |= int(bit);
            if (code - count[l] < first) {
                symbol = symbols[index + code - first];
                return true;
            }
            index += count[l];
            first = (first + count[l]) << 1;
            code <<= 1;
        }
        return false;
    };
    uint8_t lengths[286 + 30] = {};
    for (uint32_t i = 0; i < nlit + ndist;) {
        uint32_t symbol, repeat;
        if (!decode(symbol)) return false;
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
    literals.Build(lengths, int(nlit), true);
    distances.Build(lengths + nlit, int(ndist), false);
    return true;
}

// Walks the symbols of one Huffman-coded block up to its end code.
bool SkipCodedBlock(BitReader& in, const SkipTable& literals, const SkipTable& distances)
{
    for (;;) {
        const uint16_t symbol = literals.Lookup(in.Peek());
        if (symbol == 0 || !in.Advance(SkipTable::Bits(symbol))) return false;
        if (SkipTable::Kind(symbol) == SkipTable::kEnd) return true;
        if (SkipTable::Kind(symbol) == SkipTable::kLiteral) continue;
        const uint16_t distance = distances.Lookup(in.Peek());
        if (distance == 0 || !in.Advance(SkipTable::Bits(distance))) return false;
    }
}

// Finds where the last block of a raw deflate stream begins and where the
// stream ends, in bits; false unless the data is exactly one stream.
bool FindLastBlock(const uint8_t* data, size_t size, uint64_t& lastHeader, uint64_t& end)
{
    BitReader in(data, size);
    // Two tables of 64 KiB each: on the heap, not the stack.
    std::unique_ptr<SkipTable[]> tables(new (std::nothrow) SkipTable[2]);
    if (!tables) return false;
    SkipTable& literals = tables[0];
    SkipTable& distances = tables[1];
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
            uint8_t lengths[288];
            std::fill(lengths, lengths + 144, 8);
            std::fill(lengths + 144, lengths + 256, 9);
            std::fill(lengths + 256, lengths + 280, 7);
            std::fill(lengths + 280, lengths + 288, 8);
            literals.Build(lengths, 288, true);
            std::fill(lengths, lengths + 30, 5);
            distances.Build(lengths, 30, false);
            if (!SkipCodedBlock(in, literals, distances)) return false;
        } else if (type == 2) {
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

// zlib with `strategy`, ending on a full flush unless `last`.
bool DeflateZlib(const uint8_t* data, size_t size, int level, int memLevel, int strategy, bool last,
                 std::vector<uint8_t>& out)
{
    z_stream z{};
    if (deflateInit2(&z, level, Z_DEFLATED, -15, memLevel, strategy) != Z_OK) return false;
    const bool ok = Compress(z, data, size, last ? Z_FINISH : Z_FULL_FLUSH, out);
    deflateEnd(&z);
    return ok;
}

// The ways to compress PNG-filtered rows. In photographs, mostly small
// residuals that hardly repeat, a match of a few bytes costs more than its
// literals would, and libdeflate's parser takes such matches. zlib's
// run-length strategy takes none: on such rows it comes out smaller than
// libdeflate's best at the same speed. zlib's filtered strategy (what
// libpng writes) keeps only matches of six bytes or more, and wins where
// rows repeat a little, in smooth skies and backgrounds, but costs about
// three times as much. Where rows do repeat, libdeflate's matches win.
enum class Way { kMatches, kRuns, kFiltered };

bool DeflateRuns(const uint8_t* data, size_t size, bool last, std::vector<uint8_t>& out)
{
    return DeflateZlib(data, size, Z_DEFAULT_COMPRESSION, 9, Z_RLE, last, out);
}

// A slice from the middle of the segment decides. Matches and runs are
// tried on it, and the filtered strategy too when those two come within
// kClose of each other: it falls between them, and on the photographs
// measured it never won where either was far ahead. It is taken only when
// it saves kWorthIt more than the better of the two, to pay for its time.
// Segments of more than kMaxFilteredTrial bytes, strips of pictures over
// 2048 pixels wide, skip it: on an 8000-wide photograph it saved nothing
// and slowed the encoding by 40%.
constexpr size_t kMinSample = size_t(64) << 10;
constexpr size_t kMaxFilteredTrial = size_t(320) << 10;
constexpr double kClose = 0.10, kWorthIt = 0.005;

// Sets `way` from the sample; false when out of memory, which must not
// pick another way.
bool ChooseWay(libdeflate_compressor* compressor, const uint8_t* data, size_t size, int level, Way& way)
{
    const size_t sample = std::min(size, std::max(kMinSample, size / 8));
    const uint8_t* slice = data + (size - sample) / 2;
    std::vector<uint8_t> tried(libdeflate_deflate_compress_bound(compressor, sample));
    const size_t matched = libdeflate_deflate_compress(compressor, slice, sample, tried.data(), tried.size());
    if (!DeflateRuns(slice, sample, true, tried)) return false;
    const size_t runs = tried.size();
    if (matched == 0) {
        way = Way::kRuns;
        return true;
    }
    way = runs < matched ? Way::kRuns : Way::kMatches;
    const double better = double(std::min(runs, matched)), worse = double(std::max(runs, matched));
    if (size > kMaxFilteredTrial || worse > better * (1 + kClose)) return true;
    if (!DeflateZlib(slice, sample, level, 8, Z_FILTERED, true, tried)) return false;
    if (double(tried.size()) < better * (1 - kWorthIt)) way = Way::kFiltered;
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
        Way way = Way::kMatches;
        if (filtered && !ChooseWay(compressor.get(), data, size, level, way)) return false;
        if (way == Way::kRuns) return DeflateRuns(data, size, last, out);
        if (way == Way::kMatches && DeflateSegmentFast(compressor.get(), data, size, last, out)) return true;
    }
    return DeflateZlib(data, size, level, 8, filtered ? Z_FILTERED : Z_DEFAULT_STRATEGY, last, out);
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

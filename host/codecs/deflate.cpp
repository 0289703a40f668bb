#include "deflate.h"

#include <zlib.h>

#include <algorithm>

namespace {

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
    z_stream z{};
    if (deflateInit(&z, level) != Z_OK) return false;
    const bool ok = Compress(z, data, size, Z_FINISH, out);
    deflateEnd(&z);
    return ok;
}

bool ZlibDecompress(const uint8_t* data, size_t size, size_t limit, std::vector<uint8_t>& out)
{
    z_stream z{};
    if (inflateInit(&z) != Z_OK) return false;
    out.clear();
    z.next_in = const_cast<Bytef*>(data);
    z.avail_in = uInt(std::min(size, kPiece));
    int status = Z_OK;
    uint8_t buffer[1 << 14];
    while (status == Z_OK) {
        z.next_out = buffer;
        z.avail_out = sizeof buffer;
        status = inflate(&z, Z_NO_FLUSH);
        const size_t produced = sizeof buffer - z.avail_out;
        if (produced > limit - out.size()) {
            status = Z_MEM_ERROR;
            break;
        }
        out.insert(out.end(), buffer, buffer + produced);
        if (status == Z_BUF_ERROR && produced > 0) status = Z_OK;
    }
    inflateEnd(&z);
    return status == Z_STREAM_END;
}

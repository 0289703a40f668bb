// WebP through libwebp: lossy or lossless, with alpha; its ICC profile,
// EXIF and XMP chunks read from the file's chunks here and written by
// libwebp's muxer. The decoder needs the whole file in memory, so the
// file's size counts against the memory limit.
#include <stdio.h>
#include <string.h>

#include <webp/decode.h>
#include <webp/encode.h>
#include <webp/mux.h>

#include <algorithm>
#include <memory>

#include "formats.h"

namespace {

// The largest width and height the format holds.
constexpr uint32_t kMaxSide = 16383;

uint32_t LittleEndian32(const uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Calls visit(fourcc, body, size) for each whole chunk after the RIFF
// header, in order, up to the first that is cut off.
template <typename Visit>
void ForEachChunk(const std::vector<uint8_t>& file, Visit visit)
{
    for (size_t at = 12; file.size() >= at && file.size() - at >= 8;) {
        const uint32_t size = LittleEndian32(&file[at + 4]);
        if (size > file.size() - at - 8) return;
        visit(&file[at], &file[at + 8], size_t(size));
        at += 8 + size_t(size) + (size & 1);
    }
}

bool IsMetadataChunk(const uint8_t* fourcc)
{
    return memcmp(fourcc, "ICCP", 4) == 0 || memcmp(fourcc, "EXIF", 4) == 0 || memcmp(fourcc, "XMP ", 4) == 0;
}

// The bytes the metadata chunks' copies take.
uint64_t MetadataChunkBytes(const std::vector<uint8_t>& file)
{
    uint64_t bytes = 0;
    ForEachChunk(file, [&bytes](const uint8_t* fourcc, const uint8_t*, size_t size) {
        if (IsMetadataChunk(fourcc)) bytes += size;
    });
    return bytes;
}

// The first ICCP, EXIF and XMP chunks of an extended file (whose first
// chunk is VP8X); what its header's flags promise but the file does not
// hold is named.
void ReadMetadataChunks(const std::vector<uint8_t>& file, const std::string& name, NoticeSink notice,
                        Metadata& m)
{
    if (file.size() < 30 || memcmp(&file[12], "VP8X", 4) != 0) return;
    const uint8_t flags = file[20];
    struct Kind {
        const char* fourcc;
        uint8_t flag;
        const char* what;
        std::vector<uint8_t>& out;
    };
    Kind kinds[] = {{"ICCP", 0x20, "ICC profile", m.icc}, {"EXIF", 0x08, "EXIF", m.exif},
                    {"XMP ", 0x04, "XMP", m.xmp}};
    ForEachChunk(file, [&kinds](const uint8_t* fourcc, const uint8_t* body, size_t size) {
        for (Kind& kind : kinds) {
            if (memcmp(fourcc, kind.fourcc, 4) == 0 && kind.out.empty()) kind.out.assign(body, body + size);
        }
    });
    for (const Kind& kind : kinds) {
        if ((flags & kind.flag) != 0 && kind.out.empty()) {
            notice(name + ": " + kind.what + " left out: the header promises one the file does not hold");
        }
    }
}

struct MuxFreer {
    void operator()(WebPMux* mux) const { WebPMuxDelete(mux); }
};

struct PictureFreer {
    void operator()(WebPPicture* picture) const { WebPPictureFree(picture); }
};

// Adds the metadata chunks to an encoded image; false on failure, with
// `outOfMemory` when that was the reason.
bool Mux(const uint8_t* image, size_t size, const Metadata& m, WebPData& assembled, bool& outOfMemory)
{
    const WebPData bitstream{image, size};
    std::unique_ptr<WebPMux, MuxFreer> mux(WebPMuxCreate(&bitstream, 0));
    // The bitstream is libwebp's own, so only memory can be lacking.
    outOfMemory = !mux;
    if (!mux) return false;
    const struct {
        const char* fourcc;
        const std::vector<uint8_t>& bytes;
    } chunks[] = {{"ICCP", m.icc}, {"EXIF", m.exif}, {"XMP ", m.xmp}};
    for (const auto& chunk : chunks) {
        const WebPData data{chunk.bytes.data(), chunk.bytes.size()};
        if (chunk.bytes.empty()) continue;
        const WebPMuxError error = WebPMuxSetChunk(mux.get(), chunk.fourcc, &data, 0);
        outOfMemory = error == WEBP_MUX_MEMORY_ERROR;
        if (error != WEBP_MUX_OK) return false;
    }
    const WebPMuxError error = WebPMuxAssemble(mux.get(), &assembled);
    outOfMemory = error == WEBP_MUX_MEMORY_ERROR;
    return error == WEBP_MUX_OK;
}

}  // namespace

Picture DecodeWebp(ImageSource& source, const DecodeLimits& limits, NoticeSink notice)
{
    const std::string& name = source.name();
    // The RIFF header gives the file's length, beyond which nothing is read.
    uint8_t header[8];
    const uint64_t start = source.position();
    source.ReadExactly(header, sizeof header, "WebP header");
    source.Seek(start);
    const uint64_t riffBytes = 8 + (uint64_t(header[4]) | header[5] << 8 | header[6] << 16 |
                                    uint64_t(header[7]) << 24);
    CheckFileSize(source, start + riffBytes, "WebP");
    const uint64_t length = std::min(source.left(), riffBytes);
    CheckMemory(length, name, limits);
    std::vector<uint8_t> file(length);
    source.ReadExactly(file.data(), file.size(), "WebP");

    WebPBitstreamFeatures features;
    if (WebPGetFeatures(file.data(), file.size(), &features) != VP8_STATUS_OK) {
        throw FileError(name + ": corrupt WebP: unreadable header");
    }
    if (features.has_animation) throw FileError(name + ": animated WebP images are not supported");
    CheckDimensions(uint64_t(features.width), uint64_t(features.height), name, limits);
    const uint32_t width = uint32_t(features.width), height = uint32_t(features.height);
    const bool alpha = features.has_alpha != 0;
    const uint64_t bgra = alpha ? 4 * uint64_t(width) * height : 0;
    // The lossless decoder works on a whole image of 32-bit pixels of its own.
    const uint64_t work = features.format == 2 ? 4 * uint64_t(width) * height : 0;
    CheckMemory(Picture::Bytes(width, height, alpha) + file.size() + bgra + work + MetadataChunkBytes(file),
                name, limits);

    Picture picture;
    picture.Allocate(width, height, alpha);
    WebPDecoderConfig config;
    if (!WebPInitDecoderConfig(&config)) throw FileError(name + ": cannot read WebP: wrong libwebp version");
    PixelBytes bgraPixels;  // left unwritten: pages libwebp never reaches stay unused
    WebPDecBuffer& output = config.output;
    output.is_external_memory = 1;
    if (alpha) {
        bgraPixels.resize(bgra);
        output.colorspace = MODE_BGRA;
        output.u.RGBA = {bgraPixels.data(), int(4 * width), bgraPixels.size()};
    } else {
        output.colorspace = MODE_BGR;
        output.u.RGBA = {picture.bgr.data(), int(picture.Stride()), picture.bgr.size()};
    }
    const VP8StatusCode status = WebPDecode(file.data(), file.size(), &config);
    WebPFreeDecBuffer(&output);
    if (status == VP8_STATUS_OUT_OF_MEMORY) throw FileError(name + ": out of memory");
    if (status != VP8_STATUS_OK) throw FileError(name + ": corrupt or truncated WebP");
    for (uint32_t y = 0; alpha && y < height; ++y) {
        const uint8_t* in = &bgraPixels[4 * size_t(y) * width];
        uint8_t* out = picture.Row(y);
        uint8_t* a = picture.alpha.data() + size_t(y) * width;
        for (uint32_t x = 0; x < width; ++x, in += 4) {
            memcpy(out + 3 * size_t(x), in, 3);
            a[x] = in[3];
        }
    }
    ReadMetadataChunks(file, name, notice, picture.metadata);
    return picture;
}

void EncodeWebp(const Picture& picture, const EncodeSettings& settings, FILE* out,
                const std::string& name)
{
    if (picture.width > kMaxSide || picture.height > kMaxSide) {
        throw FileError(name + ": " + std::to_string(picture.width) + " x " +
                        std::to_string(picture.height) + " pixels is too large for WebP (" +
                        std::to_string(kMaxSide) + " a side at most)");
    }
    WebPConfig config;
    if (!WebPConfigInit(&config)) throw FileError(name + ": cannot write WebP: wrong libwebp version");
    config.lossless = settings.lossless ? 1 : 0;
    config.quality = settings.lossless ? 75.0f : float(settings.quality);
    config.exact = 1;  // colours under transparent pixels stay as they are
    config.thread_level = settings.threads > 1 ? 1 : 0;

    WebPPicture image;
    if (!WebPPictureInit(&image)) throw FileError(name + ": cannot write WebP: wrong libwebp version");
    image.width = int(picture.width);
    image.height = int(picture.height);
    image.use_argb = config.lossless;
    std::unique_ptr<WebPPicture, PictureFreer> owner(&image);
    bool ok;
    if (picture.HasAlpha()) {
        std::vector<uint8_t> bgra(4 * size_t(picture.width) * picture.height);
        for (uint32_t y = 0; y < picture.height; ++y) {
            const uint8_t* in = picture.Row(y);
            const uint8_t* a = picture.alpha.data() + size_t(y) * picture.width;
            uint8_t* o = &bgra[4 * size_t(y) * picture.width];
            for (uint32_t x = 0; x < picture.width; ++x, o += 4) {
                memcpy(o, in + 3 * size_t(x), 3);
                o[3] = a[x];
            }
        }
        ok = WebPPictureImportBGRA(&image, bgra.data(), int(4 * picture.width)) != 0;
    } else {
        ok = WebPPictureImportBGR(&image, picture.bgr.data(), int(picture.Stride())) != 0;
    }
    WebPMemoryWriter writer;
    WebPMemoryWriterInit(&writer);
    image.writer = WebPMemoryWrite;
    image.custom_ptr = &writer;
    // Importing fails only for want of memory, and so does the memory writer.
    bool outOfMemory = !ok;
    ok = ok && WebPEncode(&config, &image);
    outOfMemory |= image.error_code == VP8_ENC_ERROR_OUT_OF_MEMORY ||
                   image.error_code == VP8_ENC_ERROR_BAD_WRITE;
    WebPData assembled{};
    const Metadata& m = picture.metadata;
    const bool plain = m.icc.empty() && m.exif.empty() && m.xmp.empty();
    bool muxOutOfMemory = false;
    ok = ok && (plain || Mux(writer.mem, writer.size, m, assembled, muxOutOfMemory));
    outOfMemory |= muxOutOfMemory;
    const uint8_t* bytes = plain ? writer.mem : assembled.bytes;
    const size_t size = plain ? writer.size : assembled.size;
    const bool encoded = ok;
    ok = ok && fwrite(bytes, 1, size, out) == size;
    WebPDataClear(&assembled);
    WebPMemoryWriterClear(&writer);
    if (!encoded && outOfMemory) throw FileError(name + ": out of memory");
    if (!ok) throw FileError(name + ": cannot write WebP");
}

// WebP through libwebp: lossy or lossless, with alpha, still or animated;
// its ICC profile, EXIF and XMP chunks read from the file's chunks here and
// written by libwebp's muxer. The decoders need the whole file in memory,
// so the file's size counts against the memory limit.
#include <stdio.h>
#include <string.h>

#include <webp/decode.h>
#include <webp/demux.h>
#include <webp/encode.h>
#include <webp/mux.h>

#include <algorithm>
#include <memory>

#include "formats.h"
#include "frames.h"

namespace {

// The largest width and height the format holds.
constexpr uint32_t kMaxSide = 16383;

// Each byte is widened to 32 bits before its shift, so a top byte of 0x80 or more doesn't shift
// into the sign of an int. The bytes 1A 01 00 00 give 0x011A, or 282.
uint32_t LittleEndian32(const uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Calls visit(fourcc, body, size) for each whole chunk after the RIFF
// header, in order, up to the first that is cut off.
template <typename Visit>
void ForEachChunk(const std::vector<uint8_t>& file, Visit visit)
{
    // Starts after the 12 bytes of RIFF, length and WEBP. The first test must come before the
    // subtraction: if the last chunk has an odd size and no padding byte, `at` ends one past the
    // file's size and the unsigned difference would wrap.
    for (size_t at = 12; file.size() >= at && file.size() - at >= 8;) {
        const uint32_t size = LittleEndian32(&file[at + 4]);
        // Compares the size with what remains instead of adding it to `at`, so a huge size field
        // cannot overflow the sum.
        if (size > file.size() - at - 8) return;
        visit(&file[at], &file[at + 8], size_t(size));
        // Chunks are padded to an even length, and the size field doesn't count the padding. A
        // 5-byte body at 12 moves on by 8 + 5 + 1 to 26.
        at += 8 + size_t(size) + (size & 1);
    }
}

bool IsMetadataChunk(const uint8_t* fourcc)
{
    // The code in the file has no terminating zero, hence memcmp over four bytes. The space in
    // "XMP " is part of the code.
    return memcmp(fourcc, "ICCP", 4) == 0 || memcmp(fourcc, "EXIF", 4) == 0 || memcmp(fourcc, "XMP ", 4) == 0;
}

// The bytes the metadata chunks' copies take.
uint64_t MetadataChunkBytes(const std::vector<uint8_t>& file)
{
    uint64_t bytes = 0;
    ForEachChunk(file, [&bytes](const uint8_t* fourcc, const uint8_t*, size_t size) {
        // Repeated chunks are counted too, although ReadMetadataChunks copies one of each kind, so
        // the sum can exceed what is copied but not fall short of it.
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
    // 30 bytes are the 12-byte RIFF header, the VP8X chunk's 8-byte header and its 10-byte body.
    // The size test comes first because it makes the reads at 12 and 20 valid.
    if (file.size() < 30 || memcmp(&file[12], "VP8X", 4) != 0) return;
    const uint8_t flags = file[20];
    struct Kind {
        const char* fourcc;
        uint8_t flag;
        const char* what;
        // Refers to the vector inside the caller's Metadata, so filling a Kind fills `m` directly.
        std::vector<uint8_t>& out;
    };
    Kind kinds[] = {{"ICCP", 0x20, "ICC profile", m.icc}, {"EXIF", 0x08, "EXIF", m.exif},
                    {"XMP ", 0x04, "XMP", m.xmp}};
    ForEachChunk(file, [&kinds](const uint8_t* fourcc, const uint8_t* body, size_t size) {
        for (Kind& kind : kinds) {
            // The empty test is what keeps the first chunk of a kind and ignores later ones. A
            // first chunk with an empty body leaves the vector empty, so a later one can still
            // fill it.
            if (memcmp(fourcc, kind.fourcc, 4) == 0 && kind.out.empty()) kind.out.assign(body, body + size);
        }
    });
    for (const Kind& kind : kinds) {
        // Only a flag without data is reported. A chunk that is present without its flag is kept
        // silently, and one with no bytes counts as not held.
        if ((flags & kind.flag) != 0 && kind.out.empty()) {
            notice(name + ": " + kind.what + " left out: the header promises one the file does not hold");
        }
    }
}

struct MuxFreer {
    void operator()(WebPMux* mux) const { WebPMuxDelete(mux); }
};

// WebPPictureFree releases the pixel buffers but not the WebPPicture itself, so a unique_ptr with
// this deleter may own a picture that lives on the stack.
struct PictureFreer {
    void operator()(WebPPicture* picture) const { WebPPictureFree(picture); }
};

// Adds the metadata chunks to an encoded image; false on failure, with
// `outOfMemory` when that was the reason.
bool Mux(const uint8_t* image, size_t size, const Metadata& m, WebPData& assembled, bool& outOfMemory)
{
    const WebPData bitstream{image, size};
    // The 0 tells libwebp not to copy the image, so `image` must outlive the mux. It does, since
    // the mux is deleted before this function returns.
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
        // An empty vector means there is no such metadata, and no chunk is written for it.
        if (chunk.bytes.empty()) continue;
        const WebPMuxError error = WebPMuxSetChunk(mux.get(), chunk.fourcc, &data, 0);
        // Overwritten at each step, so on return it describes the call that failed, or is false
        // after success.
        outOfMemory = error == WEBP_MUX_MEMORY_ERROR;
        if (error != WEBP_MUX_OK) return false;
    }
    // The assembled file is a new buffer that stays valid after the mux is gone. The caller must
    // release it with WebPDataClear.
    const WebPMuxError error = WebPMuxAssemble(mux.get(), &assembled);
    outOfMemory = error == WEBP_MUX_MEMORY_ERROR;
    return error == WEBP_MUX_OK;
}

// The whole file: the RIFF header gives its length, beyond which nothing is read.
std::vector<uint8_t> ReadWebpFile(ImageSource& source, const DecodeLimits& limits)
{
    uint8_t header[8];
    const uint64_t start = source.position();
    source.ReadExactly(header, sizeof header, "WebP header");
    source.Seek(start);
    // The length field leaves out the first 8 bytes: a field of 1000 means a file of 1008. The sum
    // is made in 64 bits so that a field near the 32-bit maximum doesn't wrap.
    const uint64_t riffBytes = 8 + uint64_t(LittleEndian32(header + 4));
    CheckFileSize(source, start + riffBytes, "WebP");
    // Bounded by what the source has left, so a large length field in a short file cannot ask for
    // a buffer bigger than the data.
    const uint64_t length = std::min(source.left(), riffBytes);
    // Must come before the vector below, which takes the memory at once.
    CheckMemory(length, source.name(), limits);
    std::vector<uint8_t> file(length);
    source.ReadExactly(file.data(), file.size(), "WebP");
    return file;
}

}  // namespace

// Decodes one still image. All sizes are taken from the header and checked before pixel memory is
// allocated. libwebp then writes straight into the picture if it is opaque, or into a BGRA buffer
// that is split into colour and alpha afterwards.
Picture DecodeWebp(ImageSource& source, const DecodeLimits& limits, NoticeSink notice)
{
    const std::string& name = source.name();
    const std::vector<uint8_t> file = ReadWebpFile(source, limits);

    WebPBitstreamFeatures features;
    if (WebPGetFeatures(file.data(), file.size(), &features) != VP8_STATUS_OK) {
        throw FileError(name + ": corrupt WebP: unreadable header");
    }
    // Animations have to go through OpenWebpFrames; WebpIsAnimated tells them apart beforehand.
    if (features.has_animation) throw FileError(name + ": animated WebP images are not supported");
    CheckDimensions(uint64_t(features.width), uint64_t(features.height), name, limits);
    const uint32_t width = uint32_t(features.width), height = uint32_t(features.height);
    const bool alpha = features.has_alpha != 0;
    // Only images with alpha need the intermediate buffer: 100 x 50 pixels take 20000 bytes, an
    // opaque image none.
    const uint64_t bgra = alpha ? 4 * uint64_t(width) * height : 0;
    // The lossless decoder works on a whole image of 32-bit pixels of its own.
    const uint64_t work = features.format == 2 ? 4 * uint64_t(width) * height : 0;
    // One sum, because the file, the picture, the intermediate buffer and the decoder's own image
    // exist at the same time. Checking them one by one would let their total pass the limit.
    CheckMemory(Picture::Bytes(width, height, alpha) + file.size() + bgra + work + MetadataChunkBytes(file),
                name, limits);

    Picture picture;
    picture.Allocate(width, height, alpha);
    WebPDecoderConfig config;
    // Has to run before the output fields are set, since it resets the whole configuration.
    if (!WebPInitDecoderConfig(&config)) throw FileError(name + ": cannot read WebP: wrong libwebp version");
    PixelBytes bgraPixels;  // left unwritten: pages libwebp never reaches stay unused
    WebPDecBuffer& output = config.output;
    // Makes libwebp write into the buffer given below instead of allocating one, and keeps
    // WebPFreeDecBuffer from freeing it.
    output.is_external_memory = 1;
    // libwebp writes alpha interleaved with the colours, while Picture keeps it in a plane of its
    // own, so the two must be separated after decoding.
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
    // With `alpha` false the loop doesn't run, as the pixels are already in place.
    for (uint32_t y = 0; alpha && y < height; ++y) {
        const uint8_t* in = &bgraPixels[4 * size_t(y) * width];
        uint8_t* out = picture.Row(y);
        uint8_t* a = picture.alpha.data() + size_t(y) * width;
        for (uint32_t x = 0; x < width; ++x, in += 4) {
            memcpy(out + 3 * size_t(x), in, 3);
            a[x] = in[3];
        }
    }
    // Comes after the decoding, so notices about missing metadata are given only for an image that
    // could be read.
    ReadMetadataChunks(file, name, notice, picture.metadata);
    return picture;
}

// Encodes the pixels alone and ignores the picture's metadata; EncodeWebp and WebpFrameWriter add
// that through the muxer. Failures are thrown as FileError, with lack of memory named as such.
std::vector<uint8_t> WebpBitstream(const Picture& picture, const EncodeSettings& settings,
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
    // For lossless encoding libwebp takes quality as the effort spent on compression, not as loss,
    // so the user's setting isn't used there.
    config.quality = settings.lossless ? 75.0f : float(settings.quality);
    config.exact = 1;  // colours under transparent pixels stay as they are
    // A switch that permits multithreading, not a number of threads.
    config.thread_level = settings.threads > 1 ? 1 : 0;

    WebPPicture image;
    if (!WebPPictureInit(&image)) throw FileError(name + ": cannot write WebP: wrong libwebp version");
    image.width = int(picture.width);
    image.height = int(picture.height);
    // Must be set before the import, which it steers: ARGB is kept exactly for lossless, while
    // lossy input is converted to YUV.
    image.use_argb = config.lossless;
    // Frees the imported pixels on each way out, exceptions included. Declared after `image`, so
    // it runs while `image` still exists.
    std::unique_ptr<WebPPicture, PictureFreer> owner(&image);
    bool ok;
    if (picture.HasAlpha()) {
        // Lives only in this branch: the import copies the pixels, so the buffer is gone before
        // encoding begins.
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
    // After a failed import there is nothing to encode, so the call is skipped.
    ok = ok && WebPEncode(&config, &image);
    outOfMemory |= image.error_code == VP8_ENC_ERROR_OUT_OF_MEMORY ||
                   image.error_code == VP8_ENC_ERROR_BAD_WRITE;
    std::vector<uint8_t> bitstream;
    // writer.mem belongs to libwebp and has no owner to free it. Catching bad_alloc here lets the
    // code reach WebPMemoryWriterClear before anything is thrown.
    try {
        if (ok) bitstream.assign(writer.mem, writer.mem + writer.size);
    } catch (const std::bad_alloc&) {
        ok = false;
        outOfMemory = true;
    }
    WebPMemoryWriterClear(&writer);
    if (!ok && outOfMemory) throw FileError(name + ": out of memory");
    if (!ok) throw FileError(name + ": cannot write WebP");
    return bitstream;
}

void EncodeWebp(const Picture& picture, const EncodeSettings& settings, FILE* out,
                const std::string& name)
{
    const std::vector<uint8_t> bitstream = WebpBitstream(picture, settings, name);
    // Zeroed so that WebPDataClear below has nothing to free when the muxer wasn't used.
    WebPData assembled{};
    const Metadata& m = picture.metadata;
    const bool plain = m.icc.empty() && m.exif.empty() && m.xmp.empty();
    bool outOfMemory = false;
    // Without metadata the encoder's output is already a complete file and is written as it is,
    // which saves a second copy in memory.
    bool ok = plain || Mux(bitstream.data(), bitstream.size(), m, assembled, outOfMemory);
    const uint8_t* bytes = plain ? bitstream.data() : assembled.bytes;
    const size_t size = plain ? bitstream.size() : assembled.size;
    const bool encoded = ok;
    ok = ok && fwrite(bytes, 1, size, out) == size;
    // Releases the buffer before the throws below, which would otherwise leak it.
    WebPDataClear(&assembled);
    if (!encoded && outOfMemory) throw FileError(name + ": out of memory");
    if (!ok) throw FileError(name + ": cannot write WebP");
}

namespace {

// The largest canvas an animation holds.
constexpr uint32_t kMaxCanvasSide = 1 << 24;

struct DemuxFreer {
    void operator()(WebPDemuxer* demuxer) const { WebPDemuxDelete(demuxer); }
};

// Animated WebP: the demuxer hands out each frame's bitstream with its
// place, time, disposal and blending, each decoded on its own; the writer
// encodes each frame on its own and the muxer assembles them, so that every
// frame keeps its rectangle. Both hold the file's bytes (the compressed
// frames), never more than one frame's pixels.
class WebpFrameReader : public FrameReader {
public:
    // Builds the list of frames without decoding pixels; Next does that one frame at a time. The
    // source isn't kept, since the whole file is in file_ from here on.
    WebpFrameReader(ImageSource& source, const DecodeLimits& limits, NoticeSink notice)
        : name_(source.name()), limits_(limits), notice_(notice), file_(ReadWebpFile(source, limits))
    {
        const WebPData data{file_.data(), file_.size()};
        // The demuxer doesn't copy the data, so file_ must not be resized or moved while it
        // exists. WebPDemux also returns null for an incomplete file.
        demuxer_.reset(WebPDemux(&data));
        if (!demuxer_) throw FileError(name_ + ": corrupt or truncated WebP");
        WebPDemuxer* d = demuxer_.get();
        sequence_.timed = true;
        sequence_.canvasWidth = WebPDemuxGetI(d, WEBP_FF_CANVAS_WIDTH);
        sequence_.canvasHeight = WebPDemuxGetI(d, WEBP_FF_CANVAS_HEIGHT);
        // In WebP a loop count of 0 means endless.
        sequence_.plays = WebPDemuxGetI(d, WEBP_FF_LOOP_COUNT);
        sequence_.alpha = (WebPDemuxGetI(d, WEBP_FF_FORMAT_FLAGS) & ALPHA_FLAG) != 0;
        const uint32_t count = WebPDemuxGetI(d, WEBP_FF_FRAME_COUNT);
        // Checked before the loop, so that an excessive count doesn't fill the frame list first.
        if (count > kMaxFrames) {
            throw FileError(name_ + ": " + std::to_string(count) + " frames, more than the " +
                            std::to_string(kMaxFrames) + " read");
        }
        // The demuxer numbers frames from 1, and asking for 0 would give the last one.
        for (uint32_t i = 1; i <= count; ++i) {
            WebPIterator it;
            if (!WebPDemuxGetFrame(d, int(i), &it)) throw FileError(name_ + ": corrupt WebP frame " + std::to_string(i));
            FrameInfo f;
            f.x = uint32_t(it.x_offset);
            f.y = uint32_t(it.y_offset);
            f.width = uint32_t(it.width);
            f.height = uint32_t(it.height);
            // WebP durations are in milliseconds: 40 becomes 40/1000 of a second. Negative values
            // become 0 so the unsigned cast doesn't turn them into huge delays.
            f.delayNumerator = uint32_t(std::max(it.duration, 0));
            f.delayDenominator = 1000;
            f.disposal = it.dispose_method == WEBP_MUX_DISPOSE_BACKGROUND ? Disposal::kBackground : Disposal::kNone;
            f.blend = it.blend_method == WEBP_MUX_BLEND ? Blend::kOver : Blend::kSource;
            sequence_.frames.push_back(f);
            // Only the pointer and size are stored. They point into file_, so they outlast the
            // iterator released below.
            bitstreams_.push_back({it.fragment.bytes, it.fragment.size});
            WebPDemuxReleaseIterator(&it);
        }
        CheckFrames(sequence_, name_, limits);
    }

    // Gives the next frame's own rectangle, not composed with earlier ones; position, disposal and
    // blending are left to the caller, from the sequence. Returns false after the last frame.
    bool Next(Picture& frame) override
    {
        if (next_ == sequence_.frames.size()) return false;
        const FrameInfo& f = sequence_.frames[next_];
        // From here next_ is the number of the current frame counted from 1, as the messages and
        // the metadata test below use it.
        const WebPData bits = bitstreams_[next_++];
        WebPBitstreamFeatures features;
        // The container and the frame's bitstream each state a size. They must agree, as the
        // buffers are sized from the first and the decoder goes by the second.
        if (WebPGetFeatures(bits.bytes, bits.size, &features) != VP8_STATUS_OK ||
            uint32_t(features.width) != f.width || uint32_t(features.height) != f.height) {
            throw FileError(name_ + ": corrupt WebP frame " + std::to_string(next_));
        }
        const bool alpha = features.has_alpha != 0;
        // Needed for opaque frames too, unlike in DecodeWebp, because each frame is decoded to
        // BGRA.
        const uint64_t bgra = 4 * uint64_t(f.width) * f.height;
        // As for a still WebP: the lossless decoder works on a whole image of its own.
        const uint64_t work = features.format == 2 ? bgra : 0;
        CheckMemory(file_.size() + Picture::Bytes(f.width, f.height, alpha) + bgra + work, name_, limits_);
        // Drops what the caller's object held from the previous frame, metadata included, before
        // the new frame is allocated.
        frame = Picture();
        frame.Allocate(f.width, f.height, alpha);
        PixelBytes pixels(bgra);
        if (WebPDecodeBGRAInto(bits.bytes, bits.size, pixels.data(), pixels.size(), int(4 * f.width)) == nullptr) {
            throw FileError(name_ + ": corrupt or truncated WebP frame " + std::to_string(next_));
        }
        for (uint32_t y = 0; y < f.height; ++y) {
            const uint8_t* in = &pixels[4 * size_t(y) * f.width];
            uint8_t* out = frame.Row(y);
            // Null for an opaque frame, whose fourth bytes are then skipped.
            uint8_t* a = alpha ? frame.alpha.data() + size_t(y) * f.width : nullptr;
            for (uint32_t x = 0; x < f.width; ++x, in += 4) {
                memcpy(out + 3 * size_t(x), in, 3);
                if (a) a[x] = in[3];
            }
        }
        // Metadata belongs to the file, not to a frame, so it travels with the first one.
        // WebpFrameWriter::Add takes it from there.
        if (next_ == 1) ReadMetadataChunks(file_, name_, notice_, frame.metadata);
        return true;
    }

private:
    std::string name_;
    DecodeLimits limits_;
    NoticeSink notice_;
    std::vector<uint8_t> file_;
    // Declared after file_, so it is destroyed first and doesn't outlive the bytes it refers to.
    std::unique_ptr<WebPDemuxer, DemuxFreer> demuxer_;
    std::vector<WebPData> bitstreams_;  // into file_
    size_t next_ = 0;
};

// Call Add once for each frame in the sequence's order, then Finish. The muxer gathers the
// compressed frames in memory, and nothing reaches the output file before Finish.
class WebpFrameWriter : public FrameWriter {
public:
    WebpFrameWriter(const FrameSequence& sequence, const EncodeSettings& settings, FILE* out,
                    const std::string& name)
        : sequence_(sequence), settings_(settings), out_(out), name_(name), mux_(WebPMuxNew())
    {
        if (!mux_) throw FileError(name + ": out of memory");
        if (sequence.canvasWidth > kMaxCanvasSide || sequence.canvasHeight > kMaxCanvasSide) {
            throw FileError(name + ": canvas too large for WebP");
        }
    }

    void Add(const Picture& frame) override
    {
        // at() throws if more frames are added than the sequence lists.
        const FrameInfo& f = sequence_.frames.at(next_++);
        if (next_ == 1) metadata_ = frame.metadata;
        const std::vector<uint8_t> bitstream = WebpBitstream(frame, settings_, name_);
        WebPMuxFrameInfo info{};
        info.bitstream = WebPData{bitstream.data(), bitstream.size()};
        info.x_offset = int(f.x);
        info.y_offset = int(f.y);
        // The format stores a duration in 24 bits, so longer delays are cut to 16777215
        // milliseconds, about 4.7 hours.
        info.duration = int(std::min<uint32_t>(f.DelayIn(1000), (1 << 24) - 1));
        info.id = WEBP_CHUNK_ANMF;
        info.dispose_method = f.disposal == Disposal::kBackground ? WEBP_MUX_DISPOSE_BACKGROUND
                                                                  : WEBP_MUX_DISPOSE_NONE;
        info.blend_method = f.blend == Blend::kOver ? WEBP_MUX_BLEND : WEBP_MUX_NO_BLEND;
        // The 1 makes the muxer copy the bitstream, which is needed because the vector is
        // destroyed when Add returns, long before Finish assembles the file.
        if (WebPMuxPushFrame(mux_.get(), &info, 1) != WEBP_MUX_OK) Fail();
    }

    void Finish() override
    {
        WebPMux* mux = mux_.get();
        // The loop count has 16 bits: 70000 plays become 65535, while 0, endless, stays 0. The
        // first value is the background colour, here transparent black.
        const WebPMuxAnimParams params{0, int(std::min<uint32_t>(sequence_.plays, 65535))};
        if (WebPMuxSetAnimationParams(mux, &params) != WEBP_MUX_OK ||
            WebPMuxSetCanvasSize(mux, int(sequence_.canvasWidth), int(sequence_.canvasHeight)) != WEBP_MUX_OK) {
            Fail();
        }
        const struct {
            const char* fourcc;
            const std::vector<uint8_t>& bytes;
        } chunks[] = {{"ICCP", metadata_.icc}, {"EXIF", metadata_.exif}, {"XMP ", metadata_.xmp}};
        for (const auto& chunk : chunks) {
            const WebPData data{chunk.bytes.data(), chunk.bytes.size()};
            if (!chunk.bytes.empty() && WebPMuxSetChunk(mux, chunk.fourcc, &data, 1) != WEBP_MUX_OK) Fail();
        }
        WebPData assembled{};
        const bool ok = WebPMuxAssemble(mux, &assembled) == WEBP_MUX_OK &&
                        fwrite(assembled.bytes, 1, assembled.size, out_) == assembled.size;
        // Done before Fail, whose exception would otherwise leave the buffer allocated.
        WebPDataClear(&assembled);
        if (!ok) Fail();
    }

private:
    [[noreturn]] void Fail() const { throw FileError(name_ + ": cannot write WebP"); }

    FrameSequence sequence_;
    EncodeSettings settings_;
    FILE* out_;
    std::string name_;
    std::unique_ptr<WebPMux, MuxFreer> mux_;
    // Copied from the first frame, since that picture may be gone by the time Finish writes the
    // chunks.
    Metadata metadata_;
    size_t next_ = 0;
};

}  // namespace

// Peeks at the header and puts the source back where it was, so a decoder can start from the same
// place. A file shorter than 21 bytes counts as not animated.
bool WebpIsAnimated(ImageSource& source)
{
    // RIFF, its size, WEBP, then an extended header's chunk and its flags.
    uint8_t d[21];
    const uint64_t start = source.position();
    const size_t n = source.Read(d, sizeof d);
    source.Seek(start);
    // The flags are at 20, after the 12-byte RIFF header and the VP8X chunk's 8-byte header. A
    // simple file starts with another chunk and fails the comparison.
    return n == sizeof d && memcmp(d + 8, "WEBPVP8X", 8) == 0 && (d[20] & ANIMATION_FLAG) != 0;
}

// The constructor reads the whole file and its frame table, so a corrupt container throws here
// rather than at the first Next.
std::unique_ptr<FrameReader> OpenWebpFrames(ImageSource& source, const DecodeLimits& limits, NoticeSink notice)
{
    return std::unique_ptr<FrameReader>(new WebpFrameReader(source, limits, notice));
}

// A canvas beyond the format's limit throws here, before a frame is encoded. `out` must stay open
// until Finish has run, and the writer doesn't close it.
std::unique_ptr<FrameWriter> CreateWebpWriter(const FrameSequence& sequence, const EncodeSettings& settings,
                                              FILE* out, const std::string& name)
{
    return std::unique_ptr<FrameWriter>(new WebpFrameWriter(sequence, settings, out, name));
}

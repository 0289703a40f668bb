// Animated PNG. libpng reads only a file's default image, so the frame
// chunks are handled here: the reader walks the chunks once for the
// frames' controls (fcTL) and where their data lies (IDAT, fdAT), then
// gives each frame to the still reader as a small PNG of its own, made of
// the file's header chunks and the frame's data (the first frame's with
// the file's metadata). The writer opens each
// frame with its control chunk and writes its rows as the still writer
// does, the first frame's as IDAT, the others' as fdAT.
#include <string.h>
#include <zlib.h>

#include <algorithm>

#include "formats.h"
#include "frames.h"

namespace {

// The most significant byte comes first: 00 00 01 2C reads as 300. The casts stand before the
// shifts because a byte promoted to a signed int would overflow when shifted by 24 from 0x80 up.
uint32_t BigEndian32(const uint8_t* p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

uint16_t BigEndian16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }

void PutBigEndian32(uint8_t* p, uint32_t v)
{
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

void PutBigEndian16(uint8_t* p, uint16_t v)
{
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}

const uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};

// In the file a chunk is 4 bytes of length, 4 of type, the data and a 4-byte checksum; `length`
// counts the data alone. The type's fifth byte is the closing null, which lets it be used as a
// string in messages and in calls to PutPngChunk.
struct ChunkHead {
    uint32_t length;
    char type[5];
    uint64_t body;  // where its data starts
};

// The next chunk's head; false at the end of the file.
bool NextChunk(ImageSource& source, ChunkHead& chunk)
{
    uint8_t head[8];
    // Fewer than 8 bytes without a read error count as the end of the file. On success the source
    // stands at the chunk's data, and it is up to the caller to move past the data and the
    // checksum.
    if (source.Read(head, 8) != 8) {
        if (source.error() != 0) source.ThrowShortRead("PNG");
        return false;
    }
    chunk.length = BigEndian32(head);
    memcpy(chunk.type, head + 4, 4);
    chunk.type[4] = 0;
    chunk.body = source.position();
    // Data and checksum must both lie within what is left of the file, so callers can seek and
    // size buffers by `length`. The sum is made in 64 bits, where it cannot wrap.
    if (chunk.length > INT32_MAX || chunk.length + uint64_t(4) > source.left()) {
        throw FileError(source.name() + ": truncated PNG: chunk " + chunk.type + " of " +
                        std::to_string(chunk.length) + " bytes");
    }
    return true;
}

bool Is(const ChunkHead& chunk, const char* type) { return memcmp(chunk.type, type, 4) == 0; }

// Part of a frame's compressed rows in the file.
struct Span {
    // Offset of the compressed bytes themselves, past the chunk's head and, in an fdAT chunk, past
    // its sequence number.
    uint64_t at;
    uint32_t length;
};

// Scan runs in the constructor, so a finished reader has its sequence filled in and at least one
// span for each frame. Next goes back to the file for the frame it is asked for; the compressed
// rows are not kept in between, so the source must outlive the reader.
class ApngReader : public FrameReader {
public:
    ApngReader(ImageSource& source, const DecodeLimits& limits, NoticeSink notice)
        : source_(source), limits_(limits), notice_(notice)
    {
        Scan();
    }

    bool Next(Picture& frame) override
    {
        if (next_ == sequence_.frames.size()) return false;
        const FrameInfo& f = sequence_.frames[next_];
        const std::vector<Span>& spans = data_[next_];
        // An upper bound for the PNG built below. Each span costs 12 bytes beyond its data
        // (length, type, checksum); the 64 covers the signature, IHDR and IEND, which take 8 + 25
        // + 12 = 45.
        uint64_t bytes = head_.size() + tail_.size() + 64;
        for (const Span& s : spans) bytes += s.length + 12;
        CheckMemory(bytes, source_.name(), limits_);
        // The frame as a PNG of its own: the header with its size, the
        // chunks before the image data (the metadata only for the first
        // frame), its data as IDAT.
        std::vector<uint8_t> png(kSignature, kSignature + 8);
        // Only width and height are replaced. Bit depth, colour type and interlacing stay as the
        // file's IHDR gives them, as they hold for all frames of an animated PNG.
        uint8_t header[13];
        memcpy(header, ihdr_, 13);
        PutBigEndian32(header, f.width);
        PutBigEndian32(header + 4, f.height);
        PutPngChunk(png, "IHDR", header, 13);
        // head_ already has PLTE and tRNS in their places among the other chunks, so the first
        // frame takes it alone; later frames need only those two to get their colours right.
        png.insert(png.end(), (next_ == 0 ? head_ : palette_).begin(), (next_ == 0 ? head_ : palette_).end());
        std::vector<uint8_t> body;
        for (const Span& s : spans) {
            body.resize(s.length);
            source_.Seek(s.at);
            source_.ReadExactly(body.data(), body.size(), "PNG frame");
            PutPngChunk(png, "IDAT", body.data(), body.size());
        }
        if (next_ == 0) png.insert(png.end(), tail_.begin(), tail_.end());
        PutPngChunk(png, "IEND", nullptr, 0);
        ImageSource frameSource(png.data(), png.size(), source_.name());
        // Notices on later frames are dropped, so what the still reader has to say about the file
        // is passed on once.
        frame = DecodePng(frameSource, limits_, next_ == 0 ? notice_ : [](const std::string&) {});
        // Counted up after the decoding, so a frame that throws leaves the reader where it was.
        ++next_;
        return true;
    }

private:
    void Scan()
    {
        const std::string& name = source_.name();
        const uint64_t start = source_.position();
        // The source must stand at the file's signature, whose 8 bytes are skipped here.
        source_.Seek(start + 8);
        ChunkHead c;
        bool seenData = false, defaultIsFrame = false;
        uint32_t claimed = 0;
        // SIZE_MAX means no fcTL has been met yet; fdAT is refused in that state.
        size_t frame = SIZE_MAX;  // the frame whose data follows
        while (NextChunk(source_, c)) {
            const uint64_t end = c.body + c.length + 4;
            std::vector<uint8_t> body;
            // Chunks of up to 64 bytes are read before their type is looked at, which covers the
            // fixed sizes tested below (13, 8 and 26). Larger ones are read in the branches that
            // keep them, and for IDAT and fdAT just the place is noted.
            const bool small = c.length <= 64;
            if (small) {
                body.resize(c.length);
                source_.ReadExactly(body.data(), body.size(), "PNG chunk");
            }
            if (Is(c, "IHDR") && small && c.length == 13) {
                // Width and height take the first 8 bytes, bit depth is byte 8 and colour type
                // byte 9. Bit 4 of the colour type marks an alpha channel, as in types 4 and 6.
                memcpy(ihdr_, body.data(), 13);
                sequence_.canvasWidth = BigEndian32(ihdr_);
                sequence_.canvasHeight = BigEndian32(ihdr_ + 4);
                // Colour types with alpha, or a transparent colour later.
                sequence_.alpha = (ihdr_[9] & 4) != 0;
            } else if (Is(c, "acTL") && small && c.length == 8) {
                claimed = BigEndian32(body.data());
                sequence_.plays = BigEndian32(body.data() + 4);
                // The claim is checked before any frame is stored, and as frames may not outnumber
                // it, it also bounds the lists below.
                if (claimed == 0 || claimed > kMaxFrames) {
                    throw FileError(name + ": animated PNG of " + std::to_string(claimed) +
                                    " frames (1 to " + std::to_string(kMaxFrames) + " read)");
                }
            } else if (Is(c, "fcTL")) {
                if (!small || c.length != 26) throw FileError(name + ": corrupt PNG: frame control of " + std::to_string(c.length) + " bytes");
                // `claimed` is 0 until acTL has been read, so a frame control ahead of it ends
                // here too.
                if (sequence_.frames.size() == claimed) {
                    throw FileError(name + ": corrupt PNG: more frames than the " + std::to_string(claimed) + " claimed");
                }
                sequence_.frames.push_back(Control(body.data()));
                // data_ grows in step with the sequence's frames; the same index serves both.
                data_.emplace_back();
                frame = sequence_.frames.size() - 1;
                // A frame control before the first IDAT makes the file's still image the
                // animation's first frame. Without one the IDAT data belongs to no frame, and the
                // first fcTL after it opens frame 0 with fdAT data.
                if (!seenData) defaultIsFrame = true;
            } else if (Is(c, "IDAT")) {
                seenData = true;
                // With two frame controls before the image data `frame` is already 1, so nothing
                // is stored for frame 0 and the check for empty frames below rejects the file.
                if (defaultIsFrame && frame == 0) data_[0].push_back({c.body, c.length});
            } else if (Is(c, "fdAT")) {
                if (frame == SIZE_MAX || (frame == 0 && defaultIsFrame) || c.length < 4) {
                    throw FileError(name + ": corrupt PNG: frame data without its frame control");
                }
                // An fdAT chunk opens with a 4-byte sequence number, which is no part of the
                // compressed rows: 1000 bytes at offset 500 become a span of 996 at 504.
                data_[frame].push_back({c.body + 4, c.length - 4});
            } else if (Is(c, "IEND")) {
                break;
            } else if (seenData) {
                // Text and EXIF after the image data go with the first frame.
                if (!small) {
                    body.resize(c.length);
                    CheckMemory(head_.size() + tail_.size() + body.size(), name, limits_);
                    source_.ReadExactly(body.data(), body.size(), "PNG chunk");
                }
                PutPngChunk(tail_, c.type, body.data(), body.size());
            } else {
                // The chunks every frame's picture needs, and the metadata.
                if (!small) {
                    body.resize(c.length);
                    CheckMemory(head_.size() + body.size(), name, limits_);
                    source_.ReadExactly(body.data(), body.size(), "PNG chunk");
                }
                // An acTL gets this far if its length is not 8. It is kept out of head_, since the
                // PNG built for a frame is a still one.
                if (!Is(c, "acTL")) {
                    PutPngChunk(head_, c.type, body.data(), body.size());
                    if (Is(c, "PLTE") || Is(c, "tRNS")) PutPngChunk(palette_, c.type, body.data(), body.size());
                    if (Is(c, "tRNS")) sequence_.alpha = true;
                }
            }
            // Goes to the next chunk from wherever the branches left the source, whether the data
            // was read or not.
            source_.Seek(end);
        }
        // More frames than claimed have already thrown, so a difference here means too few.
        if (sequence_.frames.size() != claimed) {
            throw FileError(name + ": corrupt PNG: " + std::to_string(sequence_.frames.size()) + " of the " +
                            std::to_string(claimed) + " frames it claims");
        }
        for (size_t i = 0; i < data_.size(); ++i) {
            if (data_[i].empty()) throw FileError(name + ": truncated PNG: frame " + std::to_string(i + 1) + " has no data");
        }
        if (!defaultIsFrame) notice_(name + ": the still image shown without animation left out; the animation's frames kept");
        sequence_.timed = true;
        CheckFrames(sequence_, name, limits_);
        // Each frame's data must hold its rows, a thousand bytes a byte at most.
        for (size_t i = 0; i < data_.size(); ++i) {
            uint64_t bytes = 0;
            for (const Span& s : data_[i]) bytes += s.length;
            const FrameInfo& f = sequence_.frames[i];
            if (bytes * 1032 < uint64_t(f.width) * f.height) {
                throw FileError(name + ": truncated PNG: frame " + std::to_string(i + 1) + " of " +
                                std::to_string(bytes) + " bytes cannot hold " + std::to_string(f.width) +
                                " x " + std::to_string(f.height) + " pixels");
            }
        }
    }

    // Reads the 26 bytes of an fcTL chunk, whose length the caller has checked. The sequence
    // number in bytes 0 to 3 is not used.
    static FrameInfo Control(const uint8_t* b)
    {
        FrameInfo f;
        f.width = BigEndian32(b + 4);
        f.height = BigEndian32(b + 8);
        f.x = BigEndian32(b + 12);
        f.y = BigEndian32(b + 16);
        f.delayNumerator = BigEndian16(b + 20);
        f.delayDenominator = BigEndian16(b + 22);
        // PNG defines a denominator of 0 as 100, so 5/0 means five hundredths of a second. It is
        // settled here so that later code does not divide by zero.
        if (f.delayDenominator == 0) f.delayDenominator = 100;
        // Values other than 1 and 2 count as no disposal, and below, a blend other than 1 as plain
        // replacement, so unknown values do not stop the reading.
        f.disposal = b[24] == 1 ? Disposal::kBackground : b[24] == 2 ? Disposal::kPrevious : Disposal::kNone;
        f.blend = b[25] == 1 ? Blend::kOver : Blend::kSource;
        return f;
    }

    ImageSource& source_;
    DecodeLimits limits_;
    NoticeSink notice_;
    uint8_t ihdr_[13] = {};
    std::vector<uint8_t> head_;     // the chunks before the image data
    std::vector<uint8_t> palette_;  // PLTE and tRNS
    std::vector<uint8_t> tail_;     // the chunks after it
    // For each frame, its spans in file order; Next joins them in that order, as one compressed
    // stream may run across several chunks.
    std::vector<std::vector<Span>> data_;
    size_t next_ = 0;
};

// A frame's time as the control chunk holds it: two 16-bit numbers.
void PutDelay(uint8_t* p, const FrameInfo& f)
{
    uint32_t n = f.delayNumerator, d = f.delayDenominator ? f.delayDenominator : 100;
    // Either number too large for 16 bits turns the time into thousandths of a second, capped at
    // 65535, so a very long frame is stored as 65.535 seconds.
    if (n > 65535 || d > 65535) {
        n = std::min<uint32_t>(f.DelayIn(1000), 65535);
        d = 1000;
    }
    PutBigEndian16(p, uint16_t(n));
    PutBigEndian16(p + 2, uint16_t(d));
}

// Add is called once for each frame in the sequence's order, then Finish. The first Add also
// writes the header, so the file's colour type and metadata are settled by then and later frames
// have to fit them.
class ApngWriter : public FrameWriter {
public:
    ApngWriter(const FrameSequence& sequence, const EncodeSettings& settings, FILE* out, const std::string& name)
        : sequence_(sequence), settings_(settings), out_(out), name_(name)
    {
    }

    void Add(const Picture& frame) override
    {
        // at() throws if more frames are added than the sequence lists, before anything is written
        // for the extra one.
        const FrameInfo& f = sequence_.frames.at(next_);
        if (next_ == 0) WriteHead(frame);
        std::vector<uint8_t> control;
        uint8_t body[26];
        // Frame controls and fdAT chunks are numbered from one common count. The first frame's
        // control takes 0 and its IDAT chunks none, so the second frame's control takes 1 and its
        // data goes on from 2.
        PutBigEndian32(body, sequence_number_++);
        PutBigEndian32(body + 4, f.width);
        PutBigEndian32(body + 8, f.height);
        PutBigEndian32(body + 12, f.x);
        PutBigEndian32(body + 16, f.y);
        PutDelay(body + 20, f);
        body[24] = uint8_t(f.disposal == Disposal::kBackground ? 1 : f.disposal == Disposal::kPrevious ? 2 : 0);
        body[25] = uint8_t(f.blend == Blend::kOver ? 1 : 0);
        PutPngChunk(control, "fcTL", body, sizeof body);
        Write(control);
        // Every frame has the header's colour type.
        const bool alpha = HasAlpha();
        const Picture* rows = &frame;
        Picture converted;
        // A frame without alpha gets an opaque one of 255 where the header has alpha; where the
        // header has none, just the colours are copied.
        if (frame.HasAlpha() != alpha) {
            converted.Allocate(frame.width, frame.height, alpha);
            converted.bgr = frame.bgr;
            if (alpha) converted.alpha.assign(size_t(frame.width) * frame.height, 255);
            rows = &converted;
        }
        // Null asks for IDAT chunks; the counter's address asks for fdAT and lets the numbering
        // carry on into the next frame's control.
        WritePngFrameData(*rows, settings_, out_, name_, next_ == 0 ? nullptr : &sequence_number_);
        ++next_;
    }

    // The frame count went out in acTL with the first frame, so each frame of the sequence must
    // have been added before this.
    void Finish() override
    {
        std::vector<uint8_t> end;
        PutPngChunk(end, "IEND", nullptr, 0);
        Write(end);
    }

private:
    bool HasAlpha() const { return alpha_; }

    void WriteHead(const Picture& first)
    {
        // Fixed for the whole file, as PNG has one colour type for all frames: alpha if the
        // sequence says so or the first picture has it.
        alpha_ = sequence_.alpha || first.HasAlpha();
        std::vector<uint8_t> head(kSignature, kSignature + 8);
        uint8_t header[13] = {};
        PutBigEndian32(header, sequence_.canvasWidth);
        PutBigEndian32(header + 4, sequence_.canvasHeight);
        header[8] = 8;
        // Colour type 6 is RGB with alpha, 2 is RGB, both at the 8 bits a sample set above.
        header[9] = alpha_ ? 6 : 2;
        PutPngChunk(head, "IHDR", header, sizeof header);
        uint8_t animation[8];
        PutBigEndian32(animation, uint32_t(sequence_.frames.size()));
        PutBigEndian32(animation + 4, sequence_.plays);
        PutPngChunk(head, "acTL", animation, sizeof animation);
        PutPngMetadata(head, first.metadata, settings_.pngLevel, name_);
        Write(head);
    }

    void Write(const std::vector<uint8_t>& bytes)
    {
        if (fwrite(bytes.data(), 1, bytes.size(), out_) != bytes.size()) {
            throw FileError(name_ + ": cannot write PNG data");
        }
    }

    FrameSequence sequence_;
    EncodeSettings settings_;
    FILE* out_;
    std::string name_;
    uint32_t sequence_number_ = 0;
    size_t next_ = 0;
    bool alpha_ = false;
};

}  // namespace

// Looks for acTL ahead of the image data, where PNG requires it, and so stops at the first IDAT.
// The source is put back where it was, also after a FileError, and the caller can go on with
// either reader.
bool PngIsAnimated(ImageSource& source)
{
    const uint64_t start = source.position();
    source.Seek(start + 8);
    ChunkHead c;
    bool animated = false;
    try {
        while (NextChunk(source, c) && !Is(c, "IDAT") && !Is(c, "IEND")) {
            if (Is(c, "acTL")) {
                animated = true;
                break;
            }
            source.Seek(c.body + c.length + 4);
        }
    } catch (const FileError&) {
        // The still reader says what is wrong.
    }
    source.Seek(start);
    return animated;
}

// The reader keeps a reference to the source, which must outlive it. Scan has run by the time this
// returns, so a corrupt file throws here and not at the first Next.
std::unique_ptr<FrameReader> OpenApng(ImageSource& source, const DecodeLimits& limits, NoticeSink notice)
{
    return std::unique_ptr<FrameReader>(new ApngReader(source, limits, notice));
}

// The sequence and settings are copied, but `out` is used as it is: it must stay open until
// Finish, and closing it is left to the caller.
std::unique_ptr<FrameWriter> CreateApngWriter(const FrameSequence& sequence, const EncodeSettings& settings,
                                              FILE* out, const std::string& name)
{
    return std::unique_ptr<FrameWriter>(new ApngWriter(sequence, settings, out, name));
}

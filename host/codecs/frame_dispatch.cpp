// The frame readers and writers chosen by format, above the formats.
#include <string.h>

#include <algorithm>

#include "codec.h"

namespace {

// A still image as a sequence of one frame.
class StillReader : public FrameReader {
public:
    // The whole picture is decoded here, in the constructor, so opening a still image already
    // costs its full decoding and Next only hands over the result.
    StillReader(ImageSource& source, const DecodeLimits& limits, NoticeSink notice)
        : picture_(DecodeImage(source, limits, notice))
    {
        // The size and alpha are copied out now because Next moves the picture away, after which
        // picture_ can no longer be asked for them.
        sequence_.canvasWidth = picture_.width;
        sequence_.canvasHeight = picture_.height;
        sequence_.alpha = picture_.HasAlpha();
        FrameInfo f;
        f.width = picture_.width;
        f.height = picture_.height;
        sequence_.frames.push_back(f);
    }
    // Yields the picture on the first call and false on every later one. The pixels are moved, not
    // copied, so they can be had just once.
    bool Next(Picture& frame) override
    {
        if (taken_) return false;
        taken_ = true;
        frame = std::move(picture_);
        return true;
    }

private:
    Picture picture_;
    bool taken_ = false;
};

// Frames drawn onto the canvas and handed on whole.
class CompositingWriter : public FrameWriter {
public:
    // The compositor is built from the member sequence_, not from the parameter, so sequence_ has
    // to stay declared before compositor_: members are initialised in the order of their
    // declaration.
    CompositingWriter(const FrameSequence& sequence, std::unique_ptr<FrameWriter> whole,
                      const std::string& name)
        : sequence_(sequence), compositor_(sequence_, DecodeLimits{UINT64_MAX}, name),
          whole_(std::move(whole))
    {
    }
    void Add(const Picture& frame) override { whole_->Add(compositor_.Draw(frame)); }
    void Finish() override { whole_->Finish(); }

private:
    FrameSequence sequence_;
    Compositor compositor_;
    std::unique_ptr<FrameWriter> whole_;
};

// Still formats take one frame through their picture encoder.
class StillWriter : public FrameWriter {
public:
    StillWriter(ImageFormat format, const EncodeSettings& settings, FILE* out, const std::string& name)
        : format_(format), settings_(settings), out_(out), name_(name)
    {
    }
    // Only the first frame is encoded; any later one is dropped without a notice. Finish has
    // nothing left to do.
    void Add(const Picture& frame) override
    {
        if (!written_) EncodeImage(frame, format_, settings_, out_, name_);
        written_ = true;
    }
    void Finish() override {}

private:
    ImageFormat format_;
    EncodeSettings settings_;
    FILE* out_;
    std::string name_;
    bool written_ = false;
};

// True when each frame starts at 0,0 and has the canvas's size, so that none depends on what was
// drawn before for its uncovered area. Also true for no frames.
bool AllFramesWhole(const FrameSequence& s)
{
    return std::all_of(s.frames.begin(), s.frames.end(), [&](const FrameInfo& f) {
        return f.x == 0 && f.y == 0 && f.width == s.canvasWidth && f.height == s.canvasHeight;
    });
}

}  // namespace

// These are the formats to which CreateFrameWriter gives a frame writer of their own; the others
// get a StillWriter, so the two lists must change together.
bool FormatHoldsFrames(ImageFormat format)
{
    return format == ImageFormat::kGif || format == ImageFormat::kPng || format == ImageFormat::kWebp ||
           format == ImageFormat::kTiff;
}

// Tells whether the frames can be stored with their own offsets, disposal and blending. On false,
// CreateFrameWriter composites them onto the canvas first.
bool FormatHoldsSequence(ImageFormat format, const FrameSequence& s)
{
    const std::vector<FrameInfo>& f = s.frames;
    switch (format) {
    case ImageFormat::kGif:
        // GIF always draws over the canvas: a frame that replaces
        // transparent pixels needs a cleared canvas under it.
        for (size_t i = 1; s.alpha && i < f.size(); ++i) {
            // Only a full-canvas frame disposed to background counts as cleared. On a 100x80
            // canvas, a 50x80 frame leaves the other half as it was, so a kSource frame after it
            // makes the answer false.
            const FrameInfo& last = f[i - 1];
            const bool cleared = last.disposal == Disposal::kBackground && last.x == 0 && last.y == 0 &&
                                 last.width == s.canvasWidth && last.height == s.canvasHeight;
            if (f[i].blend == Blend::kSource && !cleared) return false;
        }
        return s.timed;
    case ImageFormat::kPng:
        // The first frame is the image every PNG reader shows.
        return s.timed && f[0].x == 0 && f[0].y == 0 && f[0].width == s.canvasWidth &&
               f[0].height == s.canvasHeight;
    case ImageFormat::kWebp:
        // WebP stores frame offsets halved, so an x of 3 cannot be written, and it has no disposal
        // that restores the previous canvas.
        return s.timed && std::none_of(f.begin(), f.end(), [](const FrameInfo& i) {
                   return i.disposal == Disposal::kPrevious || i.x % 2 != 0 || i.y % 2 != 0;
               });
    // Untimed pages may differ in size and are stored as they are; timed frames must each fill the
    // canvas.
    case ImageFormat::kTiff: return !s.timed || AllFramesWhole(s);
    default: return f.size() == 1;
    }
}

namespace {

enum class FrameKind { kStill, kGif, kApng, kWebp, kTiff };

// Peeks at up to six bytes and seeks back, so that the probes and the decoder chosen later start
// at the signature. A shorter file is tested only against signatures that fit in what was read.
FrameKind KindOf(ImageSource& source)
{
    uint8_t d[6];
    const uint64_t start = source.position();
    const size_t n = source.Read(d, sizeof d);
    source.Seek(start);
    // A GIF is kGif even with a single frame, whereas the other formats must also pass their probe
    // and otherwise count as stills.
    if (n == 6 && (memcmp(d, "GIF87a", 6) == 0 || memcmp(d, "GIF89a", 6) == 0)) return FrameKind::kGif;
    if (n >= 4 && memcmp(d, "\x89PNG", 4) == 0 && PngIsAnimated(source)) return FrameKind::kApng;
    // RIFF opens other kinds of file too, such as WAV, so the probe has to settle it.
    if (n >= 4 && memcmp(d, "RIFF", 4) == 0 && WebpIsAnimated(source)) return FrameKind::kWebp;
    if (n >= 4 && (d[0] == 'I' || d[0] == 'M') && d[0] == d[1] && TiffHasPages(source)) {
        return FrameKind::kTiff;
    }
    return FrameKind::kStill;
}

}  // namespace

bool HasFrames(ImageSource& source) { return KindOf(source) != FrameKind::kStill; }

std::unique_ptr<FrameReader> OpenFrames(ImageSource& source, const DecodeLimits& limits,
                                        NoticeSink notice)
{
    switch (KindOf(source)) {
    case FrameKind::kGif: return OpenGif(source, limits, notice);
    case FrameKind::kApng: return OpenApng(source, limits, notice);
    case FrameKind::kWebp: return OpenWebpFrames(source, limits, notice);
    case FrameKind::kTiff: return OpenTiffPages(source, limits, notice);
    case FrameKind::kStill: break;
    }
    return std::unique_ptr<FrameReader>(new StillReader(source, limits, notice));
}

std::unique_ptr<FrameWriter> CreateFrameWriter(ImageFormat format, const FrameSequence& sequence,
                                               const EncodeSettings& settings, FILE* out,
                                               const std::string& name, NoticeSink notice)
{
    const bool asStored = FormatHoldsSequence(format, sequence);
    // The format's writer must be told of the frames it will really receive: the originals, or the
    // composited ones.
    const FrameSequence whole = asStored ? sequence : Composited(sequence);
    std::unique_ptr<FrameWriter> writer;
    switch (format) {
    case ImageFormat::kGif: writer = CreateGifWriter(whole, out, name, notice); break;
    case ImageFormat::kPng: writer = CreateApngWriter(whole, settings, out, name); break;
    case ImageFormat::kWebp: writer = CreateWebpWriter(whole, settings, out, name); break;
    case ImageFormat::kTiff: writer = CreateTiffWriter(whole, settings, out, name); break;
    default: writer.reset(new StillWriter(format, settings, out, name)); break;
    }
    if (asStored) return writer;
    // The wrapper takes the original sequence, since the caller still adds frames with the
    // original placement, and the compositor needs that to draw them before they reach the inner
    // writer.
    return std::unique_ptr<FrameWriter>(new CompositingWriter(sequence, std::move(writer), name));
}

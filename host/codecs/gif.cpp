// GIF through giflib, every frame. The reader walks the file once for the
// frames' places, times and data sizes (skipping their data), then reads
// again, a frame at a time. The writer gives each frame a colour table of
// its own, built from its pixels: a frame read from a GIF has at most 256
// colours, and the adjustment maps colours one to one, so it is written
// exactly; a frame of more colours is refused rather than quantised.
#include <gif_lib.h>
#include <string.h>

#include <algorithm>
#include <memory>

#include "formats.h"
#include "frames.h"

namespace {

// An LZW code of 12 bits stands for at most 4096 pixels, so the data of a
// frame holds no more than this many pixels a byte.
constexpr uint64_t kMaxLzwRatio = 2731;
// GIF stores widths and heights in 16 bits.
constexpr uint32_t kMaxSide = 65535;

// giflib's read callback. UserData is the ImageSource given to DGifOpen, and a count below length
// tells giflib that the read failed.
int ReadFromSource(GifFileType* gif, GifByteType* out, int length)
{
    return int(static_cast<ImageSource*>(gif->UserData)->Read(out, size_t(length)));
}

// Frees giflib's state; the ImageSource belongs to the caller and stays open.
struct GifCloser {
    void operator()(GifFileType* gif) const { DGifCloseFile(gif, nullptr); }
};
using GifReadHandle = std::unique_ptr<GifFileType, GifCloser>;

// DGifOpen reads the header and screen descriptor at once, so the source must already stand at the
// start of the GIF.
GifReadHandle OpenRead(ImageSource& source)
{
    int error = 0;
    GifReadHandle gif(DGifOpen(&source, ReadFromSource, &error));
    if (!gif) {
        // A failed read also surfaces as a giflib error, so the source's own error is looked at
        // first and the file is not called corrupt for it.
        if (source.error() != 0) source.ThrowShortRead("GIF");
        throw FileError(source.name() + ": corrupt GIF: " + GifErrorString(error));
    }
    return gif;
}

[[noreturn]] void ThrowGifError(ImageSource& source, GifFileType* gif)
{
    if (source.error() != 0) source.ThrowShortRead("GIF");
    // Null when giflib has no text for the code, as when a record is merely of the wrong type and
    // no error was set.
    const char* text = GifErrorString(gif->Error);
    throw FileError(source.name() + ": corrupt or truncated GIF: " + (text ? text : "unreadable"));
}

// Unspecified and reserved modes leave the frame in place, like an explicit "do not dispose".
Disposal DisposalOf(int mode)
{
    if (mode == DISPOSE_BACKGROUND) return Disposal::kBackground;
    if (mode == DISPOSE_PREVIOUS) return Disposal::kPrevious;
    return Disposal::kNone;
}

// What a frame's graphic control extension says.
struct Control {
    // The state with no extension: no delay, and a transparent colour of -1, which equals no pixel
    // index.
    GraphicsControlBlock block{DISPOSAL_UNSPECIFIED, false, 0, NO_TRANSPARENT_COLOR};
};

// Reads the file in two passes over one source. Scan fills sequence_ from the headers, then Next
// decodes frame by frame through a second giflib handle that keeps its place between calls.
// Nothing else may move the source while frames are still to be read.
class GifReader : public FrameReader {
public:
    GifReader(ImageSource& source, const DecodeLimits& limits, NoticeSink notice)
        : source_(source), limits_(limits), notice_(notice), start_(source.position())
    {
        Scan();
        // Scan has left the source past the frames, and the new handle needs the header again. The
        // GIF need not begin at offset 0, hence the recorded start.
        source_.Seek(start_);
        gif_ = OpenRead(source_);
    }

    bool Next(Picture& frame) override
    {
        if (next_ == sequence_.frames.size()) return false;
        const FrameInfo& f = sequence_.frames[next_];
        const int transparent = f.transparentIndex;
        ++next_;
        // The extra f.width is the line buffer, one byte for each index in a row.
        CheckMemory(Picture::Bytes(f.width, f.height, transparent >= 0) + f.width, source_.name(), limits_);
        GifFileType* gif = gif_.get();
        for (;;) {
            GifRecordType type;
            if (DGifGetRecordType(gif, &type) == GIF_ERROR) ThrowGifError(source_, gif);
            if (type == IMAGE_DESC_RECORD_TYPE) break;
            // The terminator here means that the file ends before the frame Scan counted.
            if (type != EXTENSION_RECORD_TYPE) ThrowGifError(source_, gif);
            // Delay, disposal and transparency were already taken from the extensions by Scan.
            SkipExtension(gif);
        }
        if (DGifGetImageDesc(gif) == GIF_ERROR) ThrowGifError(source_, gif);
        // A frame's own colour table takes precedence over the file's shared one.
        const ColorMapObject* map = gif->Image.ColorMap ? gif->Image.ColorMap : gif->SColorMap;
        if (map == nullptr) throw FileError(source_.name() + ": corrupt GIF: frame " +
                                            std::to_string(next_) + " has no colour table");
        frame = Picture();
        frame.Allocate(f.width, f.height, transparent >= 0);
        std::vector<GifPixelType> line(f.width);
        // An interlaced frame's rows come in four passes.
        static const uint32_t kFirst[] = {0, 4, 2, 1}, kStep[] = {8, 8, 4, 2};
        const int passes = gif->Image.Interlace ? 4 : 1;
        for (int pass = 0; pass < passes; ++pass) {
            const uint32_t first = passes == 1 ? 0 : kFirst[pass], step = passes == 1 ? 1 : kStep[pass];
            // With 10 rows the passes fill 0 and 8, then 4, then 2 and 6, then 1, 3, 5, 7 and 9. A
            // pass that starts past the last row of a short frame does nothing.
            for (uint32_t y = first; y < f.height; y += step) {
                // giflib hands out rows in file order, so placing them is left to this loop. All
                // rows must be read: on the last pixel giflib skips what remains of the frame's
                // data, and the next call then finds a record there.
                if (DGifGetLine(gif, line.data(), int(f.width)) == GIF_ERROR) ThrowGifError(source_, gif);
                PlaceRow(frame, y, line.data(), map, transparent);
            }
        }
        return true;
    }

private:
    // An extension is a chain of sub-blocks ended by a null block; it has to be read to the end
    // before the next record can be asked for.
    void SkipExtension(GifFileType* gif)
    {
        int code;
        GifByteType* block;
        if (DGifGetExtension(gif, &code, &block) == GIF_ERROR) ThrowGifError(source_, gif);
        while (block != nullptr) {
            if (DGifGetExtensionNext(gif, &block) == GIF_ERROR) ThrowGifError(source_, gif);
        }
    }

    // Turns one row of indices into BGR, and alpha where the frame has a plane. A transparent
    // pixel keeps its table colour under alpha 0.
    static void PlaceRow(Picture& frame, uint32_t y, const GifPixelType* line, const ColorMapObject* map,
                         int transparent)
    {
        uint8_t* out = frame.Row(y);
        uint8_t* alpha = frame.HasAlpha() ? frame.alpha.data() + size_t(y) * frame.width : nullptr;
        for (uint32_t x = 0; x < frame.width; ++x, out += 3) {
            const int index = line[x];
            // An index past the table is black, as browsers show it.
            const GifColorType c = index < map->ColorCount ? map->Colors[index] : GifColorType{0, 0, 0};
            out[0] = c.Blue;
            out[1] = c.Green;
            out[2] = c.Red;
            if (alpha) alpha[x] = index == transparent ? 0 : 255;
        }
    }

    // The frames' headers, each frame's data skipped but counted.
    void Scan()
    {
        GifReadHandle handle = OpenRead(source_);
        GifFileType* gif = handle.get();
        const std::string& name = source_.name();
        sequence_.timed = true;
        // A GIF without a loop extension plays once; ReadExtension overwrites this if it finds
        // one.
        sequence_.plays = 1;
        sequence_.canvasWidth = uint32_t(gif->SWidth);
        sequence_.canvasHeight = uint32_t(gif->SHeight);
        Control control;
        uint64_t pixels = 0, dataBytes = 0;
        for (bool done = false; !done;) {
            GifRecordType type;
            if (DGifGetRecordType(gif, &type) == GIF_ERROR) ThrowGifError(source_, gif);
            switch (type) {
            case EXTENSION_RECORD_TYPE: ReadExtension(gif, control); break;
            case IMAGE_DESC_RECORD_TYPE: {
                // Tested before the frame is added, so the list stops growing at the cap;
                // CheckFrames sees it only after the whole file has been walked.
                if (sequence_.frames.size() == kMaxFrames) {
                    throw FileError(name + ": more than " + std::to_string(kMaxFrames) + " frames");
                }
                if (DGifGetImageDesc(gif) == GIF_ERROR) ThrowGifError(source_, gif);
                FrameInfo f;
                f.x = uint32_t(gif->Image.Left);
                f.y = uint32_t(gif->Image.Top);
                f.width = uint32_t(gif->Image.Width);
                f.height = uint32_t(gif->Image.Height);
                f.delayNumerator = uint32_t(control.block.DelayTime);
                // GIF delays are in hundredths of a second.
                f.delayDenominator = 100;
                f.disposal = DisposalOf(control.block.DisposalMode);
                f.blend = Blend::kOver;
                f.transparentIndex = control.block.TransparentColor;
                sequence_.frames.push_back(f);
                // The canvas starts out transparent, so a frame that does not cover it all can
                // leave transparent pixels even without a transparent colour.
                if (control.block.TransparentColor >= 0 || f.x || f.y || f.width != sequence_.canvasWidth ||
                    f.height != sequence_.canvasHeight) {
                    sequence_.alpha = true;
                }
                // A graphic control extension applies to the one image after it; without the reset
                // its delay and transparency would pass on to later frames.
                control = Control();
                int codeSize;
                GifByteType* block;
                // Fetches the compressed sub-blocks undecoded. The first byte of each is its
                // length, which is what dataBytes adds up.
                if (DGifGetCode(gif, &codeSize, &block) == GIF_ERROR) ThrowGifError(source_, gif);
                while (block != nullptr) {
                    dataBytes += block[0];
                    if (DGifGetCodeNext(gif, &block) == GIF_ERROR) ThrowGifError(source_, gif);
                }
                pixels += uint64_t(f.width) * f.height;
                break;
            }
            case TERMINATE_RECORD_TYPE: done = true; break;
            default: ThrowGifError(source_, gif);
            }
        }
        // Said once for the file, however many extensions were passed over.
        if (leftOut_) notice_(name + ": the GIF's comments, text and application data left out");
        // This also refuses a file with no frames, so the first call of Next has one to decode.
        CheckFrames(sequence_, name, limits_);
        // Checked for all frames at once: a frame may be a single code.
        if (pixels > (dataBytes + sequence_.frames.size()) * kMaxLzwRatio) {
            // Adding the frame count allows each frame one byte more. One frame with 3 bytes of
            // data may have up to 4 * 2731 = 10924 pixels, so 200 x 100 is refused.
            throw FileError(name + ": truncated GIF: " + std::to_string(dataBytes) +
                            " bytes of data cannot hold frames of " + std::to_string(pixels) + " pixels");
        }
    }

    // Takes the timing and transparency for the next frame into control, or the loop count into
    // sequence_. In each sub-block, block[0] is the length and the data starts at block[1].
    void ReadExtension(GifFileType* gif, Control& control)
    {
        int code;
        GifByteType* block;
        if (DGifGetExtension(gif, &code, &block) == GIF_ERROR) ThrowGifError(source_, gif);
        bool loop = false;
        for (bool first = true; block != nullptr; first = false) {
            // Only the first sub-block holds the control fields; DGifExtensionToGCB fails unless
            // its length is 4.
            if (code == GRAPHICS_EXT_FUNC_CODE && first &&
                DGifExtensionToGCB(block[0], block + 1, &control.block) == GIF_ERROR) {
                ThrowGifError(source_, gif);
            }
            // The length is tested first, so that memcmp stays within the sub-block. The count
            // comes in a later sub-block, hence the flag.
            if (code == APPLICATION_EXT_FUNC_CODE && first && block[0] == 11 &&
                memcmp(block + 1, "NETSCAPE2.0", 11) == 0) {
                loop = true;
            } else if (first && code != GRAPHICS_EXT_FUNC_CODE) {
                leftOut_ = true;
            } else if (loop && block[0] >= 3 && block[1] == 1) {
                // Repeated this many times after the first, 0 for ever.
                const uint32_t repeats = uint32_t(block[2]) | uint32_t(block[3]) << 8;
                // The bytes 3, 1, 5, 0 mean 5 repeats, low byte first, so 6 plays.
                sequence_.plays = repeats == 0 ? 0 : repeats + 1;
            }
            if (DGifGetExtensionNext(gif, &block) == GIF_ERROR) ThrowGifError(source_, gif);
        }
    }

    // Must outlive the reader.
    ImageSource& source_;
    DecodeLimits limits_;
    NoticeSink notice_;
    bool leftOut_ = false;  // comments or application data seen
    uint64_t start_;
    GifReadHandle gif_;
    size_t next_ = 0;
};

// giflib's write callback: a count below length, as on a full disk, reports the failure to it.
int WriteToFile(GifFileType* gif, const GifByteType* data, int length)
{
    return int(fwrite(data, 1, size_t(length), static_cast<FILE*>(gif->UserData)));
}

// Runs when the writer is destroyed without a completed Finish, as after an exception. It frees
// giflib's state and drops the error; the FILE stays open for its owner.
struct GifWriteCloser {
    void operator()(GifFileType* gif) const { EGifCloseFile(gif, nullptr); }
};

// EGifPutImageDesc copies the table it is given, so the map made in Add remains Add's to free.
struct MapFreer {
    void operator()(ColorMapObject* map) const { GifFreeMapObject(map); }
};

// Writes the header and loop count on construction, one image for each Add in sequence order, and
// the terminator in Finish. Each Add indexes its frame in full before writing, so a frame with too
// many colours is refused before any byte of it goes out.
class GifWriter : public FrameWriter {
public:
    GifWriter(const FrameSequence& sequence, FILE* out, const std::string& name, NoticeSink notice)
        : sequence_(sequence), name_(name), notice_(notice)
    {
        if (sequence.canvasWidth > kMaxSide || sequence.canvasHeight > kMaxSide) {
            throw FileError(name + ": " + std::to_string(sequence.canvasWidth) + " x " +
                            std::to_string(sequence.canvasHeight) + " pixels is too large for GIF (" +
                            std::to_string(kMaxSide) + " a side at most)");
        }
        int error = 0;
        gif_.reset(EGifOpen(out, WriteToFile, &error));
        if (!gif_) Fail();
        // Selects GIF89a, which the control and loop extensions need. It must come before the
        // screen descriptor, as that call writes the version.
        EGifSetGifVersion(gif_.get(), true);
        // No shared colour table is written, since each frame brings its own.
        if (EGifPutScreenDesc(gif_.get(), int(sequence.canvasWidth), int(sequence.canvasHeight), 8, 0,
                              nullptr) == GIF_ERROR) {
            Fail();
        }
        if (sequence.plays != 1) {
            // The inverse of the reader's count: 6 plays are stored as 5 repeats. The field has 16
            // bits, so longer finite loops are cut to 65535 repeats.
            const uint32_t repeats = sequence.plays == 0 ? 0 : std::min<uint32_t>(sequence.plays - 1, 65535);
            const GifByteType loop[3] = {1, GifByteType(repeats), GifByteType(repeats >> 8)};
            if (EGifPutExtensionLeader(gif_.get(), APPLICATION_EXT_FUNC_CODE) == GIF_ERROR ||
                EGifPutExtensionBlock(gif_.get(), 11, "NETSCAPE2.0") == GIF_ERROR ||
                EGifPutExtensionBlock(gif_.get(), 3, loop) == GIF_ERROR ||
                EGifPutExtensionTrailer(gif_.get()) == GIF_ERROR) {
                Fail();
            }
        }
    }

    void Add(const Picture& frame) override
    {
        // Past the last frame at() throws. The index moves on first, so TooManyColours can use it
        // as a frame number counted from 1.
        const FrameInfo& f = sequence_.frames.at(next_++);
        std::vector<GifColorType> colours;
        std::vector<GifPixelType> indices(size_t(frame.width) * frame.height);
        const int transparent = Index(frame, f.transparentIndex, colours, indices);
        GraphicsControlBlock control{};
        control.DisposalMode = f.disposal == Disposal::kBackground ? DISPOSE_BACKGROUND
                               : f.disposal == Disposal::kPrevious ? DISPOSE_PREVIOUS
                                                                   : DISPOSE_DO_NOT;
        // In hundredths, rounded: 40/1000 s becomes 4. The field has 16 bits, so longer delays are
        // capped.
        control.DelayTime = int(std::min<uint32_t>(f.DelayIn(100), 65535));
        // The index comes from Index and not from f, as the frame's pixels may have none
        // transparent; -1 then leaves the flag off.
        control.TransparentColor = transparent;
        GifByteType extension[4];
        EGifGCBToExtension(&control, extension);
        int size = 2;
        while (size < int(colours.size())) size *= 2;
        colours.resize(size_t(size), GifColorType{0, 0, 0});
        std::unique_ptr<ColorMapObject, MapFreer> map(GifMakeMapObject(size, colours.data()));
        if (!map) throw FileError(name_ + ": out of memory");
        GifFileType* gif = gif_.get();
        // The control extension has to stand before the image it applies to.
        if (EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, 4, extension) == GIF_ERROR ||
            EGifPutImageDesc(gif, int(f.x), int(f.y), int(frame.width), int(frame.height), false,
                             map.get()) == GIF_ERROR) {
            Fail();
        }
        for (uint32_t y = 0; y < frame.height; ++y) {
            if (EGifPutLine(gif, &indices[size_t(y) * frame.width], int(frame.width)) == GIF_ERROR) Fail();
        }
    }

    void Finish() override
    {
        int error = 0;
        // Released so that the destructor does not close it a second time. Closing writes the
        // terminator, so its result counts as much as that of the other writes.
        const int closed = EGifCloseFile(gif_.release(), &error);
        if (closed == GIF_ERROR) throw FileError(name_ + ": cannot write GIF: " + GifErrorString(error));
    }

private:
    [[noreturn]] void Fail() const
    {
        // gif_ is null when EGifOpen itself failed, and there is then no error code to read.
        const char* text = gif_ ? GifErrorString(gif_->Error) : nullptr;
        throw FileError(name_ + ": cannot write GIF" + (text ? std::string(": ") + text : std::string()));
    }

    // The frame's colour table and indices; returns the transparent index,
    // or -1. GIF transparency is on or off: alpha below half is off.
    int Index(const Picture& frame, int wanted, std::vector<GifColorType>& colours,
              std::vector<GifPixelType>& indices)
    {
        // Colour (blue, green, red) to index + 1, in a table of 2^24 bits'
        // worth of slots would be large; a sorted list of 256 is small.
        std::vector<std::pair<uint32_t, uint8_t>> seen;
        int transparent = -1;
        bool partial = false;
        for (uint32_t y = 0; y < frame.height; ++y) {
            const uint8_t* p = frame.Row(y);
            const uint8_t* a = frame.HasAlpha() ? frame.alpha.data() + size_t(y) * frame.width : nullptr;
            for (uint32_t x = 0; x < frame.width; ++x, p += 3) {
                const uint8_t alpha = a ? a[x] : 255;
                partial = partial || (alpha != 0 && alpha != 255);
                GifPixelType& index = indices[size_t(y) * frame.width + x];
                if (alpha < 128) {
                    // All transparent pixels share one entry, made at the first of them with that
                    // pixel's colour. It takes a place in the table, leaving room for 255 opaque
                    // colours.
                    if (transparent < 0) {
                        transparent = int(colours.size());
                        colours.push_back(GifColorType{p[2], p[1], p[0]});
                        if (colours.size() > 256) TooManyColours();
                    }
                    index = GifPixelType(transparent);
                    continue;
                }
                const uint32_t key = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16;
                // Index 0 is the lowest for a key, so the search lands on the colour's entry if
                // there is one, else on the place that keeps the list sorted.
                auto it = std::lower_bound(seen.begin(), seen.end(), std::make_pair(key, uint8_t(0)));
                if (it == seen.end() || it->first != key) {
                    // Tested before inserting, so that the new index fits in 8 bits. Transparent
                    // entries are not in seen: an opaque pixel of the same colour gets an entry of
                    // its own and stays opaque.
                    if (colours.size() == 256) TooManyColours();
                    it = seen.insert(it, {key, uint8_t(colours.size())});
                    colours.push_back(GifColorType{p[2], p[1], p[0]});
                }
                index = it->second;
            }
        }
        // The transparent pixels keep the index they were read with.
        if (transparent >= 0 && wanted >= 0 && wanted != transparent) {
            // With wanted 5, transparent 0 and 3 colours, the table grows to 6 entries, entries 0
            // and 5 trade places, and pixels of index 0 become 5. Pixels already at the wanted
            // index move the other way, so each keeps its colour.
            if (colours.size() <= size_t(wanted)) colours.resize(size_t(wanted) + 1, GifColorType{0, 0, 0});
            std::swap(colours[size_t(wanted)], colours[size_t(transparent)]);
            for (GifPixelType& index : indices) {
                if (index == wanted) {
                    index = GifPixelType(transparent);
                } else if (index == transparent) {
                    index = GifPixelType(wanted);
                }
            }
            transparent = wanted;
        }
        // Alpha 1 to 127 became transparent and 128 to 254 opaque; this is told once for each
        // writer, not for each frame.
        if (partial && !toldPartial_) {
            toldPartial_ = true;
            notice_(GifTranslucencyNotice(name_));
        }
        return transparent;
    }

    [[noreturn]] void TooManyColours() const
    {
        throw FileError(name_ + ": frame " + std::to_string(next_) +
                        " has more than the 256 colours a GIF frame holds (write PNG, WebP or TIFF)");
    }

    // A copy, so the caller's sequence need not outlive the writer.
    FrameSequence sequence_;
    std::string name_;
    NoticeSink notice_;
    std::unique_ptr<GifFileType, GifWriteCloser> gif_;
    size_t next_ = 0;
    bool toldPartial_ = false;
};

}  // namespace

std::string GifTranslucencyNotice(const std::string& name)
{
    return name + ": semi-transparent pixels written opaque or transparent, as GIF holds them";
}

std::unique_ptr<FrameReader> OpenGif(ImageSource& source, const DecodeLimits& limits, NoticeSink notice)
{
    return std::unique_ptr<FrameReader>(new GifReader(source, limits, notice));
}

// Gives the first frame as a still, placed on the full canvas. The reader still scans the whole
// file, so a broken header in a later frame refuses it too.
Picture DecodeGif(ImageSource& source, const DecodeLimits& limits, NoticeSink notice)
{
    GifReader reader(source, limits, notice);
    Picture frame;
    reader.Next(frame);
    Compositor compositor(reader.sequence(), limits, source.name());
    // Copied, as Draw returns the compositor's own canvas, which ends with this function.
    Picture shown = compositor.Draw(frame);
    DropOpaqueAlpha(shown);
    return shown;
}

std::unique_ptr<FrameWriter> CreateGifWriter(const FrameSequence& sequence, FILE* out,
                                             const std::string& name, NoticeSink notice)
{
    return std::unique_ptr<FrameWriter>(new GifWriter(sequence, out, name, notice));
}

// Runs the picture through the animation writer as a sequence of one frame, at 0,0 and with no
// delay.
void EncodeGif(const Picture& picture, FILE* out, const std::string& name, NoticeSink notice)
{
    FrameSequence still;
    still.canvasWidth = picture.width;
    still.canvasHeight = picture.height;
    still.timed = true;
    // One play, so no loop extension is written.
    still.plays = 1;
    still.alpha = picture.HasAlpha();
    FrameInfo f;
    f.width = picture.width;
    f.height = picture.height;
    still.frames.push_back(f);
    GifWriter writer(still, out, name, notice);
    writer.Add(picture);
    writer.Finish();
}

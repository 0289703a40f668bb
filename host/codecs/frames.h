// Animated and multi-page files as a sequence of frames. A reader learns
// every frame's place and timing from the file's headers, checked against
// the file before anything is allocated, then hands out one frame at a
// time; a writer takes them in order. So a frame is decoded, adjusted and
// written before the next is read; a format that needs more (WebP's muxer)
// holds it itself. A still file is a sequence of one frame.
#ifndef HLSFILTER_HOST_FRAMES_H
#define HLSFILTER_HOST_FRAMES_H

#include <stdint.h>
#include <stdio.h>

#include <memory>
#include <string>
#include <vector>

#include "decode_limits.h"
#include "image_format.h"
#include "image_source.h"
#include "picture.h"

// Past these a file is refused: its frames are more than any animation or
// scan needs, and each costs a decoder's set-up.
constexpr size_t kMaxFrames = 10000;
constexpr uint64_t kMaxFramePixels = uint64_t(1) << 32;  // of all frames together

// What happens to a frame's rectangle before the next frame is drawn.
enum class Disposal : uint8_t { kNone, kBackground, kPrevious };
// Whether a frame replaces the pixels under it or is drawn over them.
enum class Blend : uint8_t { kSource, kOver };

struct FrameInfo {
    uint32_t x = 0, y = 0;  // on the canvas
    uint32_t width = 0, height = 0;
    uint32_t delayNumerator = 0, delayDenominator = 1000;  // seconds shown
    Disposal disposal = Disposal::kNone;
    Blend blend = Blend::kOver;
    int transparentIndex = -1;  // GIF: the colour index of the transparent pixels

    uint32_t DelayIn(uint32_t unitsPerSecond) const
    {
        const uint64_t d = delayDenominator ? delayDenominator : 100;
        return uint32_t((uint64_t(delayNumerator) * unitsPerSecond + d / 2) / d);
    }
};

struct FrameSequence {
    uint32_t canvasWidth = 0, canvasHeight = 0;
    bool timed = false;    // an animation; false for pages, which have no times
    uint32_t plays = 0;    // times the animation is played, 0 for ever
    bool alpha = false;    // some frame may have transparent pixels
    std::vector<FrameInfo> frames;
};

class FrameReader {
public:
    virtual ~FrameReader() = default;
    const FrameSequence& sequence() const { return sequence_; }
    // Decodes the next frame, of its FrameInfo's size; the first frame's
    // metadata is the file's, and each TIFF page has its own. False after
    // the last. Throws FileError.
    virtual bool Next(Picture& frame) = 0;

protected:
    FrameSequence sequence_;
};

class FrameWriter {
public:
    virtual ~FrameWriter() = default;
    // One call for each frame of the sequence the writer was made for.
    virtual void Add(const Picture& frame) = 0;
    virtual void Finish() = 0;
};

// Throws unless the frames fit the canvas, their count and pixels the
// caps, and each frame the pixel limit.
void CheckFrames(const FrameSequence& sequence, const std::string& name, const DecodeLimits& limits);

// The canvas as it is shown after each frame, from the frames as stored.
class Compositor {
public:
    Compositor(const FrameSequence& sequence, const DecodeLimits& limits, const std::string& name);
    // Draws the frame and returns the canvas as shown; then disposes of it.
    const Picture& Draw(const Picture& frame);

private:
    const FrameSequence& sequence_;
    size_t next_ = 0;
    Picture canvas_;   // BGR and alpha
    Picture saved_;    // under a frame disposed of to the previous canvas
};

// A canvas with nothing transparent needs no alpha plane.
void DropOpaqueAlpha(Picture& picture);

// The sequence a Compositor's canvases make: whole frames, each replacing
// the last.
FrameSequence Composited(const FrameSequence& sequence);

// Per-format readers and writers behind the dispatch.
std::unique_ptr<FrameReader> OpenGif(ImageSource& source, const DecodeLimits& limits, NoticeSink notice);
std::unique_ptr<FrameReader> OpenApng(ImageSource& source, const DecodeLimits& limits, NoticeSink notice);
std::unique_ptr<FrameReader> OpenWebpFrames(ImageSource& source, const DecodeLimits& limits, NoticeSink notice);
std::unique_ptr<FrameReader> OpenTiffPages(ImageSource& source, const DecodeLimits& limits, NoticeSink notice);
// Whether the PNG, WebP or TIFF at the source's position has more than one frame.
bool PngIsAnimated(ImageSource& source);
bool WebpIsAnimated(ImageSource& source);
bool TiffHasPages(ImageSource& source);

// What the animated writers share with the still ones of their format.
std::vector<uint8_t> WebpBitstream(const Picture& picture, const EncodeSettings& settings,
                                   const std::string& name);
void PutPngChunk(std::vector<uint8_t>& file, const char* type, const uint8_t* data, size_t size);
void PutPngMetadata(std::vector<uint8_t>& file, const Metadata& metadata, int level, const std::string& name);
// The picture's rows as RGB or RGBA image data: IDAT chunks, or with a
// sequence number fdAT chunks numbered from it on.
void WritePngFrameData(const Picture& picture, const EncodeSettings& settings, FILE* out,
                       const std::string& name, uint32_t* sequence);

std::unique_ptr<FrameWriter> CreateGifWriter(const FrameSequence& sequence, FILE* out,
                                             const std::string& name, NoticeSink notice);
std::unique_ptr<FrameWriter> CreateApngWriter(const FrameSequence& sequence, const EncodeSettings& settings,
                                              FILE* out, const std::string& name);
std::unique_ptr<FrameWriter> CreateWebpWriter(const FrameSequence& sequence, const EncodeSettings& settings,
                                              FILE* out, const std::string& name);
std::unique_ptr<FrameWriter> CreateTiffWriter(const FrameSequence& sequence, const EncodeSettings& settings,
                                              FILE* out, const std::string& name);

#endif

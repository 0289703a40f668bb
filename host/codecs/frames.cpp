/*
 * Checks a sequence's geometry and rebuilds the full canvas a viewer sees from frames stored as
 * partial rectangles. CheckFrames has to pass first, as the Compositor does its row and alpha
 * arithmetic on each rectangle with no bounds test of its own. Draw is then called once a frame in
 * sequence order, and the canvas, the saved rectangle and the next frame's index carry over
 * between calls. Composited describes the resulting full canvases as a sequence for a writer.
 */
#include "frames.h"

#include <string.h>

#include <algorithm>

void CheckFrames(const FrameSequence& s, const std::string& name, const DecodeLimits& limits)
{
    if (s.frames.empty()) throw FileError(name + ": image has no frames");
    if (s.frames.size() > kMaxFrames) {
        throw FileError(name + ": " + std::to_string(s.frames.size()) + " frames, more than the " +
                        std::to_string(kMaxFrames) + " read");
    }
    CheckDimensions(s.canvasWidth, s.canvasHeight, name, limits);
    uint64_t pixels = 0;
    for (size_t i = 0; i < s.frames.size(); ++i) {
        const FrameInfo& f = s.frames[i];
        const std::string frame = name + ": frame " + std::to_string(i + 1);
        CheckDimensions(f.width, f.height, frame, limits);
        // Summed in 64 bits: an x of 4294967295 plus a width of 2 would wrap to 1 in 32 bits and
        // pass.
        if (uint64_t(f.x) + f.width > s.canvasWidth || uint64_t(f.y) + f.height > s.canvasHeight) {
            throw FileError(frame + " of " + std::to_string(f.width) + " x " + std::to_string(f.height) +
                            " at " + std::to_string(f.x) + "," + std::to_string(f.y) +
                            " lies outside the canvas of " + std::to_string(s.canvasWidth) + " x " +
                            std::to_string(s.canvasHeight));
        }
        pixels += uint64_t(f.width) * f.height;
    }
    // 2000 frames of 1920 x 1080 make 4147200000 pixels and pass; 2100 make 4354560000, over 2^32,
    // and are refused.
    if (pixels > kMaxFramePixels) {
        throw FileError(name + ": frames of " + std::to_string(pixels) +
                        " pixels in all, above the limit of " + std::to_string(kMaxFramePixels));
    }
}

// Holds the sequence by reference, so it must outlive the compositor.
Compositor::Compositor(const FrameSequence& sequence, const DecodeLimits& limits,
                       const std::string& name)
    : sequence_(sequence)
{
    const uint32_t w = sequence.canvasWidth, h = sequence.canvasHeight;
    const bool previous = std::any_of(sequence.frames.begin(), sequence.frames.end(),
                                      [](const FrameInfo& f) { return f.disposal == Disposal::kPrevious; });
    // The second canvas pays for saved_, whose rectangle is at most as large as the canvas.
    CheckMemory(Picture::Bytes(w, h, true) * (previous ? 2 : 1), name, limits);
    canvas_.Allocate(w, h, true);
    for (uint32_t y = 0; y < h; ++y) memset(canvas_.Row(y), 0, 3 * size_t(w));
    memset(canvas_.alpha.data(), 0, canvas_.alpha.size());
}

namespace {

// One pixel drawn over another, both with straight alpha.
void Over(const uint8_t* colour, uint8_t alpha, uint8_t* under, uint8_t& underAlpha)
{
    // An opaque pixel, or one over nothing, is copied unchanged. This also leaves total above zero
    // for the division below.
    if (alpha == 255 || underAlpha == 0) {
        memcpy(under, colour, 3);
        underAlpha = alpha;
        return;
    }
    if (alpha == 0) return;
    const uint32_t below = uint32_t(underAlpha) * (255 - alpha);  // in 255ths
    const uint32_t total = uint32_t(alpha) * 255 + below;
    for (int c = 0; c < 3; ++c) {
        // Weighted by alpha and rounded. White at alpha 128 over black at 128 gives below 16256,
        // total 48896, colour 170 and alpha 192.
        under[c] = uint8_t((uint32_t(colour[c]) * alpha * 255 + uint32_t(under[c]) * below + total / 2) / total);
    }
    underAlpha = uint8_t((total + 127) / 255);
}

void CopyRect(const Picture& from, uint32_t fx, uint32_t fy, Picture& to, uint32_t tx, uint32_t ty,
              uint32_t width, uint32_t height)
{
    for (uint32_t r = 0; r < height; ++r) {
        memcpy(to.Row(ty + r) + 3 * size_t(tx), from.Row(fy + r) + 3 * size_t(fx), 3 * size_t(width));
        memcpy(to.alpha.data() + size_t(ty + r) * to.width + tx,
               from.alpha.data() + size_t(fy + r) * from.width + fx, width);
    }
}

}  // namespace

// The result refers to canvas_ itself, which the next call alters in place; copy it to keep it.
const Picture& Compositor::Draw(const Picture& frame)
{
    // The previous frame is disposed of only now, once its canvas was used.
    if (next_ > 0) {
        const FrameInfo& last = sequence_.frames[next_ - 1];
        if (last.disposal == Disposal::kBackground) {
            for (uint32_t r = 0; r < last.height; ++r) {
                memset(canvas_.Row(last.y + r) + 3 * size_t(last.x), 0, 3 * size_t(last.width));
                memset(canvas_.alpha.data() + size_t(last.y + r) * canvas_.width + last.x, 0, last.width);
            }
        } else if (last.disposal == Disposal::kPrevious) {
            CopyRect(saved_, 0, 0, canvas_, last.x, last.y, last.width, last.height);
        }
    }
    const FrameInfo& f = sequence_.frames.at(next_++);
    if (f.disposal == Disposal::kPrevious) {
        // Saved before the frame is drawn, and just its rectangle, stored from 0,0; the next call
        // copies it back to the frame's place.
        saved_.Allocate(f.width, f.height, true);
        CopyRect(canvas_, f.x, f.y, saved_, 0, 0, f.width, f.height);
    }
    for (uint32_t r = 0; r < f.height; ++r) {
        const uint8_t* in = frame.Row(r);
        const uint8_t* inAlpha = frame.HasAlpha() ? frame.alpha.data() + size_t(r) * frame.width : nullptr;
        uint8_t* out = canvas_.Row(f.y + r) + 3 * size_t(f.x);
        uint8_t* outAlpha = canvas_.alpha.data() + size_t(f.y + r) * canvas_.width + f.x;
        for (uint32_t x = 0; x < f.width; ++x) {
            const uint8_t a = inAlpha ? inAlpha[x] : 255;
            if (f.blend == Blend::kSource) {
                memcpy(out + 3 * size_t(x), in + 3 * size_t(x), 3);
                outAlpha[x] = a;
            } else {
                Over(in + 3 * size_t(x), a, out + 3 * size_t(x), outAlpha[x]);
            }
        }
    }
    canvas_.metadata = frame.metadata;
    return canvas_;
}

// Delays, play count and transparent index are kept from the stored sequence.
FrameSequence Composited(const FrameSequence& sequence)
{
    FrameSequence whole = sequence;
    for (FrameInfo& f : whole.frames) {
        f.x = f.y = 0;
        f.width = sequence.canvasWidth;
        f.height = sequence.canvasHeight;
        // Clearing between frames matters to a format without a blend mode: a transparent pixel
        // would otherwise show the frame before.
        f.disposal = Disposal::kBackground;
        f.blend = Blend::kSource;
    }
    return whole;
}

void DropOpaqueAlpha(Picture& picture)
{
    if (picture.HasAlpha() &&
        std::all_of(picture.alpha.begin(), picture.alpha.end(), [](uint8_t a) { return a == 255; })) {
        picture.alpha.clear();
    }
}

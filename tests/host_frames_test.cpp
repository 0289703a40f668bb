// hlsadjust on animated and multi-page files: every frame adjusted with the
// library's bytes, with its place, time and disposal, between every pair of
// formats that hold frames, and the first frame with a notice for a still
// format.
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "frames.h"
#include "hls_adjust.h"
#include "hls_image.h"
#include "host_cli.h"

namespace {

void Ignore(const std::string&) {}

struct Animation {
    FrameSequence sequence;
    std::vector<Picture> frames;
};

// A frame of a few colours, with transparent pixels where `holes`.
Picture Frame(uint32_t width, uint32_t height, int seed, bool holes)
{
    Picture p;
    p.Allocate(width, height, holes);
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x) {
            uint8_t* px = p.Row(y) + 3 * size_t(x);
            px[0] = uint8_t(40 * ((x + seed) % 6));
            px[1] = uint8_t(50 * ((y + seed) % 5));
            px[2] = uint8_t(200 - 30 * seed);
            if (holes) p.alpha[size_t(y) * width + x] = (x + y + seed) % 4 == 0 ? 0 : 255;
        }
    }
    return p;
}

FrameInfo Info(uint32_t x, uint32_t y, uint32_t w, uint32_t h, uint32_t ms, Disposal disposal)
{
    FrameInfo f;
    f.x = x;
    f.y = y;
    f.width = w;
    f.height = h;
    f.delayNumerator = ms;
    f.delayDenominator = 1000;
    f.disposal = disposal;
    return f;
}

// Three frames on a 24 x 16 canvas: a whole one with holes, a smaller one
// cleared after it is shown, and a last one with holes; times GIF's
// hundredths hold exactly; played three times.
Animation Timed()
{
    Animation a;
    a.sequence.canvasWidth = 24;
    a.sequence.canvasHeight = 16;
    a.sequence.timed = true;
    a.sequence.plays = 3;
    a.sequence.alpha = true;
    a.sequence.frames = {Info(0, 0, 24, 16, 100, Disposal::kNone), Info(4, 2, 10, 6, 250, Disposal::kBackground),
                         Info(12, 8, 8, 8, 40, Disposal::kNone)};
    // Where a GIF puts its transparent pixels in a frame's colour table.
    a.sequence.frames[0].transparentIndex = 5;
    a.sequence.frames[2].transparentIndex = 1;
    a.frames.push_back(Frame(24, 16, 0, true));
    a.frames.push_back(Frame(10, 6, 1, false));
    a.frames.push_back(Frame(8, 8, 2, true));
    return a;
}

// Three pages of different sizes, as a scan has them.
Animation Pages()
{
    Animation a;
    a.sequence.canvasWidth = 20;
    a.sequence.canvasHeight = 12;
    a.sequence.frames = {Info(0, 0, 20, 12, 0, Disposal::kBackground), Info(0, 0, 9, 7, 0, Disposal::kBackground),
                         Info(0, 0, 20, 12, 0, Disposal::kBackground)};
    a.frames.push_back(Frame(20, 12, 0, false));
    a.frames.push_back(Frame(9, 7, 1, false));
    a.frames.push_back(Frame(20, 12, 3, false));
    return a;
}

class HostFrames : public HostCli {
protected:
    void SaveFrames(const Animation& a, const std::string& name) const
    {
        HostCli::SaveFrames(a.sequence, a.frames, name);
    }

    Animation LoadFrames(const std::string& name) const
    {
        ImageSource source(Path(name));
        std::unique_ptr<FrameReader> reader = OpenFrames(source, DecodeLimits{1u << 28}, Ignore);
        Animation a;
        a.sequence = reader->sequence();
        Picture frame;
        while (reader->Next(frame)) a.frames.push_back(frame);
        return a;
    }
};

// The same picture as shown: the same alpha, and the same colour wherever
// a pixel is not wholly transparent (GIF keeps one colour under those).
void ExpectSameShown(const Picture& a, const Picture& b)
{
    ASSERT_EQ(a.width, b.width);
    ASSERT_EQ(a.height, b.height);
    ASSERT_EQ(a.HasAlpha(), b.HasAlpha());
    for (uint32_t y = 0; y < a.height; ++y) {
        for (uint32_t x = 0; x < a.width; ++x) {
            const size_t i = size_t(y) * a.width + x;
            const uint8_t alpha = a.HasAlpha() ? a.alpha[i] : 255;
            ASSERT_EQ(alpha, b.HasAlpha() ? b.alpha[i] : 255) << x << "," << y;
            if (alpha != 0) {
                ASSERT_EQ(0, memcmp(a.Row(y) + 3 * x, b.Row(y) + 3 * x, 3)) << x << "," << y;
            }
        }
    }
}

// The canvases a viewer shows, one a frame.
std::vector<Picture> Shown(const Animation& a)
{
    Compositor compositor(a.sequence, DecodeLimits{1u << 28}, "test");
    std::vector<Picture> shown;
    for (const Picture& frame : a.frames) shown.push_back(compositor.Draw(frame));
    return shown;
}

TEST_F(HostFrames, EveryFrameAdjustedAndTimedInEveryFormat)
{
    const hlscolor::HlsAdjustment adjustment{30, -10, 20};
    const std::vector<std::string> formats = {"gif", "png", "webp", "tif"};
    for (const std::string& in : formats) {
        const Animation source = in == "tif" ? Pages() : Timed();
        SaveFrames(source, "in." + in);
        Animation adjusted = source;
        for (Picture& frame : adjusted.frames) frame = Adjusted(frame, adjustment);
        for (const std::string out : {"gif", "png", "webp", "tif", "bmp"}) {
            SCOPED_TRACE(in + " -> " + out);
            const std::string output = "out-" + in + "." + out;
            std::vector<std::string> args = {"--hue", "30", "--lightness", "-10", "--saturation", "20"};
            if (out == "webp") args.push_back("--lossless");
            args.insert(args.end(), {Path("in." + in), Path(output)});
            const Result r = Run(args);
            ASSERT_EQ(r.status, 0) << r.errors;
            if (out == "bmp") {
                EXPECT_NE(r.errors.find("2 frames after the first left out: BMP holds one picture"),
                          std::string::npos)
                    << r.errors;
                Picture first = Shown(adjusted)[0];
                if (std::all_of(first.alpha.begin(), first.alpha.end(), [](uint8_t v) { return v == 255; })) {
                    first.alpha.clear();
                }
                Picture written = Load(output);
                written.alpha = first.alpha;  // BMP holds none: the notice says so
                ExpectSameShown(written, first);
                continue;
            }
            const Animation result = LoadFrames(output);
            ASSERT_EQ(result.frames.size(), source.frames.size());
            EXPECT_EQ(result.sequence.canvasWidth, source.sequence.canvasWidth);
            EXPECT_EQ(result.sequence.canvasHeight, source.sequence.canvasHeight);
            const bool timed = source.sequence.timed && out != "tif";
            for (size_t i = 0; timed && i < result.frames.size(); ++i) {
                EXPECT_EQ(result.sequence.frames[i].DelayIn(1000), source.sequence.frames[i].DelayIn(1000));
            }
            EXPECT_EQ(result.sequence.plays, timed ? source.sequence.plays : 0u);
            if (in == out) {
                // Kept as stored: each frame's rectangle, disposal and transparent index.
                const Animation stored = LoadFrames("in." + in);
                for (size_t i = 0; i < result.frames.size(); ++i) {
                    const FrameInfo &a = result.sequence.frames[i], &b = source.sequence.frames[i];
                    EXPECT_EQ(a.transparentIndex, stored.sequence.frames[i].transparentIndex);
                    EXPECT_EQ(a.transparentIndex, in == "gif" ? b.transparentIndex : -1);
                    EXPECT_EQ(a.x, b.x);
                    EXPECT_EQ(a.y, b.y);
                    EXPECT_EQ(a.width, b.width);
                    EXPECT_EQ(a.disposal, b.disposal);
                    // An opaque frame may come back with an alpha of its file's.
                    Picture expected = adjusted.frames[i];
                    if (result.frames[i].HasAlpha() && !expected.HasAlpha()) {
                        expected.alpha.assign(size_t(expected.width) * expected.height, 255);
                    }
                    ExpectSameShown(result.frames[i], expected);
                }
            }
            const std::vector<Picture> want = Shown(adjusted), got = Shown(result);
            for (size_t i = 0; i < want.size(); ++i) {
                SCOPED_TRACE("frame " + std::to_string(i + 1));
                ExpectSameShown(got[i], want[i]);
            }
        }
    }
}

// to-hls converts every frame, each stored as packed HLS with hue, then
// saturation and lightness, in the file's red, green and blue.
TEST_F(HostFrames, ToHlsConvertsEveryFrame)
{
    const Animation source = Timed();
    SaveFrames(source, "in.gif");
    const Result r = Run({"to-hls", Path("in.gif"), Path("hls.png")});
    ASSERT_EQ(r.status, 0) << r.errors;
    const Animation result = LoadFrames("hls.png");
    ASSERT_EQ(result.frames.size(), source.frames.size());
    for (size_t i = 0; i < source.frames.size(); ++i) {
        SCOPED_TRACE("frame " + std::to_string(i + 1));
        Picture expected = source.frames[i];
        RgbToHlsImage(expected.width, expected.height, expected.bgr.data(), expected.bgr.data());
        for (uint32_t y = 0; y < expected.height; ++y) {
            uint8_t* p = expected.Row(y);
            for (uint32_t x = 0; x < expected.width; ++x, p += 3) std::swap(p[0], p[2]);
        }
        if (result.frames[i].HasAlpha() && !expected.HasAlpha()) {
            expected.alpha.assign(size_t(expected.width) * expected.height, 255);
        }
        ExpectSameShown(result.frames[i], expected);
    }
}

// A frame is read, adjusted and written before the next is read: sixteen
// frames of 1024 x 1024 (64 MiB in all) go through in the memory of one.
TEST_F(HostFrames, FramesStayWithinTheMemoryLimit)
{
    {
        // Freed before hlsadjust starts, so that it is not counted in its memory.
        Animation a;
        a.sequence.canvasWidth = a.sequence.canvasHeight = 1024;
        a.sequence.timed = true;
        for (int i = 0; i < 16; ++i) {
            a.sequence.frames.push_back(Info(0, 0, 1024, 1024, 40, Disposal::kNone));
            a.frames.push_back(Frame(1024, 1024, i % 6, false));
        }
        SaveFrames(a, "big.gif");
    }
    const Result r = Run({"--hue", "30", "--max-memory", "16M", Path("big.gif"), Path("out.gif")});
    ASSERT_EQ(r.status, 0) << r.errors;
#if !defined(HLSFILTER_SANITIZED)
    EXPECT_LT(r.peakMiB, 32);
#endif
    EXPECT_EQ(LoadFrames("out.gif").frames.size(), 16u);
}

// Each page keeps its own metadata; an animation's file metadata goes with
// its first frame.
TEST_F(HostFrames, EachPageKeepsItsMetadata)
{
    for (const char* name : {"pages.tif", "frames.png", "frames.webp"}) {
        SCOPED_TRACE(name);
        Animation a = std::string(name) == "pages.tif" ? Pages() : Timed();
        for (size_t i = 0; i < a.frames.size(); ++i) {
            const std::string xmp = "<x:xmpmeta>page " + std::to_string(i + 1) + "</x:xmpmeta>";
            if (i == 0 || std::string(name) == "pages.tif") a.frames[i].metadata.xmp.assign(xmp.begin(), xmp.end());
        }
        SaveFrames(a, name);
        const Result r = Run({"--hue", "10", Path(name), Path(std::string("out-") + name)});
        ASSERT_EQ(r.status, 0) << r.errors;
        const Animation result = LoadFrames(std::string("out-") + name);
        ASSERT_EQ(result.frames.size(), a.frames.size());
        for (size_t i = 0; i < a.frames.size(); ++i) EXPECT_EQ(result.frames[i].metadata.xmp, a.frames[i].metadata.xmp);
    }
}

// GIF transparency is on or off: less than half alpha is transparent,
// with a notice.
TEST_F(HostFrames, GifHoldsAlphaAsOnOrOff)
{
    Picture p = Frame(8, 4, 1, true);
    for (size_t i = 0; i < p.alpha.size(); ++i) p.alpha[i] = i % 3 == 0 ? 100 : i % 3 == 1 ? 200 : 0;
    Save(p, "translucent.png");
    const Result r = Run({Path("translucent.png"), Path("out.gif")});
    ASSERT_EQ(r.status, 0) << r.errors;
    EXPECT_NE(r.errors.find("out.gif: semi-transparent pixels written opaque or transparent"), std::string::npos)
        << r.errors;
    const Picture gif = Load("out.gif");
    ASSERT_TRUE(gif.HasAlpha());
    for (size_t i = 0; i < p.alpha.size(); ++i) EXPECT_EQ(gif.alpha[i], p.alpha[i] >= 128 ? 255 : 0) << i;
}

// What a GIF holds besides its frames is named when it is left out.
TEST_F(HostFrames, GifCommentsNoticed)
{
    Animation a = Timed();
    SaveFrames(a, "plain.gif");
    std::vector<uint8_t> gif = ReadBytes("plain.gif");
    const uint8_t comment[] = {0x21, 0xFE, 3, 'h', 'i', '!', 0};
    gif.insert(gif.begin() + 13, comment, comment + sizeof comment);  // after the screen descriptor
    Write("comment.gif", gif);
    const Result r = Run({Path("comment.gif"), Path("out.gif")});
    ASSERT_EQ(r.status, 0) << r.errors;
    EXPECT_NE(r.errors.find("comment.gif: the GIF's comments, text and application data left out"), std::string::npos)
        << r.errors;
    EXPECT_EQ(LoadFrames("out.gif").frames.size(), 3u);
}

}  // namespace

/*
 * Renders a test chart and lays two pictures side by side under text labels, working on 3-byte
 * pixels throughout. RenderChart fills its buffer with HLS triples and converts it in place as its
 * last step, so the same bytes hold HLS first and colour afterwards. ComposeBeforeAfter sizes a
 * new picture, paints the background over all its rows, and only then draws the labels and copies
 * in the panels, since a later fill would wipe them out. Label text comes from a small bitmap
 * font, looked up one character at a time.
 */
#include "demo_chart.h"

#include <string.h>

#include "hls_image.h"

namespace {

constexpr uint32_t kChartWidth = 720;  // two columns per degree of hue
constexpr uint32_t kFieldHeight = 256;
constexpr uint32_t kStripHeight = 40;
constexpr uint32_t kGap = 8;
constexpr uint32_t kChartHeight = kFieldHeight + 2 * (kGap + kStripHeight);
constexpr uint32_t kLabelHeight = 28;
constexpr uint32_t kPanelGap = 16;
// Used in two ways: as a lightness with zero saturation in the chart's gaps, and as the value of
// all three bytes of a pixel in the composed picture.
constexpr uint8_t kBackground = 32;

// 5 x 7 glyphs, one byte a row, bit 4 the leftmost column.
struct Glyph {
    char c;
    uint8_t rows[7];
};

const Glyph kFont[] = {
    {'A', {14, 17, 17, 31, 17, 17, 17}}, {'B', {30, 17, 17, 30, 17, 17, 30}},
    {'C', {14, 17, 16, 16, 16, 17, 14}}, {'D', {30, 17, 17, 17, 17, 17, 30}},
    {'E', {31, 16, 16, 30, 16, 16, 31}}, {'F', {31, 16, 16, 30, 16, 16, 16}},
    {'G', {14, 17, 16, 23, 17, 17, 15}}, {'H', {17, 17, 17, 31, 17, 17, 17}},
    {'I', {14, 4, 4, 4, 4, 4, 14}},      {'J', {7, 2, 2, 2, 2, 18, 12}},
    {'K', {17, 18, 20, 24, 20, 18, 17}}, {'L', {16, 16, 16, 16, 16, 16, 31}},
    {'M', {17, 27, 21, 21, 17, 17, 17}}, {'N', {17, 17, 25, 21, 19, 17, 17}},
    {'O', {14, 17, 17, 17, 17, 17, 14}}, {'P', {30, 17, 17, 30, 16, 16, 16}},
    {'Q', {14, 17, 17, 17, 21, 18, 13}}, {'R', {30, 17, 17, 30, 20, 18, 17}},
    {'S', {15, 16, 16, 14, 1, 1, 30}},   {'T', {31, 4, 4, 4, 4, 4, 4}},
    {'U', {17, 17, 17, 17, 17, 17, 14}}, {'V', {17, 17, 17, 17, 17, 10, 4}},
    {'W', {17, 17, 17, 21, 21, 21, 10}}, {'X', {17, 17, 10, 4, 10, 17, 17}},
    {'Y', {17, 17, 10, 4, 4, 4, 4}},     {'Z', {31, 1, 2, 4, 8, 16, 31}},
    {'0', {14, 17, 19, 21, 25, 17, 14}}, {'1', {4, 12, 4, 4, 4, 4, 14}},
    {'2', {14, 17, 1, 2, 4, 8, 31}},     {'3', {31, 2, 4, 2, 1, 17, 14}},
    {'4', {2, 6, 10, 18, 31, 2, 2}},     {'5', {31, 16, 30, 1, 1, 17, 14}},
    {'6', {6, 8, 16, 30, 17, 17, 14}},   {'7', {31, 1, 2, 4, 8, 8, 8}},
    {'8', {14, 17, 17, 14, 17, 17, 14}}, {'9', {14, 17, 17, 15, 1, 2, 12}},
    {'-', {0, 0, 0, 31, 0, 0, 0}},       {'+', {0, 4, 4, 31, 4, 4, 0}},
    {';', {0, 12, 12, 0, 12, 4, 8}},     {':', {0, 12, 12, 0, 12, 12, 0}},
    {'.', {0, 0, 0, 0, 0, 12, 12}},      {'%', {24, 25, 2, 4, 8, 19, 3}},
    {'\'', {4, 4, 8, 0, 0, 0, 0}},       {'"', {10, 10, 0, 0, 0, 0, 0}},
    {'/', {1, 1, 2, 4, 8, 16, 16}},
    {'a', {0, 0, 14, 1, 15, 17, 15}},    {'b', {16, 16, 22, 25, 17, 17, 30}},
    {'c', {0, 0, 14, 16, 16, 17, 14}},   {'d', {1, 1, 13, 19, 17, 17, 15}},
    {'e', {0, 0, 14, 17, 31, 16, 14}},   {'f', {6, 9, 8, 28, 8, 8, 8}},
    {'g', {0, 15, 17, 17, 15, 1, 14}},   {'h', {16, 16, 22, 25, 17, 17, 17}},
    {'i', {4, 0, 12, 4, 4, 4, 14}},      {'j', {2, 0, 6, 2, 2, 18, 12}},
    {'k', {16, 16, 18, 20, 24, 20, 18}}, {'l', {12, 4, 4, 4, 4, 4, 14}},
    {'m', {0, 0, 26, 21, 21, 17, 17}},   {'n', {0, 0, 22, 25, 17, 17, 17}},
    {'o', {0, 0, 14, 17, 17, 17, 14}},   {'p', {0, 0, 30, 17, 30, 16, 16}},
    {'q', {0, 0, 13, 19, 15, 1, 1}},     {'r', {0, 0, 22, 25, 16, 16, 16}},
    {'s', {0, 0, 14, 16, 14, 1, 30}},    {'t', {8, 8, 28, 8, 8, 9, 6}},
    {'u', {0, 0, 17, 17, 17, 19, 13}},   {'v', {0, 0, 17, 17, 17, 10, 4}},
    {'w', {0, 0, 17, 17, 21, 21, 10}},   {'x', {0, 0, 17, 10, 4, 10, 17}},
    {'y', {0, 0, 17, 17, 15, 1, 14}},    {'z', {0, 0, 31, 2, 4, 8, 31}},
};

const Glyph* FindGlyph(char c)
{
    for (const Glyph& g : kFont) {
        if (g.c == c) return &g;
    }
    return nullptr;
}

// Writes text in white at twice the glyph size; characters the font lacks
// are left as blank cells.
void DrawText(Picture& picture, uint32_t left, uint32_t top, const std::string& text)
{
    // A cell is 6 glyph columns for 5 drawn ones, so at scale 2 a character starts every 12 pixels
    // and is followed by 2 blank ones.
    const uint32_t scale = 2, advance = 6 * scale;
    for (size_t i = 0; i < text.size(); ++i) {
        const Glyph* glyph = FindGlyph(text[i]);
        // The cell position comes from i, so a skipped character, such as a space, still takes up
        // its 12 pixels.
        if (glyph == nullptr) continue;
        for (uint32_t gy = 0; gy < 7 * scale; ++gy) {
            for (uint32_t gx = 0; gx < 5 * scale; ++gx) {
                const uint32_t x = left + uint32_t(i) * advance + gx, y = top + gy;
                // Text that runs past the right or bottom edge is cut off here, which keeps the
                // 3-byte write inside the row.
                if (x >= picture.width || y >= picture.height) continue;
                // A row value of 14 is binary 01110, so the mask finds columns 1 to 3 lit and
                // columns 0 and 4 dark.
                if (glyph->rows[gy / scale] & (16 >> (gx / scale))) {
                    memset(picture.Row(y) + 3 * size_t(x), 255, 3);
                }
            }
        }
    }
}

void FillRows(Picture& picture, uint32_t top, uint32_t rows, uint8_t value)
{
    for (uint32_t y = top; y < top + rows; ++y) memset(picture.Row(y), value, 3 * picture.width);
}

// Does no clipping, unlike DrawText: `from` must fit inside `to` at this offset, and both must
// hold 3 bytes a pixel.
void Blit(const Picture& from, Picture& to, uint32_t left, uint32_t top)
{
    for (uint32_t y = 0; y < from.height; ++y) {
        memcpy(to.Row(top + y) + 3 * size_t(left), from.Row(y), 3 * size_t(from.width));
    }
}

}  // namespace

Picture RenderChart()
{
    // Drawn as packed HLS pixels (hue halved, saturation, lightness) and
    // converted to colour at the end.
    Picture chart;
    chart.Allocate(kChartWidth, kChartHeight, false);
    auto put = [&](uint32_t x, uint32_t y, uint32_t hue, uint32_t saturation, uint32_t lightness) {
        uint8_t* p = chart.Row(y) + 3 * size_t(x);
        // Hue comes in as 0 to 359 degrees, too wide for a byte; halved it is 0 to 179.
        p[0] = uint8_t(hue / 2);
        p[1] = uint8_t(saturation);
        p[2] = uint8_t(lightness);
    };
    for (uint32_t y = 0; y < kChartHeight; ++y) {
        for (uint32_t x = 0; x < kChartWidth; ++x) {
            // Rows 0 to 255 are the field, 264 to 303 the grey ramp and 312 to 351 the saturation
            // steps; the two 8-row gaps between them fall through to the last branch.
            if (y < kFieldHeight) {
                put(x, y, x / 2, 255, 255 - y);
            } else if (y >= kFieldHeight + kGap && y < kFieldHeight + kGap + kStripHeight) {
                // Dividing by the width less one makes both ends exact: column 0 gives 0 and
                // column 719 gives 255.
                put(x, y, 0, 0, x * 255 / (kChartWidth - 1));
            } else if (y >= kChartHeight - kStripHeight) {
                // Twelve blocks of 60 columns: column 130 falls in step 2, with saturation 2 * 255
                // / 11 = 46, and step 11 reaches the full 255.
                const uint32_t step = x * 12 / kChartWidth;
                put(x, y, 20, step * 255 / 11, 128);
            } else {
                put(x, y, 0, 0, kBackground);
            }
        }
    }
    HlsToRgbImage(chart.width, chart.height, chart.bgr.data(), chart.bgr.data());
    return chart;
}

Picture ComposeBeforeAfter(const Picture& before, const Picture& after,
                           const std::string& afterLabel)
{
    Picture out;
    // Two 720 x 352 charts give a picture of 1456 x 380, with the second panel starting at column
    // 736.
    out.Allocate(before.width + kPanelGap + after.width, kLabelHeight + before.height, false);
    FillRows(out, 0, out.height, kBackground);
    DrawText(out, 4, 7, "BEFORE");
    DrawText(out, before.width + kPanelGap + 4, 7, "AFTER: " + afterLabel);
    Blit(before, out, 0, kLabelHeight);
    Blit(after, out, before.width + kPanelGap, kLabelHeight);
    return out;
}

// A decoded picture held in the filter's image buffer layout, with its alpha
// channel (if any) kept apart so that it passes the filter untouched.
#ifndef HLSFILTER_HOST_PICTURE_H
#define HLSFILTER_HOST_PICTURE_H

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "hlsfilter.h"

// How large a pixel is meant to be: pixels per unit across and down. With
// no unit, only their ratio means something.
struct Resolution {
    enum Unit : uint8_t { kNone, kInch, kCentimetre, kMetre };
    Unit unit = kNone;
    double x = 0, y = 0;  // 0 when the file gives none

    bool Known() const { return x > 0 && y > 0; }
    // Pixels per inch or per centimetre, as the unit allows.
    double PerInch(double v) const { return unit == kCentimetre ? v * 2.54 : unit == kMetre ? v * 0.0254 : v; }
    double PerCentimetre(double v) const
    {
        return unit == kInch ? v / 2.54 : unit == kMetre ? v / 100 : v;
    }
    double PerMetre(double v) const { return unit == kInch ? v / 0.0254 : unit == kCentimetre ? v * 100 : v; }
};

// What a file says besides its pixels, carried from input to output.
struct Metadata {
    std::vector<uint8_t> icc;   // an ICC colour profile
    std::vector<uint8_t> exif;  // EXIF as a TIFF structure, from its byte-order mark
    std::vector<uint8_t> xmp;   // an XMP packet

    // Blocks only a file of the input's format can hold, kept verbatim: PNG
    // chunks (sRGB, gAMA, cHRM, pHYs, text) or JPEG markers (APPn, COM).
    struct Block {
        // Markers of what is not a JPEG marker.
        static constexpr int kPngChunk = 0;
        static constexpr int kNamedOnly = -1;  // never written (a TIFF's EXIF directory)
        static constexpr int kTiffText = -2;   // a TIFF text field, e.g. "Artist"

        std::string name;  // e.g. "tEXt" or "APP13"
        int marker;        // a JPEG marker's code, or one of the above
        std::vector<uint8_t> data;
    };
    std::vector<Block> native;
    Resolution resolution;  // JFIF's density, PNG's pHYs, TIFF's or EXIF's resolution

    // The bytes all of it takes.
    uint64_t Bytes() const
    {
        uint64_t bytes = icc.size() + exif.size() + xmp.size();
        for (const Block& block : native) bytes += block.name.size() + block.data.size();
        return bytes;
    }
};

// Leaves new elements uninitialised: a decoder writes every byte of its
// picture, and the pages it has not reached yet stay unused.
template <typename T>
struct UninitializedAllocator : std::allocator<T> {
    template <typename U>
    struct rebind {
        using other = UninitializedAllocator<U>;
    };
    UninitializedAllocator() = default;
    template <typename U>
    UninitializedAllocator(const UninitializedAllocator<U>&) noexcept
    {
    }
    template <typename U>
    void construct(U* p) noexcept
    {
        ::new (static_cast<void*>(p)) U;
    }
    template <typename U, typename... Args>
    void construct(U* p, Args&&... args)
    {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};

using PixelBytes = std::vector<uint8_t, UninitializedAllocator<uint8_t>>;

struct Picture {
    uint32_t width = 0;
    uint32_t height = 0;
    PixelBytes bgr;    // height rows of RowStride(width) bytes; the padding is unspecified
    PixelBytes alpha;  // width x height bytes, or empty when opaque
    Metadata metadata;

    size_t Stride() const { return static_cast<size_t>(RowStride(width)); }
    uint8_t* Row(uint32_t y) { return bgr.data() + y * Stride(); }
    const uint8_t* Row(uint32_t y) const { return bgr.data() + y * Stride(); }
    bool HasAlpha() const { return !alpha.empty(); }

    // The bytes both planes take for width x height.
    static uint64_t Bytes(uint32_t w, uint32_t h, bool withAlpha)
    {
        return (RowStride(w) + (withAlpha ? w : 0)) * uint64_t(h);
    }

    // Sizes both planes for width x height, alpha only when asked, without
    // writing them: the caller fills every pixel.
    void Allocate(uint32_t w, uint32_t h, bool withAlpha)
    {
        bgr.clear();
        alpha.clear();
        bgr.resize(RowStride(w) * h);
        alpha.resize(withAlpha ? size_t(w) * h : 0);
        width = w;
        height = h;
    }
};

// A problem with one file: the message names the file and what is wrong.
struct FileError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

#endif

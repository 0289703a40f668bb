// The image file readers on arbitrary bytes: each either yields a picture
// whose planes match its size or refuses the file with a FileError. The
// whole-image target also reads every frame, draws each on the canvas and
// writes the frames again, as GIF or as animated PNG, and it and the TIFF
// target read the picture a band at a time. They
// run with hlsadjust's pixel limit and a memory limit below the one
// scripts/fuzz.sh gives libFuzzer, so that a file which makes a decoder
// allocate beyond its budget is a finding.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include <memory>
#include <string>

#include "codec.h"
#include "formats.h"

namespace {

[[maybe_unused]] void Ignore(const std::string&) {}

void Check(const Picture& picture)
{
    if (picture.bgr.size() != picture.Stride() * picture.height) abort();
    if (picture.HasAlpha() && picture.alpha.size() != size_t(picture.width) * picture.height) abort();
}

[[maybe_unused]] void ReadAndWriteFrames(const uint8_t* data, size_t size, const DecodeLimits& limits)
{
    ImageSource source(data, size, "fuzz");
    char* written = nullptr;
    size_t writtenSize = 0;
    FILE* out = open_memstream(&written, &writtenSize);
    if (out == nullptr) abort();
    try {
        std::unique_ptr<FrameReader> reader = OpenFrames(source, limits, Ignore);
        const FrameSequence& s = reader->sequence();
        Compositor compositor(s, limits, "fuzz");
        const ImageFormat format = size % 2 ? ImageFormat::kGif : ImageFormat::kPng;
        std::unique_ptr<FrameWriter> writer = CreateFrameWriter(format, s, EncodeSettings(), out, "out", Ignore);
        Picture frame;
        for (size_t i = 0; reader->Next(frame); ++i) {
            Check(frame);
            if (i >= s.frames.size() || frame.width != s.frames[i].width || frame.height != s.frames[i].height) {
                abort();
            }
            Check(compositor.Draw(frame));
            writer->Add(frame);
        }
        writer->Finish();
    } catch (const FileError&) {
    }
    fclose(out);
    free(written);
}

// The band reader, where the format has one: every band, into a band of
// at most a few MiB whatever the picture's width and no whole number of
// strips when the input's size is odd, then what follows the rows. Readers
// decode on several threads: a TIFF's blocks, and a PNG this library wrote
// its strips inflated in parallel.
[[maybe_unused]] void ReadInBands(const uint8_t* data, size_t size, DecodeLimits limits)
{
    limits.threads = 4;
    ImageSource source(data, size, "fuzz");
    try {
        std::unique_ptr<RowReader> reader = OpenRowReader(source, limits, Ignore);
        if (!reader) return;
        const PictureHead& head = reader->head();
        const uint32_t rows = std::max<uint32_t>(1, std::min<uint64_t>(BandRows(head.width, 2) - size % 2,
                                                                         (uint64_t(4) << 20) / RowStride(head.width)));
        Picture band;
        band.Allocate(head.width, rows, head.alpha);
        for (uint32_t y = 0; y < head.height; y += rows) {
            RowBand next;
            next.firstRow = y;
            next.rows = std::min(rows, head.height - y);
            next.bgr = band.bgr.data();
            next.alpha = head.alpha ? band.alpha.data() : nullptr;
            reader->Read(next);
        }
        reader->Finish();
    } catch (const FileError&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const DecodeLimits limits{kDefaultMaxPixels, uint64_t(64) << 20};
    ImageSource source(data, size, "fuzz");
    try {
#if defined(FUZZ_BMP)
        Check(DecodeBmp(source, limits));
#elif defined(FUZZ_TIFF)
        Check(DecodeTiff(source, limits, Ignore));
        ReadInBands(data, size, limits);
#elif defined(FUZZ_WEBP)
        Check(DecodeWebp(source, limits, Ignore));
#elif defined(FUZZ_PPM)
        if (size >= 2 && data[0] == 'P' && (data[1] == '5' || data[1] == '6')) {
            Check(DecodePpm(source, limits, Ignore));
        }
#else
        Check(DecodeImage(source, limits, Ignore));
#endif
    } catch (const FileError&) {
    }
#if !defined(FUZZ_BMP) && !defined(FUZZ_TIFF) && !defined(FUZZ_WEBP) && !defined(FUZZ_PPM)
    ReadAndWriteFrames(data, size, limits);
    ReadInBands(data, size, limits);
#endif
    return 0;
}

#include "adjust.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <utility>
#include <vector>

#include "demo_chart.h"
#include "formats.h"
#include "frame_pipeline.h"
#include "hls_image.h"
#include "metadata.h"
#include "output_file.h"
#include "row_strips.h"
#include "stream_pipeline.h"

namespace {

using Clock = std::chrono::steady_clock;

const char kStandardInput[] = "standard input";
const char kStandardOutput[] = "standard output";

// The name whose extension gives the output's format: "-" takes --format's.
std::string FormatSource(const std::string& output, const Options& o)
{
    return output == "-" ? "x." + o.format : output;
}

// All of standard input, which may be a pipe; at most `limit` bytes.
std::vector<uint8_t> ReadStandardInput(uint64_t limit)
{
    std::vector<uint8_t> bytes;
    uint8_t chunk[1 << 16];
    for (size_t n; (n = fread(chunk, 1, sizeof chunk, stdin)) > 0;) {
        if (n > limit - bytes.size()) {
            throw FileError(std::string(kStandardInput) + ": more than " + MemoryText(limit) +
                            ", the memory limit (see --max-memory)");
        }
        bytes.insert(bytes.end(), chunk, chunk + n);
    }
    if (ferror(stdin)) throw FileError(std::string(kStandardInput) + ": " + strerror(errno));
    return bytes;
}

void WriteStandardOutput(const Picture& picture, ImageFormat format, const Options& o)
{
    EncodeImage(picture, format, o.encode, stdout, kStandardOutput);
    if (fflush(stdout) != 0 || ferror(stdout)) {
        throw FileError(std::string(kStandardOutput) + ": " + strerror(errno));
    }
}

// What the output cannot hold of the input, said before it is written.
void TellWhatIsLost(const Metadata& metadata, bool alpha, ImageFormat format, const std::string& path)
{
    std::string lost = MetadataNotKept(metadata, format);
    if (alpha && !FormatKeepsAlpha(format)) {
        lost = "alpha channel" + std::string(lost.empty() ? "" : ", ") + lost;
    }
    if (!lost.empty()) {
        PrintNotice(path + ": written without the input's " + lost + ", which " + FormatName(format) +
                    " cannot hold");
    }
}

// An input opened once for whichever path reads it: a file, or standard
// input read whole, whose bytes count against the memory limit.
struct Input {
    std::vector<uint8_t> bytes;
    std::unique_ptr<ImageSource> source;
    DecodeLimits limits;
    std::string name;
};

std::unique_ptr<Input> OpenInput(const std::string& path, const Options& o)
{
    std::unique_ptr<Input> in(new Input);
    in->limits = DecodeLimits{o.maxPixels, o.maxMemory, o.threads};
    if (path == "-") {
        in->bytes = ReadStandardInput(o.maxMemory);
        in->limits.maxMemory -= std::min<uint64_t>(in->bytes.capacity(), o.maxMemory);
        in->source.reset(new ImageSource(in->bytes.data(), in->bytes.size(), kStandardInput));
        in->name = kStandardInput;
    } else {
        in->source.reset(new ImageSource(path));
        in->name = path;
    }
    return in;
}

Picture ReadPicture(Input& in, const Options& o)
{
    Picture picture = DecodeImage(*in.source, in.limits, PrintNotice);
    if (o.strip) picture.metadata = Metadata();
    return picture;
}

}  // namespace

ImageFormat OutputFormat(const std::string& path, const Options& o)
{
    ImageFormat format;
    if (!FormatFromExtension(FormatSource(path, o), format)) {
        throw FileError(path + ": unknown output format (use .png, .jpg, .tif, .webp, .gif, .bmp or .ppm)");
    }
    return format;
}

void WritePicture(const Picture& picture, const std::string& output, ImageFormat format,
                  const Options& o, bool replace)
{
    const std::string path = output == "-" ? kStandardOutput : output;
    TellWhatIsLost(picture.metadata, picture.HasAlpha(), format, path);
    if (format == ImageFormat::kGif &&
        std::any_of(picture.alpha.begin(), picture.alpha.end(), [](uint8_t a) { return a != 0 && a != 255; })) {
        PrintNotice(GifTranslucencyNotice(path));
    }
    CheckMemory(Picture::Bytes(picture.width, picture.height, picture.HasAlpha()) +
                    EncoderMemory(picture, format, o.encode),
                path, DecodeLimits{o.maxPixels, o.maxMemory});
    if (output == "-") {
        WriteStandardOutput(picture, format, o);
        return;
    }
    OutputFile out(path, replace);
    try {
        EncodeImage(picture, format, o.encode, out.stream(), path);
    } catch (const FileError&) {
        out.ThrowIfWriteFailed();  // the system's reason rather than the encoder's
        throw;
    }
    out.Commit();
}

bool FilteredRows(const Filter& filter, uint32_t width, uint32_t height, uint8_t* bgr, const Options& o)
{
    const hlsparallel::StripRun run = hlsparallel::ProcessInStrips(filter, width, height, bgr, bgr, o.threads);
    const uint32_t rows = hlsparallel::StripRows(width);
    const uint64_t strips = (uint64_t(height) + rows - 1) / rows;
    const unsigned usable = unsigned(std::min<uint64_t>(o.threads, strips));
    static bool told = false;
    if (run.threads < usable && !told) {
        told = true;
        PrintNotice("ran with " + std::to_string(run.threads) + " of " + std::to_string(usable) +
                    " threads: no more could be started");
    }
    return run.succeeded;
}

bool Filtered(const Filter& filter, Picture& picture, const Options& o)
{
    return FilteredRows(filter, picture.width, picture.height, picture.bgr.data(), o);
}

namespace {

// A file of several frames (or a GIF), each frame through `transform`;
// false for a still picture, which the caller reads itself.
bool TransformedFrames(Input& in, const std::string& output, ImageFormat format, const Options& o,
                       bool replace, const FrameTransform& transform)
{
    const DecodeLimits& limits = in.limits;
    ImageSource* source = in.source.get();
    const uint64_t start = source->position();
    std::unique_ptr<FrameReader> reader = OpenSeveralFrames(*source, limits, PrintNotice);
    if (!reader) {
        source->Seek(start);
        return false;
    }
    const std::string& name = in.name;
    // One frame is written as a picture, but a GIF's into a GIF as a frame,
    // which keeps its place and transparent index.
    const FrameSequence& s = reader->sequence();
    const bool frames = s.frames.size() > 1 || (format == ImageFormat::kGif && s.timed);
    if (frames && FormatHoldsFrames(format)) {
        const FrameRun run{limits, o.encode, o.strip, PrintNotice};
        if (output == "-") {
            // libtiff reads back each page it links the next one to.
            if (format == ImageFormat::kTiff) {
                throw FileError(std::string(kStandardOutput) +
                                ": a TIFF of several pages is written to a file, not to standard output");
            }
            WriteFrames(*reader, format, stdout, kStandardOutput, run, transform);
            if (fflush(stdout) != 0 || ferror(stdout)) {
                throw FileError(std::string(kStandardOutput) + ": " + strerror(errno));
            }
        } else {
            OutputFile out(output, replace);
            try {
                WriteFrames(*reader, format, out.stream(), output, run, transform);
            } catch (const FileError&) {
                out.ThrowIfWriteFailed();  // the system's reason rather than the encoder's
                throw;
            }
            out.Commit();
        }
        return true;
    }
    Picture picture = FirstFrame(*reader, format, name, limits, PrintNotice);
    if (o.strip) picture.metadata = Metadata();
    if (!transform(picture)) throw FileError(name + ": the filter refused the image");
    WritePicture(picture, output, format, o, replace);
    return true;
}

std::string Seconds(double seconds)
{
    char text[32];
    snprintf(text, sizeof text, "%.3f s", seconds);
    return text;
}

// For benchmarks: where the time of a file goes.
bool TimingAsked() { return getenv("HLSADJUST_TIMING") != nullptr; }

// A still picture read, transformed and written a band at a time, for the
// formats read and written in row order; false, with the source where it
// was and nothing written, for the others.
bool Streamed(Input& in, const std::string& output, ImageFormat format, const Options& o, bool replace,
              const BandTransform& transform)
{
    ImageSource& source = *in.source;
    const uint64_t start = source.position();
    std::unique_ptr<RowReader> reader;
    if (FormatWritesInBands(format)) reader = OpenRowReader(source, in.limits, PrintNotice);
    if (!reader) {
        source.Seek(start);
        return false;
    }
    const Clock::time_point begun = Clock::now();
    const std::string path = output == "-" ? kStandardOutput : output;
    PictureHead stripped;
    if (o.strip) {
        stripped = reader->head();
        stripped.metadata = Metadata();
    }
    const PictureHead& head = o.strip ? stripped : reader->head();
    TellWhatIsLost(head.metadata, head.alpha, format, path);
    // Narrower bands, for fewer threads, where those for all of them and
    // the writer's work would not fit.
    const uint64_t besides = reader->Memory() + head.metadata.Bytes();
    EncodeSettings encode = o.encode;
    encode.threads = ThreadsWithin(
        head, o.threads, [&](unsigned threads) { return besides + BandWriterMemory(format, head, threads); },
        in.limits.maxMemory);
    uint64_t held = StreamBandMemory(head, encode.threads) + besides;
    CheckMemory(held, in.name, in.limits);
    // The encoders' copies of the metadata (a compressed profile, libtiff's
    // fields), before a writer makes them.
    held += 4 * head.metadata.Bytes();
    CheckMemory(held, path, in.limits);
    // Rows a writer holds until it knows its layout get what the rest leaves.
    const uint64_t holdLimit = in.limits.maxMemory - held;
    StreamTimes times;
    // False when the format cannot be written in bands to this stream (a
    // BMP, written bottom up, to a pipe): then nothing has been written.
    auto run = [&](FILE* out) {
        std::unique_ptr<RowWriter> writer = CreateRowWriter(format, head, encode, holdLimit, out, path);
        if (!writer) return false;
        CheckMemory(held + writer->Memory(), path, in.limits);
        StreamPicture(*reader, *writer, encode.threads, transform, in.name, times);
        return true;
    };
    bool streamed;
    if (output == "-") {
        streamed = run(stdout);
        if (streamed && (fflush(stdout) != 0 || ferror(stdout))) {
            throw FileError(std::string(kStandardOutput) + ": " + strerror(errno));
        }
    } else {
        OutputFile out(path, replace);
        try {
            streamed = run(out.stream());
        } catch (const FileError&) {
            out.ThrowIfWriteFailed();  // the system's reason rather than the encoder's
            throw;
        }
        if (streamed) out.Commit();
    }
    if (!streamed) {
        reader.reset();
        source.Seek(start);
        return false;
    }
    if (TimingAsked()) {
        PrintNotice(in.name + ": decoded in " + Seconds(times.decode) + ", filtered in " + Seconds(times.transform) +
                    ", encoded in " + Seconds(times.encode) + ", overlapping: " +
                    Seconds(std::chrono::duration<double>(Clock::now() - begun).count()) + " in all");
    }
    return true;
}

}  // namespace

void AdjustFile(const std::string& input, const std::string& output, const Options& o,
                const Filter& filter)
{
    const bool batch = !o.outputDir.empty() || o.inPlace;
    ImageFormat format;
    // In a batch the output's name is the input's: a name without a known
    // extension is the input's matter, once it is known to be an image.
    const bool named = FormatFromExtension(FormatSource(output, o), format);
    if (!named && !batch) format = OutputFormat(output, o);
    if (!o.inPlace && output != "-" && SameFile(input, output)) {
        throw FileError(output + ": is the input file (use --in-place to adjust it)");
    }
    if (!named) {
        throw FileError(input + ": its name gives no format to write it in (" +
                        (o.inPlace ? "rename it, or use -o DIR --format FMT" : "give --format FMT") +
                        ")");
    }
    const bool replace = o.force || o.inPlace;
    std::unique_ptr<Input> in = OpenInput(input, o);
    if (TransformedFrames(*in, output, format, o, replace,
                          [&](Picture& frame) { return Filtered(filter, frame, o); })) {
        return;
    }
    if (Streamed(*in, output, format, o, replace, [&](uint32_t width, const RowBand& band) {
            return FilteredRows(filter, width, band.rows, band.bgr, o);
        })) {
        return;
    }
    const Clock::time_point start = Clock::now();
    Picture picture = ReadPicture(*in, o);
    const Clock::time_point decoded = Clock::now();
    if (!Filtered(filter, picture, o)) throw FileError(input + ": the filter refused the image");
    const Clock::time_point filtered = Clock::now();
    WritePicture(picture, output, format, o, replace);
    if (TimingAsked()) {
        auto since = [](Clock::time_point from, Clock::time_point to) {
            return Seconds(std::chrono::duration<double>(to - from).count());
        };
        PrintNotice(input + ": decoded in " + since(start, decoded) + ", filtered in " + since(decoded, filtered) +
                    ", encoded in " + since(filtered, Clock::now()));
    }
}

namespace {

// Packed HLS pixels are stored so that the file's red, green and blue
// channels read hue (halved), saturation and lightness.
void SwapOuterBytes(uint32_t width, uint32_t height, uint8_t* bgr)
{
    const size_t stride = size_t(RowStride(width));
    for (uint32_t y = 0; y < height; ++y) {
        uint8_t* p = bgr + y * stride;
        for (uint32_t x = 0; x < width; ++x, p += 3) std::swap(p[0], p[2]);
    }
}

// to-hls or from-hls over `height` rows.
void Convert(bool toHls, uint32_t width, uint32_t height, uint8_t* bgr)
{
    if (toHls) {
        RgbToHlsImage(width, height, bgr, bgr);
        SwapOuterBytes(width, height, bgr);
    } else {
        SwapOuterBytes(width, height, bgr);
        HlsToRgbImage(width, height, bgr, bgr);
    }
}

}  // namespace

void ConvertFile(const Options& o)
{
    const std::string& input = o.files[0];
    const std::string& output = o.files[1];
    const ImageFormat format = OutputFormat(output, o);
    if (o.mode == "to-hls" && !FormatIsLossless(format, o.encode)) {
        throw FileError(output + ": packed HLS needs a lossless format (PNG, TIFF, BMP, PPM, or WebP with --lossless)");
    }
    if (output != "-" && SameFile(input, output) && !o.force) {
        throw FileError(output + ": is the input file (use --force to replace it)");
    }
    const bool toHls = o.mode == "to-hls";
    std::unique_ptr<Input> in = OpenInput(input, o);
    auto convert = [toHls](Picture& picture) {
        Convert(toHls, picture.width, picture.height, picture.bgr.data());
        return true;
    };
    if (TransformedFrames(*in, output, format, o, o.force, convert)) return;
    auto convertRows = [toHls](uint32_t width, const RowBand& band) {
        Convert(toHls, width, band.rows, band.bgr);
        return true;
    };
    if (Streamed(*in, output, format, o, o.force, convertRows)) return;
    Picture picture = ReadPicture(*in, o);
    convert(picture);
    WritePicture(picture, output, format, o, o.force);
}

void RenderDemo(const Options& o, LoadedFilter& loaded)
{
    const ImageFormat format = OutputFormat(o.demo, o);
    const Picture before = RenderChart();
    Picture after = before;
    Filtered(*loaded.filter(), after, o);
    WritePicture(ComposeBeforeAfter(before, after, o.command), o.demo, format, o, o.force);
    if (!o.quiet && o.demo != "-") PrintLine(stdout, "wrote the before/after chart to ", o.demo.c_str());
}

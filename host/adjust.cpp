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

namespace {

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

}  // namespace

ImageFormat OutputFormat(const std::string& path, const Options& o)
{
    ImageFormat format;
    if (!FormatFromExtension(FormatSource(path, o), format)) {
        throw FileError(path + ": unknown output format (use .png, .jpg, .tif, .webp, .gif, .bmp or .ppm)");
    }
    return format;
}

Picture ReadPicture(const std::string& path, const Options& o)
{
    Picture picture;
    if (path == "-") {
        // The bytes are held while they are decoded: they count against the limit.
        const std::vector<uint8_t> bytes = ReadStandardInput(o.maxMemory);
        ImageSource source(bytes.data(), bytes.size(), kStandardInput);
        const uint64_t held = std::min<uint64_t>(bytes.capacity(), o.maxMemory);
        picture = DecodeImage(source, DecodeLimits{o.maxPixels, o.maxMemory - held}, PrintNotice);
    } else {
        ImageSource source(path);
        picture = DecodeImage(source, DecodeLimits{o.maxPixels, o.maxMemory}, PrintNotice);
    }
    if (o.strip) picture.metadata = Metadata();
    return picture;
}

void WritePicture(const Picture& picture, const std::string& output, ImageFormat format,
                  const Options& o, bool replace)
{
    const std::string path = output == "-" ? kStandardOutput : output;
    std::string lost = MetadataNotKept(picture.metadata, format);
    if (picture.HasAlpha() && !FormatKeepsAlpha(format)) {
        lost = "alpha channel" + std::string(lost.empty() ? "" : ", ") + lost;
    }
    if (!lost.empty()) {
        PrintNotice(path + ": written without the input's " + lost + ", which " +
                    FormatName(format) + " cannot hold");
    }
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

bool Filtered(const Filter& filter, Picture& picture, const Options& o)
{
    const hlsparallel::StripRun run = hlsparallel::ProcessInStrips(
        filter, picture.width, picture.height, picture.bgr.data(), picture.bgr.data(), o.threads);
    const uint32_t rows = hlsparallel::StripRows(picture.width);
    const uint64_t strips = (uint64_t(picture.height) + rows - 1) / rows;
    const unsigned usable = unsigned(std::min<uint64_t>(o.threads, strips));
    static bool told = false;
    if (run.threads < usable && !told) {
        told = true;
        PrintNotice("ran with " + std::to_string(run.threads) + " of " + std::to_string(usable) +
                    " threads: no more could be started");
    }
    return run.succeeded;
}

namespace {

// A file of several frames (or a GIF), each frame through `transform`;
// false for a still picture, which the caller reads itself.
bool TransformedFrames(const std::string& input, const std::string& output, ImageFormat format,
                       const Options& o, bool replace, const FrameTransform& transform)
{
    DecodeLimits limits{o.maxPixels, o.maxMemory};
    std::vector<uint8_t> bytes;
    std::unique_ptr<ImageSource> source;
    if (input == "-") {
        // Standard input is read once: what is read stays for the still reader.
        bytes = ReadStandardInput(o.maxMemory);
        limits.maxMemory -= bytes.size();
        source.reset(new ImageSource(bytes.data(), bytes.size(), kStandardInput));
    } else {
        source.reset(new ImageSource(input));
    }
    std::unique_ptr<FrameReader> reader = OpenSeveralFrames(*source, limits, PrintNotice);
    if (!reader && input != "-") return false;
    if (!reader) reader = OpenFrames(*source, limits, PrintNotice);
    const std::string name = input == "-" ? kStandardInput : input;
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
    if (TransformedFrames(input, output, format, o, replace,
                          [&](Picture& frame) { return Filtered(filter, frame, o); })) {
        return;
    }
    const std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    Picture picture = ReadPicture(input, o);
    const std::chrono::steady_clock::time_point decoded = std::chrono::steady_clock::now();
    if (!Filtered(filter, picture, o)) throw FileError(input + ": the filter refused the image");
    const std::chrono::steady_clock::time_point filtered = std::chrono::steady_clock::now();
    WritePicture(picture, output, format, o, replace);
    // For benchmarks: where the time of a file goes.
    if (getenv("HLSADJUST_TIMING") != nullptr) {
        auto seconds = [](std::chrono::steady_clock::duration d) {
            char text[32];
            snprintf(text, sizeof text, "%.3f s", std::chrono::duration<double>(d).count());
            return std::string(text);
        };
        PrintNotice(input + ": decoded in " + seconds(decoded - start) + ", filtered in " +
                    seconds(filtered - decoded) + ", encoded in " +
                    seconds(std::chrono::steady_clock::now() - filtered));
    }
}

namespace {

// Packed HLS pixels are stored so that the file's red, green and blue
// channels read hue (halved), saturation and lightness.
void SwapOuterBytes(Picture& picture)
{
    for (uint32_t y = 0; y < picture.height; ++y) {
        uint8_t* p = picture.Row(y);
        for (uint32_t x = 0; x < picture.width; ++x, p += 3) std::swap(p[0], p[2]);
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
    auto convert = [toHls](Picture& picture) {
        if (toHls) {
            RgbToHlsImage(picture.width, picture.height, picture.bgr.data(), picture.bgr.data());
            SwapOuterBytes(picture);
        } else {
            SwapOuterBytes(picture);
            HlsToRgbImage(picture.width, picture.height, picture.bgr.data(), picture.bgr.data());
        }
        return true;
    };
    if (TransformedFrames(input, output, format, o, o.force, convert)) return;
    Picture picture = ReadPicture(input, o);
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

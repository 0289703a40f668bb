#include "adjust.h"

#include <algorithm>
#include <utility>

#include "demo_chart.h"
#include "frame_pipeline.h"
#include "hls_image.h"
#include "metadata.h"
#include "output_file.h"
#include "row_strips.h"

ImageFormat OutputFormat(const std::string& path)
{
    ImageFormat format;
    if (!FormatFromExtension(path, format)) {
        throw FileError(path + ": unknown output format (use .png, .jpg, .tif, .webp, .gif, .bmp or .ppm)");
    }
    return format;
}

Picture ReadPicture(const std::string& path, const Options& o)
{
    ImageSource source(path);
    Picture picture = DecodeImage(source, DecodeLimits{o.maxPixels, o.maxMemory}, PrintNotice);
    if (o.strip) picture.metadata = Metadata();
    return picture;
}

void WritePicture(const Picture& picture, const std::string& path, ImageFormat format,
                  const Options& o, bool replace)
{
    std::string lost = MetadataNotKept(picture.metadata, format);
    if (picture.HasAlpha() && !FormatKeepsAlpha(format)) {
        lost = "alpha channel" + std::string(lost.empty() ? "" : ", ") + lost;
    }
    if (!lost.empty()) {
        PrintNotice(path + ": written without the input's " + lost + ", which " +
                    FormatName(format) + " cannot hold");
    }
    CheckMemory(Picture::Bytes(picture.width, picture.height, picture.HasAlpha()) +
                    EncoderMemory(picture, format, o.encode),
                path, DecodeLimits{o.maxPixels, o.maxMemory});
    OutputFile out(path, replace);
    EncodeImage(picture, format, o.encode, out.stream(), path);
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
    const DecodeLimits limits{o.maxPixels, o.maxMemory};
    ImageSource source(input);
    std::unique_ptr<FrameReader> reader = OpenSeveralFrames(source, limits, PrintNotice);
    if (!reader) return false;
    if (FormatHoldsFrames(format)) {
        WriteFrames(*reader, format, output, FrameRun{limits, o.encode, o.strip, replace, PrintNotice}, transform);
        return true;
    }
    Picture picture = FirstFrame(*reader, format, input, limits, PrintNotice);
    if (o.strip) picture.metadata = Metadata();
    if (!transform(picture)) throw FileError(input + ": the filter refused the image");
    WritePicture(picture, output, format, o, replace);
    return true;
}

}  // namespace

void AdjustFile(const std::string& input, const std::string& output, const Options& o,
                const Filter& filter, DecodeAhead* ahead)
{
    const bool batch = !o.outputDir.empty() || o.inPlace;
    ImageFormat format;
    // In a batch the output's name is the input's: a name without a known
    // extension is the input's matter, once it is known to be an image.
    const bool named = FormatFromExtension(output, format);
    if (!named && !batch) format = OutputFormat(output);
    if (!o.inPlace && SameFile(input, output)) {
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
    Picture picture;
    if (ahead == nullptr || !ahead->Take(input, picture)) picture = ReadPicture(input, o);
    if (ahead != nullptr) ahead->Next(picture, format);
    if (!Filtered(filter, picture, o)) throw FileError(input + ": the filter refused the image");
    WritePicture(picture, output, format, o, replace);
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
    const ImageFormat format = OutputFormat(output);
    if (o.mode == "to-hls" && !FormatIsLossless(format, o.encode)) {
        throw FileError(output + ": packed HLS needs a lossless format (PNG, TIFF, BMP, PPM, or WebP with --lossless)");
    }
    if (SameFile(input, output) && !o.force) {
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
    const ImageFormat format = OutputFormat(o.demo);
    const Picture before = RenderChart();
    Picture after = before;
    Filtered(*loaded.filter(), after, o);
    // The record without its identifier, e.g. "HVAL30 LVAL-10 SVAL20;".
    std::string label = loaded.base()->GetParams();
    label = label.size() > 5 ? label.substr(5) : "";
    WritePicture(ComposeBeforeAfter(before, after, label), o.demo, format, o, o.force);
    if (!o.quiet) PrintLine(stdout, "wrote the before/after chart to ", o.demo.c_str());
}

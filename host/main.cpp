// hlsadjust: applies the hlsfilter plug-in to image files.
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "row_strips.h"
#include "codec.h"
#include "demo_chart.h"
#include "hls_image.h"
#include "output_file.h"
#include "plugin_loader.h"

namespace {

constexpr int kExitFileError = 1;
constexpr int kExitUsage = 2;
constexpr int kExitPlugin = 3;

const char kUsage[] =
    "usage: hlsadjust [OPTIONS] INPUT OUTPUT\n"
    "       hlsadjust [OPTIONS] -o DIR INPUT...\n"
    "       hlsadjust [OPTIONS] --in-place FILE...\n"
    "       hlsadjust [OPTIONS] --demo OUTPUT\n"
    "       hlsadjust to-hls INPUT OUTPUT | from-hls INPUT OUTPUT\n"
    "\n"
    "Adjustments (values beyond -100..100 percent act as -100 and 100):\n"
    "  --hue DEGREES          rotate every hue\n"
    "  --lightness PERCENT    lighten (+) or darken (-)\n"
    "  --saturation PERCENT   saturate (+) or desaturate (-)\n"
    "  --params RECORD        a whole parameter record, e.g. \"HLS  HVAL30 LVAL-10 SVAL20;\"\n"
    "  --print-params         print the filter's parameter record\n"
    "Files:\n"
    "  -o, --output-dir DIR   adjust every INPUT into DIR\n"
    "  --format FORMAT        output format for -o: png, jpg, bmp or ppm\n"
    "  --quality N            JPEG quality 1..100 (default 92)\n"
    "  --force                replace existing output files\n"
    "  --in-place             adjust the inputs themselves\n"
    "  --max-pixels N         refuse larger images (default 268435456)\n"
    "Running:\n"
    "  --plugin PATH          load this build of libhlsfilter.so\n"
    "  --threads N            threads for the filter (default: all cores)\n"
    "  --quiet                no progress, notices or summary\n"
    "  --help, --version\n";

struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct Options {
    std::string record;  // the keys given as flags
    std::string params;  // --params, verbatim
    bool printParams = false;
    std::string outputDir;
    std::string format;
    int quality = 92;
    bool force = false;
    bool inPlace = false;
    uint64_t maxPixels = uint64_t(1) << 28;
    std::string plugin;
    unsigned threads = 0;
    bool quiet = false;
    std::string demo;
    std::string mode;  // "", "to-hls" or "from-hls"
    std::vector<std::string> files;
};

bool quietNotices = false;

void PrintNotice(const std::string& notice)
{
    if (!quietNotices) fprintf(stderr, "hlsadjust: note: %s\n", notice.c_str());
}

int64_t ParseInteger(const std::string& flag, const std::string& text, int64_t low, int64_t high)
{
    size_t i = 0;
    const bool negative = !text.empty() && text[0] == '-';
    if (!text.empty() && (text[0] == '-' || text[0] == '+')) ++i;
    if (i == text.size()) throw UsageError(flag + ": '" + text + "' is not a whole number");
    const std::string range = " (" + std::to_string(low) + " to " + std::to_string(high) + ")";
    const int64_t limit = std::max<int64_t>(high, low < 0 ? -low : 0);
    int64_t magnitude = 0;
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') {
            throw UsageError(flag + ": '" + text + "' is not a whole number");
        }
        const int digit = text[i] - '0';
        if (magnitude > (limit - digit) / 10) throw UsageError(flag + ": " + text + " is out of range" + range);
        magnitude = magnitude * 10 + digit;
    }
    const int64_t value = negative ? -magnitude : magnitude;
    if (value < low || value > high) throw UsageError(flag + ": " + text + " is out of range" + range);
    return value;
}

Options ParseArguments(int argc, char** argv)
{
    Options o;
    std::vector<std::string> args(argv + 1, argv + argc);
    if (!args.empty() && (args[0] == "to-hls" || args[0] == "from-hls")) {
        o.mode = args[0];
        args.erase(args.begin());
    }
    for (size_t i = 0; i < args.size(); ++i) {
        std::string arg = args[i];
        std::string value;
        bool hasInlineValue = false;
        if (arg.rfind("--", 0) == 0 && arg.find('=') != std::string::npos) {
            value = arg.substr(arg.find('=') + 1);
            arg = arg.substr(0, arg.find('='));
            hasInlineValue = true;
        }
        auto next = [&]() -> std::string {
            if (hasInlineValue) return value;
            if (i + 1 >= args.size()) throw UsageError(arg + ": missing value");
            return args[++i];
        };
        if (arg == "--help" || arg == "-h") {
            fputs(kUsage, stdout);
            exit(0);
        } else if (arg == "--version") {
            printf("hlsadjust %s\n", HLSFILTER_VERSION);
            exit(0);
        } else if (arg == "--hue" || arg == "--lightness" || arg == "--saturation") {
            const std::string text = next();
            const int64_t v = ParseInteger(arg, text, INT32_MIN, INT32_MAX);
            const char* key = arg == "--hue" ? " HVAL" : arg == "--lightness" ? " LVAL" : " SVAL";
            o.record += key + std::to_string(v);
        } else if (arg == "--params") {
            o.params = next();
            if (o.params.find(';') == std::string::npos) {
                throw UsageError("--params: a parameter record ends with ';'");
            }
        } else if (arg == "--print-params") {
            o.printParams = true;
        } else if (arg == "-o" || arg == "--output-dir") {
            o.outputDir = next();
        } else if (arg == "--format") {
            o.format = next();
            ImageFormat f;
            if (!FormatFromExtension("x." + o.format, f)) {
                throw UsageError("--format: unknown format '" + o.format + "' (png, jpg, bmp, ppm)");
            }
        } else if (arg == "--quality") {
            o.quality = int(ParseInteger(arg, next(), 1, 100));
        } else if (arg == "--force") {
            o.force = true;
        } else if (arg == "--in-place") {
            o.inPlace = true;
        } else if (arg == "--max-pixels") {
            o.maxPixels = uint64_t(ParseInteger(arg, next(), 1, INT64_MAX - 1));
        } else if (arg == "--plugin") {
            o.plugin = next();
        } else if (arg == "--threads") {
            o.threads = unsigned(ParseInteger(arg, next(), 1, 1024));
        } else if (arg == "--quiet" || arg == "-q") {
            o.quiet = true;
        } else if (arg == "--demo") {
            o.demo = next();
        } else if (arg == "--") {
            o.files.insert(o.files.end(), args.begin() + i + 1, args.end());
            break;
        } else if (arg.size() > 1 && arg[0] == '-') {
            throw UsageError("unknown option " + arg + " (see --help)");
        } else {
            o.files.push_back(arg);
        }
    }
    if (o.threads == 0) o.threads = std::max(1u, std::thread::hardware_concurrency());

    const bool batch = !o.outputDir.empty() || o.inPlace;
    if (!o.mode.empty()) {
        if (o.files.size() != 2) throw UsageError(o.mode + " takes INPUT and OUTPUT");
    } else if (!o.demo.empty()) {
        if (!o.files.empty() || batch) throw UsageError("--demo takes no input files");
    } else if (o.inPlace && !o.outputDir.empty()) {
        throw UsageError("--in-place and -o exclude each other");
    } else if (batch) {
        if (o.files.empty()) throw UsageError("no input files");
    } else if (o.files.size() != 2 && !(o.files.empty() && o.printParams)) {
        throw UsageError(o.files.size() < 2 ? "expected INPUT and OUTPUT (see --help)"
                                            : "several inputs need -o DIR or --in-place");
    }
    if (!o.format.empty() && o.outputDir.empty()) {
        throw UsageError("--format applies to -o DIR; name the output file instead");
    }
    return o;
}

ImageFormat OutputFormat(const std::string& path)
{
    ImageFormat format;
    if (!FormatFromExtension(path, format)) {
        throw FileError(path + ": unknown output format (use .png, .jpg, .bmp or .ppm)");
    }
    return format;
}

Picture ReadPicture(const std::string& path, const Options& o)
{
    ImageSource source(path);
    return DecodeImage(source, DecodeLimits{o.maxPixels}, PrintNotice);
}

void WritePicture(const Picture& picture, const std::string& path, ImageFormat format,
                  const Options& o, bool replace)
{
    if (picture.HasAlpha() && !FormatKeepsAlpha(format)) {
        PrintNotice(path + ": alpha channel dropped (" + FormatName(format) + " has none)");
    }
    OutputFile out(path, replace);
    EncodeImage(picture, format, o.quality, out.stream(), path);
    out.Commit();
}

void AdjustFile(const std::string& input, const std::string& output, const Options& o,
                const Filter& filter)
{
    const ImageFormat format = OutputFormat(output);
    if (!o.inPlace && SameFile(input, output)) {
        throw FileError(output + ": is the input file (use --in-place to adjust it)");
    }
    Picture picture = ReadPicture(input, o);
    if (!hlsparallel::ProcessInStrips(filter, picture.width, picture.height, picture.bgr.data(),
                                      picture.bgr.data(), o.threads)
             .succeeded) {
        throw FileError(input + ": the filter refused the image");
    }
    WritePicture(picture, output, format, o, o.force || o.inPlace);
}

// Packed HLS pixels are stored so that the file's red, green and blue
// channels read hue (halved), saturation and lightness.
void SwapOuterBytes(Picture& picture)
{
    for (uint32_t y = 0; y < picture.height; ++y) {
        uint8_t* p = picture.Row(y);
        for (uint32_t x = 0; x < picture.width; ++x, p += 3) std::swap(p[0], p[2]);
    }
}

void ConvertFile(const Options& o)
{
    const std::string& input = o.files[0];
    const std::string& output = o.files[1];
    const ImageFormat format = OutputFormat(output);
    if (o.mode == "to-hls" && !FormatIsLossless(format)) {
        throw FileError(output + ": packed HLS needs a lossless format (PNG, BMP or PPM)");
    }
    if (SameFile(input, output) && !o.force) {
        throw FileError(output + ": is the input file (use --force to replace it)");
    }
    Picture picture = ReadPicture(input, o);
    if (o.mode == "to-hls") {
        RgbToHlsImage(picture.width, picture.height, picture.bgr.data(), picture.bgr.data());
        SwapOuterBytes(picture);
    } else {
        SwapOuterBytes(picture);
        HlsToRgbImage(picture.width, picture.height, picture.bgr.data(), picture.bgr.data());
    }
    WritePicture(picture, output, format, o, o.force);
}

void RenderDemo(const Options& o, LoadedFilter& loaded)
{
    const ImageFormat format = OutputFormat(o.demo);
    const Picture before = RenderChart();
    Picture after = before;
    hlsparallel::ProcessInStrips(*loaded.filter(), after.width, after.height, after.bgr.data(),
                                 after.bgr.data(), o.threads);
    // The record without its identifier, e.g. "HVAL30 LVAL-10 SVAL20;".
    std::string label = loaded.base()->GetParams();
    label = label.size() > 5 ? label.substr(5) : "";
    WritePicture(ComposeBeforeAfter(before, after, label), o.demo, format, o, o.force);
    if (!o.quiet) printf("wrote the before/after chart to %s\n", o.demo.c_str());
}

std::string Basename(const std::string& path)
{
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string BatchOutput(const std::string& input, const Options& o)
{
    if (o.inPlace) return input;
    std::string name = Basename(input);
    if (!o.format.empty()) {
        const size_t dot = name.find_last_of('.');
        name = (dot == std::string::npos ? name : name.substr(0, dot)) + "." + o.format;
    }
    return o.outputDir + "/" + name;
}

class Progress {
public:
    Progress(size_t total, bool visible) : total_(total), visible_(visible) {}

    void Show(size_t done, const std::string& current)
    {
        if (!visible_) return;
        const double seconds = Elapsed();
        const int width = 24;
        const int filled = int(width * done / (total_ ? total_ : 1));
        fprintf(stderr, "\r\033[K[%s%s] %zu/%zu %s  %.1f files/s", std::string(filled, '#').c_str(),
                std::string(width - filled, ' ').c_str(), done, total_,
                Basename(current).c_str(), seconds > 0 ? done / seconds : 0.0);
        fflush(stderr);
    }
    void Clear()
    {
        if (visible_) fputs("\r\033[K", stderr);
    }
    double Elapsed() const
    {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    }

private:
    size_t total_;
    bool visible_;
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

int RunBatch(const Options& o, const Filter& filter)
{
    if (!o.outputDir.empty()) {
        struct stat s;
        if (stat(o.outputDir.c_str(), &s) != 0 || !S_ISDIR(s.st_mode)) {
            fprintf(stderr, "hlsadjust: %s: not a directory\n", o.outputDir.c_str());
            return kExitFileError;
        }
    }
    Progress progress(o.files.size(), !o.quiet && isatty(STDERR_FILENO));
    size_t failed = 0;
    for (size_t i = 0; i < o.files.size(); ++i) {
        progress.Show(i, o.files[i]);
        try {
            AdjustFile(o.files[i], BatchOutput(o.files[i], o), o, filter);
        } catch (const FileError& e) {
            progress.Clear();
            fprintf(stderr, "hlsadjust: %s\n", e.what());
            ++failed;
        }
    }
    progress.Show(o.files.size(), "");
    progress.Clear();
    if (!o.quiet) {
        fprintf(stderr, "adjusted %zu of %zu files%s%s in %.1f s", o.files.size() - failed,
                o.files.size(), o.inPlace ? " in place" : " into ",
                o.inPlace ? "" : o.outputDir.c_str(), progress.Elapsed());
        if (failed) fprintf(stderr, "; %zu failed", failed);
        fputc('\n', stderr);
    }
    return failed ? kExitFileError : 0;
}

int Run(const Options& o)
{
    quietNotices = o.quiet;
    if (!o.mode.empty()) {
        ConvertFile(o);
        return 0;
    }
    LoadedFilter loaded(o.plugin);
    FilterBase* filter = loaded.base();
    if (!o.params.empty()) filter->SetParams(o.params.c_str());
    if (!o.record.empty()) filter->SetParams(("HLS " + o.record + ";").c_str());
    if (o.printParams) printf("%s\n", filter->GetParams());
    if (!o.demo.empty()) {
        RenderDemo(o, loaded);
        return 0;
    }
    if (!o.outputDir.empty() || o.inPlace) return RunBatch(o, *filter);
    if (o.files.size() == 2) AdjustFile(o.files[0], o.files[1], o, *filter);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    try {
        return Run(ParseArguments(argc, argv));
    } catch (const UsageError& e) {
        fprintf(stderr, "hlsadjust: %s\n", e.what());
        return kExitUsage;
    } catch (const PluginError& e) {
        fprintf(stderr, "hlsadjust: %s\n", e.what());
        return kExitPlugin;
    } catch (const FileError& e) {
        fprintf(stderr, "hlsadjust: %s\n", e.what());
        return kExitFileError;
    } catch (const std::bad_alloc&) {
        fprintf(stderr, "hlsadjust: out of memory\n");
        return kExitFileError;
    }
}

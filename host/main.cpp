// hlsadjust: applies the hlsfilter plug-in to image files.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <system_error>
#include <map>
#include <new>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "row_strips.h"
#include "codec.h"
#include "demo_chart.h"
#include "frame_pipeline.h"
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
    "       hlsadjust [OPTIONS] to-hls|from-hls INPUT OUTPUT\n"
    "\n"
    "Adjustments (values beyond -100..100 percent act as -100 and 100):\n"
    "  --hue DEGREES          rotate every hue\n"
    "  --lightness PERCENT    lighten (+) or darken (-)\n"
    "  --saturation PERCENT   saturate (+) or desaturate (-)\n"
    "  --params RECORD        a whole parameter record, e.g. \"HLS  HVAL30 LVAL-10 SVAL20;\"\n"
    "  --print-params         print the filter's parameter record\n"
    "Files:\n"
    "  -o, --output-dir DIR   adjust every INPUT into DIR\n"
    "  --format FORMAT        output format for -o: png, jpg, tif, webp, bmp or ppm\n"
    "  --quality N            JPEG and WebP quality 1..100 (default 92)\n"
    "  --png-level N          PNG compression 0 (none) ..9 (default 6)\n"
    "  --lossless             WebP: lossless rather than at --quality\n"
    "  --strip                write no metadata (profiles, EXIF, XMP, text)\n"
    "  --force                replace existing output files\n"
    "  --in-place             adjust the inputs themselves\n"
    "  --max-pixels N         refuse larger images (default 268435456)\n"
    "  --max-memory SIZE      refuse images that need more memory, e.g. 512M or 4G\n"
    "                         (default: half the memory of the machine)\n"
    "Running:\n"
    "  --plugin PATH          load this build of libhlsfilter.so\n"
    "  --threads N            threads for the filter and compression (default: all cores)\n"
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
    EncodeSettings encode;
    bool strip = false;
    bool force = false;
    bool inPlace = false;
    uint64_t maxPixels = kDefaultMaxPixels;
    uint64_t maxMemory = 0;  // 0 until chosen from the machine's memory
    std::string plugin;
    unsigned threads = 0;
    bool quiet = false;
    std::string demo;
    std::string mode;  // "", "to-hls" or "from-hls"
    std::vector<std::string> files;
    std::vector<std::string> given;  // the flags on the command line
};

class Progress;
bool quietNotices = false;
Progress* shownProgress = nullptr;  // the batch's progress line, while on screen
// Set on a thread that decodes ahead: its notices wait for their file's turn.
thread_local std::vector<std::string>* heldNotices = nullptr;

// The length of the UTF-8 sequence at text[i] of a printable character, or 0
// for a control character (C0, DEL, C1) or a byte that starts no valid
// sequence.
size_t PrintableLength(const char* text, size_t size, size_t i)
{
    const uint8_t c = uint8_t(text[i]);
    if (c < 0x80) return c >= 0x20 && c != 0x7F ? 1 : 0;
    const size_t length = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
    if (length == 0 || i + length > size) return 0;
    for (size_t k = 1; k < length; ++k) {
        if ((uint8_t(text[i + k]) & 0xC0) != 0x80) return 0;
    }
    if (c == 0xC2 && uint8_t(text[i + 1]) < 0xA0) return 0;  // C1 controls
    return length;
}

// Writes text to `out`, control characters and stray bytes (from file
// names, which may hold anything but '/' and NUL) as \xNN, so that no name
// can move the cursor or recolour the terminal. Allocates nothing, so it
// can report a lack of memory.
void PrintEscaped(FILE* out, const char* text)
{
    const size_t size = strlen(text);
    for (size_t i = 0; i < size;) {
        const size_t length = PrintableLength(text, size, i);
        if (length == 0) {
            fprintf(out, "\\x%02x", uint8_t(text[i]));
            ++i;
            continue;
        }
        fwrite(text + i, 1, length, out);
        i += length;
    }
}

void PrintLine(FILE* out, const char* prefix, const char* text)
{
    fputs(prefix, out);
    PrintEscaped(out, text);
    fputc('\n', out);
}

void PrintError(const char* message) { PrintLine(stderr, "hlsadjust: ", message); }

void PrintNotice(const std::string& notice);

// Half the machine's memory, or of the process's or its control group's
// limit where that is lower.
uint64_t DefaultMaxMemory()
{
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long pageSize = sysconf(_SC_PAGESIZE);
    uint64_t memory = pages > 0 && pageSize > 0 ? uint64_t(pages) * uint64_t(pageSize) : uint64_t(1) << 32;
    struct rlimit limit;
    if (getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
        memory = std::min<uint64_t>(memory, limit.rlim_cur);
    }
    if (FILE* f = fopen("/sys/fs/cgroup/memory.max", "r")) {
        unsigned long long groupLimit;
        if (fscanf(f, "%llu", &groupLimit) == 1) memory = std::min<uint64_t>(memory, groupLimit);
        fclose(f);
    }
    return memory / 2;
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

bool Given(const Options& o, const char* flag)
{
    return std::find(o.given.begin(), o.given.end(), flag) != o.given.end();
}

// The formats the run may write: of the output, or of each input in a batch
// without --format.
std::vector<ImageFormat> OutputFormats(const Options& o)
{
    std::vector<std::string> names;
    if (!o.demo.empty()) {
        names = {o.demo};
    } else if (!o.format.empty()) {
        names = {"x." + o.format};
    } else if (!o.outputDir.empty() || o.inPlace) {
        names = o.files;
    } else if (o.files.size() == 2) {
        names = {o.files[1]};
    }
    std::vector<ImageFormat> formats;
    for (const std::string& name : names) {
        ImageFormat format;
        if (FormatFromExtension(name, format)) formats.push_back(format);
    }
    return formats;
}

// A flag that would change nothing is a mistake worth pointing out: the
// person expects an effect they will not get.
void RefuseIdleFlags(const Options& o)
{
    static const char* const kAdjusting[] = {"--hue", "--lightness", "--saturation", "--params",
                                             "--print-params", "--plugin", "-o", "--output-dir",
                                             "--in-place", "--demo"};
    for (const char* flag : kAdjusting) {
        if (!o.mode.empty() && Given(o, flag)) {
            throw UsageError(std::string(flag) + " does nothing with " + o.mode +
                             ", which converts one INPUT to one OUTPUT without adjusting");
        }
    }
    for (const char* flag : {"--max-pixels", "--max-memory", "--strip"}) {
        if (!o.demo.empty() && Given(o, flag)) {
            throw UsageError(std::string(flag) + " does nothing with --demo, which reads no file");
        }
    }
    if (o.files.empty() && o.demo.empty()) return;  // --print-params alone
    const std::vector<ImageFormat> formats = OutputFormats(o);
    auto writes = [&](std::initializer_list<ImageFormat> wanted) {
        for (ImageFormat f : formats) {
            if (std::find(wanted.begin(), wanted.end(), f) != wanted.end()) return true;
        }
        return formats.empty();  // unknown yet: the error comes with the file
    };
    const bool lossyWebp = !o.encode.lossless;
    if (Given(o, "--quality") &&
        !writes(lossyWebp ? std::initializer_list<ImageFormat>{ImageFormat::kJpeg, ImageFormat::kWebp}
                          : std::initializer_list<ImageFormat>{ImageFormat::kJpeg})) {
        throw UsageError(std::string("--quality does nothing here: no output is JPEG") +
                         (lossyWebp ? " or WebP" : ""));
    }
    if (Given(o, "--png-level") && !writes({ImageFormat::kPng})) {
        throw UsageError("--png-level does nothing here: no output is PNG");
    }
    if (Given(o, "--lossless") && !writes({ImageFormat::kWebp})) {
        throw UsageError("--lossless does nothing here: no output is WebP");
    }
}

// A size in bytes, with an optional K, M, G or T (powers of 1024).
uint64_t ParseSize(const std::string& flag, const std::string& text)
{
    static const char units[] = "KMGT";
    const char* unit = text.empty() ? nullptr : strchr(units, toupper(uint8_t(text.back())));
    const int shift = unit && *unit ? 10 * int(unit - units + 1) : 0;
    const std::string digits = shift ? text.substr(0, text.size() - 1) : text;
    const int64_t value = ParseInteger(flag, digits, 1, INT64_MAX >> shift);
    return uint64_t(value) << shift;
}

Options ParseArguments(int argc, char** argv)
{
    Options o;
    std::vector<std::string> args(argv + 1, argv + argc);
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
        if (arg.size() > 1 && arg[0] == '-' && arg != "--") o.given.push_back(arg);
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
                throw UsageError("--format: unknown format '" + o.format + "' (png, jpg, tif, webp, gif, bmp, ppm)");
            }
        } else if (arg == "--quality") {
            o.encode.quality = int(ParseInteger(arg, next(), 1, 100));
        } else if (arg == "--png-level") {
            o.encode.pngLevel = int(ParseInteger(arg, next(), 0, 9));
        } else if (arg == "--lossless") {
            o.encode.lossless = true;
        } else if (arg == "--strip") {
            o.strip = true;
        } else if (arg == "--force") {
            o.force = true;
        } else if (arg == "--in-place") {
            o.inPlace = true;
        } else if (arg == "--max-pixels") {
            o.maxPixels = uint64_t(ParseInteger(arg, next(), 1, INT64_MAX - 1));
        } else if (arg == "--max-memory") {
            o.maxMemory = ParseSize(arg, next());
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
        } else if (o.files.empty() && o.mode.empty() && (arg == "to-hls" || arg == "from-hls")) {
            o.mode = arg;  // the first word that is not an option
        } else {
            o.files.push_back(arg);
        }
    }
    if (o.threads == 0) o.threads = std::max(1u, std::thread::hardware_concurrency());
    if (o.maxMemory == 0) o.maxMemory = DefaultMaxMemory();
    o.encode.threads = o.threads;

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
    RefuseIdleFlags(o);
    return o;
}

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

// Runs the filter over the picture; says once per run when fewer threads
// than asked could be started.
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

// The next input of a batch, decoded on a thread of its own while the
// current one is filtered and written: the decoders use one thread, the
// rest of the work all of them. Its notices are printed when its turn
// comes. It starts once the current picture is decoded, with what the
// memory limit leaves beside that picture and its encoder, so that the two
// together stay within the limit. Should it fail, perhaps only for that
// memory, the file is decoded again in its turn, in order, and reports what
// it reports; should no thread or memory be had for it, it is not started.
class Prefetch {
public:
    // The file to decode ahead, when Start is called.
    void Plan(const std::string& path) { path_ = path; }

    void Start(const Options& o, uint64_t maxMemory)
    {
        if (path_.empty() || maxMemory == 0) return;
        try {
            const std::string path = path_;
            result_ = std::async(std::launch::async, [path, &o, maxMemory] {
                Decoded decoded;
                struct Hold {
                    explicit Hold(std::vector<std::string>* notices) { heldNotices = notices; }
                    ~Hold() { heldNotices = nullptr; }
                } hold(&decoded.notices);
                ImageSource source(path);
                decoded.picture = DecodeImage(source, DecodeLimits{o.maxPixels, maxMemory}, PrintNotice);
                if (o.strip) decoded.picture.metadata = Metadata();
                return decoded;
            });
        } catch (const std::system_error&) {
            // No thread to spare: the file is decoded in its turn.
        } catch (const std::bad_alloc&) {
        }
    }

    // The picture decoded for `path`; false when there is none.
    bool Take(const std::string& path, Picture& picture)
    {
        if (!result_.valid() || path != path_) return false;
        try {
            Decoded decoded = result_.get();
            for (const std::string& notice : decoded.notices) PrintNotice(notice);
            picture = std::move(decoded.picture);
            return true;
        } catch (const FileError&) {
        } catch (const std::bad_alloc&) {
        }
        return false;
    }

private:
    struct Decoded {
        Picture picture;
        std::vector<std::string> notices;
    };
    std::string path_;
    std::future<Decoded> result_;
};

// What the memory limit leaves beside a picture and the encoder that will
// write it.
uint64_t MemoryBeside(const Picture& picture, ImageFormat format, const Options& o)
{
    const uint64_t held = Picture::Bytes(picture.width, picture.height, picture.HasAlpha()) +
                          EncoderMemory(picture, format, o.encode);
    return held < o.maxMemory ? o.maxMemory - held : 0;
}

// Adjusts one file; in a batch, its picture may come from `prefetch`, and
// once it is decoded, `next` starts decoding the next file.
void AdjustFile(const std::string& input, const std::string& output, const Options& o,
                const Filter& filter, Prefetch* prefetch = nullptr, Prefetch* next = nullptr)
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
    if (prefetch == nullptr || !prefetch->Take(input, picture)) picture = ReadPicture(input, o);
    if (next != nullptr) next->Start(o, MemoryBeside(picture, format, o));
    if (!Filtered(filter, picture, o)) throw FileError(input + ": the filter refused the image");
    WritePicture(picture, output, format, o, replace);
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

// One line redrawn in place. Anything else printed meanwhile goes through
// Clear() first, so that it never lands inside the line.
class Progress {
public:
    Progress(size_t total, bool visible) : total_(total), visible_(visible)
    {
        if (visible_) shownProgress = this;
    }
    ~Progress()
    {
        if (shownProgress == this) shownProgress = nullptr;
    }

    void Show(size_t done, const std::string& current)
    {
        done_ = done;
        current_ = current;
        Redraw();
    }
    void Redraw()
    {
        if (!visible_) return;
        const double seconds = Elapsed();
        const int width = 24;
        const int filled = int(width * done_ / (total_ ? total_ : 1));
        fprintf(stderr, "\r\033[K[%s%s] %zu/%zu ", std::string(filled, '#').c_str(),
                std::string(width - filled, ' ').c_str(), done_, total_);
        PrintEscaped(stderr, Basename(current_).c_str());
        // A rate from less than a second or no finished file says nothing.
        if (seconds >= 1 && done_ > 0) fprintf(stderr, "  %.1f files/s", done_ / seconds);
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
    size_t done_ = 0;
    std::string current_;
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

void PrintNotice(const std::string& notice)
{
    if (heldNotices) {
        heldNotices->push_back(notice);
        return;
    }
    if (quietNotices) return;
    if (shownProgress) shownProgress->Clear();
    PrintLine(stderr, "hlsadjust: note: ", notice.c_str());
    if (shownProgress) shownProgress->Redraw();
}

// What makes two inputs collide: the output's name, or for --in-place the
// file itself however it is named (its resolved path, and its inode, which
// hard links share and which a rename changes).
std::vector<std::string> OutputKeys(const std::string& input, const std::string& output,
                                    const Options& o)
{
    if (!o.inPlace) return {output};
    std::vector<std::string> keys;
    if (char* real = realpath(input.c_str(), nullptr)) {
        keys.push_back(real);
        free(real);
    }
    struct stat s;
    if (stat(input.c_str(), &s) == 0) {
        keys.push_back(std::to_string(s.st_dev) + ":" + std::to_string(s.st_ino));
    }
    if (keys.empty()) keys.push_back(input);
    return keys;
}

// Does the work for one input; false when it failed, after saying why. A
// lack of memory is reported for that input, and the next one may fit.
template <typename Work>
bool ForInput(const std::string& input, Work work)
{
    try {
        work();
        return true;
    } catch (const FileError& e) {
        PrintError(e.what());
    } catch (const std::bad_alloc&) {
        fputs("hlsadjust: ", stderr);
        PrintEscaped(stderr, input.c_str());
        fputs(": out of memory\n", stderr);
    }
    return false;
}

// One input of a batch; its output must not be one an earlier input had.
void AdjustBatchFile(const std::string& input, const Options& o, const Filter& filter,
                     std::map<std::string, std::string>& written, Prefetch& prefetch, Prefetch& next)
{
    const std::string output = BatchOutput(input, o);
    const std::vector<std::string> keys = OutputKeys(input, output, o);
    for (const std::string& key : keys) {
        const auto earlier = written.find(key);
        if (earlier != written.end()) {
            throw FileError(input + ": " + (o.inPlace ? "same file as " : "output " + output +
                                                                              " already comes from ") +
                            earlier->second + " (not written twice)");
        }
    }
    for (const std::string& key : keys) written.emplace(key, input);
    AdjustFile(input, output, o, filter, &prefetch, &next);
}

int RunBatch(const Options& o, const Filter& filter)
{
    if (!o.outputDir.empty()) {
        struct stat s;
        if (stat(o.outputDir.c_str(), &s) != 0 || !S_ISDIR(s.st_mode)) {
            PrintError((o.outputDir + ": not a directory").c_str());
            return kExitFileError;
        }
    }
    Progress progress(o.files.size(), !o.quiet && isatty(STDERR_FILENO));
    std::map<std::string, std::string> written;  // output key -> the input written there
    size_t failed = 0;
    Prefetch ahead;
    for (size_t i = 0; i < o.files.size(); ++i) {
        progress.Show(i, o.files[i]);
        Prefetch current = std::move(ahead);
        ahead = Prefetch();
        if (o.threads > 1 && i + 1 < o.files.size()) ahead.Plan(o.files[i + 1]);
        if (!ForInput(o.files[i], [&] { AdjustBatchFile(o.files[i], o, filter, written, current, ahead); })) {
            progress.Clear();
            ++failed;
        }
    }
    progress.Show(o.files.size(), "");
    progress.Clear();
    if (!o.quiet) {
        fprintf(stderr, "adjusted %zu of %zu files%s", o.files.size() - failed, o.files.size(),
                o.inPlace ? " in place" : " into ");
        if (!o.inPlace) PrintEscaped(stderr, o.outputDir.c_str());
        fprintf(stderr, " in %.1f s", progress.Elapsed());
        if (failed) fprintf(stderr, "; %zu failed", failed);
        fputc('\n', stderr);
    }
    return failed ? kExitFileError : 0;
}

int Run(const Options& o)
{
    quietNotices = o.quiet;
    if (!o.mode.empty()) return ForInput(o.files[0], [&] { ConvertFile(o); }) ? 0 : kExitFileError;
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
    if (o.files.size() == 2 && !ForInput(o.files[0], [&] { AdjustFile(o.files[0], o.files[1], o, *filter); })) {
        return kExitFileError;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    RemoveTemporaryFilesOnSignals();
    try {
        return Run(ParseArguments(argc, argv));
    } catch (const UsageError& e) {
        PrintError(e.what());
        return kExitUsage;
    } catch (const PluginError& e) {
        PrintError(e.what());
        return kExitPlugin;
    } catch (const FileError& e) {
        PrintError(e.what());
        return kExitFileError;
    } catch (const std::bad_alloc&) {
        fputs("hlsadjust: out of memory\n", stderr);
        return kExitFileError;
    } catch (const std::exception& e) {
        fprintf(stderr, "hlsadjust: %s\n", e.what());
        return kExitFileError;
    }
}

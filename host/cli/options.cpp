#include "options.h"

#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <initializer_list>
#include <thread>

namespace {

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
    "  --format FORMAT        output format for -o: png, jpg, tif, webp, gif, bmp or ppm\n"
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

}  // namespace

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

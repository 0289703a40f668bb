/*
 * Turns the command line into an Options and holds the table of options that drives parsing,
 * --help and the generated documentation. ParseArguments() looks each flag up in OptionTable(),
 * checks its value by the row's kind and lets the row's setter store it. Only when all words are
 * read does it fill in defaults that depend on the machine, then check that mode and files fit
 * together, and last refuse flags that would have no effect. These last checks depend on that
 * order. A wrong command line leaves as a UsageError, while --help and --version end the process
 * from within their setters.
 */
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

#include "codec.h"

namespace {

// Half the machine's memory, or of the process's or its control group's
// limit where that is lower.
uint64_t DefaultMaxMemory()
{
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long pageSize = sysconf(_SC_PAGESIZE);
    // sysconf() gives -1 for what it cannot tell; 4 GiB is assumed then.
    uint64_t memory = pages > 0 && pageSize > 0 ? uint64_t(pages) * uint64_t(pageSize) : uint64_t(1) << 32;
    struct rlimit limit;
    if (getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
        memory = std::min<uint64_t>(memory, limit.rlim_cur);
    }
    if (FILE* f = fopen("/sys/fs/cgroup/memory.max", "r")) {
        unsigned long long groupLimit;
        // Without a limit the file holds the word "max", which %llu does not match, so the figure
        // so far stands. With 16 GiB of RAM and a group limit of 2 GiB, the result is 1 GiB.
        if (fscanf(f, "%llu", &groupLimit) == 1) memory = std::min<uint64_t>(memory, groupLimit);
        fclose(f);
    }
    return memory / 2;
}

// Reads an optional sign and decimal digits, nothing else: no spaces, no unit, no fraction. It
// collects the magnitude first and applies the sign at the end, so low must be above INT64_MIN for
// its negation to fit.
int64_t ParseInteger(const std::string& flag, const std::string& text, int64_t low, int64_t high)
{
    size_t i = 0;
    const bool negative = !text.empty() && text[0] == '-';
    if (!text.empty() && (text[0] == '-' || text[0] == '+')) ++i;
    // Catches the empty string and a sign with no digits after it.
    if (i == text.size()) throw UsageError(flag + ": '" + text + "' is not a whole number");
    const std::string range = " (" + std::to_string(low) + " to " + std::to_string(high) + ")";
    // The largest magnitude either end of the range allows. For INT32_MIN to INT32_MAX it is
    // 2147483648, one more than the positive end.
    const int64_t limit = std::max<int64_t>(high, low < 0 ? -low : 0);
    int64_t magnitude = 0;
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') {
            throw UsageError(flag + ": '" + text + "' is not a whole number");
        }
        const int digit = text[i] - '0';
        // Tests before multiplying, so that a long row of digits cannot overflow. With a limit of
        // 100, "100" passes at its last digit, as 10 is not above (100 - 0) / 10 = 10, while "101"
        // fails, as 10 is above (100 - 1) / 10 = 9.
        if (magnitude > (limit - digit) / 10) throw UsageError(flag + ": " + text + " is out of range" + range);
        magnitude = magnitude * 10 + digit;
    }
    const int64_t value = negative ? -magnitude : magnitude;
    // The loop bounds only the magnitude, so the real ends are tested here: 2147483648 gets
    // through the loop for --hue and is refused now, while -2147483648 is accepted. A value below
    // a positive low, such as --quality 0, is also caught here.
    if (value < low || value > high) throw UsageError(flag + ": " + text + " is out of range" + range);
    return value;
}

// Matches the spelling the user typed, dashes included and any "=value" cut off, so a caller has
// to ask for the short and the long name separately.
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
        // FormatFromExtension() wants a file name, so the bare format gets a made-up one.
        names = {"x." + o.format};
    } else if (!o.outputDir.empty() || o.inPlace) {
        // A folder, or a name without a format: its pictures may be any.
        for (const std::string& name : o.files) {
            ImageFormat format;
            // One name without a known extension, such as a folder, makes the whole answer
            // unknown, even if the other names have one. An empty result therefore means "cannot
            // tell", not "writes nothing".
            if (!FormatFromExtension(name, format)) return {};
        }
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

// The order settles which mode wins when flags of several are given. With to-hls and two files, a
// stray --demo or -o still yields kConvert, and RefuseIdleFlags() then names the stray flag as the
// idle one.
Mode ModeOf(const Options& o)
{
    if (!o.mode.empty()) return kConvert;
    if (!o.demo.empty()) return kDemo;
    if (o.inPlace) return kInPlace;
    return o.outputDir.empty() ? kAdjustOne : kBatch;
}

// The mode in the words of a message, after "does nothing with".
std::string ModeWords(const Options& o)
{
    switch (ModeOf(o)) {
    case kConvert: return o.mode + ", which converts one INPUT to one OUTPUT without adjusting";
    case kDemo: return "--demo, which reads no file";
    case kInPlace: return "--in-place";
    case kBatch: return "-o DIR";
    default: return "one INPUT and OUTPUT";
    }
}

// A flag that would change nothing is a mistake worth pointing out: the
// person expects an effect they will not get.
void RefuseIdleFlags(const Options& o)
{
    const Mode mode = ModeOf(o);
    for (const OptionRow& row : OptionTable()) {
        // A row's modes is a bit set and mode a single bit: --recursive has kBatch | kInPlace = 6,
        // so with kAdjustOne = 1 nothing overlaps and the flag counts as idle.
        if ((row.modes & mode) != 0) continue;
        std::vector<std::string> names = {std::string("--") + row.longName};
        if (row.shortName) names.push_back(std::string("-") + row.shortName);
        // Both spellings are tried so that the message repeats the one that was typed, e.g. "-r
        // does nothing with one INPUT and OUTPUT".
        for (const std::string& flag : names) {
            if (Given(o, flag.c_str())) throw UsageError(flag + " does nothing with " + ModeWords(o));
        }
    }
    if (o.files.empty() && o.demo.empty()) return;  // --print-params alone
    const std::vector<ImageFormat> formats = OutputFormats(o);
    // True if at least one output has a wanted format, so a flag is accepted in a batch even when
    // it affects only some of the files.
    auto writes = [&](std::initializer_list<ImageFormat> wanted) {
        for (ImageFormat f : formats) {
            if (std::find(wanted.begin(), wanted.end(), f) != wanted.end()) return true;
        }
        return formats.empty();  // unknown yet: the error comes with the file
    };
    // Lossless WebP takes no quality, which leaves JPEG as the only format that does: --quality 80
    // --lossless with an OUTPUT of b.webp is refused, without --lossless it is fine.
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
    // strchr() also finds the terminating zero of units, so the pointer alone does not prove a
    // unit; the next line tests the character too.
    const char* unit = text.empty() ? nullptr : strchr(units, toupper(uint8_t(text.back())));
    // The place in "KMGT" gives the power: for "512M" the M is second, so the shift is 20 and the
    // result 512 * 1048576 = 536870912.
    const int shift = unit && *unit ? 10 * int(unit - units + 1) : 0;
    const std::string digits = shift ? text.substr(0, text.size() - 1) : text;
    // Shifting the upper bound down by the same amount ensures that the shift back up fits in 63
    // bits. The lower bound of 1 keeps the result from being 0, which ParseArguments() takes to
    // mean that no limit was given.
    const int64_t value = ParseInteger(flag, digits, 1, INT64_MAX >> shift);
    return uint64_t(value) << shift;
}


// The combination of mode and files makes sense, and "-" is where it may be.
void CheckModeAndFiles(const Options& o)
{
    // Both ways of taking many inputs count as a batch here; they differ only in where the results
    // go.
    const bool batch = !o.outputDir.empty() || o.inPlace;
    if (!o.mode.empty()) {
        if (o.files.size() != 2) throw UsageError(o.mode + " takes INPUT and OUTPUT");
    } else if (!o.demo.empty()) {
        if (!o.files.empty() || batch) throw UsageError("--demo takes no input files");
    } else if (o.inPlace && !o.outputDir.empty()) {
        throw UsageError("--in-place and -o exclude each other");
    } else if (batch) {
        if (o.files.empty()) throw UsageError("no input files");
        if (std::find(o.files.begin(), o.files.end(), "-") != o.files.end()) {
            throw UsageError("- (standard input) takes one OUTPUT, not -o DIR or --in-place");
        }
    } else if (o.files.size() != 2 && !(o.files.empty() && o.printParams)) {
        // Reached with a file count other than two, except for none at all with --print-params,
        // which needs no picture.
        throw UsageError(o.files.size() < 2 ? "expected INPUT and OUTPUT (see --help)"
                                            : "several inputs need -o DIR or --in-place");
    }
    // The one output the command line names, or empty for a batch or --print-params alone. The
    // checks for "-" below then serve --demo, conversion and a single adjustment alike.
    const std::string output = !o.demo.empty() ? o.demo : !batch && o.files.size() == 2 ? o.files[1] : "";
    if (output == "-") {
        if (o.format.empty()) throw UsageError("- as OUTPUT needs --format FORMAT: standard output has no extension");
        // The record would be mixed into the bytes of the picture.
        if (o.printParams) throw UsageError("--print-params and - as OUTPUT both write to standard output");
        if (isatty(STDOUT_FILENO)) {
            throw UsageError("standard output is a terminal: redirect it (> FILE or | COMMAND) or name an OUTPUT file");
        }
    } else if (!o.format.empty() && o.outputDir.empty()) {
        throw UsageError("--format applies to -o DIR and to - as OUTPUT; name the output file instead");
    }
    // In a batch "-" has been refused above, so only the first of two files can stand for standard
    // input.
    if (!batch && !o.files.empty() && o.files[0] == "-" && isatty(STDIN_FILENO)) {
        throw UsageError("standard input is a terminal: pipe a picture in (< FILE or COMMAND |) or name an INPUT file");
    }
}

// --params: "HLS  HVAL30;" as a shell would take it back, quoted.
std::string Quoted(const std::string& text)
{
    std::string quoted = "'";
    // Nothing can be escaped inside single quotes, so each quote closes them, adds an escaped one
    // and opens them again: it's becomes 'it'\''s'.
    for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// Stores an adjustment twice: the parsed number for the filter's record and the text as typed for
// the command. "--hue +030" adds " HVAL30" to the one and " --hue +030" to the other. A repeated
// flag appends another key; it does not replace the first.
void AddKey(Options& o, const char* flag, const char* key, const OptionValue& v)
{
    o.record += std::string(key) + std::to_string(v.number);
    o.command += std::string(" ") + flag + " " + v.text;
}

// Fills low and high in rows that are not kInteger, where the parser does not look at them. The
// bounds of a kSize come from ParseSize() instead.
constexpr int64_t kNoRange = 0;

// Group headings, compared by their text wherever options are listed. A new row belongs next to
// the others of its group, since a change of group from one row to the next starts a new heading.
const char kAdjustments[] = "Adjustments (percentages beyond -100..100 act as -100 and 100)";
const char kFiles[] = "Files";
const char kRunning[] = "Running";

}  // namespace

// Built on the first call and kept until the process ends, so references and row pointers stay
// good. A setter runs after its value has passed the check for its kind and only has to store it,
// or throw UsageError for a rule of its own. The setters are lambdas without captures because
// OptionRow holds a plain function pointer, which leaves the Options passed in as their only way
// to hand anything back.
const std::vector<OptionRow>& OptionTable()
{
    using K = ValueKind;
    static const std::vector<OptionRow> table = {
        {0, "hue", K::kInteger, "DEGREES", INT32_MIN, INT32_MAX, kAdjustments, "rotate every hue (any whole number: 390 is 30)", kAdjusts,
         [](Options& o, const OptionValue& v) { AddKey(o, "--hue", " HVAL", v); }},
        {0, "lightness", K::kInteger, "PERCENT", INT32_MIN, INT32_MAX, kAdjustments, "lighten (+) or darken (-)",
         kAdjusts, [](Options& o, const OptionValue& v) { AddKey(o, "--lightness", " LVAL", v); }},
        {0, "saturation", K::kInteger, "PERCENT", INT32_MIN, INT32_MAX, kAdjustments,
         "saturate (+) or desaturate (-) by an offset: greys turn red", kAdjusts,
         [](Options& o, const OptionValue& v) { AddKey(o, "--saturation", " SVAL", v); }},
        {0, "params", K::kText, "RECORD", kNoRange, kNoRange, kAdjustments,
         "a whole record, e.g. \"HLS  HVAL30 SVAL20;\", set before the flags", kAdjusts,
         [](Options& o, const OptionValue& v) {
             if (v.text.find(';') == std::string::npos) {
                 throw UsageError("--params: a parameter record ends with ';'");
             }
             // Kept apart from o.record, which the adjustment flags fill. A second --params
             // replaces the first here, though o.command lists both.
             o.params = v.text;
             o.command += " --params " + Quoted(v.text);
         }},
        {0, "print-params", K::kNone, "", kNoRange, kNoRange, kAdjustments, "print the filter's parameter record",
         kAdjusts, [](Options& o, const OptionValue&) { o.printParams = true; }},
        {'o', "output-dir", K::kDirectory, "DIR", kNoRange, kNoRange, kFiles,
         "adjust every INPUT, a file or a folder's pictures, into DIR", kBatch,
         [](Options& o, const OptionValue& v) { o.outputDir = v.text; }},
        {'r', "recursive", K::kNone, "", kNoRange, kNoRange, kFiles,
         "a folder's subfolders too, kept as they are under DIR", kBatch | kInPlace,
         [](Options& o, const OptionValue&) { o.recursive = true; }},
        {0, "format", K::kFormat, "FORMAT", kNoRange, kNoRange, kFiles,
         "output format for -o DIR or -: png, jpg, tif, webp, gif, bmp, ppm",
         kBatch | kAdjustOne | kConvert | kDemo,
         [](Options& o, const OptionValue& v) {
             ImageFormat f;
             // Tested at once, so that a wrong format is reported before a file is opened. Only
             // the verdict is used; the text itself is stored and turned into a format again
             // later.
             if (!FormatFromExtension("x." + v.text, f)) {
                 throw UsageError("--format: unknown format '" + v.text + "' (png, jpg, tif, webp, gif, bmp, ppm)");
             }
             o.format = v.text;
         }},
        {0, "quality", K::kInteger, "N", 1, 100, kFiles, "JPEG and WebP quality {range} (default 92)", kEveryMode,
         [](Options& o, const OptionValue& v) { o.encode.quality = int(v.number); }},
        {0, "png-level", K::kInteger, "N", 0, 9, kFiles, "PNG compression {range}, 0 for none (default 6)",
         kEveryMode, [](Options& o, const OptionValue& v) { o.encode.pngLevel = int(v.number); }},
        {0, "lossless", K::kNone, "", kNoRange, kNoRange, kFiles, "WebP: lossless rather than at --quality",
         kEveryMode, [](Options& o, const OptionValue&) { o.encode.lossless = true; }},
        {0, "strip", K::kNone, "", kNoRange, kNoRange, kFiles, "write no metadata (profiles, EXIF, XMP, text)",
         kReadsFiles, [](Options& o, const OptionValue&) { o.strip = true; }},
        {0, "force", K::kNone, "", kNoRange, kNoRange, kFiles, "replace existing output files", kEveryMode,
         [](Options& o, const OptionValue&) { o.force = true; }},
        {0, "in-place", K::kNone, "", kNoRange, kNoRange, kFiles, "adjust the inputs themselves", kInPlace,
         [](Options& o, const OptionValue&) { o.inPlace = true; }},
        {0, "max-pixels", K::kInteger, "N", 1, INT64_MAX - 1, kFiles, "refuse larger images (default 268435456)",
         kReadsFiles, [](Options& o, const OptionValue& v) { o.maxPixels = uint64_t(v.number); }},
        {0, "max-memory", K::kSize, "SIZE", kNoRange, kNoRange, kFiles,
         "refuse images that need more, e.g. 512M (default: half the RAM)", kReadsFiles,
         [](Options& o, const OptionValue& v) { o.maxMemory = uint64_t(v.number); }},
        {0, "demo", K::kFile, "OUTPUT", kNoRange, kNoRange, kRunning,
         "write a chart of colours before and after the adjustment", kDemo,
         [](Options& o, const OptionValue& v) { o.demo = v.text; }},
        {0, "plugin", K::kFile, "PATH", kNoRange, kNoRange, kRunning, "load this build of libhlsfilter.so",
         kAdjusts, [](Options& o, const OptionValue& v) { o.plugin = v.text; }},
        {0, "threads", K::kInteger, "N", 1, 1024, kRunning,
         "threads to work on, {range} (default: all cores)", kEveryMode,
         [](Options& o, const OptionValue& v) { o.threads = unsigned(v.number); }},
        {'q', "quiet", K::kNone, "", kNoRange, kNoRange, kRunning, "no progress, notices or summary", kEveryMode,
         [](Options& o, const OptionValue&) { o.quiet = true; }},
        {'h', "help", K::kNone, "", kNoRange, kNoRange, kRunning, "print this help and exit", kEveryMode,
         [](Options&, const OptionValue&) {
             // Runs in the middle of parsing: a mistake earlier on the command line is still
             // reported, what follows --help is not looked at. exit() flushes stdout.
             fputs(HelpText().c_str(), stdout);
             exit(0);
         }},
        {0, "version", K::kNone, "", kNoRange, kNoRange, kRunning, "print the version and exit", kEveryMode,
         [](Options&, const OptionValue&) {
             printf("hlsadjust %s\n", HLSFILTER_VERSION);
             exit(0);
         }},
    };
    return table;
}

// Puts the row's own limits into the text, so help and parser cannot disagree: "{range}", 7
// characters long, becomes "1..100" for --quality. Only the first one is replaced, and a row
// without it keeps its text unchanged.
std::string OptionHelp(const OptionRow& row)
{
    std::string text = row.help;
    const size_t at = text.find("{range}");
    if (at != std::string::npos) {
        text.replace(at, 7, std::to_string(row.low) + ".." + std::to_string(row.high));
    }
    return text;
}

// A const array is private to its source file by default; the extern declaration in options.h is
// what lets the documentation writer use this one and the lists below.
const char* const kSynopsis[] = {
    "[OPTIONS] INPUT OUTPUT",
    "[OPTIONS] -o DIR INPUT...",
    "[OPTIONS] --in-place INPUT...",
    "[OPTIONS] --demo OUTPUT",
    "[OPTIONS] to-hls|from-hls INPUT OUTPUT",
    nullptr,
};

const HelpEntry kFormats[] = {
    {"read", "PNG, JPEG, TIFF, WebP, BMP, binary PPM and PGM, chosen by content"},
    {"written", "PNG, JPEG, TIFF, WebP, BMP and PPM, by extension or --format"},
    {"-", "as INPUT is standard input; as OUTPUT standard output (--format)"},
    {nullptr, nullptr},
};

// These numbers are plain text, not derived from the kExit constants in options.h, so a change to
// one has to be made in the other as well.
const HelpEntry kExitStatuses[] = {
    {"0", "every file was adjusted"},
    {"1", "a file could not be read or written (a batch goes on)"},
    {"2", "the command line is wrong"},
    {"3", "the plug-in could not be loaded"},
    {nullptr, nullptr},
};

// The roles are turned round here: the term is a whole command line and the text its caption, so
// these are listed with commands set to true.
const HelpEntry kExamples[] = {
    {"hlsadjust --hue 30 --saturation 20 photo.jpg warmer.jpg", "one file into another"},
    {"hlsadjust --lightness 10 -r -o brighter/ photos/", "every picture under photos/ into brighter/"},
    {"hlsadjust --hue 180 --format webp - - < photo.png > photo.webp", "in a pipe"},
    {nullptr, nullptr},
};

// Builds the text from the same rows and lists as the manual page, but lays it out in columns with
// spaces.
std::string HelpText()
{
    std::string text;
    for (size_t i = 0; kSynopsis[i]; ++i) {
        text += std::string(i == 0 ? "usage: " : "       ") + "hlsadjust " + kSynopsis[i] + "\n";
    }
    const char* group = nullptr;
    for (const OptionRow& row : OptionTable()) {
        if (group == nullptr || strcmp(group, row.group) != 0) {
            group = row.group;
            text += std::string("\n") + group + ":\n";
        }
        std::string names = row.shortName ? std::string("-") + row.shortName + ", " : std::string();
        names += std::string("--") + row.longName;
        if (row.kind != ValueKind::kNone) names += std::string(" ") + row.valueName;
        // Pads the names to a column of 22 with at least two spaces before the help. "-o,
        // --output-dir DIR" has 20 characters and just fits; a longer entry would push its own
        // help to the right rather than be cut.
        names.resize(std::max<size_t>(names.size() + 2, 22), ' ');
        text += "  " + names + OptionHelp(row) + "\n";
    }
    auto list = [&text](const char* heading, const HelpEntry* entries, bool commands) {
        text += std::string("\n") + heading + ":\n";
        for (const HelpEntry* e = entries; e->term; ++e) {
            if (commands) {
                text += std::string("  ") + e->text + ":\n    " + e->term + "\n";
            } else {
                std::string term = e->term;
                // The same padding with a narrower column: "written" has 7 characters, plus 2
                // makes 9.
                term.resize(std::max<size_t>(term.size() + 2, 9), ' ');
                text += "  " + term + e->text + "\n";
            }
        }
    };
    list("Formats", kFormats, false);
    list("Exit status", kExitStatuses, false);
    list("Examples", kExamples, true);
    return text;
}

// Goes through the words once, from left to right. Options and files may be mixed, and for a
// setting that is simply stored the last one given wins.
Options ParseArguments(int argc, char** argv)
{
    Options o;
    o.command = "hlsadjust";
    std::vector<std::string> args(argv + 1, argv + argc);
    for (size_t i = 0; i < args.size(); ++i) {
        std::string arg = args[i];
        std::string value;
        bool hasInlineValue = false;
        // Only long options take "=value", and the first "=" splits, so a value may hold more of
        // them. "-o=DIR" stays whole and is refused as an unknown option.
        if (arg.rfind("--", 0) == 0 && arg.find('=') != std::string::npos) {
            value = arg.substr(arg.find('=') + 1);
            arg = arg.substr(0, arg.find('='));
            hasInlineValue = true;
        }
        if (arg == "--") {
            // Everything after "--" is a file, even a name that starts with a dash or one that
            // reads to-hls.
            o.files.insert(o.files.end(), args.begin() + i + 1, args.end());
            break;
        }
        // The length test lets a lone "-" and an empty word through as files instead of options.
        if (arg.size() < 2 || arg[0] != '-') {
            if (o.files.empty() && o.mode.empty() && (arg == "to-hls" || arg == "from-hls")) {
                o.mode = arg;  // the first word that is not an option
            } else {
                o.files.push_back(arg);  // "-" among them: standard input or output
            }
            continue;
        }
        const OptionRow* row = nullptr;
        for (const OptionRow& r : OptionTable()) {
            // The whole word has to match, so short options cannot be joined: "-rq" is unknown,
            // "-r -q" is right.
            if (arg == std::string("--") + r.longName || (r.shortName && arg == std::string("-") + r.shortName)) {
                row = &r;
            }
        }
        if (row == nullptr) throw UsageError("unknown option " + arg + " (see --help)");
        // Kept as typed, without any "=value", for Given() to search.
        o.given.push_back(arg);
        OptionValue v;
        if (row->kind == ValueKind::kNone) {
            if (hasInlineValue) throw UsageError(arg + " takes no value");
        } else {
            if (!hasInlineValue && i + 1 >= args.size()) throw UsageError(arg + ": missing value");
            // The next word is taken as it stands, even with a leading dash; that is how --hue -30
            // works. Advancing i keeps the loop from reading it again as an option.
            v.text = hasInlineValue ? value : args[++i];
        }
        if (row->kind == ValueKind::kInteger) v.number = ParseInteger(arg, v.text, row->low, row->high);
        if (row->kind == ValueKind::kSize) v.number = int64_t(ParseSize(arg, v.text));
        row->set(o, v);
    }
    // 0 means that --threads was not given, as its range starts at 1. hardware_concurrency() may
    // itself return 0 when it cannot tell, hence at least one thread.
    if (o.threads == 0) o.threads = std::max(1u, std::thread::hardware_concurrency());
    if (o.maxMemory == 0) o.maxMemory = DefaultMaxMemory();
    // Copied after the default is settled, or the encoder would be handed the 0.
    o.encode.threads = o.threads;
    // Has to come before RefuseIdleFlags(), which picks one mode and takes the files to fit it.
    // With --in-place and -o together, the user is told that they exclude each other rather than
    // that one of them does nothing.
    CheckModeAndFiles(o);
    RefuseIdleFlags(o);
    return o;
}

// hlsadjust's command line: what it may say, and what it asked for.
#ifndef HLSFILTER_HOST_CLI_OPTIONS_H
#define HLSFILTER_HOST_CLI_OPTIONS_H

#include <stdint.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "decode_limits.h"
#include "image_format.h"

constexpr int kExitFileError = 1;
constexpr int kExitUsage = 2;
constexpr int kExitPlugin = 3;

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
    bool recursive = false;
    std::string demo;
    std::string mode;  // "", "to-hls" or "from-hls"
    std::vector<std::string> files;
    std::vector<std::string> given;  // the flags on the command line
    std::string command;  // "hlsadjust" and the adjustments as given, e.g. for a label
};

// What the run does, each a set of rows below.
enum Mode : unsigned {
    kAdjustOne = 1,  // INPUT OUTPUT
    kBatch = 2,      // -o DIR INPUT...
    kInPlace = 4,    // --in-place FILE...
    kDemo = 8,       // --demo OUTPUT
    kConvert = 16,   // to-hls|from-hls INPUT OUTPUT
    kEveryMode = 31,
    kReadsFiles = kAdjustOne | kBatch | kInPlace | kConvert,
    kAdjusts = kAdjustOne | kBatch | kInPlace | kDemo,
};

// What follows an option: nothing, or a value of this kind.
enum class ValueKind { kNone, kInteger, kSize, kText, kFormat, kFile, kDirectory };

// An option's value as given, and as a number for kInteger and kSize.
struct OptionValue {
    std::string text;
    int64_t number = 0;
};

// One option: everything the parser, --help, the manual page and the shell
// completions know of it.
struct OptionRow {
    char shortName;        // or 0
    const char* longName;  // without its dashes
    ValueKind kind;
    const char* valueName;  // e.g. "PERCENT", as --help shows the value
    int64_t low, high;      // the range of a kInteger
    const char* group;      // the heading it is listed under
    const char* help;       // one line; "{range}" stands for low..high
    unsigned modes;         // the modes it changes anything in
    void (*set)(Options& o, const OptionValue& value);
};

// Every option, in the order --help lists them.
const std::vector<OptionRow>& OptionTable();

// The help text of a row with its range filled in.
std::string OptionHelp(const OptionRow& row);

// The rest of what --help and the manual page say, one entry a line.
struct HelpEntry {
    const char* term;
    const char* text;
};
extern const char* const kSynopsis[];  // each after "hlsadjust "; ends with nullptr
extern const HelpEntry kFormats[];     // ends with {nullptr, nullptr}
extern const HelpEntry kExitStatuses[];
extern const HelpEntry kExamples[];

// The whole of --help.
std::string HelpText();

// Throws UsageError for a command line that asks for something wrong;
// prints and exits for --help and --version.
Options ParseArguments(int argc, char** argv);

#endif

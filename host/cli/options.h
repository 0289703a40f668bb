// hlsadjust's command line: what it may say, and what it asked for.
#ifndef HLSFILTER_HOST_CLI_OPTIONS_H
#define HLSFILTER_HOST_CLI_OPTIONS_H

#include <stdint.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "codec.h"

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
    std::string demo;
    std::string mode;  // "", "to-hls" or "from-hls"
    std::vector<std::string> files;
    std::vector<std::string> given;  // the flags on the command line
};

// Throws UsageError for a command line that asks for something wrong;
// prints and exits for --help and --version.
Options ParseArguments(int argc, char** argv);

#endif

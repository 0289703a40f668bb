// The size and memory checks every decoder makes before it allocates: they
// throw FileError naming the file and the option that sets the limit.
#ifndef HLSFILTER_HOST_DECODE_LIMITS_H
#define HLSFILTER_HOST_DECODE_LIMITS_H

#include <stdint.h>

#include <string>

#include "image_source.h"

// hlsadjust's default --max-pixels.
constexpr uint64_t kDefaultMaxPixels = uint64_t(1) << 28;

struct DecodeLimits {
    uint64_t maxPixels;
    uint64_t maxMemory = UINT64_MAX;  // bytes for the picture and the decoder's work
    unsigned threads = 1;             // for decoders that decode parts of a picture at once
};

// Throws unless width x height is a picture the limits allow.
void CheckDimensions(uint64_t width, uint64_t height, const std::string& name,
                     const DecodeLimits& limits);
// Throws when the file is far larger than the `needed` bytes its header
// accounts for (from its start): then it is something else, or padded to
// make its reader slow.
void CheckFileSize(const ImageSource& source, uint64_t needed, const char* format);
// Throws unless `bytes` for one picture fit the memory limit.
void CheckMemory(uint64_t bytes, const std::string& name, const DecodeLimits& limits);
// The memory limit in the words of a message, e.g. "512 MiB".
std::string MemoryText(uint64_t bytes);

#endif

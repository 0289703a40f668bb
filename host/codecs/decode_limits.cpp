/*
 * Compares a picture's dimensions, file size and memory need with fixed or configured limits, and
 * throws FileError when one is exceeded. A value equal to its limit passes.
 */
#include "decode_limits.h"

#include "picture.h"

void CheckDimensions(uint64_t width, uint64_t height, const std::string& name,
                     const DecodeLimits& limits)
{
    if (width == 0 || height == 0) throw FileError(name + ": image has no pixels");
    // The side checks come first and keep the 64-bit product from overflowing. At a limit of 2^28
    // pixels, 16384 x 16384 just passes.
    if (width > INT32_MAX || height > INT32_MAX || width * height > limits.maxPixels) {
        throw FileError(name + ": image of " + std::to_string(width) + " x " +
                        std::to_string(height) + " pixels is above the limit of " +
                        std::to_string(limits.maxPixels) + " pixels (see --max-pixels)");
    }
}

void CheckFileSize(const ImageSource& source, uint64_t needed, const char* format)
{
    // Room for what some writers append: padding, a stray profile.
    const uint64_t kMaxTrailingBytes = 1 << 16;
    // Testing size() > needed first keeps the unsigned subtraction from wrapping. Shorter files
    // pass, so callers such as CheckLayout test for truncation themselves.
    if (source.size() > needed && source.size() - needed > kMaxTrailingBytes) {
        throw FileError(source.name() + ": file of " + std::to_string(source.size()) +
                        " bytes, far more than its " + format + " picture needs");
    }
}

void CheckMemory(uint64_t bytes, const std::string& name, const DecodeLimits& limits)
{
    if (bytes > limits.maxMemory) {
        throw FileError(name + ": needs " + MemoryText(bytes) + ", above the memory limit of " +
                        MemoryText(limits.maxMemory) + " (see --max-memory)");
    }
}

std::string MemoryText(uint64_t bytes)
{
    const uint64_t mib = uint64_t(1) << 20;
    if (bytes < mib) return std::to_string(bytes) + " bytes";
    // Rounds up, so one byte over a 512 MiB limit reads as 513 MiB.
    return std::to_string((bytes + mib - 1) / mib) + " MiB";
}

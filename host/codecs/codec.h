// Reading and writing image files. Decoders read from an ImageSource,
// choose the format by content and refuse a picture above the limits
// before allocating it; they throw FileError naming the source.
#ifndef HLSFILTER_HOST_CODEC_H
#define HLSFILTER_HOST_CODEC_H

#include <stdint.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "image_source.h"
#include "picture.h"

enum class ImageFormat { kPng, kJpeg, kBmp, kPpm, kTiff, kWebp, kGif };

// hlsadjust's default --max-pixels.
constexpr uint64_t kDefaultMaxPixels = uint64_t(1) << 28;

struct DecodeLimits {
    uint64_t maxPixels;
    uint64_t maxMemory = UINT64_MAX;  // bytes for the picture and the decoder's work
};

// One line for the person running the program, e.g. a 16-bit reduction.
using NoticeSink = void (*)(const std::string& notice);

struct EncodeSettings {
    int quality = 92;      // JPEG and lossy WebP quality, 1 to 100
    int pngLevel = 6;      // PNG deflate level, 0 (stored) to 9
    bool lossless = false; // WebP: lossless rather than at `quality`
    unsigned threads = 1;  // for the encoders that compress rows in parallel
};

// The format named by a file's extension (case-insensitive); false if none.
bool FormatFromExtension(const std::string& path, ImageFormat& format);
const char* FormatName(ImageFormat format);
bool FormatIsLossless(ImageFormat format, const EncodeSettings& settings);
bool FormatKeepsAlpha(ImageFormat format);

Picture DecodeImage(ImageSource& source, const DecodeLimits& limits, NoticeSink notice);

// Memory an encoder takes beyond the picture: the PNG and TIFF writers
// the row strips in flight, libwebp its own images.
uint64_t EncoderMemory(const Picture& picture, ImageFormat format, const EncodeSettings& settings);

// Writes the picture with its metadata to out; throws FileError naming
// `name` on failure.
void EncodeImage(const Picture& picture, ImageFormat format, const EncodeSettings& settings,
                 FILE* out, const std::string& name);

// True when every pixel is grey (equal channels) and no colour profile
// needs colour, so that an encoder may write one sample per pixel.
bool WriteAsGrey(const Picture& picture, unsigned threads);

// The parts of the metadata a file of this format cannot hold, e.g.
// "EXIF, PNG tEXt"; empty when all of it is kept.
std::string MetadataNotKept(const Metadata& metadata, ImageFormat format);

// The largest EXIF and XMP one JPEG marker segment holds, after its
// signature, and the largest ICC profile its 255 numbered pieces hold.
constexpr size_t kJpegExifBytes = 65533 - 6;
constexpr size_t kJpegXmpBytes = 65533 - 29;
constexpr size_t kJpegIccPieceBytes = 65533 - 14;
constexpr size_t kJpegIccBytes = 255 * kJpegIccPieceBytes;

// Per-format entry points behind the two above; each reads from the
// source's current position, the start of its signature.
Picture DecodePng(ImageSource& source, const DecodeLimits& limits, NoticeSink notice);
Picture DecodeJpeg(ImageSource& source, const DecodeLimits& limits, NoticeSink notice);
Picture DecodeBmp(ImageSource& source, const DecodeLimits& limits);
Picture DecodePpm(ImageSource& source, const DecodeLimits& limits, NoticeSink notice);
Picture DecodeTiff(ImageSource& source, const DecodeLimits& limits, NoticeSink notice);
Picture DecodeWebp(ImageSource& source, const DecodeLimits& limits);
// A GIF's first frame as shown, on its canvas.
Picture DecodeGif(ImageSource& source, const DecodeLimits& limits);
void EncodePng(const Picture& picture, const EncodeSettings& settings, FILE* out,
               const std::string& name);
void EncodeJpeg(const Picture& picture, const EncodeSettings& settings, FILE* out,
                const std::string& name);
void EncodeBmp(const Picture& picture, FILE* out, const std::string& name);
void EncodeTiff(const Picture& picture, const EncodeSettings& settings, FILE* out,
                const std::string& name);
void EncodeWebp(const Picture& picture, const EncodeSettings& settings, FILE* out,
                const std::string& name);
void EncodePpm(const Picture& picture, const EncodeSettings& settings, FILE* out,
               const std::string& name);
void EncodeGif(const Picture& picture, FILE* out, const std::string& name, NoticeSink notice);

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

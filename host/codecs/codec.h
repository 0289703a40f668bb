// Reading and writing image files: the dispatch to each format's file by
// content (reading) or by name (writing). Decoders read from an
// ImageSource and refuse a picture above the limits before allocating it;
// they throw FileError naming the source.
#ifndef HLSFILTER_HOST_CODEC_H
#define HLSFILTER_HOST_CODEC_H

#include <stdint.h>
#include <stdio.h>

#include <string>

#include "decode_limits.h"
#include "frames.h"
#include "image_format.h"
#include "image_source.h"
#include "picture.h"
#include "row_stream.h"

// The format named by a file's extension (case-insensitive); false if none.
bool FormatFromExtension(const std::string& path, ImageFormat& format);
const char* FormatName(ImageFormat format);
bool FormatIsLossless(ImageFormat format, const EncodeSettings& settings);
bool FormatKeepsAlpha(ImageFormat format);

Picture DecodeImage(ImageSource& source, const DecodeLimits& limits, NoticeSink notice);

// A reader of the picture a band at a time, or null when DecodeImage reads
// the file whole: WebP and GIF, whose libraries decode whole pictures, and
// files whose rows do not come in order or whose metadata follows them.
std::unique_ptr<RowReader> OpenRowReader(ImageSource& source, const DecodeLimits& limits,
                                         NoticeSink notice);
// Whether CreateRowWriter gives a writer for the format.
bool FormatWritesInBands(ImageFormat format);
// A writer a band at a time, or null for WebP and GIF, which EncodeImage
// writes whole. It holds at most `limit` bytes of rows it cannot write yet.
std::unique_ptr<RowWriter> CreateRowWriter(ImageFormat format, const PictureHead& head,
                                           const EncodeSettings& settings, uint64_t limit, FILE* out,
                                           const std::string& name);

// About what a band writer of `format` holds besides the band it is
// given, for bands for `threads` threads, before one is made.
uint64_t BandWriterMemory(ImageFormat format, const PictureHead& head, unsigned threads);

// Memory an encoder takes beyond the picture's planes: the PNG and TIFF
// writers the row strips in flight, libwebp its own images, and each the
// picture's metadata with its copies.
uint64_t EncoderMemory(const Picture& picture, ImageFormat format, const EncodeSettings& settings);

// Writes the picture with its metadata to out; throws FileError naming
// `name` on failure.
void EncodeImage(const Picture& picture, ImageFormat format, const EncodeSettings& settings,
                 FILE* out, const std::string& name);

// Whether a format holds several frames, and whether it holds these as
// they are (else they are drawn onto the canvas and written whole).
bool FormatHoldsFrames(ImageFormat format);
bool FormatHoldsSequence(ImageFormat format, const FrameSequence& sequence);

// True for a GIF and for a PNG, WebP or TIFF of several frames: files
// read through a FrameReader rather than as one picture.
bool HasFrames(ImageSource& source);
// Opens any image; a still one is one frame.
std::unique_ptr<FrameReader> OpenFrames(ImageSource& source, const DecodeLimits& limits,
                                        NoticeSink notice);
// A writer of `format` for frames of `sequence`, drawing them onto the
// canvas first where the format cannot hold them as they are.
std::unique_ptr<FrameWriter> CreateFrameWriter(ImageFormat format, const FrameSequence& sequence,
                                               const EncodeSettings& settings, FILE* out,
                                               const std::string& name, NoticeSink notice);

#endif

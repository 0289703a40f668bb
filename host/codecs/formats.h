// Each format's entry points, behind the dispatch in codec.h; each decoder
// reads from the source's current position, the start of its signature.
#ifndef HLSFILTER_HOST_FORMATS_H
#define HLSFILTER_HOST_FORMATS_H

#include <stdio.h>

#include <memory>
#include <string>

#include "image_format.h"
#include "image_source.h"
#include "decode_limits.h"
#include "picture.h"
#include "row_stream.h"

Picture DecodePng(ImageSource& source, const DecodeLimits& limits, NoticeSink notice);
Picture DecodeJpeg(ImageSource& source, const DecodeLimits& limits, NoticeSink notice);
Picture DecodeBmp(ImageSource& source, const DecodeLimits& limits);
Picture DecodePpm(ImageSource& source, const DecodeLimits& limits, NoticeSink notice);
Picture DecodeTiff(ImageSource& source, const DecodeLimits& limits, NoticeSink notice);
Picture DecodeWebp(ImageSource& source, const DecodeLimits& limits, NoticeSink notice);
// A GIF's first frame as shown, on its canvas.
Picture DecodeGif(ImageSource& source, const DecodeLimits& limits, NoticeSink notice);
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
// Band readers and writers (see row_stream.h); a reader is null when the
// file cannot be read that way.
std::unique_ptr<RowReader> OpenPngRows(ImageSource& source, const DecodeLimits& limits, NoticeSink notice);
std::unique_ptr<RowReader> OpenJpegRows(ImageSource& source, const DecodeLimits& limits, NoticeSink notice);
std::unique_ptr<RowReader> OpenBmpRows(ImageSource& source, const DecodeLimits& limits);
std::unique_ptr<RowReader> OpenPpmRows(ImageSource& source, const DecodeLimits& limits, NoticeSink notice);
std::unique_ptr<RowReader> OpenTiffRows(ImageSource& source, const DecodeLimits& limits, NoticeSink notice);
std::unique_ptr<RowWriter> CreatePngRowWriter(const PictureHead& head, const EncodeSettings& settings,
                                              uint64_t limit, FILE* out, const std::string& name);
std::unique_ptr<RowWriter> CreateJpegRowWriter(const PictureHead& head, const EncodeSettings& settings,
                                               uint64_t limit, FILE* out, const std::string& name);
std::unique_ptr<RowWriter> CreateBmpRowWriter(const PictureHead& head, FILE* out, const std::string& name);
std::unique_ptr<RowWriter> CreatePpmRowWriter(const PictureHead& head, const EncodeSettings& settings,
                                              uint64_t limit, FILE* out, const std::string& name);
std::unique_ptr<RowWriter> CreateTiffRowWriter(const PictureHead& head, const EncodeSettings& settings,
                                               uint64_t limit, FILE* out, const std::string& name);
// What the PNG and TIFF writers hold: the strips in flight, each with its
// compressed bytes (a little more than its samples at most), and on each
// thread a strip's samples, a few rows and a compressor.
uint64_t StripWriterMemory(uint32_t width, uint32_t height, bool alpha, unsigned threads);
// What libjpeg holds while it encodes rows `width` pixels wide.
uint64_t JpegEncoderMemory(uint32_t width);
// What a GIF writer says of pixels neither opaque nor transparent.
std::string GifTranslucencyNotice(const std::string& name);

#endif

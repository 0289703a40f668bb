// Each format's entry points, behind the dispatch in codec.h; each decoder
// reads from the source's current position, the start of its signature.
#ifndef HLSFILTER_HOST_FORMATS_H
#define HLSFILTER_HOST_FORMATS_H

#include <stdio.h>

#include <string>

#include "image_format.h"
#include "image_source.h"
#include "decode_limits.h"
#include "picture.h"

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
// What a GIF writer says of pixels neither opaque nor transparent.
std::string GifTranslucencyNotice(const std::string& name);

#endif

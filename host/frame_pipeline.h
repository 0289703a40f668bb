// Files of several frames through the same steps as a still picture: each
// frame read, adjusted and written before the next is read.
#ifndef HLSFILTER_HOST_FRAME_PIPELINE_H
#define HLSFILTER_HOST_FRAME_PIPELINE_H

#include <functional>
#include <memory>
#include <string>

#include "codec.h"

struct FrameRun {
    DecodeLimits limits;
    EncodeSettings encode;
    bool strip = false;    // write no metadata
    NoticeSink notice;
};

// What is done to each frame; false when the filter refused it.
using FrameTransform = std::function<bool(Picture&)>;

// The frames of an input that has several, or is a GIF; null for a still
// image, which is read as a picture.
std::unique_ptr<FrameReader> OpenSeveralFrames(ImageSource& source, const DecodeLimits& limits,
                                               NoticeSink notice);

// Every frame through `transform` to `out`, named `output`, in a format
// that holds frames. Throws FileError.
void WriteFrames(FrameReader& reader, ImageFormat format, FILE* out, const std::string& output,
                 const FrameRun& run, const FrameTransform& transform);

// The first frame as shown, for a format of one picture, with one notice
// naming how many frames are left out.
Picture FirstFrame(FrameReader& reader, ImageFormat format, const std::string& name,
                   const DecodeLimits& limits, NoticeSink notice);

#endif

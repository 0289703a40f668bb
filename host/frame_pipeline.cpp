/*
 * Carries frames from a reader to a writer one at a time, or reduces a sequence to its first frame
 * for a format of one picture. WriteFrames reuses a single Picture for the frames, so its memory
 * check counts the current frame, the encoder and any canvas rather than the whole sequence.
 * Losses in the output format are reported through the notice sink, while a refused frame ends the
 * run with FileError.
 */
#include "frame_pipeline.h"

#include <string.h>

#include <algorithm>

#include "metadata.h"

namespace {

// What the output will not hold, said once for the whole file.
void TellWhatIsLost(const Picture& first, const FrameSequence& s, ImageFormat format,
                    const std::string& output, NoticeSink notice)
{
    std::string lost = MetadataNotKept(first.metadata, format);
    if (format == ImageFormat::kTiff && s.timed) {
        // Goes in front of whatever metadata is already listed, with a comma only when there is
        // some, so that one notice names everything lost.
        lost = "frame times and loop count" + std::string(lost.empty() ? "" : ", ") + lost;
    }
    if (!lost.empty()) {
        notice(output + ": written without the input's " + lost + ", which " + FormatName(format) +
               " cannot hold");
    }
    if (!s.timed && format != ImageFormat::kTiff) {
        notice(output + ": pages written as frames of 1 second each");
    }
}

}  // namespace

std::unique_ptr<FrameReader> OpenSeveralFrames(ImageSource& source, const DecodeLimits& limits,
                                               NoticeSink notice)
{
    if (!HasFrames(source)) return nullptr;
    return OpenFrames(source, limits, notice);
}

void WriteFrames(FrameReader& reader, ImageFormat format, FILE* out, const std::string& output,
                 const FrameRun& run, const FrameTransform& transform)
{
    const FrameSequence& s = reader.sequence();
    // The canvas a writer draws on when the format cannot hold the frames as they are.
    const uint64_t canvas = FormatHoldsSequence(format, s)
                                ? 0
                                : Picture::Bytes(s.canvasWidth, s.canvasHeight, true) * 2;
    std::unique_ptr<FrameWriter> writer = CreateFrameWriter(format, s, run.encode, out, output, run.notice);
    Picture frame;
    for (size_t i = 0; reader.Next(frame); ++i) {
        // Must come before the loss notice, which is worked out from the first frame's metadata as
        // it stands here.
        if (run.strip) frame.metadata = Metadata();
        if (i == 0) TellWhatIsLost(frame, s, format, output, run.notice);
        // Checked for each frame because sizes may differ within a sequence, and before the
        // transform, so that no filtering is spent on a frame that exceeds the limits.
        CheckMemory(canvas + Picture::Bytes(frame.width, frame.height, frame.HasAlpha()) +
                        EncoderMemory(frame, format, run.encode),
                    output, run.limits);
        if (!transform(frame)) throw FileError(output + ": the filter refused frame " + std::to_string(i + 1));
        writer->Add(frame);
    }
    // Reached only when the reader has run out of frames; an exception in the loop leaves the
    // output unfinished.
    writer->Finish();
}

Picture FirstFrame(FrameReader& reader, ImageFormat format, const std::string& name,
                   const DecodeLimits& limits, NoticeSink notice)
{
    const FrameSequence& s = reader.sequence();
    Picture shown;
    reader.Next(shown);
    // A page is shown alone; a frame on the canvas the others share.
    if (s.timed) {
        Compositor compositor(s, limits, name);
        shown = compositor.Draw(shown);
        DropOpaqueAlpha(shown);
    }
    // Five frames report 4 left out, two report 1; a single frame loses nothing and gives no
    // notice.
    if (s.frames.size() > 1) {
        const size_t left = s.frames.size() - 1;
        notice(name + ": " + std::to_string(left) + (left == 1 ? " frame" : " frames") +
               " after the first left out: " + FormatName(format) + " holds one picture");
    }
    return shown;
}

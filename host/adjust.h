// One input made into one output, in each of hlsadjust's modes: read,
// adjusted (or converted), written with a notice of what it could not keep.
#ifndef HLSFILTER_HOST_ADJUST_H
#define HLSFILTER_HOST_ADJUST_H

#include <new>
#include <string>

#include "codec.h"
#include "hlsfilter.h"
#include "options.h"
#include "picture.h"
#include "plugin_loader.h"
#include "terminal.h"

// The format an output's name gives, or --format for "-" (standard
// output); throws FileError if none.
ImageFormat OutputFormat(const std::string& path, const Options& o);
// Writes a file, or standard output for "-".
void WritePicture(const Picture& picture, const std::string& path, ImageFormat format,
                  const Options& o, bool replace);
// Runs the filter over the picture; says once per run when fewer threads
// than asked could be started.
bool Filtered(const Filter& filter, Picture& picture, const Options& o);
// The same for `height` rows of the filter's layout.
bool FilteredRows(const Filter& filter, uint32_t width, uint32_t height, uint8_t* bgr, const Options& o);

// Adjusts one file.
void AdjustFile(const std::string& input, const std::string& output, const Options& o,
                const Filter& filter);
// to-hls and from-hls.
void ConvertFile(const Options& o);
// --demo: the chart before and after the filter.
void RenderDemo(const Options& o, LoadedFilter& loaded);

// Does the work for one input; false when it failed, after saying why. A
// lack of memory is reported for that input, and the next one may fit.
template <typename Work>
bool ForInput(const std::string& input, Work work)
{
    try {
        work();
        return true;
    } catch (const FileError& e) {
        PrintError(e.what());
    } catch (const std::bad_alloc&) {
        PrintError(input.c_str(), ": out of memory");
    }
    return false;
}

#endif

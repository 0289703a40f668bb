/*
 * Decides whether a picture can be stored with one sample a pixel, and lists which metadata a
 * chosen output format would lose. The grey test looks at the ICC profile first, and scans pixels
 * in parallel strips only if that passes. The loss list is built from sizes, markers and the
 * format alone, without encoding anything.
 */
#include "metadata.h"

#include <string.h>

#include <algorithm>
#include <vector>

#include "exif.h"
#include "row_stream.h"
#include "row_strips.h"

bool ProfileAllowsGrey(const Metadata& metadata)
{
    // An ICC profile names its colour space at byte 16.
    const std::vector<uint8_t>& icc = metadata.icc;
    // Bytes 16 to 19 are compared, hence the minimum of 20; a shorter, non-empty profile counts as
    // needing colour.
    return icc.empty() || (icc.size() >= 20 && memcmp(&icc[16], "GRAY", 4) == 0);
}

bool WriteAsGrey(const Picture& picture, unsigned threads)
{
    if (!ProfileAllowsGrey(picture.metadata)) return false;
    // Returns true for a grey strip, so a strip with colour counts as a failure of the run.
    auto grey = [&picture](uint32_t firstRow, uint32_t rows) {
        RowBand band;
        band.firstRow = firstRow;
        band.rows = rows;
        band.bgr = const_cast<uint8_t*>(picture.Row(firstRow));  // only read
        return !BandHasColour(band, picture.width);
    };
    return hlsparallel::RunInStrips(picture.width, picture.height, threads, grey).succeeded;
}

namespace {

// Adds a part to a list of parts, once.
void Name(std::vector<std::string>& list, const std::string& part)
{
    if (std::find(list.begin(), list.end(), part) == list.end()) list.push_back(part);
}

}  // namespace

std::string MetadataNotKept(const Metadata& m, ImageFormat format)
{
    const bool png = format == ImageFormat::kPng, jpeg = format == ImageFormat::kJpeg;
    const bool tiff = format == ImageFormat::kTiff;
    const bool any = png || jpeg || tiff || format == ImageFormat::kWebp;
    std::vector<std::string> lost;
    // The JPEG limits here are those WriteMetadata in jpeg.cpp skips oversized parts by, so both
    // must change together.
    if (!m.icc.empty() && (!any || (jpeg && m.icc.size() > kJpegIccBytes))) Name(lost, "ICC profile");
    if (!m.exif.empty() && tiff && !ExifHoldsOnlyOrientation(m.exif)) {
        Name(lost, ExifOrientation(m.exif) ? "EXIF but for its orientation" : "EXIF");
    }
    if (!m.exif.empty() && (!any || (jpeg && m.exif.size() > kJpegExifBytes))) Name(lost, "EXIF");
    if (!m.xmp.empty() && (!any || (jpeg && m.xmp.size() > kJpegXmpBytes))) Name(lost, "XMP");
    // WebP has no field of its own for it, but its EXIF may hold it.
    const bool resolutionInExif = format == ImageFormat::kWebp && ExifResolution(m.exif).Known();
    if (m.resolution.Known() && !png && !jpeg && !tiff && !resolutionInExif) Name(lost, "resolution");
    for (const Metadata::Block& block : m.native) {
        // Tested before the sign of the marker, since this kind is kept by TIFF while other
        // negative markers are reported for every format.
        if (block.marker == Metadata::Block::kTiffText) {
            if (!tiff) Name(lost, "TIFF " + block.name);
        } else if (block.marker < 0) {
            Name(lost, "TIFF " + block.name);
        } else if (block.marker == 0 ? !png : !jpeg) {
            Name(lost, (block.marker == 0 ? "PNG " : "JPEG ") + block.name);
        }
    }
    std::string text;
    for (const std::string& part : lost) text += (text.empty() ? "" : ", ") + part;
    return text;
}

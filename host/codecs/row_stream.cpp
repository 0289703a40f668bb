/*
 * Describes whole pictures as bands, and keeps rows for writers that must see more before they
 * choose a layout. Hold appends each band to a picture allocated at full size, with rows_ counting
 * the rows filled. Rows or picture then hands them back for writing, and Clear gives up the pixel
 * buffers, after which no more rows may be held.
 */
#include "row_stream.h"

#include <string.h>

#include "row_strips.h"

uint32_t BandRows(uint32_t width, unsigned threads)
{
    return hlsparallel::StripRows(width) * hlsparallel::StripsInFlight(threads);
}

RowBand WholeBand(Picture& picture)
{
    RowBand band;
    band.rows = picture.height;
    band.bgr = picture.bgr.data();
    band.alpha = picture.HasAlpha() ? picture.alpha.data() : nullptr;
    return band;
}

HeldRows::HeldRows(const PictureHead& head, uint64_t limit, const std::string& name)
    : metadata_(head.metadata), limit_(limit), name_(name)
{
    // Pages of rows not yet held are never touched.
    picture_.Allocate(head.width, head.height, head.alpha);
}

void HeldRows::Hold(const RowBand& band)
{
    // Counts the new band too, so the limit is tested before anything is copied. Bands go in at
    // rows_ whatever their firstRow says, and so must come in order.
    const uint64_t bytes = Picture::Bytes(picture_.width, rows_ + band.rows, picture_.HasAlpha());
    if (bytes > limit_) {
        throw FileError(name_ + ": the rows held until the picture's layout is known need more than " +
                        MemoryText(limit_) + ", the memory limit (see --max-memory)");
    }
    const size_t stride = picture_.Stride();
    memcpy(picture_.Row(rows_), band.bgr, stride * band.rows);
    if (band.alpha != nullptr) {
        memcpy(picture_.alpha.data() + size_t(rows_) * picture_.width, band.alpha,
               size_t(picture_.width) * band.rows);
    }
    rows_ += band.rows;
}

Picture& HeldRows::picture()
{
    picture_.metadata = metadata_;
    return picture_;
}

RowBand HeldRows::Rows()
{
    RowBand band;
    band.rows = rows_;
    band.bgr = picture_.bgr.data();
    band.alpha = picture_.HasAlpha() ? picture_.alpha.data() : nullptr;
    return band;
}

void HeldRows::Clear()
{
    picture_.bgr = PixelBytes();
    picture_.alpha = PixelBytes();
    rows_ = 0;
}

bool BandHasColour(const RowBand& band, uint32_t width)
{
    const size_t stride = size_t(RowStride(width));
    for (uint32_t y = 0; y < band.rows; ++y) {
        const uint8_t* p = band.bgr + y * stride;
        for (uint32_t x = 0; x < width; ++x, p += 3) {
            if (p[0] != p[1] || p[1] != p[2]) return true;
        }
    }
    return false;
}

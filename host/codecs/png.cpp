// PNG through libpng. libpng reports errors by longjmp, so each function that
// calls setjmp keeps every object with a destructor in its caller's frame.
#include <png.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <utility>

#include "codec.h"

namespace {

// Shared by libpng's error, warning and allocation callbacks.
struct PngErrorText {
    char text[256] = "";
    bool outOfMemory = false;
};

void OnPngError(png_structp png, png_const_charp message)
{
    PngErrorText* error = static_cast<PngErrorText*>(png_get_error_ptr(png));
    snprintf(error->text, sizeof error->text, "%s", message);
    png_longjmp(png, 1);
}

void OnPngWarning(png_structp, png_const_charp) {}

// libpng's own words for a failed allocation vary; this is how it is told
// from a corrupt file.
png_voidp AllocateForPng(png_structp png, png_alloc_size_t size)
{
    void* memory = malloc(size);
    if (memory == nullptr) static_cast<PngErrorText*>(png_get_mem_ptr(png))->outOfMemory = true;
    return memory;
}

void FreeForPng(png_structp, png_voidp memory) { free(memory); }

void ReadFromSource(png_structp png, png_bytep out, png_size_t length)
{
    ImageSource* source = static_cast<ImageSource*>(png_get_io_ptr(png));
    if (source->Read(out, length) != length) png_error(png, "file is truncated");
}

// zlib never packs more than this many bytes into one.
constexpr uint64_t kMaxDeflateRatio = 1032;

struct PngReadState {
    PngReadState()
    {
        png = png_create_read_struct_2(PNG_LIBPNG_VER_STRING, &error, OnPngError, OnPngWarning,
                                       &error, AllocateForPng, FreeForPng);
        if (png) info = png_create_info_struct(png);
    }
    ~PngReadState() { png_destroy_read_struct(&png, &info, nullptr); }

    png_structp png = nullptr;
    png_infop info = nullptr;
    PngErrorText error;
    bool reduced16 = false;
    Picture picture;
    std::vector<uint8_t> row;
};

// Throws unless the rest of the file can hold the compressed rows of a
// width x height image, before anything is allocated for them.
void CheckCompressedSize(PngReadState& s, const ImageSource& source)
{
    const uint64_t width = png_get_image_width(s.png, s.info);
    const uint64_t height = png_get_image_height(s.png, s.info);
    const uint64_t bits = uint64_t(png_get_bit_depth(s.png, s.info)) * png_get_channels(s.png, s.info);
    const uint64_t filtered = ((width * bits + 7) / 8 + 1) * height;
    if (source.left() < (filtered + kMaxDeflateRatio - 1) / kMaxDeflateRatio) {
        throw FileError(source.name() + ": truncated PNG: " + std::to_string(source.left()) +
                        " bytes of data cannot hold " + std::to_string(width) + " x " +
                        std::to_string(height) + " pixels");
    }
}

// Places one row of pass `pass` (or of the whole image when not
// interlaced) of BGR or BGRA pixels into the picture.
void PlaceRow(Picture& picture, const uint8_t* in, png_byte channels, bool interlaced, int pass,
              uint32_t passRow, uint32_t passColumns)
{
    const uint32_t y = interlaced ? PNG_ROW_FROM_PASS_ROW(passRow, pass) : passRow;
    uint8_t* out = picture.Row(y);
    uint8_t* alpha = picture.HasAlpha() ? picture.alpha.data() + size_t(y) * picture.width : nullptr;
    for (uint32_t c = 0; c < passColumns; ++c, in += channels) {
        const uint32_t x = interlaced ? PNG_COL_FROM_PASS_COL(c, pass) : c;
        memcpy(out + 3 * size_t(x), in, 3);
        if (alpha) alpha[x] = in[3];
    }
}

// Decodes straight into s.picture, one row at a time: the image's rows, or
// those of each interlace pass, scattered to their places. False after a
// libpng error.
bool ReadPngRows(PngReadState& s, ImageSource& source, const DecodeLimits& limits)
{
    if (setjmp(png_jmpbuf(s.png))) return false;
    png_set_read_fn(s.png, &source, ReadFromSource);
    png_set_user_limits(s.png, PNG_USER_WIDTH_MAX, PNG_USER_HEIGHT_MAX);
    png_read_info(s.png, s.info);
    const uint32_t width = png_get_image_width(s.png, s.info);
    const uint32_t height = png_get_image_height(s.png, s.info);
    CheckDimensions(width, height, source.name(), limits);
    CheckCompressedSize(s, source);
    const png_byte colorType = png_get_color_type(s.png, s.info);
    if (png_get_bit_depth(s.png, s.info) == 16) {
        png_set_scale_16(s.png);
        s.reduced16 = true;
    }
    if (colorType == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(s.png);
    if ((colorType & PNG_COLOR_MASK_COLOR) == 0) {
        png_set_expand_gray_1_2_4_to_8(s.png);
        png_set_gray_to_rgb(s.png);
    }
    if (png_get_valid(s.png, s.info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(s.png);
    png_set_bgr(s.png);
    png_read_update_info(s.png, s.info);

    const png_byte channels = png_get_channels(s.png, s.info);
    const size_t rowBytes = png_get_rowbytes(s.png, s.info);
    const bool alpha = channels == 4;
    CheckMemory(Picture::Bytes(width, height, alpha) + 3 * uint64_t(rowBytes), source.name(), limits);
    s.picture.Allocate(width, height, alpha);
    const bool interlaced = png_get_interlace_type(s.png, s.info) != PNG_INTERLACE_NONE;
    // Opaque rows in order land in the picture directly.
    const bool direct = !interlaced && !alpha;
    if (!direct) s.row.resize(rowBytes);
    for (int pass = 0; pass < (interlaced ? 7 : 1); ++pass) {
        const uint32_t rows = interlaced ? PNG_PASS_ROWS(height, pass) : height;
        const uint32_t columns = interlaced ? PNG_PASS_COLS(width, pass) : width;
        if (rows == 0 || columns == 0) continue;  // libpng skips empty passes
        for (uint32_t r = 0; r < rows; ++r) {
            if (direct) {
                png_read_row(s.png, s.picture.Row(r), nullptr);
                continue;
            }
            png_read_row(s.png, s.row.data(), nullptr);
            PlaceRow(s.picture, s.row.data(), channels, interlaced, pass, r, columns);
        }
    }
    png_read_end(s.png, nullptr);
    return true;
}

struct PngWriteState {
    PngWriteState()
    {
        png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &error, OnPngError, OnPngWarning);
        if (png) info = png_create_info_struct(png);
    }
    ~PngWriteState() { png_destroy_write_struct(&png, &info); }

    png_structp png = nullptr;
    png_infop info = nullptr;
    PngErrorText error;
};

bool WritePngRows(PngWriteState& s, const Picture& picture, FILE* out,
                  std::vector<uint8_t>& rowBuffer)
{
    if (setjmp(png_jmpbuf(s.png))) return false;
    png_init_io(s.png, out);
    png_set_IHDR(s.png, s.info, picture.width, picture.height, 8,
                 picture.HasAlpha() ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(s.png, s.info);
    png_set_bgr(s.png);
    for (uint32_t y = 0; y < picture.height; ++y) {
        const uint8_t* row = picture.Row(y);
        if (picture.HasAlpha()) {
            const uint8_t* alpha = picture.alpha.data() + size_t(y) * picture.width;
            for (uint32_t x = 0; x < picture.width; ++x) {
                memcpy(&rowBuffer[4 * size_t(x)], row + 3 * size_t(x), 3);
                rowBuffer[4 * size_t(x) + 3] = alpha[x];
            }
            row = rowBuffer.data();
        }
        png_write_row(s.png, const_cast<png_bytep>(row));
    }
    png_write_end(s.png, s.info);
    return true;
}

}  // namespace

Picture DecodePng(ImageSource& source, const DecodeLimits& limits, NoticeSink notice)
{
    PngReadState state;
    if (state.info == nullptr) throw FileError(source.name() + ": out of memory");
    if (!ReadPngRows(state, source, limits)) {
        if (state.error.outOfMemory) throw FileError(source.name() + ": out of memory");
        if (source.error() != 0) source.ThrowShortRead("PNG");
        throw FileError(source.name() + ": corrupt PNG: " + state.error.text);
    }
    if (state.reduced16) notice(source.name() + ": 16-bit samples reduced to 8 bits");
    return std::move(state.picture);
}

void EncodePng(const Picture& picture, FILE* out, const std::string& name)
{
    PngWriteState state;
    if (state.info == nullptr) throw FileError(name + ": out of memory");
    std::vector<uint8_t> rowBuffer(picture.HasAlpha() ? 4 * size_t(picture.width) : 0);
    if (!WritePngRows(state, picture, out, rowBuffer)) {
        throw FileError(name + ": cannot write PNG: " + state.error.text);
    }
}

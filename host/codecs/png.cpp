// PNG through libpng. libpng reports errors by longjmp, so each function that
// calls setjmp keeps every object with a destructor in its caller's frame.
#include <png.h>
#include <stdio.h>
#include <string.h>

#include "codec.h"

namespace {

struct PngErrorText {
    char text[256] = "";
};

void OnPngError(png_structp png, png_const_charp message)
{
    PngErrorText* error = static_cast<PngErrorText*>(png_get_error_ptr(png));
    snprintf(error->text, sizeof error->text, "%s", message);
    png_longjmp(png, 1);
}

void OnPngWarning(png_structp, png_const_charp) {}

struct MemoryReader {
    const uint8_t* data;
    size_t size;
    size_t offset;
};

void ReadFromMemory(png_structp png, png_bytep out, png_size_t length)
{
    MemoryReader* reader = static_cast<MemoryReader*>(png_get_io_ptr(png));
    if (length > reader->size - reader->offset) png_error(png, "file is truncated");
    memcpy(out, reader->data + reader->offset, length);
    reader->offset += length;
}

struct PngReadState {
    explicit PngReadState(const std::vector<uint8_t>& file)
        : reader{file.data(), file.size(), 0}
    {
        png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &error, OnPngError, OnPngWarning);
        if (png) info = png_create_info_struct(png);
    }
    ~PngReadState() { png_destroy_read_struct(&png, &info, nullptr); }

    png_structp png = nullptr;
    png_infop info = nullptr;
    PngErrorText error;
    MemoryReader reader;
    bool reduced16 = false;
    uint32_t width = 0;
    uint32_t height = 0;
    png_byte channels = 0;
    std::vector<uint8_t> pixels;
    std::vector<png_bytep> rows;
};

// Reads the whole image as 8-bit BGR or BGRA rows; false after a libpng error.
bool ReadPngRows(PngReadState& s, const std::string& name, const DecodeLimits& limits)
{
    if (setjmp(png_jmpbuf(s.png))) return false;
    png_set_read_fn(s.png, &s.reader, ReadFromMemory);
    png_set_user_limits(s.png, PNG_USER_WIDTH_MAX, PNG_USER_HEIGHT_MAX);
    png_read_info(s.png, s.info);
    CheckDimensions(png_get_image_width(s.png, s.info), png_get_image_height(s.png, s.info),
                    name, limits);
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
    png_set_interlace_handling(s.png);
    png_read_update_info(s.png, s.info);

    s.width = png_get_image_width(s.png, s.info);
    s.height = png_get_image_height(s.png, s.info);
    s.channels = png_get_channels(s.png, s.info);
    const size_t rowBytes = png_get_rowbytes(s.png, s.info);
    s.pixels.resize(rowBytes * s.height);
    s.rows.resize(s.height);
    for (uint32_t y = 0; y < s.height; ++y) s.rows[y] = s.pixels.data() + y * rowBytes;
    png_read_image(s.png, s.rows.data());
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

Picture DecodePng(const std::vector<uint8_t>& file, const std::string& name,
                  const DecodeLimits& limits, NoticeSink notice)
{
    PngReadState state(file);
    if (state.info == nullptr) throw FileError(name + ": out of memory");
    if (!ReadPngRows(state, name, limits)) {
        throw FileError(name + ": corrupt PNG: " + state.error.text);
    }
    if (state.reduced16) notice(name + ": 16-bit samples reduced to 8 bits");

    Picture picture;
    const bool alpha = state.channels == 4;
    picture.Allocate(state.width, state.height, alpha);
    for (uint32_t y = 0; y < state.height; ++y) {
        const uint8_t* in = state.rows[y];
        uint8_t* out = picture.Row(y);
        uint8_t* outAlpha = alpha ? picture.alpha.data() + size_t(y) * state.width : nullptr;
        for (uint32_t x = 0; x < state.width; ++x, in += state.channels) {
            memcpy(out + 3 * size_t(x), in, 3);
            if (alpha) outAlpha[x] = in[3];
        }
    }
    return picture;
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

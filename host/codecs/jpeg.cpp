// JPEG through libjpeg. Its errors arrive by longjmp, so each function that
// calls setjmp keeps every object with a destructor in its caller's frame.
// Warnings (such as a premature end of data) count as errors: the decoder
// would otherwise fill the missing part with grey and report success.
#include <setjmp.h>
#include <stdio.h>
#include <string.h>

#include <jpeglib.h>

#include "codec.h"

namespace {

struct JpegErrors {
    jpeg_error_mgr manager;
    jmp_buf jump;
    char text[JMSG_LENGTH_MAX] = "";
    bool warned = false;
};

void OnJpegError(j_common_ptr cinfo)
{
    JpegErrors* errors = reinterpret_cast<JpegErrors*>(cinfo->err);
    (*cinfo->err->format_message)(cinfo, errors->text);
    longjmp(errors->jump, 1);
}

void OnJpegMessage(j_common_ptr cinfo, int level)
{
    JpegErrors* errors = reinterpret_cast<JpegErrors*>(cinfo->err);
    if (level < 0 && !errors->warned) {
        errors->warned = true;
        (*cinfo->err->format_message)(cinfo, errors->text);
    }
}

JpegErrors* InstallErrors(JpegErrors& errors)
{
    jpeg_std_error(&errors.manager);
    errors.manager.error_exit = OnJpegError;
    errors.manager.emit_message = OnJpegMessage;
    return &errors;
}

struct JpegReadState {
    ~JpegReadState()
    {
        if (created) jpeg_destroy_decompress(&cinfo);
    }
    jpeg_decompress_struct cinfo{};
    JpegErrors errors;
    bool created = false;
    Picture picture;
    bool unsupportedColours = false;
};

bool ReadJpeg(JpegReadState& s, const std::vector<uint8_t>& file, const std::string& name,
              const DecodeLimits& limits)
{
    s.cinfo.err = &InstallErrors(s.errors)->manager;
    if (setjmp(s.errors.jump)) return false;
    jpeg_create_decompress(&s.cinfo);
    s.created = true;
    jpeg_mem_src(&s.cinfo, file.data(), static_cast<unsigned long>(file.size()));
    jpeg_read_header(&s.cinfo, TRUE);
    if (s.cinfo.jpeg_color_space == JCS_CMYK || s.cinfo.jpeg_color_space == JCS_YCCK) {
        s.unsupportedColours = true;
        return false;
    }
    CheckDimensions(s.cinfo.image_width, s.cinfo.image_height, name, limits);
    s.cinfo.out_color_space = JCS_EXT_BGR;
    jpeg_start_decompress(&s.cinfo);
    s.picture.Allocate(s.cinfo.output_width, s.cinfo.output_height, false);
    while (s.cinfo.output_scanline < s.cinfo.output_height) {
        JSAMPROW row = s.picture.Row(s.cinfo.output_scanline);
        jpeg_read_scanlines(&s.cinfo, &row, 1);
    }
    jpeg_finish_decompress(&s.cinfo);
    return !s.errors.warned;
}

struct JpegWriteState {
    ~JpegWriteState()
    {
        if (created) jpeg_destroy_compress(&cinfo);
    }
    jpeg_compress_struct cinfo{};
    JpegErrors errors;
    bool created = false;
};

bool WriteJpeg(JpegWriteState& s, const Picture& picture, int quality, FILE* out)
{
    s.cinfo.err = &InstallErrors(s.errors)->manager;
    if (setjmp(s.errors.jump)) return false;
    jpeg_create_compress(&s.cinfo);
    s.created = true;
    jpeg_stdio_dest(&s.cinfo, out);
    s.cinfo.image_width = picture.width;
    s.cinfo.image_height = picture.height;
    s.cinfo.input_components = 3;
    s.cinfo.in_color_space = JCS_EXT_BGR;
    jpeg_set_defaults(&s.cinfo);
    jpeg_set_quality(&s.cinfo, quality, TRUE);
    jpeg_start_compress(&s.cinfo, TRUE);
    while (s.cinfo.next_scanline < s.cinfo.image_height) {
        JSAMPROW row = const_cast<JSAMPROW>(picture.Row(s.cinfo.next_scanline));
        jpeg_write_scanlines(&s.cinfo, &row, 1);
    }
    jpeg_finish_compress(&s.cinfo);
    return true;
}

}  // namespace

Picture DecodeJpeg(const std::vector<uint8_t>& file, const std::string& name,
                   const DecodeLimits& limits)
{
    JpegReadState state;
    const bool ok = ReadJpeg(state, file, name, limits);
    if (state.unsupportedColours) {
        throw FileError(name + ": CMYK JPEG images are not supported");
    }
    if (!ok) throw FileError(name + ": corrupt or truncated JPEG: " + state.errors.text);
    return std::move(state.picture);
}

void EncodeJpeg(const Picture& picture, int quality, FILE* out, const std::string& name)
{
    JpegWriteState state;
    const bool ok = WriteJpeg(state, picture, quality, out);
    if (!ok) throw FileError(name + ": cannot write JPEG: " + state.errors.text);
}

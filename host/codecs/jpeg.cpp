// JPEG through libjpeg. Its errors arrive by longjmp, so each function that
// calls setjmp keeps every object with a destructor in its caller's frame.
// Warnings (such as a premature end of data) count as errors: the decoder
// would otherwise fill the missing part with grey and report success.
#include <setjmp.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>

#include <jpeglib.h>

#include "codec.h"

namespace {

const char kExifSignature[] = "Exif\0";                          // 6 bytes with the NUL
const char kXmpSignature[] = "http://ns.adobe.com/xap/1.0/";      // 29 bytes with the NUL
const char kIccSignature[] = "ICC_PROFILE";                       // 12 bytes with the NUL
constexpr size_t kIccHeader = sizeof kIccSignature + 2;           // and sequence, count
constexpr size_t kIccChunkBytes = 65533 - kIccHeader;

bool HasSignature(const jpeg_saved_marker_ptr marker, const char* signature, size_t size)
{
    return marker->data_length >= size && memcmp(marker->data, signature, size) == 0;
}

std::string MarkerName(int marker)
{
    return marker == JPEG_COM ? "COM" : "APP" + std::to_string(marker - JPEG_APP0);
}

// EXIF, XMP and the ICC profile (in numbered pieces) from the saved
// markers; the other application markers and comments are kept verbatim,
// but for JFIF and Adobe's, which the encoder writes itself.
void TakeMetadata(jpeg_decompress_struct& cinfo, const std::string& name, Metadata& m)
{
    std::vector<jpeg_saved_marker_ptr> iccPieces;
    for (jpeg_saved_marker_ptr marker = cinfo.marker_list; marker; marker = marker->next) {
        const uint8_t* data = marker->data;
        if (marker->marker == JPEG_APP0 + 1 && HasSignature(marker, kExifSignature, 6) &&
            m.exif.empty()) {
            m.exif.assign(data + 6, data + marker->data_length);
        } else if (marker->marker == JPEG_APP0 + 1 &&
                   HasSignature(marker, kXmpSignature, sizeof kXmpSignature) && m.xmp.empty()) {
            m.xmp.assign(data + sizeof kXmpSignature, data + marker->data_length);
        } else if (marker->marker == JPEG_APP0 + 2 &&
                   HasSignature(marker, kIccSignature, sizeof kIccSignature) &&
                   marker->data_length > kIccHeader) {
            iccPieces.push_back(marker);
        } else if (marker->marker != JPEG_APP0 && marker->marker != JPEG_APP0 + 14) {
            m.native.push_back({MarkerName(marker->marker), marker->marker,
                                std::vector<uint8_t>(data, data + marker->data_length)});
        }
    }
    // Pieces are numbered 1 to their count, in any order in the file.
    const size_t count = iccPieces.size();
    for (size_t sequence = 1; sequence <= count; ++sequence) {
        bool found = false;
        for (jpeg_saved_marker_ptr piece : iccPieces) {
            const uint8_t* data = piece->data;
            if (data[sizeof kIccSignature] == sequence && data[sizeof kIccSignature + 1] == count) {
                m.icc.insert(m.icc.end(), data + kIccHeader, data + piece->data_length);
                found = true;
                break;
            }
        }
        if (!found) throw FileError(name + ": corrupt JPEG: the ICC profile's pieces do not fit together");
    }
}

void WriteMetadata(jpeg_compress_struct& cinfo, const Metadata& m)
{
    if (!m.exif.empty() && m.exif.size() <= kJpegExifBytes) {
        std::vector<uint8_t> body(kExifSignature, kExifSignature + 6);
        body.insert(body.end(), m.exif.begin(), m.exif.end());
        jpeg_write_marker(&cinfo, JPEG_APP0 + 1, body.data(), unsigned(body.size()));
    }
    if (!m.xmp.empty() && m.xmp.size() <= kJpegXmpBytes) {
        std::vector<uint8_t> body(kXmpSignature, kXmpSignature + sizeof kXmpSignature);
        body.insert(body.end(), m.xmp.begin(), m.xmp.end());
        jpeg_write_marker(&cinfo, JPEG_APP0 + 1, body.data(), unsigned(body.size()));
    }
    const size_t pieces = (m.icc.size() + kIccChunkBytes - 1) / kIccChunkBytes;
    for (size_t i = 0; i < pieces && pieces <= 255; ++i) {
        const size_t offset = i * kIccChunkBytes;
        const size_t size = std::min(kIccChunkBytes, m.icc.size() - offset);
        std::vector<uint8_t> body(kIccSignature, kIccSignature + sizeof kIccSignature);
        body.push_back(uint8_t(i + 1));
        body.push_back(uint8_t(pieces));
        body.insert(body.end(), m.icc.begin() + offset, m.icc.begin() + offset + size);
        jpeg_write_marker(&cinfo, JPEG_APP0 + 2, body.data(), unsigned(body.size()));
    }
    for (const Metadata::Block& block : m.native) {
        if (block.marker != 0) {
            jpeg_write_marker(&cinfo, block.marker, block.data.data(), unsigned(block.data.size()));
        }
    }
}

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
    for (int app = 1; app < 16; ++app) jpeg_save_markers(&s.cinfo, JPEG_APP0 + app, 0xFFFF);
    jpeg_save_markers(&s.cinfo, JPEG_COM, 0xFFFF);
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
    TakeMetadata(s.cinfo, name, s.picture.metadata);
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

bool WriteJpeg(JpegWriteState& s, const Picture& picture, int quality, bool grey, FILE* out,
               std::vector<uint8_t>& greyRow)
{
    s.cinfo.err = &InstallErrors(s.errors)->manager;
    if (setjmp(s.errors.jump)) return false;
    jpeg_create_compress(&s.cinfo);
    s.created = true;
    jpeg_stdio_dest(&s.cinfo, out);
    s.cinfo.image_width = picture.width;
    s.cinfo.image_height = picture.height;
    s.cinfo.input_components = grey ? 1 : 3;
    s.cinfo.in_color_space = grey ? JCS_GRAYSCALE : JCS_EXT_BGR;
    jpeg_set_defaults(&s.cinfo);
    jpeg_set_quality(&s.cinfo, quality, TRUE);
    // EXIF takes the place of JFIF's header right after the start of image.
    if (!picture.metadata.exif.empty()) s.cinfo.write_JFIF_header = FALSE;
    jpeg_start_compress(&s.cinfo, TRUE);
    WriteMetadata(s.cinfo, picture.metadata);
    while (s.cinfo.next_scanline < s.cinfo.image_height) {
        JSAMPROW row = const_cast<JSAMPROW>(picture.Row(s.cinfo.next_scanline));
        if (grey) {
            for (uint32_t x = 0; x < picture.width; ++x) greyRow[x] = row[3 * size_t(x)];
            row = greyRow.data();
        }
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

void EncodeJpeg(const Picture& picture, const EncodeSettings& settings, FILE* out,
                const std::string& name)
{
    JpegWriteState state;
    const bool grey = WriteAsGrey(picture, settings.threads);
    std::vector<uint8_t> greyRow(grey ? picture.width : 0);
    const bool ok = WriteJpeg(state, picture, settings.quality, grey, out, greyRow);
    if (!ok) throw FileError(name + ": cannot write JPEG: " + state.errors.text);
}

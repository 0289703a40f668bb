// JPEG through libjpeg. Its errors arrive by longjmp, so each function that
// calls setjmp keeps every object with a destructor in its caller's frame.
// The first warning (such as a premature end of data) ends decoding as an
// error: the decoder would otherwise fill the missing part with grey, and
// spend the time of a whole image doing so.
#include <limits.h>
#include <setjmp.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <cmath>

#include <jpeglib.h>
#include <jerror.h>

#include "exif.h"
#include "formats.h"
#include "metadata.h"


namespace {

const char kExifSignature[] = "Exif\0";                          // 6 bytes with the NUL
const char kXmpSignature[] = "http://ns.adobe.com/xap/1.0/";      // 29 bytes with the NUL
const char kIccSignature[] = "ICC_PROFILE";                       // 12 bytes with the NUL
constexpr size_t kIccHeader = sizeof kIccSignature + 2;           // and sequence, count
static_assert(kIccHeader == 65533 - kJpegIccPieceBytes, "a piece's header and data fill a marker");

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
// but for JFIF and Adobe's, which the encoder writes itself. Pieces that
// do not make one profile leave it out.
void TakeMetadata(jpeg_decompress_struct& cinfo, Metadata& m, bool& brokenProfile)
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
        if (!found) {
            brokenProfile = true;
            m.icc.clear();
            return;
        }
    }
}

// JFIF's density. Without a unit and 1:1, libjpeg's default, it says nothing.
Resolution JfifResolution(const jpeg_decompress_struct& cinfo)
{
    if (!cinfo.saw_JFIF_marker || cinfo.X_density == 0 || cinfo.Y_density == 0 || cinfo.density_unit > 2 ||
        (cinfo.density_unit == 0 && cinfo.X_density == cinfo.Y_density)) {
        return Resolution();
    }
    return {cinfo.density_unit == 1 ? Resolution::kInch
            : cinfo.density_unit == 2 ? Resolution::kCentimetre
                                      : Resolution::kNone,
            double(cinfo.X_density), double(cinfo.Y_density)};
}

// Sets JFIF's density (whole dots per inch or centimetre) from the
// resolution; per inch from a resolution per metre, which PNG gives for a
// whole number of dots per inch.
void SetDensity(jpeg_compress_struct& cinfo, const Resolution& r)
{
    const bool centimetres = r.unit == Resolution::kCentimetre;
    auto density = [&](double v) {
        const double d = r.unit == Resolution::kNone ? v : centimetres ? r.PerCentimetre(v) : r.PerInch(v);
        return UINT16(std::max(1.0, std::min(std::round(d), 65535.0)));
    };
    cinfo.density_unit = UINT8(r.unit == Resolution::kNone ? 0 : centimetres ? 2 : 1);
    cinfo.X_density = density(r.x);
    cinfo.Y_density = density(r.y);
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
    const size_t pieces = (m.icc.size() + kJpegIccPieceBytes - 1) / kJpegIccPieceBytes;
    for (size_t i = 0; i < pieces && m.icc.size() <= kJpegIccBytes; ++i) {
        const size_t offset = i * kJpegIccPieceBytes;
        const size_t size = std::min(kJpegIccPieceBytes, m.icc.size() - offset);
        std::vector<uint8_t> body(kIccSignature, kIccSignature + sizeof kIccSignature);
        body.push_back(uint8_t(i + 1));
        body.push_back(uint8_t(pieces));
        body.insert(body.end(), m.icc.begin() + offset, m.icc.begin() + offset + size);
        jpeg_write_marker(&cinfo, JPEG_APP0 + 2, body.data(), unsigned(body.size()));
    }
    for (const Metadata::Block& block : m.native) {
        if (block.marker > 0) {
            jpeg_write_marker(&cinfo, block.marker, block.data.data(), unsigned(block.data.size()));
        }
    }
}

// More scans than any encoder writes: each one is a pass over the whole
// image, so a file of many tiny scans would take minutes.
constexpr int kMaxScans = 256;

struct JpegErrors {
    jpeg_error_mgr manager;
    jmp_buf jump;
    char text[JMSG_LENGTH_MAX] = "";
    int code = 0;  // the message code of the error or warning
    bool tooManyScans = false;
};

void OnJpegError(j_common_ptr cinfo)
{
    JpegErrors* errors = reinterpret_cast<JpegErrors*>(cinfo->err);
    errors->code = cinfo->err->msg_code;
    (*cinfo->err->format_message)(cinfo, errors->text);
    longjmp(errors->jump, 1);
}

void OnJpegMessage(j_common_ptr cinfo, int level)
{
    if (level < 0) OnJpegError(cinfo);
}

void CountScans(j_common_ptr cinfo)
{
    const j_decompress_ptr decompress = reinterpret_cast<j_decompress_ptr>(cinfo);
    if (decompress->input_scan_number > kMaxScans) {
        reinterpret_cast<JpegErrors*>(cinfo->err)->tooManyScans = true;
        longjmp(reinterpret_cast<JpegErrors*>(cinfo->err)->jump, 1);
    }
}

// Feeds libjpeg from an ImageSource; at its end, libjpeg's usual fake end
// marker and warning, which ends decoding.
struct SourceReader {
    jpeg_source_mgr manager;
    ImageSource* source;
    JOCTET buffer[1 << 14];

    static void Start(j_decompress_ptr) {}
    static void Stop(j_decompress_ptr) {}

    static boolean Fill(j_decompress_ptr cinfo)
    {
        SourceReader* self = reinterpret_cast<SourceReader*>(cinfo->src);
        size_t n = self->source->Read(self->buffer, sizeof self->buffer);
        if (n == 0) {
            if (self->source->error() != 0) ERREXIT(cinfo, JERR_FILE_READ);
            WARNMS(cinfo, JWRN_JPEG_EOF);
            self->buffer[0] = 0xFF;
            self->buffer[1] = JPEG_EOI;
            n = 2;
        }
        self->manager.next_input_byte = self->buffer;
        self->manager.bytes_in_buffer = n;
        return TRUE;
    }

    static void Skip(j_decompress_ptr cinfo, long count)
    {
        SourceReader* self = reinterpret_cast<SourceReader*>(cinfo->src);
        if (count <= 0) return;
        const size_t inBuffer = self->manager.bytes_in_buffer;
        if (size_t(count) <= inBuffer) {
            self->manager.next_input_byte += count;
            self->manager.bytes_in_buffer -= size_t(count);
            return;
        }
        self->source->Seek(self->source->position() + (size_t(count) - inBuffer));
        self->manager.bytes_in_buffer = 0;
    }

    void Install(j_decompress_ptr cinfo, ImageSource& from)
    {
        source = &from;
        manager.init_source = Start;
        manager.fill_input_buffer = Fill;
        manager.skip_input_data = Skip;
        manager.resync_to_restart = jpeg_resync_to_restart;
        manager.term_source = Stop;
        manager.next_input_byte = nullptr;
        manager.bytes_in_buffer = 0;
        cinfo->src = &manager;
    }

    // Bytes of the file libjpeg has not yet looked at.
    uint64_t Left() const { return source->left() + manager.bytes_in_buffer; }
};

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
    jpeg_progress_mgr progress{};
    SourceReader reader;
    bool created = false;
    Picture picture;
    bool unsupportedColours = false;
    bool brokenProfile = false;  // ICC pieces that do not make one profile
};

// Throws unless the rest of the file can hold the scans of the image the
// header declares, before anything is allocated for them. With Huffman
// coding every block of a scan takes at least one bit, and some scan holds
// the component with the fewest blocks or a larger one. (Arithmetic coding
// has no such floor.)
void CheckCompressedSize(const jpeg_decompress_struct& cinfo, const SourceReader& reader,
                         const std::string& name)
{
    if (cinfo.arith_code) return;
    uint64_t fewestBlocks = UINT64_MAX;
    for (int c = 0; c < cinfo.num_components; ++c) {
        const jpeg_component_info& component = cinfo.comp_info[c];
        fewestBlocks = std::min(fewestBlocks, uint64_t(component.width_in_blocks) *
                                                  component.height_in_blocks);
    }
    if (reader.Left() < fewestBlocks / 8) {
        throw FileError(name + ": truncated JPEG: " + std::to_string(reader.Left()) +
                        " bytes of data cannot hold " + std::to_string(cinfo.image_width) +
                        " x " + std::to_string(cinfo.image_height) + " pixels");
    }
}

bool ReadJpeg(JpegReadState& s, ImageSource& source, const DecodeLimits& limits)
{
    s.cinfo.err = &InstallErrors(s.errors)->manager;
    if (setjmp(s.errors.jump)) return false;
    jpeg_create_decompress(&s.cinfo);
    s.created = true;
    s.reader.Install(&s.cinfo, source);
    s.progress.progress_monitor = CountScans;
    s.cinfo.progress = &s.progress;
    for (int app = 1; app < 16; ++app) jpeg_save_markers(&s.cinfo, JPEG_APP0 + app, 0xFFFF);
    jpeg_save_markers(&s.cinfo, JPEG_COM, 0xFFFF);
    jpeg_read_header(&s.cinfo, TRUE);
    if (s.cinfo.jpeg_color_space == JCS_CMYK || s.cinfo.jpeg_color_space == JCS_YCCK) {
        s.unsupportedColours = true;
        return false;
    }
    CheckDimensions(s.cinfo.image_width, s.cinfo.image_height, source.name(), limits);
    CheckCompressedSize(s.cinfo, s.reader, source.name());
    // The picture, and the saved markers, soon copied out as metadata.
    uint64_t heldBytes = Picture::Bytes(s.cinfo.image_width, s.cinfo.image_height, false);
    for (jpeg_saved_marker_ptr m = s.cinfo.marker_list; m; m = m->next) heldBytes += 2 * m->data_length;
    CheckMemory(heldBytes, source.name(), limits);
    // What is left for libjpeg's own buffers (a progressive image keeps all
    // its coefficients); beyond it, libjpeg fails with "backing store".
    const uint64_t left = std::min<uint64_t>(limits.maxMemory - heldBytes, LONG_MAX);
    s.cinfo.mem->max_memory_to_use = std::max<long>(1, long(left));
    s.cinfo.out_color_space = JCS_EXT_BGR;
    jpeg_start_decompress(&s.cinfo);
    s.picture.Allocate(s.cinfo.output_width, s.cinfo.output_height, false);
    while (s.cinfo.output_scanline < s.cinfo.output_height) {
        JSAMPROW row = s.picture.Row(s.cinfo.output_scanline);
        jpeg_read_scanlines(&s.cinfo, &row, 1);
    }
    TakeMetadata(s.cinfo, s.picture.metadata, s.brokenProfile);
    s.picture.metadata.resolution = JfifResolution(s.cinfo);
    if (!s.picture.metadata.resolution.Known()) {
        s.picture.metadata.resolution = ExifResolution(s.picture.metadata.exif);
    }
    jpeg_finish_decompress(&s.cinfo);
    return true;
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
    // EXIF takes the place of JFIF's header right after the start of image,
    // unless JFIF must say a resolution the EXIF does not.
    const Metadata& m = picture.metadata;
    if (m.resolution.Known()) SetDensity(s.cinfo, m.resolution);
    if (!m.exif.empty() && (!m.resolution.Known() || ExifResolution(m.exif).Known())) {
        s.cinfo.write_JFIF_header = FALSE;
    }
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

Picture DecodeJpeg(ImageSource& source, const DecodeLimits& limits, NoticeSink notice)
{
    JpegReadState state;
    const std::string& name = source.name();
    if (ReadJpeg(state, source, limits)) {
        if (state.brokenProfile) {
            notice(name + ": ICC profile left out: its pieces do not make one profile");
        }
        return std::move(state.picture);
    }
    if (state.unsupportedColours) throw FileError(name + ": CMYK JPEG images are not supported");
    if (state.errors.tooManyScans) {
        throw FileError(name + ": JPEG of more than " + std::to_string(kMaxScans) + " scans");
    }
    switch (state.errors.code) {
    case JERR_OUT_OF_MEMORY: throw FileError(name + ": out of memory");
    case JERR_NO_BACKING_STORE:
        throw FileError(name + ": decoding needs more than the memory limit of " +
                        MemoryText(limits.maxMemory) + " (see --max-memory)");
    case JERR_FILE_READ: source.ThrowShortRead("JPEG");
    }
    throw FileError(name + ": corrupt or truncated JPEG: " + state.errors.text);
}

void EncodeJpeg(const Picture& picture, const EncodeSettings& settings, FILE* out,
                const std::string& name)
{
    JpegWriteState state;
    const bool grey = WriteAsGrey(picture, settings.threads);
    std::vector<uint8_t> greyRow(grey ? picture.width : 0);
    const bool ok = WriteJpeg(state, picture, settings.quality, grey, out, greyRow);
    if (ok) return;
    if (state.errors.code == JERR_OUT_OF_MEMORY) throw FileError(name + ": out of memory");
    throw FileError(name + ": cannot write JPEG: " + state.errors.text);
}

std::unique_ptr<RowReader> OpenJpegRows(ImageSource&, const DecodeLimits&, NoticeSink) { return nullptr; }

std::unique_ptr<RowWriter> CreateJpegRowWriter(const PictureHead&, const EncodeSettings&, uint64_t, FILE*,
                                              const std::string&)
{
    return nullptr;
}

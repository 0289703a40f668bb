// JPEG through libjpeg, read and written a band of rows at a time (a whole
// picture is one band). Its errors arrive by longjmp, so each function that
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
#include <memory>
#include <vector>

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

// A marker of a signature (and two more bytes, or none) and data, written
// a byte at a time: libjpeg may leave by longjmp, so nothing here has a
// destructor.
void WriteMarker(jpeg_compress_struct& cinfo, int marker, const char* signature, size_t signatureSize,
                 const uint8_t* extra, size_t extraSize, const uint8_t* data, size_t size)
{
    jpeg_write_m_header(&cinfo, marker, unsigned(signatureSize + extraSize + size));
    for (size_t i = 0; i < signatureSize; ++i) jpeg_write_m_byte(&cinfo, uint8_t(signature[i]));
    for (size_t i = 0; i < extraSize; ++i) jpeg_write_m_byte(&cinfo, extra[i]);
    for (size_t i = 0; i < size; ++i) jpeg_write_m_byte(&cinfo, data[i]);
}

void WriteMetadata(jpeg_compress_struct& cinfo, const Metadata& m)
{
    if (!m.exif.empty() && m.exif.size() <= kJpegExifBytes) {
        WriteMarker(cinfo, JPEG_APP0 + 1, kExifSignature, 6, nullptr, 0, m.exif.data(), m.exif.size());
    }
    if (!m.xmp.empty() && m.xmp.size() <= kJpegXmpBytes) {
        WriteMarker(cinfo, JPEG_APP0 + 1, kXmpSignature, sizeof kXmpSignature, nullptr, 0, m.xmp.data(),
                    m.xmp.size());
    }
    const size_t pieces = (m.icc.size() + kJpegIccPieceBytes - 1) / kJpegIccPieceBytes;
    for (size_t i = 0; i < pieces && m.icc.size() <= kJpegIccBytes; ++i) {
        const size_t offset = i * kJpegIccPieceBytes;
        const size_t size = std::min(kJpegIccPieceBytes, m.icc.size() - offset);
        const uint8_t numbering[2] = {uint8_t(i + 1), uint8_t(pieces)};
        WriteMarker(cinfo, JPEG_APP0 + 2, kIccSignature, sizeof kIccSignature, numbering, 2,
                    m.icc.data() + offset, size);
    }
    for (const Metadata::Block& block : m.native) {
        if (block.marker > 0) {
            WriteMarker(cinfo, block.marker, nullptr, 0, nullptr, 0, block.data.data(), block.data.size());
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

// A decoder's state, at one address: libjpeg points into it.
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

uint64_t RoundUp(uint64_t value, uint64_t multiple) { return (value + multiple - 1) / multiple * multiple; }

// What libjpeg holds while it decodes, from the header: its tables, a few
// rows of samples of each component (with the rows around them that
// upsampling looks at) and, for a file of several scans (progressive, say),
// every coefficient of the image, which it reads whole before the first row.
uint64_t DecoderBytes(jpeg_decompress_struct& cinfo)
{
    const bool allCoefficients = jpeg_has_multiple_scans(&cinfo);
    uint64_t bytes = uint64_t(1) << 16;
    for (int c = 0; c < cinfo.num_components; ++c) {
        const jpeg_component_info& component = cinfo.comp_info[c];
        bytes += 3 * uint64_t(component.width_in_blocks) * DCTSIZE * component.v_samp_factor * DCTSIZE;
        if (allCoefficients) {
            bytes += RoundUp(component.width_in_blocks, component.h_samp_factor) *
                     RoundUp(component.height_in_blocks, component.v_samp_factor) * sizeof(JBLOCK);
        }
    }
    return bytes + 2 * uint64_t(cinfo.image_width) * cinfo.num_components * cinfo.max_v_samp_factor;
}

// Reads the header, every marker before the first row and, for a file of
// several scans, every scan; checks the picture against the limits first.
// `picture` is what the caller holds besides the decoder and the metadata:
// the whole picture, or nothing when it takes bands. `holds` is what
// libjpeg takes, with its copy of the markers.
bool StartReading(JpegReadState& s, ImageSource& source, const DecodeLimits& limits, bool picture,
                  uint64_t& holds)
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
    // The saved markers, soon copied out as metadata too, and the picture.
    uint64_t markers = 0;
    for (jpeg_saved_marker_ptr m = s.cinfo.marker_list; m; m = m->next) markers += m->data_length;
    const uint64_t pictureBytes = picture ? Picture::Bytes(s.cinfo.image_width, s.cinfo.image_height, false) : 0;
    holds = DecoderBytes(s.cinfo) + markers;
    CheckMemory(holds + markers + pictureBytes, source.name(), limits);
    // What is left bounds libjpeg's own buffers, should they take more than
    // reckoned: beyond it, it fails with "backing store".
    const uint64_t left = std::min<uint64_t>(limits.maxMemory - 2 * markers - pictureBytes, LONG_MAX);
    s.cinfo.mem->max_memory_to_use = std::max<long>(1, long(left));
    s.cinfo.out_color_space = JCS_EXT_BGR;
    jpeg_start_decompress(&s.cinfo);
    return true;
}

// Rows passed to libjpeg in one call.
constexpr uint32_t kRowsAtOnce = 16;

bool ReadRows(JpegReadState& s, uint8_t* rows, uint32_t count, size_t stride)
{
    if (setjmp(s.errors.jump)) return false;
    for (uint32_t done = 0; done < count;) {
        JSAMPROW pointers[kRowsAtOnce];
        const uint32_t n = std::min(count - done, kRowsAtOnce);
        for (uint32_t i = 0; i < n; ++i) pointers[i] = rows + (done + i) * stride;
        done += jpeg_read_scanlines(&s.cinfo, pointers, n);
    }
    return true;
}

bool FinishReading(JpegReadState& s)
{
    if (setjmp(s.errors.jump)) return false;
    jpeg_finish_decompress(&s.cinfo);
    return true;
}

[[noreturn]] void ThrowReadError(const JpegReadState& s, const ImageSource& source, const DecodeLimits& limits)
{
    const std::string& name = source.name();
    if (s.unsupportedColours) throw FileError(name + ": CMYK JPEG images are not supported");
    if (s.errors.tooManyScans) {
        throw FileError(name + ": JPEG of more than " + std::to_string(kMaxScans) + " scans");
    }
    switch (s.errors.code) {
    case JERR_OUT_OF_MEMORY: throw FileError(name + ": out of memory");
    case JERR_NO_BACKING_STORE:
        throw FileError(name + ": decoding needs more than the memory limit of " +
                        MemoryText(limits.maxMemory) + " (see --max-memory)");
    case JERR_FILE_READ: source.ThrowShortRead("JPEG");
    }
    throw FileError(name + ": corrupt or truncated JPEG: " + s.errors.text);
}

// Decodes scanlines straight into the caller's rows: a band at a time, or
// the whole picture as one band.
class JpegRowReader : public RowReader {
public:
    JpegRowReader(ImageSource& source, const DecodeLimits& limits, NoticeSink notice, bool wholePicture)
        : source_(source), limits_(limits)
    {
        if (!StartReading(state_, source, limits, wholePicture, holds_)) Fail();
        head_.width = state_.cinfo.output_width;
        head_.height = state_.cinfo.output_height;
        Metadata& m = head_.metadata;
        TakeMetadata(state_.cinfo, m, state_.brokenProfile);
        m.resolution = JfifResolution(state_.cinfo);
        if (!m.resolution.Known()) m.resolution = ExifResolution(m.exif);
        // Here, on the thread that opens the file, with its other messages.
        if (state_.brokenProfile) {
            notice(source.name() + ": ICC profile left out: its pieces do not make one profile");
        }
    }

    void Read(const RowBand& band) override
    {
        if (failed_ || !ReadRows(state_, band.bgr, band.rows, size_t(RowStride(head_.width)))) Fail();
    }

    void Finish() override
    {
        if (failed_ || !FinishReading(state_)) Fail();
    }

    uint64_t Memory() const override { return holds_; }

    Metadata& metadata() { return head_.metadata; }

private:
    // libjpeg's state is of no use after an error.
    [[noreturn]] void Fail()
    {
        failed_ = true;
        ThrowReadError(state_, source_, limits_);
    }

    JpegReadState state_;
    ImageSource& source_;
    DecodeLimits limits_;
    uint64_t holds_ = 0;
    bool failed_ = false;
};

struct JpegWriteState {
    ~JpegWriteState()
    {
        if (created) jpeg_destroy_compress(&cinfo);
    }
    jpeg_compress_struct cinfo{};
    JpegErrors errors;
    bool created = false;
    bool grey = false;
    std::vector<uint8_t> greyRows;  // kRowsAtOnce rows of one sample a pixel
};

// Starts a JPEG of one sample a pixel (grey) or three, up to its metadata.
bool StartWriting(JpegWriteState& s, uint32_t width, uint32_t height, const Metadata& m, int quality,
                  bool grey, FILE* out)
{
    s.grey = grey;
    if (grey) s.greyRows.resize(size_t(width) * kRowsAtOnce);
    s.cinfo.err = &InstallErrors(s.errors)->manager;
    if (setjmp(s.errors.jump)) return false;
    jpeg_create_compress(&s.cinfo);
    s.created = true;
    jpeg_stdio_dest(&s.cinfo, out);
    s.cinfo.image_width = width;
    s.cinfo.image_height = height;
    s.cinfo.input_components = grey ? 1 : 3;
    s.cinfo.in_color_space = grey ? JCS_GRAYSCALE : JCS_EXT_BGR;
    jpeg_set_defaults(&s.cinfo);
    jpeg_set_quality(&s.cinfo, quality, TRUE);
    // EXIF takes the place of JFIF's header right after the start of image,
    // unless JFIF must say a resolution the EXIF does not.
    if (m.resolution.Known()) SetDensity(s.cinfo, m.resolution);
    if (!m.exif.empty() && (!m.resolution.Known() || ExifResolution(m.exif).Known())) {
        s.cinfo.write_JFIF_header = FALSE;
    }
    jpeg_start_compress(&s.cinfo, TRUE);
    WriteMetadata(s.cinfo, m);
    return true;
}

bool WriteRows(JpegWriteState& s, const uint8_t* rows, uint32_t count, size_t stride)
{
    if (setjmp(s.errors.jump)) return false;
    const uint32_t width = s.cinfo.image_width;
    for (uint32_t done = 0; done < count;) {
        JSAMPROW pointers[kRowsAtOnce];
        const uint32_t n = std::min(count - done, kRowsAtOnce);
        for (uint32_t i = 0; i < n; ++i) {
            const uint8_t* row = rows + (done + i) * stride;
            if (s.grey) {
                uint8_t* samples = s.greyRows.data() + size_t(i) * width;
                for (uint32_t x = 0; x < width; ++x) samples[x] = row[3 * size_t(x)];
                row = samples;
            }
            pointers[i] = const_cast<JSAMPROW>(row);
        }
        done += jpeg_write_scanlines(&s.cinfo, pointers, n);
    }
    return true;
}

bool FinishWriting(JpegWriteState& s)
{
    if (setjmp(s.errors.jump)) return false;
    jpeg_finish_compress(&s.cinfo);
    return true;
}

[[noreturn]] void ThrowWriteError(const JpegWriteState& s, const std::string& name)
{
    if (s.errors.code == JERR_OUT_OF_MEMORY) throw FileError(name + ": out of memory");
    throw FileError(name + ": cannot write JPEG: " + s.errors.text);
}

void WriteWhole(const Picture& picture, int quality, bool grey, FILE* out, const std::string& name)
{
    JpegWriteState s;
    if (!StartWriting(s, picture.width, picture.height, picture.metadata, quality, grey, out) ||
        !WriteRows(s, picture.Row(0), picture.height, picture.Stride()) || !FinishWriting(s)) {
        ThrowWriteError(s, name);
    }
}

}  // namespace

// Its tables, a group of rows of each component before and after
// downsampling, and our grey rows.
uint64_t JpegEncoderMemory(uint32_t width) { return (uint64_t(1) << 16) + 128 * uint64_t(width); }

namespace {

// Holds grey bands until a band with colour (then the picture has three
// samples a pixel, and every band is written as it comes) or until the
// last band (then it is written grey, whole).
class JpegRowWriter : public RowWriter {
public:
    JpegRowWriter(const PictureHead& head, const EncodeSettings& settings, uint64_t limit, FILE* out,
                  const std::string& name)
        : head_(head), quality_(settings.quality), out_(out), name_(name)
    {
        // JPEG has no alpha; the held rows refer to this copy of the head.
        head_.alpha = false;
        if (ProfileAllowsGrey(head.metadata)) held_ = std::make_unique<HeldRows>(head_, limit, name);
    }

    void Write(const RowBand& band) override
    {
        if (!started_) {
            if (held_ && !BandHasColour(band, head_.width)) {
                RowBand opaque = band;
                opaque.alpha = nullptr;
                held_->Hold(opaque);
                return;
            }
            Start();
            if (held_) {
                Put(held_->Rows());
                held_->Clear();
            }
        }
        Put(band);
    }

    void Finish() override
    {
        if (!started_ && held_) {
            WriteWhole(held_->picture(), quality_, true, out_, name_);
            held_.reset();
            return;
        }
        if (!started_) Start();
        if (failed_ || !FinishWriting(state_)) Fail();
    }

    uint64_t Memory() const override
    {
        return JpegEncoderMemory(head_.width) + (held_ ? Picture::Bytes(head_.width, held_->rows(), false) : 0);
    }

private:
    void Start()
    {
        started_ = true;
        if (!StartWriting(state_, head_.width, head_.height, head_.metadata, quality_, false, out_)) Fail();
    }

    void Put(const RowBand& band)
    {
        if (failed_ || (band.rows > 0 && !WriteRows(state_, band.bgr, band.rows, size_t(RowStride(head_.width))))) {
            Fail();
        }
    }

    // libjpeg's state is of no use after an error.
    [[noreturn]] void Fail()
    {
        failed_ = true;
        ThrowWriteError(state_, name_);
    }

    PictureHead head_;
    int quality_;
    FILE* out_;
    std::string name_;
    std::unique_ptr<HeldRows> held_;  // none when the colour profile needs colour
    JpegWriteState state_;
    bool started_ = false;
    bool failed_ = false;
};

}  // namespace

Picture DecodeJpeg(ImageSource& source, const DecodeLimits& limits, NoticeSink notice)
{
    JpegRowReader reader(source, limits, notice, true);
    Picture picture;
    picture.Allocate(reader.head().width, reader.head().height, false);
    reader.Read(WholeBand(picture));
    reader.Finish();
    picture.metadata = std::move(reader.metadata());
    return picture;
}

void EncodeJpeg(const Picture& picture, const EncodeSettings& settings, FILE* out,
                const std::string& name)
{
    WriteWhole(picture, settings.quality, WriteAsGrey(picture, settings.threads), out, name);
}

std::unique_ptr<RowReader> OpenJpegRows(ImageSource& source, const DecodeLimits& limits, NoticeSink notice)
{
    return std::make_unique<JpegRowReader>(source, limits, notice, false);
}

std::unique_ptr<RowWriter> CreateJpegRowWriter(const PictureHead& head, const EncodeSettings& settings,
                                               uint64_t limit, FILE* out, const std::string& name)
{
    return std::make_unique<JpegRowWriter>(head, settings, limit, out, name);
}

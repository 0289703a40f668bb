// PNG. libpng decodes the pixels and hands over the metadata chunks as it
// finds them. libpng reports errors by longjmp, so each function that calls
// setjmp keeps every object with a destructor in its caller's frame. Read a
// band of rows at a time, a PNG this library wrote has its strips inflated
// on several threads instead (png_segments.h).
//
// The writer is our own: each row gets the filter libpng's default would
// choose (the smallest sum of absolute differences), and row strips are
// deflated in parallel into one zlib stream, each strip but the last ending
// on a full flush, the stream's Adler-32 combined from the strips'. Each
// strip is written as soon as it and those before it are done, so that only
// a few strips a thread are held, never the whole compressed image. Strips
// do not depend on the thread count, so neither do the file's bytes.
#include <png.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>

#include "frames.h"
#include "deflate.h"
#include "formats.h"
#include "metadata.h"
#include "png_rows.h"
#include "png_segments.h"
#include "row_strips.h"
#include "strip_stream.h"

namespace {

// An ICC profile or XMP packet beyond this is not a profile but a zlib bomb.
constexpr size_t kMaxMetadataBytes = size_t(64) << 20;

void PutBigEndian32(uint8_t* p, uint32_t v)
{
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

const char kXmpKeyword[] = "XML:com.adobe.xmp";

// What inflating a profile or XMP packet did, as the line the person reads:
// empty when it was read. `limit` is what the memory limit leaves, or less.
std::string Inflate(const uint8_t* data, size_t size, size_t limit, std::vector<uint8_t>& out,
                    const char* what, const std::string& name)
{
    switch (ZlibDecompress(data, size, std::min(limit, kMaxMetadataBytes), out)) {
    case Inflated::kDone: return "";
    case Inflated::kOutOfMemory: throw FileError(name + ": out of memory");
    case Inflated::kBeyondLimit:
        if (limit < kMaxMetadataBytes) {
            throw FileError(name + ": its " + what + " needs more than the " + MemoryText(limit) +
                            " the memory limit leaves (see --max-memory)");
        }
        return name + ": " + what + " left out: it inflates beyond " + MemoryText(kMaxMetadataBytes);
    case Inflated::kCorrupt: break;
    }
    return name + ": " + what + " left out: its chunk cannot be read";
}

// iCCP: a profile name, a NUL, the method byte 0 and the zlib stream.
std::string ReadIccp(const uint8_t* body, size_t size, size_t limit, Metadata& m, const std::string& name)
{
    const uint8_t* nul = static_cast<const uint8_t*>(memchr(body, 0, std::min<size_t>(size, 80)));
    if (nul == nullptr || size_t(nul - body) + 2 > size || nul[1] != 0) {
        return name + ": ICC profile left out: its iCCP chunk cannot be read";
    }
    return Inflate(nul + 2, size - size_t(nul + 2 - body), limit, m.icc, "ICC profile", name);
}

// An iTXt chunk holding XMP: keyword, NUL, compression flag and method,
// language tag, NUL, translated keyword, NUL, then the text.
bool IsXmp(const uint8_t* body, size_t size)
{
    return size >= sizeof kXmpKeyword && memcmp(body, kXmpKeyword, sizeof kXmpKeyword) == 0;
}

std::string ReadXmp(const uint8_t* body, size_t size, size_t limit, Metadata& m, const std::string& name)
{
    const size_t keyword = sizeof kXmpKeyword;  // with its NUL
    const uint8_t* end = body + size;
    const uint8_t* p = body + keyword + 2;
    const std::string unreadable = name + ": XMP left out: its iTXt chunk cannot be read";
    for (int field = 0; field < 2 && p <= end; ++field) {
        p = static_cast<const uint8_t*>(memchr(p, 0, size_t(end - p)));
        if (p == nullptr) return unreadable;
        ++p;
    }
    if (p > end) return unreadable;
    if (body[keyword] == 0) {
        m.xmp.assign(p, end);
        return "";
    }
    return Inflate(p, size_t(end - p), limit, m.xmp, "XMP", name);
}

// The chunks libpng hands over as they are, rather than interpreting them.
const png_byte kMetadataChunks[] = "iCCP\0eXIf\0sRGB\0gAMA\0cHRM\0pHYs\0tEXt\0zTXt\0iTXt";

// The metadata chunks; one that cannot be read is left out, with a notice,
// as libpng leaves out a damaged ancillary chunk. Only the first iCCP
// counts (a PNG holds one): the others are never inflated. `limit` is what
// the memory limit leaves for inflated chunks.
void TakeMetadata(png_structp png, png_infop info, const std::string& name, NoticeSink notice,
                  uint64_t limit, Metadata& m)
{
    png_unknown_chunkp chunks = nullptr;
    const int count = png_get_unknown_chunks(png, info, &chunks);
    bool profile = false, repeated = false;
    for (int i = 0; i < count; ++i) {
        const char* type = reinterpret_cast<const char*>(chunks[i].name);
        const uint8_t* body = chunks[i].data;
        const size_t length = chunks[i].size;
        const size_t left = size_t(std::min<uint64_t>(limit, SIZE_MAX));
        std::string trouble;
        if (memcmp(type, "iCCP", 4) == 0) {
            repeated |= profile;
            if (!profile) trouble = ReadIccp(body, length, left, m, name);
            profile = true;
            limit -= std::min<uint64_t>(limit, m.icc.size());
        } else if (memcmp(type, "eXIf", 4) == 0) {
            m.exif.assign(body, body + length);
        } else if (memcmp(type, "iTXt", 4) == 0 && IsXmp(body, length)) {
            trouble = ReadXmp(body, length, left, m, name);
            limit -= std::min<uint64_t>(limit, m.xmp.size());
        } else if (memcmp(type, "pHYs", 4) == 0 && length == 9 && body[8] <= 1) {
            m.resolution = {body[8] == 1 ? Resolution::kMetre : Resolution::kNone,
                            double(BigEndian32(body)), double(BigEndian32(body + 4))};
        } else {
            m.native.push_back({std::string(type, 4), Metadata::Block::kPngChunk,
                                std::vector<uint8_t>(body, body + length)});
        }
        if (!trouble.empty()) notice(trouble);
    }
    if (repeated) notice(name + ": ICC profile of its first iCCP chunk kept, the others left out");
}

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

// What libpng holds while it reads, besides its rows: its structures, the
// inflate state and window, and the buffer of compressed data.
constexpr uint64_t kPngStateBytes = uint64_t(64) << 10;

struct PngReadState {
    PngReadState()
    {
        png = png_create_read_struct_2(PNG_LIBPNG_VER_STRING, &error, OnPngError, OnPngWarning,
                                       &error, AllocateForPng, FreeForPng);
        if (png) info = png_create_info_struct(png);
    }
    ~PngReadState() { png_destroy_read_struct(&png, &info, nullptr); }
    PngReadState(const PngReadState&) = delete;
    PngReadState& operator=(const PngReadState&) = delete;

    png_structp png = nullptr;
    png_infop info = nullptr;
    PngErrorText error;
    bool reduced16 = false;
    uint32_t width = 0, height = 0;
    png_byte channels = 0;  // of the rows libpng hands over: 3 (BGR) or 4 (BGRA)
    bool interlaced = false;
    size_t rowBytes = 0;
    uint64_t held = 0;           // what the memory limit was checked against
    std::vector<uint8_t> row;    // for rows libpng cannot place directly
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

// The metadata chunks read so far, held by libpng and soon copied out.
uint64_t HeldMetadataBytes(PngReadState& s)
{
    png_unknown_chunkp chunks = nullptr;
    const int count = png_get_unknown_chunks(s.png, s.info, &chunks);
    uint64_t bytes = 0;
    for (int i = 0; i < count; ++i) bytes += chunks[i].size;
    return 2 * bytes;
}

// Where the rows go: the whole picture, or a band a reader is given.
enum class PngTarget { kPicture, kBands };

// Reads everything before the image data and sets libpng to hand over BGR
// or BGRA rows of 8-bit samples; checks the picture against the limits,
// counting the memory the target needs. False after a libpng error.
bool ReadPngHead(PngReadState& s, ImageSource& source, const DecodeLimits& limits, PngTarget target)
{
    if (setjmp(png_jmpbuf(s.png))) return false;
    png_set_read_fn(s.png, &source, ReadFromSource);
    png_set_user_limits(s.png, PNG_USER_WIDTH_MAX, PNG_USER_HEIGHT_MAX);
    png_set_keep_unknown_chunks(s.png, PNG_HANDLE_CHUNK_ALWAYS, kMetadataChunks,
                                int(sizeof kMetadataChunks / 5));
    png_read_info(s.png, s.info);
    s.width = png_get_image_width(s.png, s.info);
    s.height = png_get_image_height(s.png, s.info);
    CheckDimensions(s.width, s.height, source.name(), limits);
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

    s.channels = png_get_channels(s.png, s.info);
    s.rowBytes = png_get_rowbytes(s.png, s.info);
    s.interlaced = png_get_interlace_type(s.png, s.info) != PNG_INTERLACE_NONE;
    const uint64_t rows = target == PngTarget::kPicture ? Picture::Bytes(s.width, s.height, s.channels == 4)
                                                        : kPngStateBytes;
    s.held = rows + 3 * uint64_t(s.rowBytes) + HeldMetadataBytes(s);
    CheckMemory(s.held, source.name(), limits);
    return true;
}

// Places one row of BGRA pixels of pass `pass` (or of the whole image when
// not interlaced) into BGR and alpha rows.
void PlaceRow(const uint8_t* in, png_byte channels, bool interlaced, int pass, uint32_t passColumns,
              uint8_t* bgr, uint8_t* alpha)
{
    for (uint32_t c = 0; c < passColumns; ++c, in += channels) {
        const uint32_t x = interlaced ? PNG_COL_FROM_PASS_COL(c, pass) : c;
        memcpy(bgr + 3 * size_t(x), in, 3);
        if (alpha) alpha[x] = in[3];
    }
}

// Decodes the next band.rows rows of a picture that is not interlaced,
// opaque ones straight into the band. False after a libpng error.
bool ReadPngBand(PngReadState& s, const RowBand& band)
{
    if (setjmp(png_jmpbuf(s.png))) return false;
    const size_t stride = RowStride(s.width);
    for (uint32_t r = 0; r < band.rows; ++r) {
        uint8_t* bgr = band.bgr + r * stride;
        if (band.alpha == nullptr) {
            png_read_row(s.png, bgr, nullptr);
            continue;
        }
        png_read_row(s.png, s.row.data(), nullptr);
        PlaceRow(s.row.data(), s.channels, false, 0, s.width, bgr, band.alpha + size_t(r) * s.width);
    }
    return true;
}

// Decodes an interlaced picture, each pass's rows scattered to their
// places. False after a libpng error.
bool ReadInterlacedPng(PngReadState& s, Picture& picture)
{
    if (setjmp(png_jmpbuf(s.png))) return false;
    for (int pass = 0; pass < 7; ++pass) {
        const uint32_t rows = PNG_PASS_ROWS(s.height, pass);
        const uint32_t columns = PNG_PASS_COLS(s.width, pass);
        if (rows == 0 || columns == 0) continue;  // libpng skips empty passes
        for (uint32_t r = 0; r < rows; ++r) {
            png_read_row(s.png, s.row.data(), nullptr);
            const uint32_t y = PNG_ROW_FROM_PASS_ROW(r, pass);
            uint8_t* alpha = picture.HasAlpha() ? picture.alpha.data() + size_t(y) * s.width : nullptr;
            PlaceRow(s.row.data(), s.channels, true, pass, columns, picture.Row(y), alpha);
        }
    }
    return true;
}

// Reads the chunks after the image data. False after a libpng error.
bool ReadPngEnd(PngReadState& s)
{
    if (setjmp(png_jmpbuf(s.png))) return false;
    png_read_end(s.png, s.info);
    return true;
}

// After a libpng error: what went wrong, as the line the person reads.
[[noreturn]] void ThrowPngError(const PngReadState& s, const ImageSource& source)
{
    if (s.error.outOfMemory) throw FileError(source.name() + ": out of memory");
    if (source.error() != 0) source.ThrowShortRead("PNG");
    throw FileError(source.name() + ": corrupt PNG: " + s.error.text);
}

// libpng drops an ancillary chunk it has no memory for with a warning: the
// picture would go on without its metadata.
void CheckNoChunkDropped(const PngReadState& s, const ImageSource& source)
{
    if (s.error.outOfMemory) throw FileError(source.name() + ": out of memory");
}

bool IsMetadataChunk(const uint8_t* type)
{
    for (size_t at = 0; at < sizeof kMetadataChunks; at += 5) {
        if (memcmp(type, kMetadataChunks + at, 4) == 0) return true;
    }
    return false;
}

// What the chunk headers of a PNG show, before libpng reads it.
struct PngChunks {
    bool png = false;      // it opens with PNG's signature
    bool inOrder = false;  // not interlaced, no metadata after the image data
    // The image data chunks when they are laid out as this library writes
    // 8-bit RGB and RGBA pictures: the zlib header in a chunk of its own, a
    // chunk for each strip's deflate segment, each but the last ending on
    // a full flush, so that it can be inflated alone, then the checksum in
    // a chunk of its own, right before IEND. Empty for any other layout.
    std::vector<DataChunk> segments;
};

// Reads only the header and the chunks' lengths and types (and the ends of
// the image data chunks that may be segments), then goes back to where it
// started; what cannot be walked is left for libpng to report.
PngChunks WalkPngChunks(ImageSource& source)
{
    PngChunks c;
    const uint64_t start = source.position();
    // The signature, IHDR's length and type, then its body: width, height,
    // bit depth, colour type, compression, filter and interlace methods.
    uint8_t head[8 + 8 + 13];
    const size_t read = source.Read(head, sizeof head);
    c.png = read >= 8 && memcmp(head, "\x89PNG\r\n\x1a\n", 8) == 0;
    if (!c.png) {
        source.Seek(start);
        return c;
    }
    const bool header = read == sizeof head && memcmp(head + 12, "IHDR", 4) == 0;
    c.inOrder = !header || head[28] == 0;
    const uint32_t width = header ? BigEndian32(head + 16) : 0, height = header ? BigEndian32(head + 20) : 0;
    bool segmented = header && width > 0 && head[24] == 8 && (head[25] == 2 || head[25] == 6) && head[28] == 0;
    const uint64_t stripRows = segmented ? hlsparallel::StripRows(width) : 1;
    const uint64_t strips = (uint64_t(height) + stripRows - 1) / stripRows;
    std::vector<DataChunk> data;
    bool imageData = false, ended = false;
    for (uint64_t at = start + 8; c.inOrder; at += 12 + uint64_t(BigEndian32(head))) {
        source.Seek(at);
        if (source.Read(head, 8) != 8 || BigEndian32(head) > 0x7fffffffu) break;
        const uint8_t* type = head + 4;
        const bool isData = memcmp(type, "IDAT", 4) == 0;
        if (memcmp(type, "IEND", 4) == 0) {
            ended = imageData && BigEndian32(head) == 0;
            break;
        }
        if (imageData && !isData) {
            c.inOrder = !IsMetadataChunk(type);
            segmented = false;
        }
        segmented = segmented && memcmp(type, "tRNS", 4) != 0 && (!isData || data.size() < strips + 2);
        if (isData && segmented) data.push_back({at + 8, BigEndian32(head)});
        imageData |= isData;
    }
    segmented = segmented && ended && data.size() == strips + 2 && data.front().length == 2 &&
                data.back().length == 4;
    uint8_t zlib[2];
    if (segmented) {
        source.Seek(data.front().at);
        segmented = source.Read(zlib, 2) == 2 && IsZlibHeader(zlib);
    }
    for (size_t i = 1; segmented && i < strips; ++i) {
        uint8_t end[4];
        segmented = data[i].length >= 4;
        if (segmented) source.Seek(data[i].at + data[i].length - 4);
        segmented = segmented && source.Read(end, 4) == 4 && EndsOnFullFlush(end);
    }
    if (segmented) c.segments = std::move(data);
    source.Seek(start);
    return c;
}

// Hands out the rows of a PNG that is not interlaced, in bands, with the
// metadata read before them: through libpng, or inflated on several threads
// when its image data is laid out in segments.
class PngRowReader : public RowReader {
public:
    PngRowReader(ImageSource& source, const DecodeLimits& limits, NoticeSink notice, PngChunks chunks)
        : source_(source)
    {
        if (state_.info == nullptr) throw FileError(source.name() + ": out of memory");
        if (!ReadPngHead(state_, source, limits, PngTarget::kBands)) ThrowPngError(state_, source);
        CheckNoChunkDropped(state_, source);
        const bool alpha = state_.channels == 4;
        if (limits.threads > 1 && !chunks.segments.empty()) {
            const uint64_t memory = SegmentedRows::Memory(chunks.segments, state_.width, state_.height, alpha,
                                                          limits.threads);
            // Else libpng reads it in less.
            if (state_.held + memory <= limits.maxMemory) {
                segmented_ = std::make_unique<SegmentedRows>(source, std::move(chunks.segments), state_.width,
                                                             state_.height, alpha, limits.threads);
                segmentedMemory_ = memory;
                state_.held += memory;
            }
        }
        if (alpha && !segmented_) state_.row.resize(state_.rowBytes);
        head_.width = state_.width;
        head_.height = state_.height;
        head_.alpha = state_.channels == 4;
        if (state_.reduced16) notice(source.name() + ": 16-bit samples reduced to 8 bits");
        TakeMetadata(state_.png, state_.info, source.name(), notice, limits.maxMemory - state_.held,
                     head_.metadata);
        // The head has its copy.
        png_free_data(state_.png, state_.info, PNG_FREE_UNKN, -1);
    }

    void Read(const RowBand& band) override
    {
        if (segmented_) {
            segmented_->Read(band);
        } else if (!ReadPngBand(state_, band)) {
            ThrowPngError(state_, source_);
        }
    }

    void Finish() override
    {
        if (segmented_) {
            segmented_->Finish();
            return;
        }
        if (!ReadPngEnd(state_)) ThrowPngError(state_, source_);
        CheckNoChunkDropped(state_, source_);
    }

    uint64_t Memory() const override
    {
        return kPngStateBytes + 3 * uint64_t(state_.rowBytes) + segmentedMemory_;
    }

private:
    ImageSource& source_;
    PngReadState state_;
    std::unique_ptr<SegmentedRows> segmented_;
    uint64_t segmentedMemory_ = 0;
};

// Writes the row filtered by F (its type byte first) and returns the sum of
// its bytes taken as signed magnitudes, libpng's measure of a filter. The
// first pixel, which has no left neighbour, comes apart so that the loop
// over the rest has no branch.
template <RowFilter F>
uint64_t FilterRow(const uint8_t* row, const uint8_t* above, size_t bytes, size_t pixelBytes,
                   uint8_t* out)
{
    *out++ = F;
    uint64_t sum = 0;
    auto put = [&](size_t i, uint8_t predicted) {
        const uint8_t v = uint8_t(row[i] - predicted);
        out[i] = v;
        sum += v < 128 ? v : 256 - v;
    };
    for (size_t i = 0; i < pixelBytes; ++i) put(i, Predict<F>(0, above[i], 0));
    for (size_t i = pixelBytes; i < bytes; ++i) {
        put(i, Predict<F>(row[i - pixelBytes], above[i], above[i - pixelBytes]));
    }
    return sum;
}

// The row filtered as libpng's default would: the filter of the smallest
// sum, the first one on a tie. Level 0 stores rows unfiltered.
void FilterBest(const uint8_t* row, const uint8_t* above, size_t bytes, size_t pixelBytes,
                int level, uint8_t* out, std::vector<uint8_t>& scratch)
{
    using FilterFn = uint64_t (*)(const uint8_t*, const uint8_t*, size_t, size_t, uint8_t*);
    static constexpr FilterFn kOthers[] = {FilterRow<kSub>, FilterRow<kUp>, FilterRow<kAverage>,
                                           FilterRow<kPaeth>};
    uint64_t best = FilterRow<kNone>(row, above, bytes, pixelBytes, out);
    if (level == 0) return;
    for (FilterFn filter : kOthers) {
        const uint64_t sum = filter(row, above, bytes, pixelBytes, scratch.data());
        if (sum < best) {
            best = sum;
            memcpy(out, scratch.data(), bytes + 1);
        }
    }
}

// Rows of a picture to write: BGR rows RowStride(width) bytes apart, alpha
// rows width bytes apart (null when opaque), from row firstRow.
struct SourceRows {
    uint32_t firstRow, rows;
    const uint8_t* bgr;
    const uint8_t* alpha;

    explicit SourceRows(const RowBand& band) : firstRow(band.firstRow), rows(band.rows), bgr(band.bgr), alpha(band.alpha) {}
    explicit SourceRows(const Picture& picture)
        : firstRow(0), rows(picture.height), bgr(picture.bgr.data()),
          alpha(picture.HasAlpha() ? picture.alpha.data() : nullptr)
    {
    }
};

// The colours of a picture of at most 256, each with its alpha, found
// through a small open-addressed table.
class Palette {
public:
    static constexpr size_t kMaxColours = 256;

    // Adds the colours of the next rows; false as soon as the picture turns
    // out to have more.
    bool Add(const SourceRows& rows, uint32_t width)
    {
        const size_t stride = RowStride(width);
        for (uint32_t y = 0; y < rows.rows; ++y) {
            const uint8_t* bgr = rows.bgr + y * stride;
            const uint8_t* alpha = rows.alpha ? rows.alpha + size_t(y) * width : nullptr;
            for (uint32_t x = 0; x < width; ++x) {
                if (!Add(Colour(bgr + 3 * size_t(x), alpha ? alpha[x] : 255))) return false;
            }
        }
        return true;
    }
    uint8_t Index(uint32_t colour) const { return index_[Slot(colour)]; }
    const std::vector<uint32_t>& colours() const { return colours_; }

    // Blue, green, red and alpha in one word.
    static uint32_t Colour(const uint8_t* bgr, uint32_t alpha)
    {
        return uint32_t(bgr[0]) | uint32_t(bgr[1]) << 8 | uint32_t(bgr[2]) << 16 | alpha << 24;
    }

private:
    static constexpr size_t kSlots = 1024;  // a quarter full at most

    size_t Slot(uint32_t colour) const
    {
        size_t slot = (colour * 2654435761u) >> 22;
        while (used_[slot] && keys_[slot] != colour) slot = (slot + 1) % kSlots;
        return slot;
    }
    bool Add(uint32_t colour)
    {
        const size_t slot = Slot(colour);
        if (used_[slot]) return true;
        if (colours_.size() == kMaxColours) return false;
        used_[slot] = true;
        keys_[slot] = colour;
        index_[slot] = uint8_t(colours_.size());
        colours_.push_back(colour);
        return true;
    }

    bool used_[kSlots] = {};
    uint32_t keys_[kSlots] = {};
    uint8_t index_[kSlots] = {};
    std::vector<uint32_t> colours_;
};

// How the pixels are stored: grey, palette indices or RGB, each with alpha
// where the picture has it (a palette's in its tRNS chunk).
struct PngLayout {
    enum Kind { kGrey, kIndexed, kRgb } kind;
    Palette palette;

    size_t PixelBytes(bool alpha) const
    {
        return kind == kIndexed ? 1 : (kind == kGrey ? 1 : 3) + (alpha ? 1 : 0);
    }
    uint8_t ColourType(bool alpha) const
    {
        return kind == kIndexed ? 3 : uint8_t((kind == kGrey ? 0 : 2) | (alpha ? 4 : 0));
    }
};

// Row y of the rows (from their first) as PNG samples.
void PackRow(const SourceRows& rows, uint32_t width, uint32_t y, const PngLayout& layout, uint8_t* out)
{
    const uint8_t* bgr = rows.bgr + y * RowStride(width);
    const uint8_t* alpha = rows.alpha ? rows.alpha + size_t(y) * width : nullptr;
    for (uint32_t x = 0; x < width; ++x, bgr += 3) {
        if (layout.kind == PngLayout::kIndexed) {
            *out++ = layout.palette.Index(Palette::Colour(bgr, alpha ? alpha[x] : 255));
            continue;
        }
        if (layout.kind == PngLayout::kGrey) {
            *out++ = bgr[0];
        } else {
            *out++ = bgr[2];
            *out++ = bgr[1];
            *out++ = bgr[0];
        }
        if (alpha) *out++ = alpha[x];
    }
}

void PutChunk(std::vector<uint8_t>& file, const char* type, const uint8_t* data, size_t size)
{
    const size_t at = file.size();
    file.resize(at + 12 + size);
    uint8_t* p = file.data() + at;
    PutBigEndian32(p, uint32_t(size));
    memcpy(p + 4, type, 4);
    if (size) memcpy(p + 8, data, size);
    PutBigEndian32(p + 8 + size, uint32_t(crc32(0, p + 4, uInt(size + 4))));
}

void PutChunk(std::vector<uint8_t>& file, const char* type, const std::vector<uint8_t>& data)
{
    PutChunk(file, type, data.data(), data.size());
}

void PutMetadataChunks(std::vector<uint8_t>& file, const Metadata& m, int level, const std::string& name);

// Everything before the image data: the header and the metadata chunks
// (the head's size, the metadata given).
std::vector<uint8_t> PngHead(const PictureHead& picture, const Metadata& metadata, const PngLayout& layout,
                             int level, const std::string& name)
{
    std::vector<uint8_t> file = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    uint8_t header[13];
    PutBigEndian32(header, picture.width);
    PutBigEndian32(header + 4, picture.height);
    header[8] = 8;
    header[9] = layout.ColourType(picture.alpha);
    header[10] = header[11] = header[12] = 0;
    PutChunk(file, "IHDR", header, sizeof header);
    PutMetadataChunks(file, metadata, level, name);
    if (layout.kind == PngLayout::kIndexed) {
        std::vector<uint8_t> colours, alphas;
        for (uint32_t c : layout.palette.colours()) {
            colours.insert(colours.end(), {uint8_t(c >> 16), uint8_t(c >> 8), uint8_t(c)});
            alphas.push_back(uint8_t(c >> 24));
        }
        PutChunk(file, "PLTE", colours);
        // Entries past the last translucent one are opaque.
        while (!alphas.empty() && alphas.back() == 255) alphas.pop_back();
        if (!alphas.empty()) PutChunk(file, "tRNS", alphas);
    }
    return file;
}

void PutMetadataChunks(std::vector<uint8_t>& file, const Metadata& m, int level, const std::string& name)
{
    if (!m.icc.empty()) {
        static const char kProfileName[] = "ICC profile";  // with its NUL
        std::vector<uint8_t> compressed;
        if (!ZlibCompress(m.icc.data(), m.icc.size(), std::max(level, 1), compressed)) {
            throw FileError(name + ": out of memory");
        }
        std::vector<uint8_t> body(kProfileName, kProfileName + sizeof kProfileName);
        body.push_back(0);  // compression method
        body.insert(body.end(), compressed.begin(), compressed.end());
        PutChunk(file, "iCCP", body);
    }
    const Resolution& r = m.resolution;
    if (r.Known()) {
        // Per metre, or with no unit their ratio.
        auto value = [&r](double v) {
            return uint32_t(std::min(std::round(r.unit == Resolution::kNone ? v : r.PerMetre(v)), 2147483647.0));
        };
        uint8_t phys[9];
        PutBigEndian32(phys, value(r.x));
        PutBigEndian32(phys + 4, value(r.y));
        phys[8] = r.unit == Resolution::kNone ? 0 : 1;
        PutChunk(file, "pHYs", phys, sizeof phys);
    }
    for (const Metadata::Block& block : m.native) {
        if (block.marker == Metadata::Block::kPngChunk) PutChunk(file, block.name.c_str(), block.data);
    }
    if (!m.exif.empty()) PutChunk(file, "eXIf", m.exif);
    if (!m.xmp.empty()) {
        std::vector<uint8_t> body(kXmpKeyword, kXmpKeyword + sizeof kXmpKeyword);
        body.insert(body.end(), {0, 0, 0, 0});  // uncompressed, no language, no translation
        body.insert(body.end(), m.xmp.begin(), m.xmp.end());
        PutChunk(file, "iTXt", body);
    }
}

// Writes one chunk straight from its data, without copying it; an image
// data chunk of an animation's later frame (fdAT) opens with its number in
// the sequence.
bool WriteChunk(FILE* out, const char* type, const uint8_t* data, size_t size, uint32_t* sequence = nullptr)
{
    uint8_t head[12], crc[4];
    const size_t headBytes = sequence ? 12 : 8;
    PutBigEndian32(head, uint32_t(size + headBytes - 8));
    memcpy(head + 4, sequence ? "fdAT" : type, 4);
    if (sequence) PutBigEndian32(head + 8, (*sequence)++);
    uLong sum = crc32(0, head + 4, uInt(headBytes - 4));
    if (size) sum = crc32(sum, data, uInt(size));
    PutBigEndian32(crc, uint32_t(sum));
    // An empty chunk may have no data pointer at all, which fwrite must not get.
    return fwrite(head, 1, headBytes, out) == headBytes && (size == 0 || fwrite(data, 1, size, out) == size) &&
           fwrite(crc, 1, 4, out) == 4;
}

// A strip's deflated rows, with the Adler-32 and the count of its filtered bytes.
using CompressedStrip = StripStream::Compressed;

// The image data: rows given in bands, their strips filtered and deflated
// on up to `threads` threads and written as IDAT chunks once they and those
// before them are done, so that only the strips in flight are held. Bands
// but the last are a whole number of strips, so that the strips are cut
// where they would be in the whole picture; streamed, the strips of a band
// are compressed while the next band comes. Throws FileError.
class ImageDataWriter {
public:
    ImageDataWriter(const PictureHead& head, const PngLayout& layout, int level, unsigned threads, FILE* out,
                    const std::string& name, uint32_t* sequence = nullptr)
        : width_(head.width), height_(head.height), layout_(layout), level_(level),
          // As libpng does, palette indices are not filtered: they are no samples.
          filterLevel_(layout.kind == PngLayout::kIndexed ? 0 : level),
          pixelBytes_(layout.PixelBytes(head.alpha)), rowBytes_(pixelBytes_ * head.width),
          stripRows_(hlsparallel::StripRows(head.width)), threads_(threads),
          // A slot for each strip the runner may have in flight, taken again
          // (buffer and all) by the strip that many later, once this one is
          // written: its memory stays in the process rather than going back to
          // the system and being faulted in again for every strip.
          slots_(hlsparallel::StripsInFlight(threads)), above_(rowBytes_, 0), out_(out), name_(name),
          sequence_(sequence)
    {
        // The zlib header opens the first IDAT chunk, the checksum closes the last.
        uint8_t header[2];
        ZlibHeader(level, header);
        if (!WriteChunk(out, "IDAT", header, 2, sequence)) throw FileError(name + ": cannot write PNG data");
    }

    // From here on, the strips of the bands written are compressed across
    // bands, unless no thread can be started for that.
    void StreamStrips(bool alpha)
    {
        auto compress = [this](const StripStream::Strip& strip, CompressedStrip& out) {
            try {
                std::vector<uint8_t> above(rowBytes_, 0);
                if (strip.aboveBgr != nullptr) {
                    RowBand row;
                    row.firstRow = strip.band.firstRow - 1;
                    row.rows = 1;
                    row.bgr = const_cast<uint8_t*>(strip.aboveBgr);
                    row.alpha = const_cast<uint8_t*>(strip.aboveAlpha);
                    PackRow(SourceRows(row), width_, 0, layout_, above.data());
                }
                return Compress(SourceRows(strip.band), 0, strip.band.rows, above.data(), out);
            } catch (const std::bad_alloc&) {
                return false;
            }
        };
        auto write = [this](uint32_t, CompressedStrip& strip) { return WriteStrip(strip); };
        try {
            stream_.reset(new StripStream(width_, height_, alpha, threads_, compress, write));
        } catch (const std::system_error&) {
        }
    }

    void Write(const SourceRows& rows, const RowBand* band = nullptr)
    {
        if (rows.rows == 0) return;
        if (stream_ && band != nullptr) {
            if (!stream_->Add(*band)) EndStream();
            return;
        }
        bool written = true;
        auto compress = [&](uint32_t firstRow, uint32_t count) {
            try {
                std::vector<uint8_t> above;
                if (firstRow > 0) {
                    above.resize(rowBytes_);
                    PackRow(rows, width_, firstRow - 1, layout_, above.data());
                }
                return Compress(rows, firstRow, count, firstRow > 0 ? above.data() : above_.data(),
                                Slot(rows.firstRow + firstRow));
            } catch (const std::bad_alloc&) {
                return false;
            }
        };
        auto write = [&](uint32_t firstRow, uint32_t) {
            written = WriteStrip(Slot(rows.firstRow + firstRow));
            return written;
        };
        const bool compressed = hlsparallel::RunInOrderedStrips(width_, rows.rows, threads_, compress, write)
                                    .succeeded;
        if (!written) throw FileError(name_ + ": cannot write PNG data");
        if (!compressed) throw FileError(name_ + ": out of memory");
        // The row above the next band's first.
        PackRow(rows, width_, rows.rows - 1, layout_, above_.data());
    }

    void Finish()
    {
        if (stream_) EndStream();
        uint8_t checksum[4];
        PutBigEndian32(checksum, adler_);
        if (!WriteChunk(out_, "IDAT", checksum, 4, sequence_)) throw FileError(name_ + ": cannot write PNG data");
    }

private:
    CompressedStrip& Slot(uint32_t firstRow) { return slots_[firstRow / stripRows_ % slots_.size()]; }

    void EndStream()
    {
        bool outOfMemory = false;
        const bool written = stream_->Finish(outOfMemory);
        stream_.reset();
        if (outOfMemory) throw FileError(name_ + ": out of memory");
        if (!written) throw FileError(name_ + ": cannot write PNG data");
    }

    // Rows first to first + count of the rows given, filtered against the
    // packed row `above` and deflated into `strip`.
    bool Compress(const SourceRows& rows, uint32_t first, uint32_t count, const uint8_t* above,
                  CompressedStrip& strip)
    {
        try {
            std::vector<uint8_t> prior(above, above + rowBytes_), row(rowBytes_), scratch(rowBytes_ + 1);
            std::vector<uint8_t> filtered(size_t(count) * (rowBytes_ + 1));
            for (uint32_t i = 0; i < count; ++i) {
                PackRow(rows, width_, first + i, layout_, row.data());
                FilterBest(row.data(), prior.data(), rowBytes_, pixelBytes_, filterLevel_,
                           &filtered[i * (rowBytes_ + 1)], scratch);
                row.swap(prior);
            }
            const uint32_t firstRow = rows.firstRow + first;
            strip.check = Adler32(filtered.data(), filtered.size());
            strip.size = filtered.size();
            return DeflateSegment(filtered.data(), filtered.size(), level_, filterLevel_ > 0,
                                  firstRow + count == height_, strip.bytes);
        } catch (const std::bad_alloc&) {
            return false;
        }
    }

    bool WriteStrip(CompressedStrip& strip)
    {
        // A chunk holds less than 2 GiB.
        const std::vector<uint8_t>& data = strip.bytes;
        for (size_t at = 0; at < data.size(); at += size_t(1) << 30) {
            if (!WriteChunk(out_, "IDAT", data.data() + at, std::min(data.size() - at, size_t(1) << 30),
                            sequence_)) {
                return false;
            }
        }
        adler_ = Adler32Combine(adler_, strip.check, strip.size);
        strip.bytes.clear();
        return true;
    }

    const uint32_t width_, height_;
    const PngLayout& layout_;
    const int level_, filterLevel_;
    const size_t pixelBytes_, rowBytes_;
    const uint32_t stripRows_;
    const unsigned threads_;
    std::vector<CompressedStrip> slots_;
    std::vector<uint8_t> above_;  // the last row of the band before, packed
    uint32_t adler_ = 1;
    FILE* out_;
    const std::string& name_;
    uint32_t* sequence_;
    std::unique_ptr<StripStream> stream_;  // last: its thread ends before the rest goes
};

bool WriteAll(FILE* out, const std::vector<uint8_t>& bytes)
{
    return fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size();
}

// The picture's size, without its metadata.
PictureHead HeadOf(const Picture& picture)
{
    PictureHead head;
    head.width = picture.width;
    head.height = picture.height;
    head.alpha = picture.HasAlpha();
    return head;
}


// Writes a picture a band at a time as EncodePng writes it whole. Its
// layout depends on every pixel: the rows are held until they show colour
// and more colours than a palette holds, then written as RGB with the rest
// as they come; a picture that never shows both is written whole at the end.
class PngRowWriter : public RowWriter {
public:
    PngRowWriter(const PictureHead& head, const EncodeSettings& settings, uint64_t limit, FILE* out,
                 const std::string& name)
        : head_(head), settings_(settings), out_(out), name_(name), held_(head, limit, name),
          grey_(ProfileAllowsGrey(head.metadata))
    {
    }

    void Write(const RowBand& band) override
    {
        const SourceRows rows(band);
        if (!data_) {
            grey_ = grey_ && !BandHasColour(band, head_.width);
            indexed_ = indexed_ && layout_.palette.Add(rows, head_.width);
            if (grey_ || indexed_) {
                held_.Hold(band);
                return;
            }
            Start();
        }
        data_->Write(rows, &band);
    }

    void Finish() override
    {
        if (!data_) {
            EncodePng(held_.picture(), settings_, out_, name_);
            held_.Clear();
            return;
        }
        data_->Finish();
        if (!WriteChunk(out_, "IEND", nullptr, 0)) throw FileError(name_ + ": cannot write PNG data");
    }

    uint64_t Memory() const override
    {
        // Copies of the metadata: the picture's when it is written whole,
        // the compressed profile, its chunk and the bytes before the rows.
        return StripWriterMemory(head_.width, head_.height, head_.alpha, settings_.threads) +
               StripStream::Memory(head_.width, head_.height, head_.alpha, settings_.threads) +
               4 * head_.metadata.Bytes();
    }

private:
    // The layout is RGB: writes the head and the rows held.
    void Start()
    {
        const int level = settings_.pngLevel;
        if (!WriteAll(out_, PngHead(head_, head_.metadata, layout_, level, name_))) {
            throw FileError(name_ + ": cannot write PNG data");
        }
        data_ = std::make_unique<ImageDataWriter>(head_, layout_, level, settings_.threads, out_, name_);
        data_->StreamStrips(head_.alpha);
        const RowBand held = held_.Rows();
        data_->Write(SourceRows(held), &held);
        held_.Clear();
    }

    const PictureHead& head_;
    const EncodeSettings settings_;
    FILE* out_;
    const std::string name_;
    HeldRows held_;
    PngLayout layout_{PngLayout::kRgb, {}};
    bool grey_, indexed_ = true;
    std::unique_ptr<ImageDataWriter> data_;
};

}  // namespace

Picture DecodePng(ImageSource& source, const DecodeLimits& limits, NoticeSink notice)
{
    PngReadState s;
    if (s.info == nullptr) throw FileError(source.name() + ": out of memory");
    if (!ReadPngHead(s, source, limits, PngTarget::kPicture)) ThrowPngError(s, source);
    Picture picture;
    picture.Allocate(s.width, s.height, s.channels == 4);
    if (s.interlaced || picture.HasAlpha()) s.row.resize(s.rowBytes);
    const bool read = s.interlaced ? ReadInterlacedPng(s, picture) : ReadPngBand(s, WholeBand(picture));
    if (!read || !ReadPngEnd(s)) ThrowPngError(s, source);
    CheckNoChunkDropped(s, source);
    if (s.reduced16) notice(source.name() + ": 16-bit samples reduced to 8 bits");
    // The picture and the chunks libpng holds (read before the image data
    // or after it), and their copies: the inflated profile and XMP get
    // what the memory limit leaves.
    const uint64_t held = Picture::Bytes(s.width, s.height, picture.HasAlpha()) + HeldMetadataBytes(s);
    CheckMemory(held, source.name(), limits);
    TakeMetadata(s.png, s.info, source.name(), notice, limits.maxMemory - held, picture.metadata);
    return picture;
}

void EncodePng(const Picture& picture, const EncodeSettings& settings, FILE* out,
               const std::string& name)
{
    // Grey where every pixel is grey; else indexed where 256 colours do;
    // else RGB. A photo shows its 257th colour within its first rows.
    PngLayout layout{PngLayout::kRgb, {}};
    const SourceRows rows(picture);
    if (WriteAsGrey(picture, settings.threads)) {
        layout.kind = PngLayout::kGrey;
    } else if (layout.palette.Add(rows, picture.width)) {
        layout.kind = PngLayout::kIndexed;
    }
    const int level = settings.pngLevel;
    const PictureHead head = HeadOf(picture);
    if (!WriteAll(out, PngHead(head, picture.metadata, layout, level, name))) {
        throw FileError(name + ": cannot write PNG data");
    }
    ImageDataWriter data(head, layout, level, settings.threads, out, name);
    data.Write(rows);
    data.Finish();
    if (!WriteChunk(out, "IEND", nullptr, 0)) throw FileError(name + ": cannot write PNG data");
}

void WritePngFrameData(const Picture& picture, const EncodeSettings& settings, FILE* out,
                       const std::string& name, uint32_t* sequence)
{
    const PngLayout layout{PngLayout::kRgb, {}};
    ImageDataWriter data(HeadOf(picture), layout, settings.pngLevel, settings.threads, out, name, sequence);
    data.Write(SourceRows(picture));
    data.Finish();
}

void PutPngChunk(std::vector<uint8_t>& file, const char* type, const uint8_t* data, size_t size)
{
    PutChunk(file, type, data, size);
}

void PutPngMetadata(std::vector<uint8_t>& file, const Metadata& metadata, int level, const std::string& name)
{
    PutMetadataChunks(file, metadata, level, name);
}

std::unique_ptr<RowReader> OpenPngRows(ImageSource& source, const DecodeLimits& limits, NoticeSink notice)
{
    PngChunks chunks = WalkPngChunks(source);
    // Not a PNG: the whole-picture reader says what it is.
    if (!chunks.png || !chunks.inOrder) return nullptr;
    return std::make_unique<PngRowReader>(source, limits, notice, std::move(chunks));
}

std::unique_ptr<RowWriter> CreatePngRowWriter(const PictureHead& head, const EncodeSettings& settings,
                                              uint64_t limit, FILE* out, const std::string& name)
{
    return std::make_unique<PngRowWriter>(head, settings, limit, out, name);
}

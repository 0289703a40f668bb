// The TIFF reader's strips and tiles, decoded several at once or by
// libtiff one at a time, whole and in bands: each layout libtiff writes
// gives its pixels at any thread count, and a block whose stored bytes do
// not hold its samples fails naming the file.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <tiffio.h>
#include <unistd.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "codec.h"
#include "formats.h"
#include "row_stream.h"

namespace {

// Passed to the decoders as their notice callback, so what they report through it neither reaches
// the output nor decides a test.
void IgnoreNotice(const std::string&) {}

// Neither side is a multiple of 16 or 32, so tiles overhang the right and bottom edges. Most strip
// heights used here also leave a short last strip: 75 rows in strips of 7 make ten full ones and
// one of 5.
constexpr uint32_t kWidth = 100, kHeight = 75;

// Sample s of pixel x, y, as 8 bits.
uint8_t Value(uint32_t x, uint32_t y, int s) { return uint8_t((x * 37 + y * 11 + s * 101 + (x * y >> 3)) & 255); }

// The tables below fill this by position, so a field that is moved or inserted shifts the values
// in every initialiser.
struct Layout {
    const char* name;
    // Predictor 1 stores samples as they are and 2 stores differences between neighbours. The
    // sample count includes alpha: 4 with RGB, 2 with grey.
    uint16_t compression, predictor, bits, photometric, samples;
    bool planar;
    uint32_t tileSide;     // 0 for strips
    // Not read when tileSide is set, so the tiled layouts leave it 0.
    uint32_t rowsPerStrip;
    // Byte order of the file only; Samples always fills its buffer in the machine's own order and
    // libtiff swaps on writing.
    bool bigEndian;
};

const Layout kLayouts[] = {
    {"stored_rgb_odd_strips", COMPRESSION_NONE, 1, 8, PHOTOMETRIC_RGB, 3, false, 0, 7, false},
    {"lzw_differenced_rgb", COMPRESSION_LZW, 2, 8, PHOTOMETRIC_RGB, 3, false, 0, 13, false},
    {"deflate_rgba", COMPRESSION_ADOBE_DEFLATE, 1, 8, PHOTOMETRIC_RGB, 4, false, 0, 16, false},
    {"old_deflate_differenced_grey", COMPRESSION_DEFLATE, 2, 8, PHOTOMETRIC_MINISBLACK, 1, false, 0, 5, false},
    {"deflate_differenced_rgb_tiles", COMPRESSION_ADOBE_DEFLATE, 2, 8, PHOTOMETRIC_RGB, 3, false, 32, 0, false},
    {"stored_grey_alpha_tiles", COMPRESSION_NONE, 1, 8, PHOTOMETRIC_MINISBLACK, 2, false, 16, 0, false},
    {"deflate_differenced_16_bit_big_endian", COMPRESSION_ADOBE_DEFLATE, 2, 16, PHOTOMETRIC_RGB, 4, false, 0, 9, true},
    {"stored_16_bit_grey_big_endian", COMPRESSION_NONE, 1, 16, PHOTOMETRIC_MINISBLACK, 1, false, 0, 10, true},
    {"deflate_differenced_planes", COMPRESSION_ADOBE_DEFLATE, 2, 8, PHOTOMETRIC_RGB, 4, true, 0, 11, false},
    {"deflate_differenced_tiled_planes", COMPRESSION_ADOBE_DEFLATE, 2, 16, PHOTOMETRIC_RGB, 3, true, 16, 0, false},
    {"packbits_white_is_zero", COMPRESSION_PACKBITS, 1, 8, PHOTOMETRIC_MINISWHITE, 1, false, 0, 3, false},
    {"one_deflated_strip", COMPRESSION_ADOBE_DEFLATE, 2, 8, PHOTOMETRIC_RGB, 3, false, 0, kHeight, false},
};

// Returns the whole file and deletes it, so each path can be read only once. A file that cannot be
// opened gives an empty vector.
std::vector<uint8_t> ReadFile(const std::string& path)
{
    std::vector<uint8_t> bytes;
    FILE* f = fopen(path.c_str(), "rb");
    if (f == nullptr) return bytes;
    uint8_t chunk[1 << 16];
    for (size_t n; (n = fread(chunk, 1, sizeof chunk, f)) > 0;) bytes.insert(bytes.end(), chunk, chunk + n);
    fclose(f);
    unlink(path.c_str());
    return bytes;
}

std::string TempPath()
{
    // A writable array, because mkstemp replaces the X's in place. It also creates the file, which
    // reserves the name until TIFFOpen opens it again by path.
    char path[] = "/tmp/tiff_blocks_XXXXXX";
    const int fd = mkstemp(path);
    if (fd >= 0) close(fd);
    return path;
}

// Each block's samples, `bytes` per sample in this machine's order.
void Samples(const Layout& l, uint32_t x0, uint32_t y0, uint32_t width, uint32_t rows, int plane,
             std::vector<uint8_t>& out)
{
    const int bytes = l.bits / 8;
    // Samples stored side by side for each pixel: a planar block holds just the one that `plane`
    // selects.
    const int per = l.planar ? 1 : l.samples;
    out.assign(size_t(width) * rows * per * bytes, 0);
    for (uint32_t r = 0; r < rows; ++r) {
        for (uint32_t c = 0; c < width; ++c) {
            for (int s = 0; s < per; ++s) {
                const uint32_t x = x0 + c, y = y0 + r;
                // Positions outside the picture get 0. In a 32-wide tile at x0 = 96, columns 0 to
                // 3 are picture and the other 28 are filler.
                const uint8_t v = x < kWidth && y < kHeight ? Value(x, y, l.planar ? plane : s) : 0;
                // Multiplying by 257 repeats the byte, 0x25 becoming 0x2525, so a 16-bit sample
                // reduced to 8 bits gives exactly v and Expected needs no case for depth.
                const uint16_t wide = uint16_t(v * 257);
                // Rows follow each other without padding. With width 100, 3 samples and 2 bytes
                // each, sample 1 of column 2 in row 1 is at ((100 + 2) * 3 + 1) * 2 = 614.
                uint8_t* at = &out[((size_t(r) * width + c) * per + s) * bytes];
                if (bytes == 1) {
                    *at = v;
                } else {
                    memcpy(at, &wide, 2);
                }
            }
        }
    }
}

// Encodes the test picture through libtiff into a temporary file and returns its bytes, or nothing
// if the file cannot be opened.
std::vector<uint8_t> Write(const Layout& l)
{
    // This setting belongs to the whole process and is not restored here.
    TIFFSetWarningHandler(nullptr);  // of the old deflate's number
    const std::string path = TempPath();
    // The second letter is libtiff's byte order, b for big-endian and l for little-endian; b does
    // not mean binary here.
    TIFF* tiff = TIFFOpen(path.c_str(), l.bigEndian ? "wb" : "wl");
    if (tiff == nullptr) return {};
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, kWidth);
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, kHeight);
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, l.bits);
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, l.samples);
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, l.photometric);
    TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, l.planar ? PLANARCONFIG_SEPARATE : PLANARCONFIG_CONTIG);
    TIFFSetField(tiff, TIFFTAG_COMPRESSION, l.compression);
    // The tag belongs to the LZW and deflate codecs, so it can be set only after the compression
    // has selected one of them.
    if (l.predictor != 1) TIFFSetField(tiff, TIFFTAG_PREDICTOR, l.predictor);
    const uint16_t colours = l.photometric == PHOTOMETRIC_RGB ? 3 : 1;
    // No layout has more than one sample beyond its colours, so a count of 1 is enough and that
    // sample is the alpha.
    if (l.samples > colours) {
        const uint16_t kind = EXTRASAMPLE_UNASSALPHA;
        TIFFSetField(tiff, TIFFTAG_EXTRASAMPLES, 1, &kind);
    }
    const int planes = l.planar ? l.samples : 1;
    std::vector<uint8_t> block;
    if (l.tileSide != 0) {
        TIFFSetField(tiff, TIFFTAG_TILEWIDTH, l.tileSide);
        TIFFSetField(tiff, TIFFTAG_TILELENGTH, l.tileSide);
        for (int p = 0; p < planes; ++p) {
            for (uint32_t y = 0; y < kHeight; y += l.tileSide) {
                for (uint32_t x = 0; x < kWidth; x += l.tileSide) {
                    // Edge tiles are passed at full size, as TIFFWriteTile expects. The block is
                    // refilled before each write because libtiff may swap its bytes in place.
                    Samples(l, x, y, l.tileSide, l.tileSide, p, block);
                    TIFFWriteTile(tiff, block.data(), x, y, 0, uint16_t(p));
                }
            }
        }
    } else {
        TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, l.rowsPerStrip);
        for (int p = 0; p < planes; ++p) {
            // libtiff gathers the scanlines into strips itself. Compressed strips need their rows
            // in order, so one plane is completed before the next begins.
            for (uint32_t y = 0; y < kHeight; ++y) {
                Samples(l, 0, y, kWidth, 1, p, block);
                TIFFWriteScanline(tiff, block.data(), y, uint16_t(p));
            }
        }
    }
    // Closing writes out the last strip and the directory, so the file is complete only after
    // this.
    TIFFClose(tiff);
    return ReadFile(path);
}

// The picture every layout holds.
Picture Expected(const Layout& l)
{
    Picture p;
    p.Allocate(kWidth, kHeight, l.samples == 2 || l.samples == 4);
    for (uint32_t y = 0; y < kHeight; ++y) {
        uint8_t* row = p.Row(y);
        for (uint32_t x = 0; x < kWidth; ++x) {
            if (l.photometric == PHOTOMETRIC_RGB) {
                // Sample 0 is red and goes to byte 2, since the picture's rows are blue, green,
                // red.
                for (int s = 0; s < 3; ++s) row[3 * x + 2 - s] = Value(x, y, s);
            } else {
                // Where white is zero, a stored 0 must come out as 255.
                const uint8_t v = l.photometric == PHOTOMETRIC_MINISWHITE ? 255 - Value(x, y, 0) : Value(x, y, 0);
                row[3 * x] = row[3 * x + 1] = row[3 * x + 2] = v;
            }
            // Alpha is the last sample of the pixel and is packed at kWidth bytes a row, without
            // the colour rows' stride.
            if (p.HasAlpha()) p.alpha[size_t(y) * kWidth + x] = Value(x, y, l.samples - 1);
        }
    }
    return p;
}

DecodeLimits Limits(unsigned threads)
{
    // The second limit is 64 * 2^20 = 67108864. Callers vary only the thread count.
    DecodeLimits limits{kDefaultMaxPixels, uint64_t(64) << 20};
    limits.threads = threads;
    return limits;
}

Picture DecodeWhole(const std::vector<uint8_t>& file, unsigned threads)
{
    ImageSource source(file.data(), file.size(), "layout.tif");
    return DecodeTiff(source, Limits(threads), IgnoreNotice);
}

// Read in bands of `band` rows.
Picture DecodeInBands(const std::vector<uint8_t>& file, unsigned threads, uint32_t band)
{
    // Declared before the reader so that it is destroyed after it.
    ImageSource source(file.data(), file.size(), "layout.tif");
    std::unique_ptr<RowReader> reader = OpenRowReader(source, Limits(threads), IgnoreNotice);
    // This message lacks the "layout.tif: " prefix, so the test of short strips cannot mistake a
    // missing reader for the failure it expects.
    if (!reader) throw FileError("no band reader");
    const PictureHead& head = reader->head();
    Picture p;
    p.Allocate(head.width, head.height, head.alpha);
    for (uint32_t y = 0; y < head.height; y += band) {
        RowBand b;
        b.firstRow = y;
        // The last band is cut to the rows left: 75 rows in bands of 32 are read as 32, 32 and 11.
        b.rows = std::min(band, head.height - y);
        // The band points straight into the picture, so the reader fills the result without a
        // copy.
        b.bgr = p.Row(y);
        b.alpha = head.alpha ? p.alpha.data() + size_t(y) * head.width : nullptr;
        reader->Read(b);
    }
    reader->Finish();
    return p;
}

// A failed ASSERT returns from this function only, and the calling test goes on to its next case.
// The sizes are checked first so that the row comparison stays within both pictures.
void ExpectSame(const Picture& expected, const Picture& got)
{
    ASSERT_EQ(expected.width, got.width);
    ASSERT_EQ(expected.height, got.height);
    ASSERT_EQ(expected.HasAlpha(), got.HasAlpha());
    for (uint32_t y = 0; y < expected.height; ++y) {
        // Compares the 3 * width pixel bytes and leaves out the padding, whose contents are not
        // part of the picture.
        ASSERT_EQ(0, memcmp(expected.Row(y), got.Row(y), 3 * size_t(expected.width))) << "row " << y;
    }
    EXPECT_TRUE(expected.alpha == got.alpha);
}

TEST(TiffBlocks, EveryLayoutGivesItsPixelsWholeAndInBands)
{
    for (const Layout& l : kLayouts) {
        const std::vector<uint8_t> file = Write(l);
        ASSERT_FALSE(file.empty()) << l.name;
        const Picture expected = Expected(l);
        for (unsigned threads : {1u, 8u}) {
            SCOPED_TRACE(std::string(l.name) + " on " + std::to_string(threads) + " threads");
            ExpectSame(expected, DecodeWhole(file, threads));
            // Bands across blocks, a block's height, and many blocks each.
            for (uint32_t band : {1u, 6u, 32u}) ExpectSame(expected, DecodeInBands(file, threads, band));
        }
    }
}

// A picture of deflated strips, each strip's stored bytes made by `store`
// from its samples.
std::vector<uint8_t> WithStrips(std::vector<uint8_t> (*store)(const std::vector<uint8_t>& samples))
{
    const std::string path = TempPath();
    TIFF* tiff = TIFFOpen(path.c_str(), "w");
    if (tiff == nullptr) return {};
    // Used for Samples and the strip height only; the tags libtiff needs are set one by one below.
    const Layout l = {"", COMPRESSION_ADOBE_DEFLATE, 1, 8, PHOTOMETRIC_RGB, 3, false, 0, 8, false};
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, kWidth);
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, kHeight);
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
    TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, l.rowsPerStrip);
    std::vector<uint8_t> samples;
    for (uint32_t y = 0, strip = 0; y < kHeight; y += l.rowsPerStrip, ++strip) {
        // Strips hold 100 * 8 * 3 = 2400 bytes, except the tenth, which starts at row 72 and has 3
        // rows, 900 bytes.
        Samples(l, 0, y, kWidth, std::min(l.rowsPerStrip, kHeight - y), 0, samples);
        std::vector<uint8_t> stored = store(samples);
        // The raw call stores the bytes as given, bypassing libtiff's encoder, which is what lets
        // `store` make strips that libtiff itself would not write.
        TIFFWriteRawStrip(tiff, strip, stored.data(), tmsize_t(stored.size()));
    }
    TIFFClose(tiff);
    return ReadFile(path);
}

std::vector<uint8_t> Deflated(const std::vector<uint8_t>& samples)
{
    // compressBound gives the largest size the result can have. compress2 then puts the actual
    // size in `size`, and the buffer is cut to it.
    std::vector<uint8_t> out(compressBound(uLong(samples.size())));
    uLongf size = uLongf(out.size());
    compress2(out.data(), &size, samples.data(), uLong(samples.size()), 6);
    out.resize(size);
    return out;
}

TEST(TiffBlocks, StripsThatHoldMoreThanTheirSamplesAreCutAsLibtiffCutsThem)
{
    // One valid stream that inflates to the samples twice over, 4800 bytes where a full strip
    // needs 2400.
    auto more = [](const std::vector<uint8_t>& samples) {
        std::vector<uint8_t> longer = samples;
        longer.insert(longer.end(), samples.begin(), samples.end());
        return Deflated(longer);
    };
    // Here the stream itself is exact, and 50 bytes follow its end within the strip.
    auto junkAfter = [](const std::vector<uint8_t>& samples) {
        std::vector<uint8_t> stored = Deflated(samples);
        stored.insert(stored.end(), 50, 0xA5);
        return stored;
    };
    const Layout rgb = {"", 0, 1, 8, PHOTOMETRIC_RGB, 3, false, 0, 8, false};
    // The plus signs turn the lambdas, each of its own type, into plain function pointers, so the
    // list has a single type and matches WithStrips.
    for (auto store : {+more, +junkAfter}) {
        const std::vector<uint8_t> file = WithStrips(store);
        for (unsigned threads : {1u, 8u}) {
            ExpectSame(Expected(rgb), DecodeWhole(file, threads));
            // Bands of 16 rows each take two strips of 8.
            ExpectSame(Expected(rgb), DecodeInBands(file, threads, 16));
        }
    }
}

TEST(TiffBlocks, StripsShortOfTheirSamplesFailNamingTheFile)
{
    auto truncated = [](const std::vector<uint8_t>& samples) {
        std::vector<uint8_t> stored = Deflated(samples);
        stored.resize(stored.size() / 2);
        return stored;
    };
    // The stream is complete and its checksum right, but it inflates to half the bytes the strip
    // needs, so only the length gives it away.
    auto fewerSamples = [](const std::vector<uint8_t>& samples) {
        return Deflated(std::vector<uint8_t>(samples.begin(), samples.begin() + samples.size() / 2));
    };
    auto badChecksum = [](const std::vector<uint8_t>& samples) {
        std::vector<uint8_t> stored = Deflated(samples);
        // A zlib stream ends with its Adler-32 checksum, so this flips a bit of the checksum and
        // leaves the compressed data intact.
        stored.back() ^= 1;
        return stored;
    };
    for (auto store : {+truncated, +fewerSamples, +badChecksum}) {
        const std::vector<uint8_t> file = WithStrips(store);
        for (unsigned threads : {1u, 8u}) {
            for (int banded = 0; banded < 2; ++banded) {
                try {
                    banded ? DecodeInBands(file, threads, 16) : DecodeWhole(file, threads);
                    // Reached only when nothing was thrown. It records the failure and lets the
                    // remaining cases run.
                    ADD_FAILURE() << "decoded";
                } catch (const FileError& e) {
                    // 12 is the length of "layout.tif: ", the name both decode helpers give their
                    // source; the rest of the message is left open.
                    EXPECT_EQ(0, strncmp(e.what(), "layout.tif: ", 12)) << e.what();
                }
            }
        }
    }
}

}  // namespace

namespace {

// JPEG-compressed YCbCr, read as RGB by libtiff on each thread's handle:
// the same pixels on any number of threads, whole and in bands.
TEST(TiffBlocks, JpegBlocksGiveTheSamePixelsOnEveryThreadCount)
{
    const Layout rgb = {"", 0, 1, 8, PHOTOMETRIC_RGB, 3, false, 0, 16, false};
    const std::string path = TempPath();
    TIFF* tiff = TIFFOpen(path.c_str(), "w");
    ASSERT_NE(tiff, nullptr);
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, kWidth);
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, kHeight);
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_JPEG);
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_YCBCR);
    // Lets libtiff take RGB rows and convert them to YCbCr itself. The setting belongs to the JPEG
    // codec, so the compression must be set first.
    TIFFSetField(tiff, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
    // With libtiff's default 2 by 2 chroma subsampling, JPEG strips must be a multiple of 16 rows
    // high; only the last may be shorter.
    TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, 16);
    std::vector<uint8_t> row;
    for (uint32_t y = 0; y < kHeight; ++y) {
        Samples(rgb, 0, y, kWidth, 1, 0, row);
        TIFFWriteScanline(tiff, row.data(), y, 0);
    }
    TIFFClose(tiff);
    const std::vector<uint8_t> file = ReadFile(path);
    // JPEG is lossy, so the reference is a whole decode on one thread and not the values that were
    // written.
    const Picture one = DecodeWhole(file, 1);
    for (unsigned threads : {1u, 8u}) {
        ExpectSame(one, DecodeWhole(file, threads));
        // Bands of 6 do not line up with strips of 16: the band of rows 12 to 17 needs both the
        // first strip and the second.
        ExpectSame(one, DecodeInBands(file, threads, 6));
    }
}

// A band writer left before its last band, as when the reader fails, ends
// its strips' run without waiting for rows that never come.
TEST(TiffBlocks, AWriterLeftUnfinishedEnds)
{
    const Layout rgb = {"", 0, 1, 8, PHOTOMETRIC_RGB, 3, false, 0, 8, false};
    Picture p = Expected(rgb);
    PictureHead head;
    head.width = p.width;
    head.height = p.height;
    for (unsigned threads : {1u, 8u}) {
        // At most two bands of 8 rows are given, 16 of the 75, so the picture is never complete.
        for (uint32_t given : {0u, 1u, 2u}) {
            FILE* f = tmpfile();
            ASSERT_NE(f, nullptr);
            EncodeSettings settings;
            settings.threads = threads;
            std::unique_ptr<RowWriter> writer = CreateRowWriter(ImageFormat::kTiff, head, settings, UINT64_MAX, f, "w");
            RowBand band;
            band.rows = 8;
            for (uint32_t i = 0; i < given; ++i, band.firstRow += 8) {
                band.bgr = p.Row(band.firstRow);
                writer->Write(band);
            }
            // Destroying the writer without Finish is the step under test, which passes if this
            // returns. It comes before fclose because the writer was given `f`.
            writer.reset();
            fclose(f);
        }
    }
}

}  // namespace

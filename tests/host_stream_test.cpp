// hlsadjust reading, filtering and writing a picture a band of rows at a
// time: the bytes of the whole-picture path for every pair of formats, at
// any thread count, in memory that does not grow with the picture's height.
#include <stdio.h>

#include <string>
#include <vector>

#include "host_cli.h"

namespace {

std::vector<uint8_t> Encoded(const Picture& picture, ImageFormat format, unsigned threads)
{
    EncodeSettings settings;
    settings.threads = threads;
    FILE* f = tmpfile();
    EncodeImage(picture, format, settings, f, "expected");
    // A TIFF writer ends where it last wrote, which need not be the end.
    fseek(f, 0, SEEK_END);
    std::vector<uint8_t> bytes(size_t(ftell(f)));
    rewind(f);
    if (fread(bytes.data(), 1, bytes.size(), f) != bytes.size()) bytes.clear();
    fclose(f);
    return bytes;
}

const char* const kFormats[] = {"png", "jpg", "tif", "bmp", "ppm"};

TEST_F(HostCli, StreamedFilesAreWhatTheWholePathWrites)
{
    const hlscolor::HlsAdjustment adjustment{30, -10, 20};
    // Several bands at each thread count, rows that need padding, and alpha.
    for (bool alpha : {false, true}) {
        const Picture sample = Sample(301, 1500, alpha);
        for (const char* from : kFormats) {
            const std::string input = std::string("in.") + from;
            ImageFormat inputFormat;
            ASSERT_TRUE(FormatFromExtension(input, inputFormat));
            if (alpha && !FormatKeepsAlpha(inputFormat)) continue;
            Save(sample, input);
            const Picture expected = Adjusted(Load(input), adjustment);
            for (const char* to : kFormats) {
                const std::string output = std::string("out.") + to;
                ImageFormat format;
                ASSERT_TRUE(FormatFromExtension(output, format));
                for (unsigned threads : {1u, 5u}) {
                    SCOPED_TRACE(input + " -> " + output + (alpha ? " with alpha" : "") + " on " +
                                 std::to_string(threads) + " threads");
                    const Result r = Run({"--hue", "30", "--lightness", "-10", "--saturation", "20", "--force",
                                          "--quiet", "--threads", std::to_string(threads), Path(input), Path(output)});
                    ASSERT_EQ(r.status, 0) << r.errors;
                    EXPECT_TRUE(ReadBytes(output) == Encoded(expected, format, threads));
                }
            }
        }
    }
}

// The picture a few bands would hold, against one sixteen times as tall:
// the whole picture would take 48 MB more.
TEST_F(HostCli, StreamedMemoryDoesNotGrowWithHeight)
{
#if defined(HLSFILTER_SANITIZED)
    GTEST_SKIP() << "a sanitizer's allocator keeps freed memory a while";
#endif
    const char* const pairs[][2] = {{"ppm", "ppm"}, {"ppm", "bmp"}, {"jpg", "jpg"}, {"png", "png"}, {"tif", "tif"}};
    for (const auto& pair : pairs) {
        double peak[2];
        for (int tall = 0; tall < 2; ++tall) {
            const std::string input = std::string(tall ? "tall." : "short.") + pair[0];
            const std::string output = std::string("out.") + pair[1];
            Save(Sample(1000, tall ? 16000 : 1000, false), input);
            const Result r = Run({"--hue", "30", "--threads", "2", "--force", Path(input), Path(output)});
            ASSERT_EQ(r.status, 0) << r.errors;
            peak[tall] = r.peakMiB;
            if (tall) {
                // The limit counts what streaming holds, not the whole
                // picture, and takes narrower bands where all threads' would
                // not fit: the same bytes.
                const std::vector<uint8_t> written = ReadBytes(output);
                const Result fits = Run({"--hue", "30", "--threads", "8", "--max-memory", "16M", "--force",
                                         Path(input), Path(output)});
                EXPECT_EQ(fits.status, 0) << fits.errors;
                EXPECT_TRUE(ReadBytes(output) == written);
                const Result whole = Run({"--hue", "30", "--threads", "2", "--max-memory", "16M", "--force",
                                          Path(input), Path("out.webp")});
                EXPECT_EQ(whole.status, 1);
                EXPECT_NE(whole.errors.find("--max-memory"), std::string::npos) << whole.errors;
            }
            unlink(Path(input).c_str());
        }
        EXPECT_LE(peak[1], 1.3 * peak[0]) << pair[0] << " -> " << pair[1] << ": " << peak[0] << " MiB, then "
                                          << peak[1] << " MiB";
    }
}

}  // namespace

namespace {

// BMP rows go bottom up: to a pipe, which cannot seek, the picture is
// written whole, to the same bytes as to a file.
TEST_F(HostCli, BmpToAPipeIsWrittenWhole)
{
    Save(Sample(301, 1500, false), "in.png");
    ASSERT_EQ(Run({"--hue", "30", Path("in.png"), Path("file.bmp")}).status, 0);
    const std::string command = std::string(HLSADJUST_PATH) + " --hue 30 --format bmp '" + Path("in.png") +
                                "' - | cat > '" + Path("pipe.bmp") + "'";
    ASSERT_EQ(system(command.c_str()), 0);
    EXPECT_TRUE(ReadBytes("pipe.bmp") == ReadBytes("file.bmp"));
}

}  // namespace

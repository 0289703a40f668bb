// End-to-end tests of hlsadjust: the built program on generated files, its
// pixels compared with the library called directly.
#include <dirent.h>
#include <fcntl.h>
#include <png.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "codec.h"
#include "hls_adjust.h"
#include "hls_image.h"

extern char** environ;

namespace {

struct Result {
    int status;
    std::string errors;
};

class HostCli : public testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/hlsadjust-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override
    {
        const std::string command = "rm -rf '" + dir_ + "'";
        EXPECT_EQ(system(command.c_str()), 0);
    }

    std::string Path(const std::string& name) const { return dir_ + "/" + name; }

    Result Run(std::vector<std::string> args) const
    {
        args.insert(args.begin(), HLSADJUST_PATH);
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(&a[0]);
        argv.push_back(nullptr);
        const std::string errorsPath = Path(".stderr");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 2, errorsPath.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        pid_t pid;
        Result result{-1, ""};
        if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) {
            int status = 0;
            waitpid(pid, &status, 0);
            result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        posix_spawn_file_actions_destroy(&actions);
        FILE* f = fopen(errorsPath.c_str(), "rb");
        for (int c; f && (c = fgetc(f)) != EOF;) result.errors += char(c);
        if (f) fclose(f);
        unlink(errorsPath.c_str());
        return result;
    }

    std::set<std::string> Files() const
    {
        std::set<std::string> names;
        DIR* d = opendir(dir_.c_str());
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] != '.' || strlen(e->d_name) > 2) names.insert(e->d_name);
        }
        closedir(d);
        names.erase(".");
        names.erase("..");
        return names;
    }

    void Write(const std::string& name, const std::vector<uint8_t>& bytes) const
    {
        FILE* f = fopen(Path(name).c_str(), "wb");
        ASSERT_NE(f, nullptr);
        fwrite(bytes.data(), 1, bytes.size(), f);
        fclose(f);
    }

    std::vector<uint8_t> ReadBytes(const std::string& name) const
    {
        std::vector<uint8_t> bytes;
        FILE* f = fopen(Path(name).c_str(), "rb");
        for (int c; f && (c = fgetc(f)) != EOF;) bytes.push_back(uint8_t(c));
        if (f) fclose(f);
        return bytes;
    }

    void Save(const Picture& picture, const std::string& name) const
    {
        ImageFormat format;
        ASSERT_TRUE(FormatFromExtension(name, format));
        FILE* f = fopen(Path(name).c_str(), "wb");
        ASSERT_NE(f, nullptr);
        EncodeImage(picture, format, 95, f, name);
        fclose(f);
    }

    Picture Load(const std::string& name) const
    {
        ImageSource source(Path(name));
        return DecodeImage(source, DecodeLimits{1u << 28}, [](const std::string&) {});
    }

    std::string dir_;
};

// A picture with smooth gradients and some noise; odd sizes exercise padding.
Picture Sample(uint32_t width, uint32_t height, bool alpha)
{
    Picture p;
    p.Allocate(width, height, alpha);
    uint32_t seed = 12345;
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x) {
            seed = seed * 1103515245 + 12345;
            uint8_t* px = p.Row(y) + 3 * size_t(x);
            px[0] = uint8_t(x * 255 / width + (seed >> 28));
            px[1] = uint8_t(y * 255 / height);
            px[2] = uint8_t((x + y) * 3 + (seed >> 30));
            if (alpha) p.alpha[size_t(y) * width + x] = uint8_t(seed >> 24);
        }
    }
    return p;
}

Picture Adjusted(Picture p, const hlscolor::HlsAdjustment& a)
{
    hlscolor::AdjustImage(hlscolor::HlsKernel::kScalar, a, int32_t(p.width), int32_t(p.height), p.bgr.data(), p.bgr.data());
    return p;
}

void ExpectSamePixels(const Picture& a, const Picture& b)
{
    ASSERT_EQ(a.width, b.width);
    ASSERT_EQ(a.height, b.height);
    for (uint32_t y = 0; y < a.height; ++y) {
        ASSERT_EQ(0, memcmp(a.Row(y), b.Row(y), 3 * size_t(a.width))) << "row " << y;
    }
    EXPECT_EQ(a.alpha, b.alpha);
}

TEST_F(HostCli, AdjustsEveryFormatLikeTheLibrary)
{
    const hlscolor::HlsAdjustment adjustment{30, -10, 20};
    const char* const cases[][2] = {
        {"in.png", "out.png"}, {"in.bmp", "out.bmp"}, {"in.ppm", "out.ppm"},
        {"in.ppm", "out.png"}, {"in.png", "out.bmp"},
    };
    const Picture sample = Sample(37, 23, false);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c[0]) + " -> " + c[1]);
        Save(sample, c[0]);
        const Result r = Run({"--hue", "30", "--lightness", "-10", "--saturation", "20", "--force",
                              Path(c[0]), Path(c[1])});
        ASSERT_EQ(r.status, 0) << r.errors;
        ExpectSamePixels(Load(c[1]), Adjusted(sample, adjustment));
    }

    // JPEG: compare with the library applied to the decoded input.
    Save(sample, "in.jpg");
    ASSERT_EQ(Run({"--params", "HLS  HVAL30 LVAL-10 SVAL20;", Path("in.jpg"), Path("j.png")}).status, 0);
    ExpectSamePixels(Load("j.png"), Adjusted(Load("in.jpg"), adjustment));
    ASSERT_EQ(Run({"--quality", "80", Path("in.png"), Path("out.jpg")}).status, 0);
    EXPECT_EQ(Load("out.jpg").width, 37u);
}

TEST_F(HostCli, AlphaPassesThroughUntouched)
{
    const Picture sample = Sample(19, 11, true);
    for (const char* name : {"a.png", "a.bmp"}) {
        SCOPED_TRACE(name);
        Save(sample, name);
        const std::string out = std::string("out-") + name;
        ASSERT_EQ(Run({"--saturation", "-60", Path(name), Path(out)}).status, 0);
        ExpectSamePixels(Load(out), Adjusted(sample, {0, 0, -60}));
    }
}

TEST_F(HostCli, ThreadCountDoesNotChangeTheOutput)
{
    Save(Sample(301, 203, false), "in.png");
    ASSERT_EQ(Run({"--hue", "-75", "--threads", "1", Path("in.png"), Path("one.ppm")}).status, 0);
    ASSERT_EQ(Run({"--hue", "-75", "--threads", "7", Path("in.png"), Path("seven.ppm")}).status, 0);
    EXPECT_EQ(ReadBytes("one.ppm"), ReadBytes("seven.ppm"));
}

// PNG colour types other than 8-bit RGB, written with libpng's simple API.
void WritePng(const std::string& path, uint32_t format, uint32_t w, uint32_t h, const void* data,
              const void* colormap = nullptr, int entries = 0)
{
    png_image image;
    memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    image.width = w;
    image.height = h;
    image.format = format;
    image.colormap_entries = entries;
    ASSERT_TRUE(png_image_write_to_file(&image, path.c_str(), 0, data, 0, colormap)) << image.message;
}

TEST_F(HostCli, ReadsEveryPngColourType)
{
    const uint8_t grey[4] = {0, 85, 170, 255};
    const uint8_t greyAlpha[8] = {10, 1, 20, 2, 30, 3, 40, 4};
    const uint8_t palette[6] = {200, 100, 50, 1, 2, 3};  // RGB entries
    const uint8_t indices[4] = {0, 1, 1, 0};
    const uint16_t deep[12] = {0, 65535, 32768, 257, 514, 771, 65535, 0, 0, 1000, 2000, 3000};
    WritePng(Path("grey.png"), PNG_FORMAT_GRAY, 2, 2, grey);
    WritePng(Path("ga.png"), PNG_FORMAT_GA, 2, 2, greyAlpha);
    WritePng(Path("pal.png"), PNG_FORMAT_RGB_COLORMAP, 2, 2, indices, palette, 2);
    WritePng(Path("deep.png"), PNG_FORMAT_LINEAR_RGB, 2, 2, deep);

    struct Case {
        const char* name;
        std::vector<uint8_t> bgr;  // 2 x 2, unpadded
        std::vector<uint8_t> alpha;
    };
    const Case cases[] = {
        {"grey.png", {0, 0, 0, 85, 85, 85, 170, 170, 170, 255, 255, 255}, {}},
        {"ga.png", {10, 10, 10, 20, 20, 20, 30, 30, 30, 40, 40, 40}, {1, 2, 3, 4}},
        {"pal.png", {50, 100, 200, 3, 2, 1, 3, 2, 1, 50, 100, 200}, {}},
        {"deep.png", {128, 255, 0, 3, 2, 1, 0, 0, 255, 12, 8, 4}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Result r = Run({Path(c.name), Path(std::string("out-") + c.name)});
        ASSERT_EQ(r.status, 0) << r.errors;
        EXPECT_EQ(r.errors.find("16-bit") != std::string::npos, c.name == std::string("deep.png"))
            << r.errors;
        Picture expected;
        expected.Allocate(2, 2, !c.alpha.empty());
        for (int y = 0; y < 2; ++y) memcpy(expected.Row(y), &c.bgr[6 * y], 6);
        expected.alpha.assign(c.alpha.begin(), c.alpha.end());
        ExpectSamePixels(Load(std::string("out-") + c.name), Adjusted(expected, {0, 0, 0}));
    }
}

TEST_F(HostCli, ConvertsToAndFromPackedHls)
{
    const Picture sample = Sample(33, 17, false);
    Save(sample, "in.png");
    ASSERT_EQ(Run({"to-hls", Path("in.png"), Path("hls.png")}).status, 0);
    Picture packed = sample;
    RgbToHlsImage(packed.width, packed.height, packed.bgr.data(), packed.bgr.data());
    const Picture stored = Load("hls.png");
    for (uint32_t y = 0; y < packed.height; ++y) {
        for (uint32_t x = 0; x < packed.width; ++x) {
            const uint8_t* p = packed.Row(y) + 3 * x;
            const uint8_t* s = stored.Row(y) + 3 * x;
            ASSERT_TRUE(s[2] == p[0] && s[1] == p[1] && s[0] == p[2]) << x << "," << y;
        }
    }
    ASSERT_EQ(Run({"from-hls", Path("hls.png"), Path("back.png")}).status, 0);
    HlsToRgbImage(packed.width, packed.height, packed.bgr.data(), packed.bgr.data());
    ExpectSamePixels(Load("back.png"), packed);
    EXPECT_EQ(Run({"to-hls", Path("in.png"), Path("hls.jpg")}).status, 1);
}

TEST_F(HostCli, BatchGoesOnPastABadFile)
{
    mkdir(Path("out").c_str(), 0700);
    const Picture sample = Sample(8, 8, false);
    Save(sample, "a.png");
    Save(sample, "c.bmp");
    Write("b.png", {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0});
    const Result r = Run({"-o", Path("out"), "--hue", "90", Path("a.png"), Path("b.png"),
                          Path("c.bmp")});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.errors.find("b.png"), std::string::npos) << r.errors;
    EXPECT_NE(r.errors.find("adjusted 2 of 3 files"), std::string::npos) << r.errors;
    ExpectSamePixels(Load("out/a.png"), Adjusted(sample, {90, 0, 0}));
    ExpectSamePixels(Load("out/c.bmp"), Adjusted(sample, {90, 0, 0}));
    EXPECT_FALSE(Run({"-o", Path("out"), "--format", "ppm", "-q", Path("a.png")}).status);
    EXPECT_EQ(Load("out/a.ppm").width, 8u);
}

TEST_F(HostCli, InPlaceOnlyWhenAsked)
{
    const Picture sample = Sample(5, 4, false);
    Save(sample, "a.png");
    EXPECT_EQ(Run({Path("a.png"), Path("a.png")}).status, 1);
    ExpectSamePixels(Load("a.png"), sample);
    ASSERT_EQ(Run({"--in-place", "--lightness", "20", Path("a.png")}).status, 0);
    ExpectSamePixels(Load("a.png"), Adjusted(sample, {0, 20, 0}));
}

TEST_F(HostCli, ErrorsNameTheProblemAndLeaveNoFile)
{
    Save(Sample(4, 4, false), "ok.png");
    const std::vector<uint8_t> png = ReadBytes("ok.png");
    Write("truncated.png", std::vector<uint8_t>(png.begin(), png.begin() + png.size() / 2));
    Save(Sample(64, 64, false), "big.jpg");
    const std::vector<uint8_t> jpeg = ReadBytes("big.jpg");
    Write("truncated.jpg", std::vector<uint8_t>(jpeg.begin(), jpeg.begin() + jpeg.size() / 2));
    Write("text.png", {'h', 'e', 'l', 'l', 'o'});
    Write("bad.bmp", {'B', 'M', 1, 2, 3});
    Write("exists.png", {1});
    const std::string missingPlugin = Path("nowhere.so");

    struct Case {
        std::vector<std::string> args;
        int status;
        const char* message;
    };
    const Case cases[] = {
        {{Path("missing.png"), Path("o1.png")}, 1, "missing.png: cannot open"},
        {{Path("truncated.png"), Path("o2.png")}, 1, "truncated.png: corrupt PNG"},
        {{Path("truncated.jpg"), Path("o3.png")}, 1, "truncated.jpg: corrupt or truncated JPEG"},
        {{Path("text.png"), Path("o4.png")}, 1, "text.png: unknown image format"},
        {{Path("bad.bmp"), Path("o5.png")}, 1, "bad.bmp: truncated BMP header"},
        {{"--max-pixels", "15", Path("ok.png"), Path("o6.png")}, 1, "above the limit of 15"},
        {{Path("ok.png"), Path("o7.gif")}, 1, "o7.gif: unknown output format"},
        {{Path("ok.png"), Path("exists.png")}, 1, "exists.png: already exists"},
        {{"--plugin", missingPlugin, Path("ok.png"), Path("o8.png")}, 3, "cannot load plug-in"},
        {{"--plugin", FAKE_NO_FACTORY_PATH, Path("ok.png"), Path("o9.png")}, 3,
         "has no CreateInstance function"},
        {{"--plugin", FAKE_WRONG_ID_PATH, Path("ok.png"), Path("o10.png")}, 3,
         "identifier \"ATHR\", expected \"HLS \""},
        {{"--hue", "abc", Path("ok.png"), Path("o11.png")}, 2, "--hue: 'abc' is not a whole number"},
        {{"--saturation", "99999999999", Path("ok.png"), Path("o12.png")}, 2, "out of range"},
        {{"--frobnicate", Path("ok.png"), Path("o13.png")}, 2, "unknown option --frobnicate"},
        {{Path("ok.png")}, 2, "expected INPUT and OUTPUT"},
        {{"--params", "HLS  HVAL5", Path("ok.png"), Path("o14.png")}, 2, "ends with ';'"},
    };
    const std::set<std::string> before = Files();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        const Result r = Run(c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_NE(r.errors.find(c.message), std::string::npos) << r.errors;
        EXPECT_EQ(std::count(r.errors.begin(), r.errors.end(), '\n'), 1) << r.errors;
        EXPECT_EQ(Files(), before);
    }
    EXPECT_EQ(ReadBytes("exists.png"), std::vector<uint8_t>{1});
}

TEST_F(HostCli, PrintsTheRecordAndValuesBeyondAHundredPass)
{
    const std::string out = Path("record.txt");
    const std::string command = std::string(HLSADJUST_PATH) +
                                " --hue 30 --lightness 150 --saturation -20 --print-params > " + out;
    ASSERT_EQ(system(command.c_str()), 0);
    const std::vector<uint8_t> bytes = ReadBytes("record.txt");
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "HLS  HVAL30 LVAL150 SVAL-20;\n");
}

TEST_F(HostCli, DemoWritesTheChart)
{
    const Result r = Run({"--hue", "120", "--demo", Path("demo.png")});
    ASSERT_EQ(r.status, 0) << r.errors;
    const Picture demo = Load("demo.png");
    EXPECT_GT(demo.width, 1000u);
    EXPECT_GT(demo.height, 300u);
}

}  // namespace

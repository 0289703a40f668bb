// The adapter's functions called directly, as a frei0r host calls them.
#include <dlfcn.h>
#include <fenv.h>
#include <string.h>

#include <string>
#include <vector>

// frei0r.h declares C functions without saying so.
extern "C" {
#include <frei0r.h>
}
#include <gtest/gtest.h>

#include "hls_filter.h"

namespace {

// Loads the built adapter as a shared library and checks its C entry points against the library's
// own filter. The fixture holds the resolved function pointers, and each test runs on a freshly
// loaded copy of them. The rendering tests push one generated frame through an instance and
// compare the output, alpha included, with what a directly driven filter makes of the same pixels.
// An instance must be constructed before any other call on it and destructed while the library is
// still loaded.
struct Adapter {
    Adapter()
    {
        // RTLD_NOW resolves the adapter's undefined functions here, so a missing one fails the
        // load instead of stopping a test halfway.
        library = dlopen(HLS_FREI0R_PATH, RTLD_NOW | RTLD_LOCAL);
        // Returning before any dlsym call leaves the dlopen error for SetUp to print through
        // dlerror.
        if (library == nullptr) return;
        init = reinterpret_cast<int (*)()>(dlsym(library, "f0r_init"));
        info = reinterpret_cast<void (*)(f0r_plugin_info_t*)>(dlsym(library, "f0r_get_plugin_info"));
        paramInfo = reinterpret_cast<void (*)(f0r_param_info_t*, int)>(dlsym(library, "f0r_get_param_info"));
        construct = reinterpret_cast<f0r_instance_t (*)(unsigned, unsigned)>(dlsym(library, "f0r_construct"));
        destruct = reinterpret_cast<void (*)(f0r_instance_t)>(dlsym(library, "f0r_destruct"));
        set = reinterpret_cast<void (*)(f0r_instance_t, f0r_param_t, int)>(dlsym(library, "f0r_set_param_value"));
        get = reinterpret_cast<void (*)(f0r_instance_t, f0r_param_t, int)>(dlsym(library, "f0r_get_param_value"));
        // dlsym returns an untyped pointer, so the compiler cannot check these signatures: a
        // change to an entry point in the adapter must be repeated here by hand.
        update = reinterpret_cast<void (*)(f0r_instance_t, double, const uint32_t*, uint32_t*)>(
            dlsym(library, "f0r_update"));
    }
    ~Adapter()
    {
        if (library) dlclose(library);
    }
    void* library = nullptr;
    int (*init)() = nullptr;
    void (*info)(f0r_plugin_info_t*) = nullptr;
    void (*paramInfo)(f0r_param_info_t*, int) = nullptr;
    f0r_instance_t (*construct)(unsigned, unsigned) = nullptr;
    void (*destruct)(f0r_instance_t) = nullptr;
    void (*set)(f0r_instance_t, f0r_param_t, int) = nullptr;
    void (*get)(f0r_instance_t, f0r_param_t, int) = nullptr;
    void (*update)(f0r_instance_t, double, const uint32_t*, uint32_t*) = nullptr;
};

// A frame of BGRA pixels with varying alpha, 16-byte aligned as frei0r asks.
std::vector<uint32_t> Frame(unsigned width, unsigned height)
{
    std::vector<uint32_t> frame(size_t(width) * height);
    uint32_t seed = 5;
    for (uint32_t& pixel : frame) {
        // Unsigned arithmetic wraps modulo 2^32, and the fixed seed gives the same frame on every
        // run; the first pixel is 5 * 1103515245 + 12345, wrapped to 1222621274.
        seed = seed * 1103515245 + 12345;
        pixel = seed;
    }
    return frame;
}

// What the library itself makes of the frame under a record.
std::vector<uint32_t> Expected(const std::vector<uint32_t>& frame, unsigned width, unsigned height,
                               const char* record)
{
    HlsFilter filter;
    filter.SetParams(record);
    const size_t stride = size_t(RowStride(width));
    std::vector<uint8_t> pixels(stride * height);
    const uint8_t* in = reinterpret_cast<const uint8_t*>(frame.data());
    for (unsigned y = 0; y < height; ++y)
        for (unsigned x = 0; x < width; ++x) memcpy(&pixels[y * stride + 3 * x], in + 4 * (y * width + x), 3);
    filter.Process(int32_t(width), int32_t(height), pixels.data(), pixels.data(), 0);
    // Starting from a copy of the input keeps every alpha byte, since the loop below overwrites
    // only the first three bytes of each pixel.
    std::vector<uint32_t> out = frame;
    uint8_t* o = reinterpret_cast<uint8_t*>(out.data());
    for (unsigned y = 0; y < height; ++y)
        for (unsigned x = 0; x < width; ++x) memcpy(o + 4 * (y * width + x), &pixels[y * stride + 3 * x], 3);
    return out;
}

class Frei0rAdapter : public testing::Test {
protected:
    // A fatal failure here keeps the test body from running, so the bodies use the pointers
    // without checking them again.
    void SetUp() override
    {
        ASSERT_NE(adapter.library, nullptr) << dlerror();
        ASSERT_NE(adapter.update, nullptr);
        ASSERT_EQ(adapter.init(), 1);
    }
    Adapter adapter;
};

TEST_F(Frei0rAdapter, DescribesItself)
{
    f0r_plugin_info_t info;
    adapter.info(&info);
    EXPECT_STREQ(info.name, "hls");
    EXPECT_EQ(info.color_model, F0R_COLOR_MODEL_BGRA8888);
    EXPECT_EQ(info.plugin_type, F0R_PLUGIN_TYPE_FILTER);
    // Fatal on a mismatch, because the loop below relies on exactly four parameters, in the order
    // of the adapter's Parameter enum.
    ASSERT_EQ(info.num_params, 4);
    const char* names[] = {"hue", "lightness", "saturation", "params"};
    const int types[] = {F0R_PARAM_DOUBLE, F0R_PARAM_DOUBLE, F0R_PARAM_DOUBLE, F0R_PARAM_STRING};
    for (int i = 0; i < 4; ++i) {
        f0r_param_info_t p;
        adapter.paramInfo(&p, i);
        EXPECT_STREQ(p.name, names[i]);
        EXPECT_EQ(p.type, types[i]);
    }
}

TEST_F(Frei0rAdapter, UpdatesLikeTheLibraryWithAlphaUntouched)
{
    struct Case {
        unsigned width, height;
        double hue, lightness, saturation;
        const char* record;
    };
    // Each record is what the adapter should derive from the three values: hue 0.6 gives (0.6 -
    // 0.5) * 2 * 180 = 36, lightness 0.45 gives -10 and saturation 0.7 gives 40.
    const Case cases[] = {
        {7, 5, 0.6, 0.45, 0.7, "HLS  HVAL36 LVAL-10 SVAL40;"},
        {16, 3, 0.5, 0.5, 0.5, "HLS  HVAL0 LVAL0 SVAL0;"},
        {1, 1, 0.0, 1.0, 0.0, "HLS  HVAL-180 LVAL100 SVAL-100;"},
        {33, 9, 1.5, -2.0, 0.25, "HLS  HVAL180 LVAL-100 SVAL-50;"},  // clamped to 0..1
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.record);
        f0r_instance_t instance = adapter.construct(c.width, c.height);
        ASSERT_NE(instance, nullptr);
        double values[3] = {c.hue, c.lightness, c.saturation};
        // Every call reapplies all three values, so the filter holds the full combination after
        // the last one.
        for (int i = 0; i < 3; ++i) adapter.set(instance, &values[i], i);
        const std::vector<uint32_t> frame = Frame(c.width, c.height);
        std::vector<uint32_t> out(frame.size());
        adapter.update(instance, 0.0, frame.data(), out.data());
        EXPECT_EQ(out, Expected(frame, c.width, c.height, c.record));
        for (int i = 0; i < 3; ++i) {
            // -1 lies outside 0 to 1, so a getter that writes nothing fails the comparison.
            double value = -1;
            adapter.get(instance, &value, i);
            EXPECT_EQ(value, std::min(1.0, std::max(0.0, values[i])));
        }
        adapter.destruct(instance);
    }
}

TEST_F(Frei0rAdapter, ARecordTakesPrecedence)
{
    f0r_instance_t instance = adapter.construct(9, 4);
    ASSERT_NE(instance, nullptr);
    double hue = 0.9;
    adapter.set(instance, &hue, 0);
    std::string record = "HLS  SVAL-30;";
    const char* text = record.c_str();
    // A string parameter is passed as the address of a char pointer, not as the pointer itself.
    adapter.set(instance, &text, 3);
    record.assign("garbage");  // the adapter keeps its own copy
    const std::vector<uint32_t> frame = Frame(9, 4);
    std::vector<uint32_t> out(frame.size());
    adapter.update(instance, 1.0, frame.data(), out.data());
    // The hue of 0.9 must leave no trace: the adapter sets all three adjustments to zero before it
    // applies a record that names only SVAL.
    EXPECT_EQ(out, Expected(frame, 9, 4, "HLS  SVAL-30;"));
    char* stored = nullptr;
    // The pointer returned is the instance's own string, so it is not freed here and holds only
    // until the next record is set or the instance is destructed.
    adapter.get(instance, &stored, 3);
    EXPECT_STREQ(stored, "HLS  SVAL-30;");

    const char* empty = "";  // an empty record gives the values back their say
    adapter.set(instance, &empty, 3);
    adapter.update(instance, 2.0, frame.data(), out.data());
    // The hue set at the start was kept while the record ruled: (0.9 - 0.5) * 2 * 180 = 144.
    EXPECT_EQ(out, Expected(frame, 9, 4, "HLS  HVAL144;"));
    adapter.destruct(instance);
}

TEST_F(Frei0rAdapter, KeepsTheHostsFloatingPointEnvironment)
{
    f0r_instance_t instance = adapter.construct(12, 6);
    ASSERT_NE(instance, nullptr);
    double saturation = 0.8;
    adapter.set(instance, &saturation, 2);
    const std::vector<uint32_t> frame = Frame(12, 6);
    std::vector<uint32_t> out(frame.size());
    // Changed only after construction and parameter setting, so that of the adapter's calls just
    // update runs under upward rounding.
    ASSERT_EQ(fesetround(FE_UPWARD), 0);
    adapter.update(instance, 0.0, frame.data(), out.data());
    // Read before the mode is restored, and restored before the checks, so that Expected computes
    // under rounding to nearest and later tests are not affected.
    const int rounding = fegetround();
    fesetround(FE_TONEAREST);
    EXPECT_EQ(rounding, FE_UPWARD);
    EXPECT_EQ(out, Expected(frame, 12, 6, "HLS  SVAL60;"));
    adapter.destruct(instance);
}

}  // namespace

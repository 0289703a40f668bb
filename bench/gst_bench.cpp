// The GStreamer element hlsadjust beside videobalance (hue and saturation
// changed) and identity (which passes frames on untouched), each alone in
// GStreamer's test harness, on 1920 x 1080 and 3840 x 2160 frames of
// scattered colours in BGRx and BGR. Each iteration pushes one frame through
// the element and takes it back: the rate reads as frames per second, the
// time as milliseconds a frame. hlsadjust runs on one thread and on every
// core.
//
// Usage: gst_bench [PLUGIN] [benchmark flags]; PLUGIN defaults to the build
// tree's libgsthlsadjust.so.
#include <stdio.h>
#include <string.h>

#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <gst/check/gstharness.h>
#include <gst/gst.h>

namespace {

struct Size {
    int width, height;
};
constexpr Size kSizes[] = {{1920, 1080}, {3840, 2160}};
const char* const kFormats[] = {"BGRx", "BGR"};

// One frame of GStreamer's default layout, scattered colours in every byte.
GstBuffer* Frame(const char* format, Size size)
{
    const size_t pixelBytes = strcmp(format, "BGR") == 0 ? 3 : 4;
    const size_t stride = (pixelBytes * size_t(size.width) + 3) & ~size_t(3);
    std::vector<uint8_t> bytes(stride * size_t(size.height));
    uint32_t state = 9;
    for (uint8_t& byte : bytes) {
        state = state * 1664525u + 1013904223u;
        byte = uint8_t(state >> 24);
    }
    return gst_buffer_new_memdup(bytes.data(), bytes.size());
}

// element is a gst-launch description of one element with its properties.
void Element(benchmark::State& state, std::string element, const char* format, Size size)
{
    GstHarness* harness = gst_harness_new_parse(element.c_str());
    char caps[160];
    snprintf(caps, sizeof caps, "video/x-raw,format=%s,width=%d,height=%d,framerate=30/1", format,
             size.width, size.height);
    gst_harness_set_caps_str(harness, caps, caps);
    GstBuffer* frame = Frame(format, size);
    for (auto _ : state) {
        frame = gst_harness_push_and_pull(harness, frame);
        if (frame == nullptr) {
            state.SkipWithError("the element returned no frame");
            break;
        }
    }
    if (frame != nullptr) gst_buffer_unref(frame);
    gst_harness_teardown(harness);
    state.counters["frames/s"] = benchmark::Counter(double(state.iterations()),
                                                    benchmark::Counter::kIsRate);
}

void Register()
{
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    const std::string adjust = "hlsadjust hue=30 lightness=-10 saturation=20";
    for (const char* format : kFormats) {
        for (Size size : kSizes) {
            const std::string suffix = "/" + std::string(format) + "/" +
                                       std::to_string(size.width) + "x" +
                                       std::to_string(size.height);
            const struct {
                std::string name, element;
            } runs[] = {
                {"identity", "identity"},
                {"videobalance", "videobalance hue=0.1 saturation=1.2"},
                {"hlsadjust/1thread", adjust + " threads=1"},
                {"hlsadjust/" + std::to_string(cores) + "threads", adjust},
            };
            for (const auto& run : runs) {
                benchmark::RegisterBenchmark((run.name + suffix).c_str(), Element, run.element,
                                             format, size)
                    ->Unit(benchmark::kMillisecond)
                    ->UseRealTime();
            }
        }
    }
}

}  // namespace

int main(int argc, char** argv)
{
    gst_init(&argc, &argv);
    const char* plugin = HLSFILTER_GST_PLUGIN;
    if (argc > 1 && argv[1][0] != '-') {
        plugin = argv[1];
        --argc;
        ++argv;
    }
    GstPlugin* loaded = gst_plugin_load_file(plugin, nullptr);
    if (loaded == nullptr) {
        fprintf(stderr, "gst_bench: %s: not a GStreamer plug-in that loads\n", plugin);
        return 2;
    }
    gst_object_unref(loaded);
    Register();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

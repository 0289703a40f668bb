// Throughput of the adjustment pass, each kernel beside memcpy of the same
// buffer, on a 4096 x 4096 image holding every colour (in order and
// shuffled) and on a photo-like image (smooth gradients plus noise). Items
// processed are pixels, so the rate reads as pixels per second.
//
// The Calls benchmarks show what a call costs: Process and the conversions
// in calls of 1 to 4096 pixels (one row each) walking through the shuffled
// image, and in one call for all of it, beside each kernel alone. Their time
// is per call.
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <random>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#if defined(HLSFILTER_BENCH_OPENCV)
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#endif

#include "hls_adjust.h"
#include "row_strips.h"
#include "hls_filter.h"
#include "hls_image.h"
#include "hlsfilter.h"

namespace {

// 4096 x 4096 is 16,777,216 pixels, exactly the number of 24-bit colours, so an image can hold
// each colour once. A row is 3 * 4096 = 12288 bytes, already a multiple of 4. The strip benchmarks
// step by RowStride(kSide) through buffers sized at 3 bytes a pixel, so the side must stay one
// that needs no row padding.
constexpr int32_t kSide = 4096;

// The values index the image cache in Source, so they must run from 0 without gaps and stay within
// its array.
enum ImageKind { kInOrder, kShuffled, kPhoto };

// Builds an image on first request and returns the same one from then on, so its cost is paid once
// and outside the timed loops. Callers share the buffer and must copy it before changing pixels.
// The fill has no lock: the strip benchmarks fetch the image before their strips start, never from
// inside one.
const std::vector<uint8_t>& Source(ImageKind kind)
{
    // One slot per ImageKind; another kind needs another slot here.
    static std::vector<uint8_t> images[3];
    std::vector<uint8_t>& image = images[kind];
    // An empty vector means not built yet.
    if (!image.empty()) return image;
    image.resize(size_t(kSide) * kSide * 3);
    std::vector<uint32_t> colours(size_t(kSide) * kSide);
    // The seed is fixed and the generator is made anew for each image, so an image does not depend
    // on which others were built before it.
    std::mt19937 random(1234);
    // The index is the colour: the low byte is blue, the next green, the third red. Left in this
    // order, blue changes with every pixel and red only every 65,536 pixels.
    for (uint32_t i = 0; i < colours.size(); ++i) colours[i] = i;
    if (kind == kShuffled) std::shuffle(colours.begin(), colours.end(), random);
    if (kind == kPhoto) {
        std::uniform_int_distribution<int> noise(-6, 6);
        for (uint32_t y = 0; y < uint32_t(kSide); ++y) {
            for (uint32_t x = 0; x < uint32_t(kSide); ++x) {
                // Adds noise of -6 to 6 to one channel and clamps it to a byte; without the clamp
                // a value below 0 or above 255 would spill into the other channels when the three
                // are joined.
                auto c = [&](int v) { return uint32_t(std::clamp(v + noise(random), 0, 255)); };
                // The divisors fit the gradients to a byte: 4095 / 16 is 255, and (4095 + 4095) /
                // 32 is 255. At x = 160, y = 320, before noise, blue is 10, green is 20 and red is
                // 255 - 15 = 240.
                colours[y * kSide + x] = c(x / 16) | c(y / 16) << 8 | c(255 - (x + y) / 32) << 16;
            }
        }
    }
    // Unpacks each colour to three bytes, lowest first: 0x123456 becomes 56, 34, 12 in hex.
    for (size_t i = 0; i < colours.size(); ++i) {
        image[3 * i] = uint8_t(colours[i]);
        image[3 * i + 1] = uint8_t(colours[i] >> 8);
        image[3 * i + 2] = uint8_t(colours[i] >> 16);
    }
    return image;
}

// One setting for the kernels, the host filter and the OpenCV table, so that their rates compare
// the same adjustment.
const hlscolor::HlsAdjustment kAdjustment{30, -10, 20};

// Times one kernel on the whole image in a single call, from source to a separate destination, so
// every iteration reads the same unchanged pixels.
void Adjust(benchmark::State& state, hlscolor::HlsKernel kernel, ImageKind kind)
{
    // Running a kernel the CPU lacks would stop the whole program on an illegal instruction. The
    // check reports it as skipped instead, and the return keeps the benchmark from reaching its
    // timed loop.
    if (!hlscolor::KernelRuns(kernel, hlscolor::DetectCpuFeatures())) {
        state.SkipWithError("kernel not supported on this CPU");
        return;
    }
    const std::vector<uint8_t>& source = Source(kind);
    // The vector's zero fill touches the memory before timing starts, so the first iteration does
    // not pay for mapping the pages.
    std::vector<uint8_t> destination(source.size());
    for (auto _ : state) {
        hlscolor::AdjustImage(kernel, kAdjustment, kSide, kSide, source.data(), destination.data());
        benchmark::DoNotOptimize(destination.data());
    }
    state.SetItemsProcessed(state.iterations() * int64_t(kSide) * kSide);
}

// Times one kernel's conversion in the direction chosen by toHls. Both directions read the same
// shuffled bytes: for HLS to RGB they are simply taken as HLS triples, not produced by the other
// conversion.
void Conversion(benchmark::State& state, bool toHls, hlscolor::HlsKernel kernel)
{
    if (!hlscolor::KernelRuns(kernel, hlscolor::DetectCpuFeatures())) {
        state.SkipWithError("kernel not supported on this CPU");
        return;
    }
    const std::vector<uint8_t>& source = Source(kShuffled);
    std::vector<uint8_t> destination(source.size());
    for (auto _ : state) {
        if (toHls) {
            hlscolor::RgbToHlsImage(kernel, kSide, kSide, source.data(), destination.data());
        } else {
            hlscolor::HlsToRgbImage(kernel, kSide, kSide, source.data(), destination.data());
        }
        benchmark::DoNotOptimize(destination.data());
    }
    state.SetItemsProcessed(state.iterations() * int64_t(kSide) * kSide);
}

// The baseline for the single-threaded passes. Copying does not depend on pixel values, so one
// image is enough.
void Memcpy(benchmark::State& state)
{
    const std::vector<uint8_t>& source = Source(kInOrder);
    std::vector<uint8_t> destination(source.size());
    for (auto _ : state) {
        memcpy(destination.data(), source.data(), source.size());
        benchmark::DoNotOptimize(destination.data());
    }
    state.SetItemsProcessed(state.iterations() * int64_t(kSide) * kSide);
}

// hardware_concurrency may return 0 when the count is unknown; the result is then 1.
unsigned AllThreads() { return std::max(1u, std::thread::hardware_concurrency()); }

// As a host runs it: strips of rows from the shared runner, in place, on
// state.range(0) threads (0: one per CPU).
void Strips(benchmark::State& state)
{
    const hlscolor::HlsKernel kernel = hlscolor::BestKernel(hlscolor::DetectCpuFeatures());
    // A copy, because the strips write in place and the cached image must stay as it is. Each
    // iteration therefore adjusts the output of the one before.
    std::vector<uint8_t> image = Source(kShuffled);
    const unsigned threads = state.range(0) == 0 ? AllThreads() : unsigned(state.range(0));
    const size_t stride = size_t(RowStride(kSide));
    // Runs on the runner's threads at once. It touches only the rows it is given, so strips that
    // do not overlap need no lock.
    auto strip = [&](uint32_t firstRow, uint32_t rows) {
        uint8_t* band = image.data() + firstRow * stride;
        hlscolor::AdjustImage(kernel, kAdjustment, kSide, int32_t(rows), band, band);
        return true;
    };
    for (auto _ : state) {
        hlsparallel::RunInStrips(kSide, kSide, threads, strip);
        benchmark::DoNotOptimize(image.data());
    }
    state.SetItemsProcessed(state.iterations() * int64_t(kSide) * kSide);
}

// The same strips with the memory taken away: each thread adjusts a row of
// its own, which stays in its cache, once for every row of its strips.
// Beside Strips it shows what the image's traffic costs the banded pass.
void StripsInCache(benchmark::State& state)
{
    const hlscolor::HlsKernel kernel = hlscolor::BestKernel(hlscolor::DetectCpuFeatures());
    const std::vector<uint8_t>& image = Source(kShuffled);
    const unsigned threads = state.range(0) == 0 ? AllThreads() : unsigned(state.range(0));
    const size_t stride = size_t(RowStride(kSide));
    // The buffers belong to the thread, not to the call: a thread copies the first row of the
    // first strip it gets and reuses that row for later strips. The two rows take 2 * 12288 bytes,
    // 24 KiB.
    auto strip = [&](uint32_t firstRow, uint32_t rows) {
        thread_local std::vector<uint8_t> source, destination;
        if (source.empty()) {
            source.assign(image.begin() + firstRow * stride, image.begin() + (firstRow + 1) * stride);
            destination.resize(stride);
        }
        // One single-row call for every row of the strip, so the pixel count equals that of Strips
        // and the rates can be compared. The source is never overwritten, so each pass does the
        // same work.
        for (uint32_t row = 0; row < rows; ++row) {
            hlscolor::AdjustImage(kernel, kAdjustment, kSide, 1, source.data(), destination.data());
        }
        return true;
    };
    for (auto _ : state) {
        hlsparallel::RunInStrips(kSide, kSide, threads, strip);
        // The written rows are local to the strip's threads, with no pointer here to hand to
        // DoNotOptimize, so the barrier covers memory as a whole.
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * int64_t(kSide) * kSide);
}

// memcpy of the same image in the same strips on as many threads.
void MemcpyStrips(benchmark::State& state)
{
    const std::vector<uint8_t>& source = Source(kInOrder);
    std::vector<uint8_t> destination(source.size());
    const unsigned threads = state.range(0) == 0 ? AllThreads() : unsigned(state.range(0));
    const size_t stride = size_t(RowStride(kSide));
    auto strip = [&](uint32_t firstRow, uint32_t rows) {
        // The same offset on both sides, so each strip copies its own band.
        memcpy(destination.data() + firstRow * stride, source.data() + firstRow * stride,
               rows * stride);
        return true;
    };
    for (auto _ : state) {
        hlsparallel::RunInStrips(kSide, kSide, threads, strip);
        benchmark::DoNotOptimize(destination.data());
    }
    state.SetItemsProcessed(state.iterations() * int64_t(kSide) * kSide);
}

// Registers the thread counts, with 0, one per CPU, last.
void ThreadCounts(benchmark::internal::Benchmark* b)
{
    for (int64_t threads : {1, 2, 4, 8, 0}) b->Arg(threads);
    // The work is spread over other threads, whose time the main thread's CPU clock would miss, so
    // rates are taken from wall-clock time.
    b->Unit(benchmark::kMillisecond)->UseRealTime();
}

// One call per iteration, of `pixels` pixels as one row, each call taking
// the next pixels of the shuffled image; or the whole image in one call.
template <typename Call>
void CallsOf(benchmark::State& state, Call call)
{
    const int64_t pixels = state.range(0);
    const int64_t total = int64_t(kSide) * kSide;
    const std::vector<uint8_t>& source = Source(kShuffled);
    std::vector<uint8_t> destination(source.size());
    int64_t at = 0;
    for (auto _ : state) {
        // The size argument doubles as the mode: only a value equal to the whole image makes one
        // call of kSide rows; any other is a single row.
        if (pixels == total) {
            call(kSide, kSide, source.data(), destination.data());
        } else {
            call(int32_t(pixels), 1, source.data() + 3 * at, destination.data() + 3 * at);
            // Moves on only if another full run of pixels fits after this one, else starts over.
            // With 4096 pixels a call, at = 16,769,024 still moves on to 16,773,120, the last run;
            // from there the sum exceeds the total and at returns to 0.
            at = at + 2 * pixels <= total ? at + pixels : 0;
        }
        benchmark::ClobberMemory();
    }
    // Counts the pixels of one call, since an iteration is one call here and not always a whole
    // image.
    state.SetItemsProcessed(state.iterations() * pixels);
}

// Times the filter as a host calls it. Set beside AdjustCalls at the same size, the difference is
// what Process adds to the kernel.
void ProcessCalls(benchmark::State& state)
{
    HlsFilter filter;
    filter.SetValues(kAdjustment.hue, kAdjustment.lightness, kAdjustment.saturation);
    const Filter& host = filter;
    // Passing the address out keeps the compiler from relying on what it knows of the object
    // behind the reference, so the call is made as for a filter it has not seen built.
    benchmark::DoNotOptimize(&host);
    CallsOf(state, [&](int32_t width, int32_t height, const uint8_t* source, uint8_t* destination) {
        host.Process(width, height, source, destination, 0);
    });
}

void AdjustCalls(benchmark::State& state, hlscolor::HlsKernel kernel)
{
    if (!hlscolor::KernelRuns(kernel, hlscolor::DetectCpuFeatures())) {
        state.SkipWithError("kernel not supported on this CPU");
        return;
    }
    CallsOf(state, [&](int32_t width, int32_t height, const uint8_t* source, uint8_t* destination) {
        hlscolor::AdjustImage(kernel, kAdjustment, width, height, source, destination);
    });
}

using ImageConversion = int32_t (*)(uint32_t, uint32_t, const uint8_t*, uint8_t*);
using KernelConversion = int32_t (*)(hlscolor::HlsKernel, uint32_t, uint32_t, const uint8_t*,
                                     uint8_t*);

// Times a conversion that takes no kernel argument; KernelConversionCalls names the kernel, so the
// pair shows what the outer function costs.
void ConversionCalls(benchmark::State& state, ImageConversion convert)
{
    CallsOf(state, [&](int32_t width, int32_t height, const uint8_t* source, uint8_t* destination) {
        convert(uint32_t(width), uint32_t(height), source, destination);
    });
}

void KernelConversionCalls(benchmark::State& state, KernelConversion convert,
                           hlscolor::HlsKernel kernel)
{
    if (!hlscolor::KernelRuns(kernel, hlscolor::DetectCpuFeatures())) {
        state.SkipWithError("kernel not supported on this CPU");
        return;
    }
    CallsOf(state, [&](int32_t width, int32_t height, const uint8_t* source, uint8_t* destination) {
        convert(kernel, uint32_t(width), uint32_t(height), source, destination);
    });
}

void MemcpyCalls(benchmark::State& state)
{
    CallsOf(state, [&](int32_t width, int32_t height, const uint8_t* source, uint8_t* destination) {
        memcpy(destination, source, size_t(RowStride(uint32_t(width))) * uint32_t(height));
    });
}

// The last size must equal the total that CallsOf computes, as that equality selects its
// whole-image call.
void CallSizes(benchmark::internal::Benchmark* b)
{
    for (int64_t pixels : {1, 8, 64, 512, 4096}) b->Arg(pixels);
    b->Arg(int64_t(kSide) * kSide);
}

#if defined(HLSFILTER_BENCH_OPENCV)
// OpenCV on the same pixels: its conversions, and its usual adjustment -
// cvtColor to HLS, a lookup table per channel, cvtColor back - with the same
// hue, lightness and saturation shifts. OpenCV's HLS is hue (in 2-degree
// steps, 0..179), lightness, saturation.
cv::Mat OpenCvAdjustmentTable()
{
    // OpenCV counts hue in 2-degree steps, so a shift of 30 degrees is 15 steps.
    const int hue = kAdjustment.hue / 2;
    const int lightness = hlscolor::LevelOffset(kAdjustment.lightness);
    const int saturation = hlscolor::LevelOffset(kAdjustment.saturation);
    cv::Mat table(1, 256, CV_8UC3);
    for (int i = 0; i < 256; ++i) {
        // Hue wraps: 170 + 15 = 185 becomes 5. This needs a shift of 0 or more, because % keeps
        // the sign and a negative result would saturate to 0 instead of wrapping. Lightness and
        // saturation clamp at 0 and 255.
        table.at<cv::Vec3b>(i) = cv::Vec3b(cv::saturate_cast<uint8_t>((i + hue) % 180),
                                           cv::saturate_cast<uint8_t>(i + lightness),
                                           cv::saturate_cast<uint8_t>(i + saturation));
    }
    return table;
}

// OpenCV's own threads for one benchmark: 1 for one core, 0 for its default.
class OpenCvThreads {
public:
    explicit OpenCvThreads(int64_t threads) : saved_(cv::getNumThreads())
    {
        // OpenCV takes a negative number as its default and 0 as no threading, so this program's 0
        // has to be turned into -1.
        cv::setNumThreads(threads == 0 ? -1 : int(threads));
    }
    // The thread count is global to OpenCV, so it is put back for the benchmarks that follow.
    ~OpenCvThreads() { cv::setNumThreads(saved_); }

private:
    int saved_;
};

// Holds what should not be paid for on each call: the table is built once, and the intermediate
// image keeps its memory while the size stays the same.
struct OpenCvAdjustment {
    cv::Mat table = OpenCvAdjustmentTable();
    cv::Mat hls;

    void operator()(const cv::Mat& source, cv::Mat& destination)
    {
        cv::cvtColor(source, hls, cv::COLOR_BGR2HLS);
        cv::LUT(hls, table, hls);
        cv::cvtColor(hls, destination, cv::COLOR_HLS2BGR);
    }
};

// Makes a header over the caller's pixels without copying or owning them, so they must outlive it.
// cv::Mat has no constructor for const data, hence the cast; a Mat wrapped around a source must
// only be read. Rows come before columns in its constructor.
cv::Mat Wrap(int32_t width, int32_t height, const uint8_t* pixels)
{
    return cv::Mat(height, width, CV_8UC3, const_cast<uint8_t*>(pixels),
                   size_t(RowStride(uint32_t(width))));
}

// The whole shuffled image, on state.range(0) of OpenCV's threads.
void OpenCvAdjust(benchmark::State& state)
{
    OpenCvThreads threads(state.range(0));
    const std::vector<uint8_t>& source = Source(kShuffled);
    std::vector<uint8_t> destination(source.size());
    const cv::Mat in = Wrap(kSide, kSide, source.data());
    // Size and type already match the result, so cvtColor writes into this buffer rather than
    // allocating another.
    cv::Mat out = Wrap(kSide, kSide, destination.data());
    OpenCvAdjustment adjust;
    for (auto _ : state) {
        adjust(in, out);
        benchmark::DoNotOptimize(destination.data());
    }
    state.SetItemsProcessed(state.iterations() * int64_t(kSide) * kSide);
}

void OpenCvConversion(benchmark::State& state, int code)
{
    // One thread, to stand beside the single-threaded kernel conversions.
    OpenCvThreads threads(1);
    const std::vector<uint8_t>& source = Source(kShuffled);
    std::vector<uint8_t> destination(source.size());
    const cv::Mat in = Wrap(kSide, kSide, source.data());
    cv::Mat out = Wrap(kSide, kSide, destination.data());
    for (auto _ : state) {
        cv::cvtColor(in, out, code);
        benchmark::DoNotOptimize(destination.data());
    }
    state.SetItemsProcessed(state.iterations() * int64_t(kSide) * kSide);
}

void OpenCvAdjustCalls(benchmark::State& state)
{
    OpenCvThreads threads(1);
    OpenCvAdjustment adjust;
    CallsOf(state, [&](int32_t width, int32_t height, const uint8_t* source, uint8_t* destination) {
        // A named Mat, because the adjustment takes its destination by non-const reference. Making
        // both headers is part of the time per call.
        cv::Mat out = Wrap(width, height, destination);
        adjust(Wrap(width, height, source), out);
    });
}

void OpenCvConversionCalls(benchmark::State& state, int code)
{
    OpenCvThreads threads(1);
    CallsOf(state, [&](int32_t width, int32_t height, const uint8_t* source, uint8_t* destination) {
        cv::Mat out = Wrap(width, height, destination);
        cv::cvtColor(Wrap(width, height, source), out, code);
    });
}

BENCHMARK(OpenCvAdjustCalls)->Apply(CallSizes);
BENCHMARK_CAPTURE(OpenCvConversionCalls, BGR2HLS, cv::COLOR_BGR2HLS)->Apply(CallSizes);
BENCHMARK_CAPTURE(OpenCvConversionCalls, HLS2BGR, cv::COLOR_HLS2BGR)->Apply(CallSizes);
BENCHMARK(OpenCvAdjust)->Apply(ThreadCounts);
BENCHMARK_CAPTURE(OpenCvConversion, BGR2HLS, cv::COLOR_BGR2HLS)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(OpenCvConversion, HLS2BGR, cv::COLOR_HLS2BGR)->Unit(benchmark::kMillisecond);
#endif

using hlscolor::HlsKernel;
// Every kernel is registered on every CPU; those it cannot run show up as skipped. The second
// macro argument becomes part of the benchmark's name, as in AdjustCalls/Avx2.
BENCHMARK(ProcessCalls)->Apply(CallSizes);
BENCHMARK_CAPTURE(AdjustCalls, Scalar, HlsKernel::kScalar)->Apply(CallSizes);
BENCHMARK_CAPTURE(AdjustCalls, Avx2, HlsKernel::kAvx2)->Apply(CallSizes);
BENCHMARK_CAPTURE(AdjustCalls, Avx512, HlsKernel::kAvx512)->Apply(CallSizes);
BENCHMARK_CAPTURE(AdjustCalls, Neon, HlsKernel::kNeon)->Apply(CallSizes);
BENCHMARK_CAPTURE(ConversionCalls, RgbToHls, RgbToHlsImage)->Apply(CallSizes);
BENCHMARK_CAPTURE(KernelConversionCalls, RgbToHls/Scalar, hlscolor::RgbToHlsImage, HlsKernel::kScalar)
    ->Apply(CallSizes);
BENCHMARK_CAPTURE(KernelConversionCalls, RgbToHls/Avx2, hlscolor::RgbToHlsImage, HlsKernel::kAvx2)
    ->Apply(CallSizes);
BENCHMARK_CAPTURE(KernelConversionCalls, RgbToHls/Avx512, hlscolor::RgbToHlsImage, HlsKernel::kAvx512)
    ->Apply(CallSizes);
BENCHMARK_CAPTURE(KernelConversionCalls, RgbToHls/Neon, hlscolor::RgbToHlsImage, HlsKernel::kNeon)
    ->Apply(CallSizes);
BENCHMARK_CAPTURE(ConversionCalls, HlsToRgb, HlsToRgbImage)->Apply(CallSizes);
BENCHMARK_CAPTURE(KernelConversionCalls, HlsToRgb/Scalar, hlscolor::HlsToRgbImage, HlsKernel::kScalar)
    ->Apply(CallSizes);
BENCHMARK_CAPTURE(KernelConversionCalls, HlsToRgb/Avx2, hlscolor::HlsToRgbImage, HlsKernel::kAvx2)
    ->Apply(CallSizes);
BENCHMARK_CAPTURE(KernelConversionCalls, HlsToRgb/Avx512, hlscolor::HlsToRgbImage, HlsKernel::kAvx512)
    ->Apply(CallSizes);
BENCHMARK_CAPTURE(KernelConversionCalls, HlsToRgb/Neon, hlscolor::HlsToRgbImage, HlsKernel::kNeon)
    ->Apply(CallSizes);
BENCHMARK(Memcpy)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Adjust, Scalar/InOrder, HlsKernel::kScalar, kInOrder)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Adjust, Scalar/Shuffled, HlsKernel::kScalar, kShuffled)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Adjust, Scalar/Photo, HlsKernel::kScalar, kPhoto)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Adjust, Avx2/InOrder, HlsKernel::kAvx2, kInOrder)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Adjust, Avx512/InOrder, HlsKernel::kAvx512, kInOrder)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Adjust, Neon/InOrder, HlsKernel::kNeon, kInOrder)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Adjust, Avx2/Shuffled, HlsKernel::kAvx2, kShuffled)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Adjust, Avx512/Shuffled, HlsKernel::kAvx512, kShuffled)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Adjust, Neon/Shuffled, HlsKernel::kNeon, kShuffled)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Adjust, Avx2/Photo, HlsKernel::kAvx2, kPhoto)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Adjust, Avx512/Photo, HlsKernel::kAvx512, kPhoto)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Adjust, Neon/Photo, HlsKernel::kNeon, kPhoto)->Unit(benchmark::kMillisecond);
// The flag sets the direction and the name only labels it, so the two must be kept in step: true
// for RgbToHls, false for HlsToRgb.
BENCHMARK_CAPTURE(Conversion, RgbToHls/Scalar, true, HlsKernel::kScalar)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Conversion, RgbToHls/Avx2, true, HlsKernel::kAvx2)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Conversion, RgbToHls/Avx512, true, HlsKernel::kAvx512)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Conversion, RgbToHls/Neon, true, HlsKernel::kNeon)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Conversion, HlsToRgb/Scalar, false, HlsKernel::kScalar)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Conversion, HlsToRgb/Avx2, false, HlsKernel::kAvx2)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Conversion, HlsToRgb/Avx512, false, HlsKernel::kAvx512)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Conversion, HlsToRgb/Neon, false, HlsKernel::kNeon)->Unit(benchmark::kMillisecond);
BENCHMARK(MemcpyCalls)->Apply(CallSizes);
// These three share the same thread counts, so their results can be read against each other line
// by line.
BENCHMARK(MemcpyStrips)->Apply(ThreadCounts);
BENCHMARK(Strips)->Apply(ThreadCounts);
BENCHMARK(StripsInCache)->Apply(ThreadCounts);

}  // namespace

// Defines main, so it has to stand outside the unnamed namespace.
BENCHMARK_MAIN();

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

#include "hls_adjust.h"
#include "hls_filter.h"
#include "hls_image.h"
#include "hlsfilter.h"

namespace {

constexpr int32_t kSide = 4096;

enum ImageKind { kInOrder, kShuffled, kPhoto };

const std::vector<uint8_t>& Source(ImageKind kind)
{
    static std::vector<uint8_t> images[3];
    std::vector<uint8_t>& image = images[kind];
    if (!image.empty()) return image;
    image.resize(size_t(kSide) * kSide * 3);
    std::vector<uint32_t> colours(size_t(kSide) * kSide);
    std::mt19937 random(1234);
    for (uint32_t i = 0; i < colours.size(); ++i) colours[i] = i;
    if (kind == kShuffled) std::shuffle(colours.begin(), colours.end(), random);
    if (kind == kPhoto) {
        std::uniform_int_distribution<int> noise(-6, 6);
        for (uint32_t y = 0; y < uint32_t(kSide); ++y) {
            for (uint32_t x = 0; x < uint32_t(kSide); ++x) {
                auto c = [&](int v) { return uint32_t(std::clamp(v + noise(random), 0, 255)); };
                colours[y * kSide + x] = c(x / 16) | c(y / 16) << 8 | c(255 - (x + y) / 32) << 16;
            }
        }
    }
    for (size_t i = 0; i < colours.size(); ++i) {
        image[3 * i] = uint8_t(colours[i]);
        image[3 * i + 1] = uint8_t(colours[i] >> 8);
        image[3 * i + 2] = uint8_t(colours[i] >> 16);
    }
    return image;
}

const hlscolor::HlsAdjustment kAdjustment{30, -10, 20};

void Adjust(benchmark::State& state, hlscolor::HlsKernel kernel, ImageKind kind)
{
    if (!hlscolor::KernelRuns(kernel, hlscolor::DetectCpuFeatures())) {
        state.SkipWithError("kernel not supported on this CPU");
        return;
    }
    const std::vector<uint8_t>& source = Source(kind);
    std::vector<uint8_t> destination(source.size());
    for (auto _ : state) {
        hlscolor::AdjustImage(kernel, kAdjustment, kSide, kSide, source.data(), destination.data());
        benchmark::DoNotOptimize(destination.data());
    }
    state.SetItemsProcessed(state.iterations() * int64_t(kSide) * kSide);
}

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

// As a host runs it: row bands on every core, in place.
void Banded(benchmark::State& state)
{
    const hlscolor::HlsKernel kernel = hlscolor::BestKernel(hlscolor::DetectCpuFeatures());
    std::vector<uint8_t> image = Source(kShuffled);
    const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
    const int32_t rowsPerBand = (kSide + int32_t(threads) - 1) / int32_t(threads);
    const size_t stride = size_t(RowStride(kSide));
    for (auto _ : state) {
        std::vector<std::thread> pool;
        for (int32_t first = 0; first < kSide; first += rowsPerBand) {
            const int32_t rows = std::min(rowsPerBand, kSide - first);
            uint8_t* band = image.data() + size_t(first) * stride;
            pool.emplace_back([=] {
                hlscolor::AdjustImage(kernel, kAdjustment, kSide, rows, band, band);
            });
        }
        for (std::thread& t : pool) t.join();
        benchmark::DoNotOptimize(image.data());
    }
    state.SetItemsProcessed(state.iterations() * int64_t(kSide) * kSide);
}

void MemcpyBanded(benchmark::State& state)
{
    const std::vector<uint8_t>& source = Source(kInOrder);
    std::vector<uint8_t> destination(source.size());
    const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
    const size_t chunk = (source.size() + threads - 1) / threads;
    for (auto _ : state) {
        std::vector<std::thread> pool;
        for (size_t start = 0; start < source.size(); start += chunk) {
            const size_t length = std::min(chunk, source.size() - start);
            pool.emplace_back([&, start, length] {
                memcpy(destination.data() + start, source.data() + start, length);
            });
        }
        for (std::thread& t : pool) t.join();
        benchmark::DoNotOptimize(destination.data());
    }
    state.SetItemsProcessed(state.iterations() * int64_t(kSide) * kSide);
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
        if (pixels == total) {
            call(kSide, kSide, source.data(), destination.data());
        } else {
            call(int32_t(pixels), 1, source.data() + 3 * at, destination.data() + 3 * at);
            at = at + 2 * pixels <= total ? at + pixels : 0;
        }
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * pixels);
}

void ProcessCalls(benchmark::State& state)
{
    HlsFilter filter;
    filter.SetValues(kAdjustment.hue, kAdjustment.lightness, kAdjustment.saturation);
    const Filter& host = filter;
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

void CallSizes(benchmark::internal::Benchmark* b)
{
    for (int64_t pixels : {1, 8, 64, 512, 4096}) b->Arg(pixels);
    b->Arg(int64_t(kSide) * kSide);
}

using hlscolor::HlsKernel;
BENCHMARK(ProcessCalls)->Apply(CallSizes);
BENCHMARK_CAPTURE(AdjustCalls, Scalar, HlsKernel::kScalar)->Apply(CallSizes);
BENCHMARK_CAPTURE(AdjustCalls, Avx2, HlsKernel::kAvx2)->Apply(CallSizes);
BENCHMARK_CAPTURE(AdjustCalls, Neon, HlsKernel::kNeon)->Apply(CallSizes);
BENCHMARK_CAPTURE(ConversionCalls, RgbToHls, RgbToHlsImage)->Apply(CallSizes);
BENCHMARK_CAPTURE(KernelConversionCalls, RgbToHls/Scalar, hlscolor::RgbToHlsImage, HlsKernel::kScalar)
    ->Apply(CallSizes);
BENCHMARK_CAPTURE(KernelConversionCalls, RgbToHls/Avx2, hlscolor::RgbToHlsImage, HlsKernel::kAvx2)
    ->Apply(CallSizes);
BENCHMARK_CAPTURE(KernelConversionCalls, RgbToHls/Neon, hlscolor::RgbToHlsImage, HlsKernel::kNeon)
    ->Apply(CallSizes);
BENCHMARK_CAPTURE(ConversionCalls, HlsToRgb, HlsToRgbImage)->Apply(CallSizes);
BENCHMARK_CAPTURE(KernelConversionCalls, HlsToRgb/Scalar, hlscolor::HlsToRgbImage, HlsKernel::kScalar)
    ->Apply(CallSizes);
BENCHMARK_CAPTURE(KernelConversionCalls, HlsToRgb/Avx2, hlscolor::HlsToRgbImage, HlsKernel::kAvx2)
    ->Apply(CallSizes);
BENCHMARK_CAPTURE(KernelConversionCalls, HlsToRgb/Neon, hlscolor::HlsToRgbImage, HlsKernel::kNeon)
    ->Apply(CallSizes);
BENCHMARK(Memcpy)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Adjust, Scalar/InOrder, HlsKernel::kScalar, kInOrder)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Adjust, Scalar/Shuffled, HlsKernel::kScalar, kShuffled)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Adjust, Scalar/Photo, HlsKernel::kScalar, kPhoto)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Adjust, Avx2/InOrder, HlsKernel::kAvx2, kInOrder)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Adjust, Avx2/Shuffled, HlsKernel::kAvx2, kShuffled)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Adjust, Avx2/Photo, HlsKernel::kAvx2, kPhoto)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Adjust, Neon/InOrder, HlsKernel::kNeon, kInOrder)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Adjust, Neon/Shuffled, HlsKernel::kNeon, kShuffled)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Adjust, Neon/Photo, HlsKernel::kNeon, kPhoto)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Conversion, RgbToHls/Scalar, true, HlsKernel::kScalar)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Conversion, RgbToHls/Avx2, true, HlsKernel::kAvx2)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Conversion, RgbToHls/Neon, true, HlsKernel::kNeon)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Conversion, HlsToRgb/Scalar, false, HlsKernel::kScalar)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Conversion, HlsToRgb/Avx2, false, HlsKernel::kAvx2)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Conversion, HlsToRgb/Neon, false, HlsKernel::kNeon)->Unit(benchmark::kMillisecond);
BENCHMARK(MemcpyBanded)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(Banded)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

// Throughput of the adjustment pass, each kernel beside memcpy of the same
// buffer, on a 4096 x 4096 image holding every colour (in order and
// shuffled) and on a photo-like image (smooth gradients plus noise). Items
// processed are pixels, so the rate reads as pixels per second.
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <random>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "hls_adjust.h"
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

using hlscolor::HlsKernel;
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

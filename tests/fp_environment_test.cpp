// The library's bytes and the caller's floating-point state under whatever
// state a host thread runs with: each rounding mode, with flush-to-zero and
// denormals-are-zero on, every exception unmasked (so that one trap would
// end the test with SIGFPE) and flags of the host's own already raised.
// Each call must write the bytes it writes in the default state and leave
// the host's state, control and status, exactly as it was.
#include <fenv.h>
#include <stdint.h>
#include <string.h>

#include <gtest/gtest.h>

#include "hls_adjust.h"
#include "hls_filter.h"
#include "hls_image.h"
#include "kernels.h"
#include "test_images.h"

#if defined(__x86_64__) || defined(__i386__)
#include <xmmintrin.h>
#endif

using hlscolor::HlsAdjustment;
using hlscolor::HlsKernel;
using testimages::Image;

namespace {

// The floating-point state a call must give back.
struct FpState {
    int rounding;
    int enabled;
    int raised;
#if defined(__x86_64__) || defined(__i386__)
    unsigned mxcsr;
#elif defined(__aarch64__)
    uint64_t fpcr;
    uint64_t fpsr;
#endif
};

FpState Capture()
{
    FpState state;
    memset(&state, 0, sizeof state);
    state.rounding = fegetround();
    state.enabled = fegetexcept();
    state.raised = fetestexcept(FE_ALL_EXCEPT);
#if defined(__x86_64__) || defined(__i386__)
    state.mxcsr = _mm_getcsr();
#elif defined(__aarch64__)
    __asm__ volatile("mrs %0, fpcr" : "=r"(state.fpcr));
    __asm__ volatile("mrs %0, fpsr" : "=r"(state.fpsr));
#endif
    return state;
}

bool operator==(const FpState& a, const FpState& b)
{
    return memcmp(&a, &b, sizeof a) == 0;
}

struct HostState {
    const char* name;
    int rounding;
};

const HostState kHostStates[] = {
    {"to nearest", FE_TONEAREST},
    {"upward", FE_UPWARD},
    {"downward", FE_DOWNWARD},
    {"toward zero", FE_TOWARDZERO},
};

// The host's rounding, flush-to-zero and denormals-are-zero, divide-by-zero
// and overflow flags of its own, and every exception unmasked. The flags are
// set in the control register directly: raising them would trap.
void Enter(const HostState& host)
{
    feclearexcept(FE_ALL_EXCEPT);
    fesetround(host.rounding);
#if defined(__x86_64__) || defined(__i386__)
    const unsigned flushToZero = 0x8000, denormalsAreZero = 0x40;
    _mm_setcsr(_mm_getcsr() | flushToZero | denormalsAreZero | FE_DIVBYZERO | FE_OVERFLOW);
#elif defined(__aarch64__)
    uint64_t fpcr, fpsr;
    __asm__ volatile("mrs %0, fpcr" : "=r"(fpcr));
    __asm__ volatile("msr fpcr, %0" : : "r"(fpcr | (uint64_t(1) << 24)));  // FZ
    __asm__ volatile("mrs %0, fpsr" : "=r"(fpsr));
    __asm__ volatile("msr fpsr, %0" : : "r"(fpsr | FE_DIVBYZERO | FE_OVERFLOW));
#endif
    feenableexcept(FE_ALL_EXCEPT);  // where the CPU can trap at all
}

void Leave()
{
    fesetenv(FE_DFL_ENV);
}

// Runs call in the host's state and expects that state back unchanged.
template <typename Call>
void ExpectStateKept(const HostState& host, Call call)
{
    Enter(host);
    const FpState before = Capture();
    call();
    const FpState after = Capture();
    Leave();
    EXPECT_TRUE(after == before) << "floating-point state changed by the call";
}

const HlsAdjustment kAdjustment{30, -10, 20};

class HostFpState : public testkernels::KernelTest {
protected:
    // Every colour, and what the scalar kernel makes of it in the default
    // state: every kernel writes these bytes there.
    static void SetUpTestSuite()
    {
        colours_ = new Image(testimages::AllColours());
        const Image& in = *colours_;
        for (Image*& image : expected_) image = new Image(testimages::Blank(in.width, in.height));
        hlscolor::AdjustImage(HlsKernel::kScalar, kAdjustment, in.width, in.height,
                              in.bytes.data(), expected_[0]->bytes.data());
        hlscolor::RgbToHlsImage(HlsKernel::kScalar, in.width, in.height, in.bytes.data(),
                                expected_[1]->bytes.data());
        hlscolor::HlsToRgbImage(HlsKernel::kScalar, in.width, in.height, in.bytes.data(),
                                expected_[2]->bytes.data());
    }
    static void TearDownTestSuite()
    {
        delete colours_;
        for (Image* image : expected_) delete image;
    }

    static Image* colours_;
    static Image* expected_[3];  // adjusted, to packed HLS, back from packed HLS
};

Image* HostFpState::colours_ = nullptr;
Image* HostFpState::expected_[3] = {};

TEST_P(HostFpState, EveryColourKeepsItsBytesAndTheHostsState)
{
    const Image& in = *colours_;
    Image out = testimages::Blank(in.width, in.height);
    const HlsKernel kernel = GetParam();
    for (const HostState& host : kHostStates) {
        SCOPED_TRACE(host.name);
        ExpectStateKept(host, [&] {
            hlscolor::AdjustImage(kernel, kAdjustment, in.width, in.height, in.bytes.data(),
                                  out.bytes.data());
        });
        EXPECT_TRUE(out.bytes == expected_[0]->bytes) << "adjustment pass";
        ExpectStateKept(host, [&] {
            hlscolor::RgbToHlsImage(kernel, in.width, in.height, in.bytes.data(), out.bytes.data());
        });
        EXPECT_TRUE(out.bytes == expected_[1]->bytes) << "RgbToHlsImage";
        ExpectStateKept(host, [&] {
            hlscolor::HlsToRgbImage(kernel, in.width, in.height, in.bytes.data(), out.bytes.data());
        });
        EXPECT_TRUE(out.bytes == expected_[2]->bytes) << "HlsToRgbImage";
    }
}

INSTANTIATE_TEST_SUITE_P(EveryKernel, HostFpState, testkernels::EveryKernel(),
                         testkernels::KernelName);

// The entry points a host calls, on every return path: work done, nothing
// to do, a null buffer. The image is large enough for the conversions to
// ask the CPU for their best kernel.
TEST(HostFpStateEntryPoints, EveryReturnPathKeepsTheHostsState)
{
    HlsFilter filter;
    filter.SetValues(kAdjustment.hue, kAdjustment.lightness, kAdjustment.saturation);
    const Filter& host = filter;
    const int32_t width = 67, height = 64;  // vector chunks and a tail in every row
    Image source = testimages::Blank(width, height);
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < 3 * width; ++x) source.Pixel(0, y)[x] = uint8_t(x * 37 + y * 101);
    Image expected[3] = {testimages::Blank(width, height), testimages::Blank(width, height),
                         testimages::Blank(width, height)};
    hlscolor::AdjustImage(HlsKernel::kScalar, kAdjustment, width, height, source.bytes.data(),
                          expected[0].bytes.data());
    hlscolor::RgbToHlsImage(HlsKernel::kScalar, width, height, source.bytes.data(),
                            expected[1].bytes.data());
    hlscolor::HlsToRgbImage(HlsKernel::kScalar, width, height, source.bytes.data(),
                            expected[2].bytes.data());
    for (const HostState& state : kHostStates) {
        SCOPED_TRACE(state.name);
        Image out[3] = {testimages::Blank(width, height), testimages::Blank(width, height),
                        testimages::Blank(width, height)};
        int32_t results[7];
        ExpectStateKept(state, [&] {
            const uint8_t* in = source.bytes.data();
            results[0] = host.Process(width, height, in, out[0].bytes.data(), 0);
            results[1] = RgbToHlsImage(width, height, in, out[1].bytes.data());
            results[2] = HlsToRgbImage(width, height, in, out[2].bytes.data());
            results[3] = host.Process(width, 0, in, out[0].bytes.data(), 0);
            results[4] = host.Process(width, height, nullptr, out[0].bytes.data(), 0);
            results[5] = RgbToHlsImage(0, height, in, out[1].bytes.data());
            results[6] = HlsToRgbImage(width, height, in, nullptr);
        });
        const int32_t expectedResults[7] = {1, 1, 1, 1, 0, 0, 0};
        EXPECT_EQ(0, memcmp(results, expectedResults, sizeof results));
        for (int i = 0; i < 3; ++i) EXPECT_TRUE(out[i].bytes == expected[i].bytes) << i;
    }
}

}  // namespace

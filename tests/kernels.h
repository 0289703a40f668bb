// The kernels for tests that run on each one, skipped where the CPU lacks
// it, and rows long enough to reach every part of a vector kernel.
#ifndef HLSFILTER_TESTS_KERNELS_H
#define HLSFILTER_TESTS_KERNELS_H

#include <stdint.h>

#include <string>

#include <gtest/gtest.h>

#include "kernel_choice.h"
#include "test_images.h"

namespace testkernels {

using hlscolor::HlsKernel;

// Past two of the widest vector chunk (128 pixels) and into a tail.
constexpr int32_t kLongRow = 2 * 128 + 9;

// A row of kLongRow pixels, each different, for a case pixel to sit among.
inline testimages::Image LongRow()
{
    testimages::Image row = testimages::Blank(kLongRow, 1);
    for (int32_t x = 0; x < kLongRow; ++x) {
        uint8_t* pixel = row.Pixel(x, 0);
        pixel[0] = uint8_t(x * 37);
        pixel[1] = uint8_t(x * 101 + 7);
        pixel[2] = uint8_t(255 - x * 13);
    }
    return row;
}

inline std::string KernelName(const testing::TestParamInfo<HlsKernel>& info)
{
    switch (info.param) {
    case HlsKernel::kScalar: return "Scalar";
    case HlsKernel::kAvx2: return "Avx2";
    case HlsKernel::kNeon: return "Neon";
    case HlsKernel::kAvx512: return "Avx512";
    }
    return "Unknown";
}

class KernelTest : public testing::TestWithParam<HlsKernel> {
protected:
    void SetUp() override
    {
        if (!hlscolor::KernelRuns(GetParam(), hlscolor::DetectCpuFeatures())) {
            GTEST_SKIP() << "kernel not available here";
        }
    }
};

// Every kernel, the scalar reference first; and the vector kernels alone.
inline auto EveryKernel()
{
    return testing::Values(HlsKernel::kScalar, HlsKernel::kAvx2, HlsKernel::kAvx512,
                           HlsKernel::kNeon);
}
inline auto VectorKernels() { return testing::Values(HlsKernel::kAvx2, HlsKernel::kAvx512, HlsKernel::kNeon);
}

}  // namespace testkernels

#endif

#include "kernel_choice.h"

#if defined(HLSFILTER_HAVE_AVX2)
#include <cpuid.h>
#endif

namespace hlscolor {

namespace {

#if defined(HLSFILTER_HAVE_AVX2)
// AVX2 in the CPU, and the OS saving the SSE and AVX register state. Each
// cpuid may trap to a hypervisor, so there are three: the highest leaf,
// leaf 1 and leaf 7.
bool CpuRunsAvx2()
{
    if (__get_cpuid_max(0, nullptr) < 7) return false;
    unsigned eax, ebx, ecx, edx;
    __cpuid(1, eax, ebx, ecx, edx);
    const unsigned osxsave = 1u << 27, avx = 1u << 28;
    if ((ecx & (osxsave | avx)) != (osxsave | avx)) return false;
    unsigned xcr0Low, xcr0High;
    __asm__("xgetbv" : "=a"(xcr0Low), "=d"(xcr0High) : "c"(0));
    if ((xcr0Low & 0x6) != 0x6) return false;  // SSE and AVX state
    __cpuid_count(7, 0, eax, ebx, ecx, edx);
    return (ebx & (1u << 5)) != 0;
}
#endif

}  // namespace

CpuFeatures DetectCpuFeatures()
{
    CpuFeatures cpu{};
#if defined(HLSFILTER_HAVE_AVX2)
    cpu.avx2 = CpuRunsAvx2();
#endif
    return cpu;
}

bool KernelRuns(HlsKernel kernel, [[maybe_unused]] const CpuFeatures& cpu)
{
    switch (kernel) {
    case HlsKernel::kScalar: return true;
#if defined(HLSFILTER_HAVE_AVX2)
    case HlsKernel::kAvx2: return cpu.avx2;
#endif
#if defined(HLSFILTER_HAVE_NEON)
    case HlsKernel::kNeon: return true;
#endif
    default: return false;
    }
}

HlsKernel ConversionKernel([[maybe_unused]] HlsConversion conversion,
                           [[maybe_unused]] uint64_t pixels)
{
#if defined(HLSFILTER_HAVE_NEON)
    // Nothing to ask: every aarch64 CPU runs the NEON kernel.
    return HlsKernel::kNeon;
#else
    // Where asking (about 11 us in a virtual machine, where cpuid traps)
    // costs what the AVX2 kernel saves over the scalar one: about 7.5 ns a
    // pixel to packed HLS and 20 ns a pixel back.
    const uint64_t worthAsking = conversion == HlsConversion::kRgbToHls ? 1536 : 512;
    if (pixels < worthAsking) return HlsKernel::kScalar;
    return BestKernel(DetectCpuFeatures());
#endif
}

HlsKernel BestKernel(const CpuFeatures& cpu)
{
    const HlsKernel fastestFirst[] = {HlsKernel::kAvx2, HlsKernel::kNeon};
    for (HlsKernel kernel : fastestFirst) {
        if (KernelRuns(kernel, cpu)) return kernel;
    }
    return HlsKernel::kScalar;
}

}  // namespace hlscolor

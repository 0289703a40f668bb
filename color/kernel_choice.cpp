#include "kernel_choice.h"

#if defined(HLSFILTER_HAVE_AVX2)
#include <cpuid.h>
#endif

namespace hlscolor {

namespace {

#if defined(HLSFILTER_HAVE_AVX2)
// AVX2 and AVX-512 in the CPU, and the OS saving their register state. Each
// cpuid may trap to a hypervisor, so there are three: the highest leaf,
// leaf 1 and leaf 7.
CpuFeatures AskCpu()
{
    CpuFeatures cpu{};
    if (__get_cpuid_max(0, nullptr) < 7) return cpu;
    unsigned eax, ebx, ecx, edx;
    __cpuid(1, eax, ebx, ecx, edx);
    const unsigned osxsave = 1u << 27, avx = 1u << 28;
    if ((ecx & (osxsave | avx)) != (osxsave | avx)) return cpu;
    unsigned xcr0Low, xcr0High;
    __asm__("xgetbv" : "=a"(xcr0Low), "=d"(xcr0High) : "c"(0));
    const unsigned sseAvxState = 0x6, avx512State = 0xE0;  // opmasks and all 32 zmm registers
    if ((xcr0Low & sseAvxState) != sseAvxState) return cpu;
    __cpuid_count(7, 0, eax, ebx, ecx, edx);
    cpu.avx2 = (ebx & (1u << 5)) != 0;
    const unsigned avx512 = 1u << 16 | 1u << 17 | 1u << 30 | 1u << 31;  // F, DQ, BW, VL
    cpu.avx512 = cpu.avx2 && (xcr0Low & avx512State) == avx512State && (ebx & avx512) == avx512;
    cpu.avx512vbmi = cpu.avx512 && (ecx & (1u << 1)) != 0;
    return cpu;
}
#endif

}  // namespace

CpuFeatures DetectCpuFeatures()
{
#if defined(HLSFILTER_HAVE_AVX2)
    return AskCpu();
#else
    return CpuFeatures{};
#endif
}

bool KernelRuns(HlsKernel kernel, [[maybe_unused]] const CpuFeatures& cpu)
{
    switch (kernel) {
    case HlsKernel::kScalar: return true;
#if defined(HLSFILTER_HAVE_AVX2)
    case HlsKernel::kAvx2: return cpu.avx2;
#endif
#if defined(HLSFILTER_HAVE_AVX512)
    case HlsKernel::kAvx512: return cpu.avx512;
#endif
#if defined(HLSFILTER_HAVE_NEON)
    case HlsKernel::kNeon: return true;
#endif
    default: return false;
    }
}

CpuFeatures ProcessCpuFeatures()
{
    // Constant-initialised, so that it needs no guard (the Windows DLL has no
    // C++ runtime to provide one): 0 until the first call stores the answer,
    // with kKnown set. Threads whose first calls race may each ask; they
    // store the same answer.
    enum : int32_t { kKnown = 1, kAvx2 = 2, kAvx512 = 4, kAvx512Vbmi = 8 };
    static int32_t known = 0;
    int32_t bits = __atomic_load_n(&known, __ATOMIC_RELAXED);
    if (bits == 0) {
        const CpuFeatures cpu = DetectCpuFeatures();
        bits = kKnown | (cpu.avx2 ? kAvx2 : 0) | (cpu.avx512 ? kAvx512 : 0) |
               (cpu.avx512vbmi ? kAvx512Vbmi : 0);
        __atomic_store_n(&known, bits, __ATOMIC_RELAXED);
    }
    return CpuFeatures{(bits & kAvx2) != 0, (bits & kAvx512) != 0, (bits & kAvx512Vbmi) != 0};
}

HlsKernel ProcessKernel()
{
    return BestKernel(ProcessCpuFeatures());
}

HlsKernel BestKernel(const CpuFeatures& cpu)
{
    const HlsKernel fastestFirst[] = {HlsKernel::kAvx512, HlsKernel::kAvx2, HlsKernel::kNeon};
    for (HlsKernel kernel : fastestFirst) {
        if (KernelRuns(kernel, cpu)) return kernel;
    }
    return HlsKernel::kScalar;
}

uint32_t ShuffleRegisterBytes([[maybe_unused]] const CpuFeatures& cpu)
{
#if defined(HLSFILTER_HAVE_REGISTER_SHUFFLES)
    return cpu.avx512vbmi ? 64 : cpu.avx2 ? 16 : 0;
#else
    return 0;
#endif
}

uint32_t ProcessShuffleRegisterBytes()
{
    return ShuffleRegisterBytes(ProcessCpuFeatures());
}

}  // namespace hlscolor

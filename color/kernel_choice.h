// The one place that asks the CPU what it runs and chooses the kernel of the
// adjustment pass, of the whole-image conversions and of the register
// shuffles between pixel layouts (pixel_shuffle.h).
//
// Asking the CPU is not free: in a virtual machine cpuid traps to the
// hypervisor, and asking costs about 11 us. A filter object asks once, when
// it is made, and keeps its kernel. The conversions have no object, so the
// process asks for them on their first call and keeps the answer (what the
// CPU offers does not change while a process runs).
#ifndef HLSFILTER_COLOR_KERNEL_CHOICE_H
#define HLSFILTER_COLOR_KERNEL_CHOICE_H

#include <stdint.h>

namespace hlscolor {

// The implementations of the pass and the conversions; every kernel writes
// the scalar one's bytes.
enum class HlsKernel : int32_t {
    kScalar,
    kAvx2,
    kNeon,  // every aarch64 CPU runs it
    kAvx512,
};

// What the CPU and the operating system offer the vector kernels.
struct CpuFeatures {
    bool avx2;    // AVX2, with the OS saving the 256-bit registers
    bool avx512;  // AVX-512 F, BW, DQ and VL, with the OS saving its registers; implies avx2
    bool avx512vbmi;  // and VBMI's byte permutes; implies avx512 (the widest shuffles)
};

// Asks the CPU.
CpuFeatures DetectCpuFeatures();

// Whether this build holds the kernel and a CPU with these features runs it.
bool KernelRuns(HlsKernel kernel, const CpuFeatures& cpu);

// The fastest kernel that a CPU with these features runs.
HlsKernel BestKernel(const CpuFeatures& cpu);

// DetectCpuFeatures, asked on the first call in the process and kept; safe
// to call from any thread, and cheap after the first call.
CpuFeatures ProcessCpuFeatures();

// BestKernel(ProcessCpuFeatures()). On aarch64 there is nothing to ask: NEON.
HlsKernel ProcessKernel();

// The widest register of the shuffles between pixel layouts that this build
// holds and a CPU with these features runs: 64 bytes with AVX-512 VBMI, 16
// with SSSE3 (which every CPU with AVX2 has), else 0 (byte by byte, as on
// aarch64).
uint32_t ShuffleRegisterBytes(const CpuFeatures& cpu);

// ShuffleRegisterBytes(ProcessCpuFeatures()).
uint32_t ProcessShuffleRegisterBytes();

}  // namespace hlscolor

#endif

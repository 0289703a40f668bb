// The floating-point state that the library's bytes are computed in, held
// for the life of one call whatever state the calling thread has.
//
// Output bytes depend on every rounding, so a host thread that rounds
// upward, flushes subnormals to zero or unmasks exceptions (and would take
// a trap at the first inexact result) must not reach the arithmetic. Each
// entry point that computes sets round-to-nearest, no flushing and every
// exception masked once per call, and gives the caller back its own state,
// control and status flags alike, when it returns. Only the state the
// library's arithmetic uses is touched: on x86 the SSE control register (the
// x87 unit does no arithmetic here), on AArch64 FPCR and FPSR, elsewhere the
// whole <fenv.h> environment.
//
// Inline code: files compiled with vector instruction-set flags must not
// include this header.
#ifndef HLSFILTER_COLOR_FP_ENVIRONMENT_H
#define HLSFILTER_COLOR_FP_ENVIRONMENT_H

#include <stdint.h>

#if defined(__x86_64__) || (defined(__i386__) && defined(__SSE2_MATH__))
#define HLSFILTER_FP_MXCSR
#elif defined(__aarch64__)
#define HLSFILTER_FP_FPCR
#else
#include <fenv.h>
#endif

namespace hlscolor {

class DefaultFpEnvironment {
public:
    DefaultFpEnvironment()
    {
#if defined(HLSFILTER_FP_MXCSR)
        callerMxcsr = __builtin_ia32_stmxcsr();
        __builtin_ia32_ldmxcsr(kDefaultMxcsr);
#elif defined(HLSFILTER_FP_FPCR)
        __asm__ volatile("mrs %0, fpcr" : "=r"(callerFpcr));
        __asm__ volatile("mrs %0, fpsr" : "=r"(callerFpsr));
        __asm__ volatile("msr fpcr, %0" : : "r"(uint64_t(0)));
#else
        fegetenv(&caller);
        fesetenv(FE_DFL_ENV);
#endif
        // Keeps the compiler from moving the call's memory accesses, and the
        // arithmetic between them, outside the default state.
        __asm__ volatile("" ::: "memory");
    }

    ~DefaultFpEnvironment()
    {
        __asm__ volatile("" ::: "memory");
#if defined(HLSFILTER_FP_MXCSR)
        __builtin_ia32_ldmxcsr(callerMxcsr);
#elif defined(HLSFILTER_FP_FPCR)
        __asm__ volatile("msr fpcr, %0" : : "r"(callerFpcr));
        __asm__ volatile("msr fpsr, %0" : : "r"(callerFpsr));
#else
        fesetenv(&caller);
#endif
    }

    DefaultFpEnvironment(const DefaultFpEnvironment&) = delete;
    DefaultFpEnvironment& operator=(const DefaultFpEnvironment&) = delete;

private:
#if defined(HLSFILTER_FP_MXCSR)
    // Every exception masked, round to nearest, no flush-to-zero, no
    // denormals-are-zero, no flag raised.
    static constexpr unsigned kDefaultMxcsr = 0x1F80;
    unsigned callerMxcsr;
#elif defined(HLSFILTER_FP_FPCR)
    // FPCR 0 rounds to nearest, keeps subnormals and traps nothing.
    uint64_t callerFpcr;
    uint64_t callerFpsr;
#else
    fenv_t caller;
#endif
};

}  // namespace hlscolor

#endif

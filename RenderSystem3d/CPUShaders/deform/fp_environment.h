// The floating-point environment the module computes under. Host threads may run with
// flush-to-zero, another rounding mode or unmasked exceptions; the documented bits hold
// under the default environment only, so each thread that computes for an entry switches
// to it for the span of its work and then gets its own back.
#pragma once

#include <xmmintrin.h>

#include <cstdint>

namespace btt {

// Round to nearest, flush-to-zero and denormals-are-zero off, all six exceptions masked,
// no flag raised.
constexpr uint32_t kDefaultMxcsr = 0x1F80;

#if defined(BTT_INHERIT_FP_ENVIRONMENT)
// Only the benchmark's comparison build: the thread's environment is left alone.
constexpr bool kSwitchFpEnvironment = false;
#else
constexpr bool kSwitchFpEnvironment = true;
#endif

// A thread's own environment, as EnterDefaultFpEnvironment found it.
struct SavedFpEnvironment {
    uint32_t mxcsr;
    uint32_t x87[7];  // the 28 bytes fnstenv stores
};

// From here to the matching RestoreFpEnvironment this thread computes under the default
// environment; the restore gives it back its own MXCSR and x87 environment, modes and
// sticky flags alike. A few instructions: no call, no allocation. A pair of calls rather
// than a destructor, which would need unwinding code in the entries.
//
// The x87 unit is switched too, although the module's own arithmetic is SSE2 and never
// reads its control word: mingw-w64's cos and sin run on it (fcos, fsin) and round their
// results to double under that word, and LLVM's OpenMP runtime clears the calling
// thread's x87 status flags when a region of one thread ends. fninit's state is the
// default: round to nearest, 64-bit precision, all masked, no flag.
inline SavedFpEnvironment EnterDefaultFpEnvironment() noexcept {
    SavedFpEnvironment saved{};
    if (!kSwitchFpEnvironment) return saved;
    saved.mxcsr = _mm_getcsr();
    // fnstenv saves control, status and tags without waiting on a pending exception.
    __asm__ volatile("fnstenv %0\n\tfninit" : "=m"(saved.x87) : : "memory");
    _mm_setcsr(kDefaultMxcsr);
    return saved;
}

inline void RestoreFpEnvironment(const SavedFpEnvironment& saved) noexcept {
    if (!kSwitchFpEnvironment) return;
    _mm_setcsr(saved.mxcsr);
    __asm__ volatile("fldenv %0" : : "m"(saved.x87) : "memory");
}

}  // namespace btt

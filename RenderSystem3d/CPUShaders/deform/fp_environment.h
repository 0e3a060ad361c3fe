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

// fninit's x87 control word: round to nearest, 64-bit precision, every exception masked.
constexpr uint16_t kDefaultX87Control = 0x037F;
// The x87 status word's exception flags, stack fault and error summary. Its condition
// codes are the last instruction's results, not part of the environment.
constexpr uint16_t kX87Flags = 0x00FF;

// A thread's own environment, as EnterDefaultFpEnvironment found it.
struct SavedFpEnvironment {
    uint32_t mxcsr;
    uint16_t x87Control;
    uint16_t x87Status;
};

// From here to the matching RestoreFpEnvironment this thread computes under the default
// environment; the restore gives it back its own MXCSR and x87 control word and flags,
// sticky ones included. A few instructions, no call, no allocation. A pair of calls
// rather than a destructor, which would need unwinding code in the entries.
//
// The x87 unit is switched too, although the module's own arithmetic is SSE2 and never
// reads its control word: mingw-w64's cos and sin run on it (fcos, fsin) and round their
// results to double under that word, and LLVM's OpenMP runtime clears the calling
// thread's x87 flags when a region of one thread ends.
inline SavedFpEnvironment EnterDefaultFpEnvironment() noexcept {
    SavedFpEnvironment saved{};
    if (!kSwitchFpEnvironment) return saved;
    saved.mxcsr = _mm_getcsr();
    const uint16_t control = kDefaultX87Control;
    // The no-wait forms, and the flags cleared before the load: a pending x87 exception
    // of the caller's neither traps here nor gets lost.
    __asm__ volatile("fnstcw %0\n\tfnstsw %1\n\tfnclex\n\tfldcw %2"
                     : "=m"(saved.x87Control), "=m"(saved.x87Status)
                     : "m"(control)
                     : "memory");
    _mm_setcsr(kDefaultMxcsr);
    return saved;
}

inline void RestoreFpEnvironment(const SavedFpEnvironment& saved) noexcept {
    if (!kSwitchFpEnvironment) return;
    _mm_setcsr(saved.mxcsr);
    if ((saved.x87Status & kX87Flags) == 0) {
        __asm__ volatile("fnclex\n\tfldcw %0" : : "m"(saved.x87Control) : "memory");
        return;
    }
    // Flags to give back: only a whole environment loads them (fnstenv's 28 bytes).
    uint32_t environment[7];
    __asm__ volatile("fnstenv %0" : "=m"(environment) : : "memory");
    environment[0] = (environment[0] & 0xFFFF0000u) | saved.x87Control;
    environment[1] = (environment[1] & ~uint32_t{kX87Flags}) | (saved.x87Status & kX87Flags);
    __asm__ volatile("fldenv %0" : : "m"(environment) : "memory");
}

}  // namespace btt

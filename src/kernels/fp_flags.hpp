// The SSE floating-point exception flags, read and restored directly.
//
// All float and double arithmetic here and in numpy's loops runs on the SSE
// unit (x86-64), whose sticky exception flags live in MXCSR; <cfenv> would
// also save and reload the x87 environment, which costs far more than the
// few operations whose flags are tested. No Python here.
#pragma once

#include <xmmintrin.h>

namespace snr::kernels {

// Clears the exception flags for a computation and, when it goes out of
// scope, puts back the flags that were set before, so the caller's state is
// left as it was.
class FpFlagScope {
public:
    FpFlagScope() noexcept : saved_(_mm_getcsr()) { _mm_setcsr(saved_ & ~kAllFlags); }
    ~FpFlagScope() { _mm_setcsr(saved_); }
    FpFlagScope(const FpFlagScope&) = delete;
    FpFlagScope& operator=(const FpFlagScope&) = delete;

    // True when the computation since the scope began raised invalid,
    // divide-by-zero, overflow or underflow (inexact and denormal-operand
    // are not exceptions numpy reports).
    bool signalled() const noexcept { return (_mm_getcsr() & kReported) != 0; }

private:
    static constexpr unsigned kInvalid = 0x01, kDenormal = 0x02, kDivideByZero = 0x04, kOverflow = 0x08,
                              kUnderflow = 0x10, kInexact = 0x20;
    static constexpr unsigned kAllFlags = kInvalid | kDenormal | kDivideByZero | kOverflow | kUnderflow | kInexact;
    static constexpr unsigned kReported = kInvalid | kDivideByZero | kOverflow | kUnderflow;
    unsigned saved_;
};

}  // namespace snr::kernels

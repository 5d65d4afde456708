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

    static constexpr unsigned kInvalid = 0x01, kDenormal = 0x02, kDivideByZero = 0x04, kOverflow = 0x08,
                              kUnderflow = 0x10, kInexact = 0x20;
    static constexpr unsigned kAllFlags = kInvalid | kDenormal | kDivideByZero | kOverflow | kUnderflow | kInexact;
    static constexpr unsigned kReported = kInvalid | kDivideByZero | kOverflow | kUnderflow;

private:
    unsigned saved_;
};

// Runs a computation under another thread's rounding and denormal settings
// (the control bits of its MXCSR), with the exception flags cleared, and
// puts this thread's own state back when it goes out of scope.
class FpControlScope {
public:
    explicit FpControlScope(unsigned control) noexcept : saved_(_mm_getcsr()) {
        _mm_setcsr(control & ~FpFlagScope::kAllFlags);
    }
    ~FpControlScope() { _mm_setcsr(saved_); }
    FpControlScope(const FpControlScope&) = delete;
    FpControlScope& operator=(const FpControlScope&) = delete;

    // The exception flags raised since the scope began.
    unsigned flags() const noexcept { return _mm_getcsr() & FpFlagScope::kAllFlags; }

private:
    unsigned saved_;
};

// This thread's control bits, for FpControlScope on another thread.
inline unsigned current_fp_control() noexcept { return _mm_getcsr() & ~FpFlagScope::kAllFlags; }

}  // namespace snr::kernels

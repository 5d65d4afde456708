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

// The x87 unit's share of the same: only a long double's conversion to
// float32 runs there (a C cast, as in numpy's own cast), rounded by the x87
// control word's rounding bits and flagged in its status word, whose
// exception bits are MXCSR's, in the same positions. Runs the conversion
// under another thread's control word, every exception masked, the flags
// cleared; puts this thread's x87 environment back when it goes out of
// scope. Taken only where a long double is read: saving the environment
// costs a few dozen cycles.
class X87Scope {
public:
    explicit X87Scope(unsigned short control) noexcept {
        __asm__ __volatile__("fnstenv %0" : "=m"(saved_) : : "memory");
        const unsigned short masked = control | kAllMasked;
        __asm__ __volatile__("fnclex\n\tfldcw %0" : : "m"(masked) : "memory");
    }
    ~X87Scope() { __asm__ __volatile__("fldenv %0" : : "m"(saved_) : "memory"); }
    X87Scope(const X87Scope&) = delete;
    X87Scope& operator=(const X87Scope&) = delete;

    // The exception flags raised since the scope began, as MXCSR bits.
    unsigned flags() const noexcept {
        unsigned short status;
        __asm__ __volatile__("fnstsw %0" : "=m"(status) : : "memory");
        return status & FpFlagScope::kAllFlags;
    }

private:
    static constexpr unsigned short kAllMasked = 0x3f;
    struct {
        unsigned char bytes[28];  // fnstenv's 32-bit protected-mode layout
    } saved_;
};

// This thread's x87 control word, for X87Scope on another thread.
inline unsigned short current_x87_control() noexcept {
    unsigned short control;
    __asm__ __volatile__("fnstcw %0" : "=m"(control) : : "memory");
    return control;
}

}  // namespace snr::kernels

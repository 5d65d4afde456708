// numpy's float32 summation, reproduced bit for bit, fused over the four
// sums that the vector statistics need.
//
// np.sum of a float32 vector adds consecutive chunks of the ufunc buffer
// size (8192 elements by default) into a float32 total that starts at +0.0;
// each chunk is summed pairwise: a block of at most 128 elements goes into
// eight accumulators, lane j taking elements j, j+8, j+16, ..., which are
// combined as ((r0+r1)+(r2+r3))+((r4+r5)+(r6+r7)) before the remaining n % 8
// elements are added one by one; fewer than 8 elements are added one by one
// to 0.0; a longer block is split at n/2 rounded down to a multiple of 8 and
// the halves' sums are added. Any other order of the same additions rounds
// differently, so the shape of that recursion is kept exactly.
//
// The eight accumulators are one 8-lane vector: lane j of the vector sum is
// accumulator r[j], so a vector add is exactly eight of numpy's scalar adds.
// This header is compiled once per instruction set (see statistics_*.cpp);
// everything in it lives in a namespace named after that set, so that the
// linker never mixes the AVX2 copies into the baseline code.
//
// No Python here.
#pragma once

#include <cstddef>
#include <cstring>

#ifndef SNR_KERNEL_ISA
#error "define SNR_KERNEL_ISA to the instruction set this copy is compiled for"
#endif

namespace snr::kernels::SNR_KERNEL_ISA {

typedef float Lanes __attribute__((vector_size(32)));
typedef int LaneMask __attribute__((vector_size(32)));

// Small blocks defeat the hardware prefetcher; like numpy's loop, ask for
// the data 512 bytes ahead.
inline void prefetch_ahead(const float* p) { __builtin_prefetch(p + 128, 0, 3); }

inline Lanes load(const float* p) {
    Lanes lanes;
    std::memcpy(&lanes, p, sizeof lanes);  // unaligned load
    return lanes;
}

// |x| as numpy's abs gives it: the sign bit cleared.
inline Lanes absolute(Lanes x) { return reinterpret_cast<Lanes>(reinterpret_cast<LaneMask>(x) & 0x7fffffff); }

inline float absolute(float x) {
    unsigned bits;
    std::memcpy(&bits, &x, sizeof bits);
    bits &= 0x7fffffffu;
    std::memcpy(&x, &bits, sizeof x);
    return x;
}

// numpy's order of combining the eight accumulators.
inline float combine(Lanes r) { return ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7])); }

constexpr std::ptrdiff_t kBlock = 128;

// ---- first pass: sums of |x|, x and x*x together ---------------------------

struct FirstSums {
    float magnitude;  // sum of |x|
    float plain;      // sum of x
    float square;     // sum of x*x (each square rounded to float32)
};

inline FirstSums add(FirstSums a, FirstSums b) {
    return {a.magnitude + b.magnitude, a.plain + b.plain, a.square + b.square};
}

inline FirstSums first_block(const float* a, std::ptrdiff_t n) {
    std::ptrdiff_t i = 0;
    FirstSums sums;
    if (n < 8) {
        sums = {0.0f, 0.0f, 0.0f};
    } else {
        Lanes x = load(a);
        Lanes magnitude = absolute(x), plain = x, square = x * x;
        for (i = 8; i < n - n % 8; i += 8) {
            prefetch_ahead(a + i);
            x = load(a + i);
            magnitude += absolute(x);
            plain += x;
            square += x * x;
        }
        sums = {combine(magnitude), combine(plain), combine(square)};
    }
    for (; i < n; ++i) {
        const float x = a[i];
        const float square = x * x;
        sums.magnitude += absolute(x);
        sums.plain += x;
        sums.square += square;
    }
    return sums;
}

inline FirstSums first_pairwise(const float* a, std::ptrdiff_t n) {
    if (n <= kBlock) return first_block(a, n);
    std::ptrdiff_t half = n / 2;
    half -= half % 8;
    // Named, so the left half is read first: function arguments may be
    // evaluated right to left, and walking memory backwards defeats the
    // prefetcher (the sum itself is the same either way).
    const FirstSums left = first_pairwise(a, half);
    const FirstSums right = first_pairwise(a + half, n - half);
    return add(left, right);
}

inline FirstSums first_sums(const float* a, std::ptrdiff_t n, std::ptrdiff_t chunk) {
    FirstSums total = {0.0f, 0.0f, 0.0f};
    for (std::ptrdiff_t start = 0; start < n; start += chunk) {
        const std::ptrdiff_t length = n - start < chunk ? n - start : chunk;
        total = add(total, first_pairwise(a + start, length));
    }
    return total;
}

// ---- second pass: sum of (x - mean)^2 ---------------------------------------

inline float deviation_block(const float* a, std::ptrdiff_t n, float mean) {
    std::ptrdiff_t i = 0;
    float sum;
    if (n < 8) {
        sum = 0.0f;
    } else {
        const Lanes m = {mean, mean, mean, mean, mean, mean, mean, mean};
        Lanes d = load(a) - m;
        Lanes r = d * d;
        for (i = 8; i < n - n % 8; i += 8) {
            prefetch_ahead(a + i);
            d = load(a + i) - m;
            r += d * d;
        }
        sum = combine(r);
    }
    for (; i < n; ++i) {
        const float d = a[i] - mean;
        const float square = d * d;
        sum += square;
    }
    return sum;
}

inline float deviation_pairwise(const float* a, std::ptrdiff_t n, float mean) {
    if (n <= kBlock) return deviation_block(a, n, mean);
    std::ptrdiff_t half = n / 2;
    half -= half % 8;
    const float left = deviation_pairwise(a, half, mean);
    const float right = deviation_pairwise(a + half, n - half, mean);
    return left + right;
}

inline float deviation_sum(const float* a, std::ptrdiff_t n, std::ptrdiff_t chunk, float mean) {
    float total = 0.0f;
    for (std::ptrdiff_t start = 0; start < n; start += chunk) {
        const std::ptrdiff_t length = n - start < chunk ? n - start : chunk;
        total += deviation_pairwise(a + start, length, mean);
    }
    return total;
}

}  // namespace snr::kernels::SNR_KERNEL_ISA

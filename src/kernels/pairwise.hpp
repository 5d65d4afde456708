// numpy's float32 summation, reproduced bit for bit, written once for every
// set of sums that is taken side by side.
//
// np.sum of a float32 vector adds consecutive chunks of the ufunc buffer
// size (8192 elements by default) into a float32 total that starts at +0.0;
// each chunk is summed pairwise: a block of at most 128 elements goes into
// eight accumulators, lane j taking elements j, j+8, j+16, ..., which are
// combined as ((r0+r1)+(r2+r3))+((r4+r5)+(r6+r7)) before the remaining n % 8
// elements are added one by one; fewer than 8 elements are added one by one
// to 0.0; a longer block is split at n/2 rounded down to a multiple of 8 and
// the halves' sums are added. Any other order of the same additions rounds
// differently, so the shape of that recursion is kept exactly, here and
// nowhere else.
//
// What is summed is an accumulator policy's business: the policy turns
// elements into terms (|x|, x and x*x, say), one term per sum, and every
// sum goes through the same recursion independently of the others, exactly
// as numpy would sum each term's array on its own. A policy A provides
//
//   A::kSums                                   the number of sums;
//   A::Input                                   what the terms are made of;
//   A::terms(input, i, Lanes (&t)[kSums])      the terms of elements i..i+7;
//   A::terms(input, i, float (&t)[kSums])      the terms of element i;
//   A::prefetch(input, i)                      a hint for what comes next.
//
// The eight accumulators are one 8-lane vector: lane j of the vector sum is
// accumulator r[j], so a vector add is exactly eight of numpy's scalar adds.
// This header is compiled once per instruction set (see *_<isa>.cpp);
// everything in it lives in a namespace named after that set, so that the
// linker never mixes the AVX2 copies into the baseline code.
//
// No Python here.
#pragma once

#include <cstddef>
#include <cstring>

#include "pairwise_shape.hpp"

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

inline float load_one(const float* p) {
    float value;
    std::memcpy(&value, p, sizeof value);  // the data may be only byte-aligned
    return value;
}

inline Lanes broadcast(float value) { return Lanes{value, value, value, value, value, value, value, value}; }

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

constexpr std::ptrdiff_t kBlock = kPairwiseBlock;

template <class A>
struct Sums {
    float value[A::kSums];
};

template <class A>
inline Sums<A> operator+(const Sums<A>& left, const Sums<A>& right) {
    Sums<A> total;
#pragma GCC unroll 8
    for (int k = 0; k < A::kSums; ++k) total.value[k] = left.value[k] + right.value[k];
    return total;
}

// Elements start .. start+n-1 with n <= kBlock: eight lanes, combined, then
// the last n % 8 elements one by one.
template <class A>
inline Sums<A> block_sums(const typename A::Input& input, std::ptrdiff_t start, std::ptrdiff_t n) {
    Sums<A> sums;
    std::ptrdiff_t i = 0;
    if (n < 8) {
#pragma GCC unroll 8
        for (int k = 0; k < A::kSums; ++k) sums.value[k] = 0.0f;
    } else {
        Lanes accumulators[A::kSums];
        A::terms(input, start, accumulators);
        for (i = 8; i < n - n % 8; i += 8) {
            A::prefetch(input, start + i);
            Lanes terms[A::kSums];
            A::terms(input, start + i, terms);
#pragma GCC unroll 8
            for (int k = 0; k < A::kSums; ++k) accumulators[k] += terms[k];
        }
#pragma GCC unroll 8
        for (int k = 0; k < A::kSums; ++k) sums.value[k] = combine(accumulators[k]);
    }
    for (; i < n; ++i) {
        float terms[A::kSums];
        A::terms(input, start + i, terms);
#pragma GCC unroll 8
        for (int k = 0; k < A::kSums; ++k) sums.value[k] += terms[k];
    }
    return sums;
}

// The shape of numpy's recursion over one chunk (at most the buffer size)
// of elements: `leaf(start, n)` gives the sums of a block of at most kBlock
// elements, and the blocks' sums are added pairwise. `Sum` is any type
// with +, so that several vectors can share one walk of the tree.
template <class Sum, class Leaf>
inline Sum pairwise_tree(const Leaf& leaf, std::ptrdiff_t start, std::ptrdiff_t n) {
    if (n <= kBlock) return leaf(start, n);
    const std::ptrdiff_t half = pairwise_left(n);
    // Named, so the left half is read first: function arguments may be
    // evaluated right to left, and walking memory backwards defeats the
    // prefetcher (the sum itself is the same either way).
    const Sum left = pairwise_tree<Sum>(leaf, start, half);
    const Sum right = pairwise_tree<Sum>(leaf, start + half, n - half);
    return left + right;
}

// One chunk of elements, summed pairwise.
template <class A>
inline Sums<A> pairwise_sums(const typename A::Input& input, std::ptrdiff_t start, std::ptrdiff_t n) {
    auto leaf = [&input](std::ptrdiff_t first, std::ptrdiff_t count) { return block_sums<A>(input, first, count); };
    return pairwise_tree<Sums<A>>(leaf, start, n);
}

// A whole vector: the chunks' sums added in order to a total starting at +0.0.
template <class A>
inline Sums<A> chunked_sums(const typename A::Input& input, std::ptrdiff_t n, std::ptrdiff_t chunk) {
    Sums<A> total;
#pragma GCC unroll 8
    for (int k = 0; k < A::kSums; ++k) total.value[k] = 0.0f;
    for (std::ptrdiff_t start = 0; start < n; start += chunk) {
        const std::ptrdiff_t length = n - start < chunk ? n - start : chunk;
        total = total + pairwise_sums<A>(input, start, length);
    }
    return total;
}

}  // namespace snr::kernels::SNR_KERNEL_ISA

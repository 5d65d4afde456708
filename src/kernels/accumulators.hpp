// The accumulator policies of pairwise.hpp: what each pass of the
// statistics sums, term by term, in the float32 arithmetic of the numpy
// calls it stands for.
//
// One vector (get_vector_stats):
//   Magnitudes   np.sum(np.abs(x)), np.sum(x) and np.sum(np.square(x));
//   Deviations   the sum inside np.var: np.sum(np.square(x - mean)).
// A reference r with a second vector s, for the comparison engine, where
// the error is d = s - r (s an output: np.subtract(s, r, dtype=float32),
// never stored) or d = s (s the error itself):
//   PairMagnitudes<D>   the three sums of Magnitudes for r and for d;
//   PairDeviations<D>   the deviation sums of r and of d.
//
// Compiled once per instruction set, inside pairwise.hpp's namespace.
// No Python here.
#pragma once

#include "pairwise.hpp"

namespace snr::kernels::SNR_KERNEL_ISA {

struct Magnitudes {
    static constexpr int kSums = 3;
    enum { kMagnitude, kPlain, kSquare };
    struct Input {
        const float* x;
    };
    static void terms(const Input& in, std::ptrdiff_t i, Lanes (&t)[kSums]) {
        const Lanes x = load(in.x + i);
        t[kMagnitude] = absolute(x);
        t[kPlain] = x;
        t[kSquare] = x * x;
    }
    static void terms(const Input& in, std::ptrdiff_t i, float (&t)[kSums]) {
        const float x = load_one(in.x + i);
        t[kMagnitude] = absolute(x);
        t[kPlain] = x;
        t[kSquare] = x * x;
    }
    static void prefetch(const Input& in, std::ptrdiff_t i) { prefetch_ahead(in.x + i); }
};

struct Deviations {
    static constexpr int kSums = 1;
    struct Input {
        const float* x;
        float mean;
    };
    static void terms(const Input& in, std::ptrdiff_t i, Lanes (&t)[kSums]) {
        const Lanes d = load(in.x + i) - broadcast(in.mean);
        t[0] = d * d;
    }
    static void terms(const Input& in, std::ptrdiff_t i, float (&t)[kSums]) {
        const float d = load_one(in.x + i) - in.mean;
        t[0] = d * d;
    }
    static void prefetch(const Input& in, std::ptrdiff_t i) { prefetch_ahead(in.x + i); }
};

// How the error follows from the reference r and the second vector s.
struct OutputLessReference {
    static Lanes error(Lanes r, Lanes s) { return s - r; }
    static float error(float r, float s) { return s - r; }
};
struct GivenError {
    static Lanes error(Lanes, Lanes s) { return s; }
    static float error(float, float s) { return s; }
};

struct PairInput {
    const float* reference;
    const float* second;
};

template <class D>
struct PairMagnitudes {
    static constexpr int kSums = 6;
    // The reference's sums, then the error's, each as in Magnitudes.
    enum { kReference = 0, kError = 3 };
    using Input = PairInput;
    template <class T>
    static void put(T (&t)[kSums], int base, T x, T magnitude) {
        t[base + Magnitudes::kMagnitude] = magnitude;
        t[base + Magnitudes::kPlain] = x;
        t[base + Magnitudes::kSquare] = x * x;
    }
    static void terms(const Input& in, std::ptrdiff_t i, Lanes (&t)[kSums]) {
        const Lanes r = load(in.reference + i);
        const Lanes d = D::error(r, load(in.second + i));
        put(t, kReference, r, absolute(r));
        put(t, kError, d, absolute(d));
    }
    static void terms(const Input& in, std::ptrdiff_t i, float (&t)[kSums]) {
        const float r = load_one(in.reference + i);
        const float d = D::error(r, load_one(in.second + i));
        put(t, kReference, r, absolute(r));
        put(t, kError, d, absolute(d));
    }
    static void prefetch(const Input& in, std::ptrdiff_t i) {
        prefetch_ahead(in.reference + i);
        prefetch_ahead(in.second + i);
    }
};

struct PairMeans {
    float reference;
    float error;
};

template <class D>
struct PairDeviations {
    static constexpr int kSums = 2;
    enum { kReference, kError };
    struct Input {
        PairInput data;
        PairMeans mean;
    };
    static void terms(const Input& in, std::ptrdiff_t i, Lanes (&t)[kSums]) {
        const Lanes r = load(in.data.reference + i);
        const Lanes d = D::error(r, load(in.data.second + i));
        const Lanes r_deviation = r - broadcast(in.mean.reference);
        const Lanes d_deviation = d - broadcast(in.mean.error);
        t[kReference] = r_deviation * r_deviation;
        t[kError] = d_deviation * d_deviation;
    }
    static void terms(const Input& in, std::ptrdiff_t i, float (&t)[kSums]) {
        const float r = load_one(in.data.reference + i);
        const float d = D::error(r, load_one(in.data.second + i));
        const float r_deviation = r - in.mean.reference;
        const float d_deviation = d - in.mean.error;
        t[kReference] = r_deviation * r_deviation;
        t[kError] = d_deviation * d_deviation;
    }
    static void prefetch(const Input& in, std::ptrdiff_t i) {
        prefetch_ahead(in.data.reference + i);
        prefetch_ahead(in.data.second + i);
    }
};

}  // namespace snr::kernels::SNR_KERNEL_ISA

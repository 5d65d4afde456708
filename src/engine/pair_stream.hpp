// The records of arrays that arrive in pieces: each record's values come
// as a sequence of runs, piece after piece (the samples of a model run one
// after another), and are summed in chunks of the buffer size across the
// pieces, as numpy sums the concatenation of the pieces. Each pass sees
// the same pieces in the same order; only the part of a chunk that a piece
// did not fill is kept from one piece to the next. No Python here.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

#include "kernels/pair_statistics.hpp"
#include "layer_job.hpp"
#include "record_state.hpp"

namespace snr::engine {

class PairStream {
public:
    PairStream(std::ptrdiff_t records, kernels::ErrorKind kind, const PassSettings& settings);

    // The next run of every record: record c's values are reference[c * n
    // .. c * n + n) and second[c * n .. c * n + n).
    void feed(const float* reference, const float* second, std::ptrdiff_t n);
    // The same, with `codes` (shaped as `second` is) read as
    // DequantizeLinear reads integer codes: (code - zero_point) * scale in
    // float32, as numpy computes it (see dequantize_codes).
    template <typename Code>
    void feed_codes(const float* reference, const Code* codes, std::ptrdiff_t n, float zero_point, float scale);
    // Ends the first pass (feeding again starts the second) or the second.
    void end_pass();

    std::ptrdiff_t records() const { return static_cast<std::ptrdiff_t>(records_.size()); }
    int pass() const { return pass_; }  // 1, 2, or 3 once both have ended
    // Values of each record fed in the first pass, and in the current one.
    std::ptrdiff_t length() const { return length_; }
    std::ptrdiff_t fed() const { return fed_; }
    const std::vector<RecordState>& results() const { return records_; }

private:
    struct Carried {
        std::vector<float> reference, second;  // fewer values than a chunk
        float first_totals[kernels::kPairMagnitudeSums] = {};
        float second_totals[kernels::kPairDeviationSums] = {};
    };

    void add_chunk(std::ptrdiff_t record, const float* reference, const float* second, std::ptrdiff_t n);

    kernels::PairKernels kernels_;
    PassSettings settings_;
    int pass_ = 1;
    std::ptrdiff_t length_ = 0;  // values of each record fed in the first pass
    std::ptrdiff_t fed_ = 0;     // and in the current pass
    unsigned flags_ = 0;
    std::vector<Carried> carried_;
    std::vector<RecordState> records_;
};

// Codes of up to 16 bits and a zero point of fewer than 17 bits are exact
// in float32, and so is their difference: the float32 subtraction gives the
// integer difference's bits, and one float32 product rounds it as
// DequantizeLinear and numpy (codes.astype(float32) - zero_point, then
// times the scale) do. Run outside the stream's floating-point scope, as
// numpy's conversion runs before a feed: its flags are not the sums'.
template <typename Code>
void dequantize_codes(const Code* codes, std::ptrdiff_t n, float zero_point, float scale, float* out) {
    for (std::ptrdiff_t i = 0; i < n; ++i) out[i] = (static_cast<float>(codes[i]) - zero_point) * scale;
}

template <typename Code>
void PairStream::feed_codes(const float* reference, const Code* codes, std::ptrdiff_t n, float zero_point,
                            float scale) {
    if (records() != 1) {
        // Each record's run lies apart from the others': all at once.
        std::vector<float> second(static_cast<std::size_t>(records() * n));
        dequantize_codes(codes, records() * n, zero_point, scale, second.data());
        feed(reference, second.data(), n);
        return;
    }
    // One record, fed in runs of whole chunks through a small buffer that
    // stays in cache: the same chunks, and the same sums, as one run (a
    // run's values are summed chunk by chunk across runs).
    constexpr std::ptrdiff_t kBlock = 1 << 16;
    const std::ptrdiff_t step = std::max<std::ptrdiff_t>(1, kBlock / settings_.chunk) * settings_.chunk;
    thread_local std::vector<float> block;
    if (static_cast<std::ptrdiff_t>(block.size()) < std::min(step, n)) block.resize(static_cast<std::size_t>(std::min(step, n)));
    for (std::ptrdiff_t i = 0; i < n; i += step) {
        const std::ptrdiff_t m = std::min(step, n - i);
        dequantize_codes(codes + i, m, zero_point, scale, block.data());
        feed(reference + i, block.data(), m);
    }
}

}  // namespace snr::engine

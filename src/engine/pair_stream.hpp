// The records of arrays that arrive in pieces: each record's values come
// as a sequence of runs, piece after piece (the samples of a model run one
// after another), and are summed in chunks of the buffer size across the
// pieces, as numpy sums the concatenation of the pieces. Each pass sees
// the same pieces in the same order.
//
// Where the length of every record is known (always in the second pass,
// and in the first where the caller says it), each chunk's pairwise tree
// is known before its values arrive: a run sums every node of the tree that
// it holds whole, in one kernel call, and the left halves wait, as sums,
// for their right halves. Only a leaf block that two runs share is kept
// from one run to the next, so a record holds at most one block of values
// however many samples its chunk spans. Where the first pass does not know
// the length, the part of a chunk that a piece did not fill is kept as it
// is, since the last chunk's tree follows from its length. No Python here.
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
    // `length`: the values of each record that the first pass will get,
    // or kUnknownLength. A first pass that gets another number of values
    // leaves every record to numpy (its sums would follow other trees).
    static constexpr std::ptrdiff_t kUnknownLength = -1;
    PairStream(std::ptrdiff_t records, kernels::ErrorKind kind, const PassSettings& settings,
               std::ptrdiff_t length = kUnknownLength);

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
        std::vector<float> reference, second;  // fewer values than a chunk, while the length is unknown
        float first_totals[kernels::kPairMagnitudeSums] = {};
        float second_totals[kernels::kPairDeviationSums] = {};
    };

    // Where every record stands in the tree of its chunk (all records get
    // runs of the same length, so they stand in the same place).
    struct Walk {
        std::ptrdiff_t chunk_start = 0;  // of the chunk being summed, in the pass's values
        std::ptrdiff_t position = 0;     // of the next value in that chunk
        std::ptrdiff_t gathered = 0;     // values of the leaf block at `position` kept so far
    };
    // What every record does with its part of one run: sum a node of the
    // tree that the run holds whole (sum_run), or keep `taken` values of the
    // run in its leaf block (keep), summing the block once it is whole
    // (sum_block); then fold the node's sums into the left halves waiting
    // on the `combines` nodes above it that it completes, and leave the
    // result waiting as a left half, or add it to the totals where it is
    // the chunk's root.
    enum class StepKind : unsigned char { sum_run, keep, sum_block };
    struct Step {
        StepKind kind;
        std::ptrdiff_t offset;  // in the run
        std::ptrdiff_t taken;   // values of the run it takes
        std::ptrdiff_t kept;    // values in the block before it
        std::ptrdiff_t size;    // of the node it sums
        int depth, combines;
    };

    bool walks() const { return pass_ == 2 || expected_ != kUnknownLength; }
    int sums_per_node() const { return pass_ == 1 ? kernels::kPairMagnitudeSums : kernels::kPairDeviationSums; }
    void start_walk();
    void feed_walking(const float* reference, const float* second, std::ptrdiff_t n);
    void plan(std::ptrdiff_t n, std::ptrdiff_t chunk_length);
    void take_step(std::ptrdiff_t record, const Step& step, const float* reference, const float* second);
    void feed_carrying(const float* reference, const float* second, std::ptrdiff_t n);
    void node_sums(std::ptrdiff_t record, const float* reference, const float* second, std::ptrdiff_t n,
                   float* sums) const;
    void add_chunk(std::ptrdiff_t record, const float* reference, const float* second, std::ptrdiff_t n);
    void add_to_totals(std::ptrdiff_t record, const float* sums);

    kernels::PairKernels kernels_;
    PassSettings settings_;
    int pass_ = 1;
    std::ptrdiff_t length_ = 0;  // values of each record fed in the first pass
    std::ptrdiff_t fed_ = 0;     // and in the current pass
    std::ptrdiff_t expected_;    // the first pass's length, where the caller knows it
    bool unexpected_ = false;    // the first pass got more or fewer values than expected_
    unsigned flags_ = 0;
    std::vector<Carried> carried_;
    std::vector<RecordState> records_;
    // The walk of the tree: its place, this run's steps, and each record's
    // left halves waiting (depth_ of them at most, sums_per_node() floats
    // each, by the depth of the node they wait on) and kept leaf block
    // (see plan).
    Walk walk_;
    std::vector<Step> steps_;
    int depth_ = 0;
    std::vector<float> halves_;
    std::vector<float> blocks_;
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

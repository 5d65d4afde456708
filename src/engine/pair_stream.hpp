// The records of arrays that arrive in pieces: each record's values come
// as a sequence of runs, piece after piece (the samples of a model run one
// after another), and are summed in chunks of the buffer size across the
// pieces, as numpy sums the concatenation of the pieces. Each pass sees
// the same pieces in the same order; only the part of a chunk that a piece
// did not fill is kept from one piece to the next. No Python here.
#pragma once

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

}  // namespace snr::engine

// What the two passes make of one record's sums: the statistics triples
// of the reference and of the error, as get_vector_stats would give them,
// then the record. The sums arrive already added in numpy's chunk order.
// No Python here.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kernels/decibels.hpp"
#include "kernels/pair_statistics.hpp"
#include "kernels/record.hpp"
#include "kernels/statistics.hpp"

namespace snr::engine {

// What became of one record.
enum class RecordStatus : std::uint8_t {
    done,              // the record is in `record`
    empty,             // both vectors are empty: every figure is NaN
    numpy_statistics,  // non-finite sums or a reported floating-point exception: numpy's calls must decide
    numpy_record,      // the statistics are in `sig`/`err`, but a figure needs numpy's log10 call
};

struct RecordResult {
    RecordStatus status = RecordStatus::done;
    float record[kernels::kRecordFields] = {};
    float variance_snr = 0.0f;  // snr_var, beside the record
    kernels::Statistics sig{}, err{};
};

// A record between its passes.
struct RecordState {
    RecordResult result;
    float reference_mean = 0.0f, error_mean = 0.0f;
    std::uint8_t variances_needed = 0;  // kReferenceVariance | kErrorVariance
};

constexpr std::uint8_t kReferenceVariance = 1, kErrorVariance = 2;

// The floating-point exceptions that make numpy warn (or raise) under its
// default error state; underflow too where the caller changed that state.
unsigned reported_flags(bool strict);

// After the first pass over `length` > 0 elements: |r|, r, r*r, |d|, d, d*d
// totals. Degenerate vectors get (0, 0, EPSILON); a non-finite total or a
// reported exception (`flags`) leaves the record to numpy.
void end_first_pass(const float* totals, std::ptrdiff_t length, unsigned flags, bool strict, RecordState* state);

// After the second pass: the deviation totals of r and d; then the record.
void end_second_pass(const float* totals, std::ptrdiff_t length, unsigned flags, bool strict,
                     const kernels::Log10Loop& log10, RecordState* state);

}  // namespace snr::engine

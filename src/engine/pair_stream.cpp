#include "pair_stream.hpp"

#include <algorithm>

#include "kernels/fp_flags.hpp"

namespace snr::engine {

PairStream::PairStream(std::ptrdiff_t records, kernels::ErrorKind kind, const PassSettings& settings)
    : kernels_(kernels::pair_kernels(kind)),
      settings_(settings),
      carried_(static_cast<std::size_t>(records)),
      records_(static_cast<std::size_t>(records)) {}

void PairStream::add_chunk(std::ptrdiff_t record, const float* reference, const float* second, std::ptrdiff_t n) {
    Carried& state = carried_[static_cast<std::size_t>(record)];
    if (pass_ == 1) {
        float sums[kernels::kPairMagnitudeSums];
        kernels_.magnitudes(reference, second, n, sums);
        for (int k = 0; k < kernels::kPairMagnitudeSums; ++k) state.first_totals[k] += sums[k];
    } else {
        const RecordState& known = records_[static_cast<std::size_t>(record)];
        float sums[kernels::kPairDeviationSums];
        kernels_.deviations(reference, second, n, known.reference_mean, known.error_mean, sums);
        for (int k = 0; k < kernels::kPairDeviationSums; ++k) state.second_totals[k] += sums[k];
    }
}

void PairStream::feed(const float* reference, const float* second, std::ptrdiff_t n) {
    if (pass_ > 2) return;
    const std::ptrdiff_t chunk = settings_.chunk;
    fed_ += n;
    if (pass_ == 1) length_ += n;
    kernels::FpControlScope environment(settings_.control);
    for (std::size_t c = 0; c < carried_.size(); ++c) {
        Carried& state = carried_[c];
        const std::ptrdiff_t record = static_cast<std::ptrdiff_t>(c);
        if (pass_ == 2 && records_[c].variances_needed == 0) continue;
        const float* r = reference + record * n;
        const float* s = second + record * n;
        std::ptrdiff_t i = 0;
        if (!state.reference.empty()) {
            // Complete the chunk that the pieces before began.
            const std::ptrdiff_t take = std::min(n, chunk - static_cast<std::ptrdiff_t>(state.reference.size()));
            state.reference.insert(state.reference.end(), r, r + take);
            state.second.insert(state.second.end(), s, s + take);
            i = take;
            if (static_cast<std::ptrdiff_t>(state.reference.size()) == chunk) {
                add_chunk(record, state.reference.data(), state.second.data(), chunk);
                state.reference.clear();
                state.second.clear();
            }
        }
        for (; i + chunk <= n; i += chunk) add_chunk(record, r + i, s + i, chunk);
        state.reference.insert(state.reference.end(), r + i, r + n);
        state.second.insert(state.second.end(), s + i, s + n);
    }
    flags_ |= environment.flags();
}

void PairStream::end_pass() {
    if (pass_ > 2) return;
    // The records' figures too are worked out under the floating-point
    // control the sums were made under.
    kernels::FpControlScope environment(settings_.control);
    for (std::size_t c = 0; c < carried_.size(); ++c) {
        Carried& state = carried_[c];
        if (!state.reference.empty()) {
            add_chunk(static_cast<std::ptrdiff_t>(c), state.reference.data(), state.second.data(),
                      static_cast<std::ptrdiff_t>(state.reference.size()));
        }
        state.reference = {};
        state.second = {};
    }
    flags_ |= environment.flags();
    for (std::size_t c = 0; c < carried_.size(); ++c) {
        Carried& state = carried_[c];
        RecordState& record = records_[c];
        if (length_ == 0) {
            record.result.status = RecordStatus::empty;
        } else if (pass_ == 1) {
            end_first_pass(state.first_totals, length_, flags_, settings_.strict, &record);
        } else {
            end_second_pass(state.second_totals, length_, flags_, settings_.strict, settings_.log10, &record);
        }
    }
    ++pass_;
    fed_ = 0;
}

}  // namespace snr::engine

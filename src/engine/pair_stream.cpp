#include "pair_stream.hpp"

#include <algorithm>

#include "kernels/fp_flags.hpp"
#include "kernels/pairwise_shape.hpp"

namespace snr::engine {
namespace {

using kernels::kPairwiseBlock;
using kernels::pairwise_left;

// At least as many levels as the tree of any chunk of up to n values has
// below its root. Both halves of a node of n values hold at most (n + 1) /
// 2 + 8 values, and the bound grows with n, so it bounds every subtree.
int depth_bound(std::ptrdiff_t n) {
    int depth = 0;
    for (; n > kPairwiseBlock; n = (n + 1) / 2 + 8) ++depth;
    return depth;
}

}  // namespace

PairStream::PairStream(std::ptrdiff_t records, kernels::ErrorKind kind, const PassSettings& settings,
                       std::ptrdiff_t length)
    : kernels_(kernels::pair_kernels(kind)),
      settings_(settings),
      expected_(length),
      carried_(static_cast<std::size_t>(records)),
      records_(static_cast<std::size_t>(records)) {
    if (walks()) start_walk();
}

void PairStream::start_walk() {
    walk_ = Walk{};
    depth_ = depth_bound(settings_.chunk);
    halves_.assign(records_.size() * static_cast<std::size_t>(depth_ * sums_per_node()), 0.0f);
    blocks_.clear();
}

void PairStream::node_sums(std::ptrdiff_t record, const float* reference, const float* second, std::ptrdiff_t n,
                           float* sums) const {
    if (pass_ == 1) {
        kernels_.magnitudes(reference, second, n, sums);
    } else {
        const RecordState& known = records_[static_cast<std::size_t>(record)];
        kernels_.deviations(reference, second, n, known.reference_mean, known.error_mean, sums);
    }
}

// A chunk's sums, added to the pass's totals in chunk order.
void PairStream::add_to_totals(std::ptrdiff_t record, const float* sums) {
    Carried& state = carried_[static_cast<std::size_t>(record)];
    float* totals = pass_ == 1 ? state.first_totals : state.second_totals;
    for (int k = 0; k < sums_per_node(); ++k) totals[k] += sums[k];
}

void PairStream::add_chunk(std::ptrdiff_t record, const float* reference, const float* second, std::ptrdiff_t n) {
    float sums[kernels::kPairMagnitudeSums];
    node_sums(record, reference, second, n, sums);
    add_to_totals(record, sums);
}

void PairStream::feed(const float* reference, const float* second, std::ptrdiff_t n) {
    if (pass_ > 2) return;
    fed_ += n;
    if (pass_ == 1) length_ += n;
    if (pass_ == 1 && expected_ != kUnknownLength && length_ > expected_) unexpected_ = true;
    // After a first pass of another length than expected, every record is
    // numpy's: nothing is summed.
    if (unexpected_ || n == 0) return;
    kernels::FpControlScope environment(settings_.control);
    if (walks()) {
        feed_walking(reference, second, n);
    } else {
        feed_carrying(reference, second, n);
    }
    flags_ |= environment.flags();
}

// ---- the length unknown: the part of a chunk that a piece did not fill is kept -------------

void PairStream::feed_carrying(const float* reference, const float* second, std::ptrdiff_t n) {
    const std::ptrdiff_t chunk = settings_.chunk;
    for (std::size_t c = 0; c < carried_.size(); ++c) {
        Carried& state = carried_[c];
        const std::ptrdiff_t record = static_cast<std::ptrdiff_t>(c);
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
}

// ---- the length known: the tree walked ---------------------------------------------------------

void PairStream::feed_walking(const float* reference, const float* second, std::ptrdiff_t n) {
    const std::ptrdiff_t length = pass_ == 1 ? expected_ : length_;
    for (std::ptrdiff_t done = 0; done < n;) {
        const std::ptrdiff_t chunk_length = std::min(settings_.chunk, length - walk_.chunk_start);
        const std::ptrdiff_t take = std::min(n - done, chunk_length - walk_.position - walk_.gathered);
        if (take <= 0) return;  // more values than the length: the callers refuse them first
        plan(take, chunk_length);
        for (std::size_t c = 0; c < records_.size(); ++c) {
            if (pass_ == 2 && records_[c].variances_needed == 0) continue;
            const std::ptrdiff_t record = static_cast<std::ptrdiff_t>(c);
            const std::ptrdiff_t at = record * n + done;
            for (const Step& step : steps_) take_step(record, step, reference + at, second + at);
        }
        done += take;
        if (walk_.position == chunk_length) {
            walk_.chunk_start += chunk_length;
            walk_.position = 0;
        }
    }
}

// The steps of `n` values from the walk's place on, within a chunk of
// `chunk_length` values, and the walk moved past them. Each step takes the
// largest node that starts at the place and that the run holds whole; a
// leaf block that the run ends inside (or that an earlier run began) is
// kept until it is whole.
void PairStream::plan(std::ptrdiff_t n, std::ptrdiff_t chunk_length) {
    steps_.clear();
    std::ptrdiff_t offset = 0, kept_rows = walk_.gathered;
    while (offset < n) {
        const std::ptrdiff_t left = n - offset;
        // Down from the root to the highest node that starts at the place,
        // counting the right halves taken in a row on the way: that node
        // completes them all.
        std::ptrdiff_t start = 0, size = chunk_length;
        int depth = 0, rights = 0;
        while (start != walk_.position && size > kPairwiseBlock) {
            const std::ptrdiff_t half = pairwise_left(size);
            if (walk_.position < start + half) {
                size = half;
                rights = 0;
            } else {
                start += half;
                size -= half;
                ++rights;
            }
            ++depth;
        }
        int combines = rights;
        // Down its left halves while the node is more than the run holds.
        while (size > kPairwiseBlock && (walk_.gathered > 0 || size > left)) {
            size = pairwise_left(size);
            ++depth;
            combines = 0;
        }
        if (walk_.gathered == 0 && size <= left) {
            steps_.push_back({StepKind::sum_run, offset, size, 0, size, depth, combines});
            walk_.position += size;
            offset += size;
            continue;
        }
        const std::ptrdiff_t taken = std::min(left, size - walk_.gathered);
        const bool whole = walk_.gathered + taken == size;
        steps_.push_back({whole ? StepKind::sum_block : StepKind::keep, offset, taken, walk_.gathered, size, depth,
                          combines});
        walk_.gathered += taken;
        kept_rows = std::max(kept_rows, walk_.gathered);
        offset += taken;
        if (whole) {
            walk_.position += size;
            walk_.gathered = 0;
        }
    }
    // Row j of the blocks holds value j of every record's block, reference
    // then second: they grow only as far as a run leaves a block open.
    const std::size_t needed = static_cast<std::size_t>(kept_rows) * records_.size() * 2;
    if (blocks_.size() < needed) blocks_.resize(needed);
}

void PairStream::take_step(std::ptrdiff_t record, const Step& step, const float* reference, const float* second) {
    float sums[kernels::kPairMagnitudeSums];
    if (step.kind == StepKind::sum_run) {
        node_sums(record, reference + step.offset, second + step.offset, step.size, sums);
    } else {
        const std::size_t stride = records_.size() * 2;
        float* row = blocks_.data() + static_cast<std::size_t>(record) * 2;
        for (std::ptrdiff_t i = 0; i < step.taken; ++i) {
            float* slot = row + static_cast<std::size_t>(step.kept + i) * stride;
            slot[0] = reference[step.offset + i];
            slot[1] = second[step.offset + i];
        }
        if (step.kind == StepKind::keep) return;
        float block_reference[kPairwiseBlock], block_second[kPairwiseBlock];
        for (std::ptrdiff_t i = 0; i < step.size; ++i) {
            block_reference[i] = row[static_cast<std::size_t>(i) * stride];
            block_second[i] = row[static_cast<std::size_t>(i) * stride + 1];
        }
        node_sums(record, block_reference, block_second, step.size, sums);
    }
    // A right half completes its parent with the left half waiting there;
    // a left half waits; the root is the chunk's sum.
    const int count = sums_per_node();
    int depth = step.depth;
    const std::size_t first_half = static_cast<std::size_t>(record) * static_cast<std::size_t>(depth_ * count);
    float* halves = depth == 0 ? nullptr : &halves_[first_half];
    for (int c = 0; c < step.combines; ++c) {
        --depth;
        for (int k = 0; k < count; ++k) sums[k] = halves[depth * count + k] + sums[k];
    }
    if (depth == 0) {
        add_to_totals(record, sums);
    } else {
        for (int k = 0; k < count; ++k) halves[(depth - 1) * count + k] = sums[k];
    }
}

void PairStream::end_pass() {
    if (pass_ > 2) return;
    // The records' figures too are worked out under the floating-point
    // control the sums were made under.
    kernels::FpControlScope environment(settings_.control);
    if (!walks()) {
        for (std::size_t c = 0; c < carried_.size(); ++c) {
            Carried& state = carried_[c];
            if (!state.reference.empty()) {
                add_chunk(static_cast<std::ptrdiff_t>(c), state.reference.data(), state.second.data(),
                          static_cast<std::ptrdiff_t>(state.reference.size()));
            }
            state.reference = {};
            state.second = {};
        }
    }
    flags_ |= environment.flags();
    if (pass_ == 1 && expected_ != kUnknownLength && length_ != expected_) unexpected_ = true;
    for (std::size_t c = 0; c < carried_.size(); ++c) {
        Carried& state = carried_[c];
        RecordState& record = records_[c];
        if (length_ == 0) {
            record.result.status = RecordStatus::empty;
        } else if (unexpected_) {
            record.result.status = RecordStatus::numpy_statistics;
        } else if (pass_ == 1) {
            end_first_pass(state.first_totals, length_, flags_, settings_.strict, &record);
        } else {
            end_second_pass(state.second_totals, length_, flags_, settings_.strict, settings_.log10, &record);
        }
    }
    ++pass_;
    fed_ = 0;
    if (pass_ == 2) {
        start_walk();
    } else {
        halves_ = {};
        blocks_ = {};
    }
}

}  // namespace snr::engine

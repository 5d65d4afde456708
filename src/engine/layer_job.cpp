#include "layer_job.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <new>
#include <string>
#include <utility>

#include "fault_guard.hpp"
#include "kernels/fp_flags.hpp"
#include "kernels/ratio.hpp"

namespace snr::engine {
namespace {

using kernels::kPairDeviationSums;
using kernels::kPairMagnitudeSums;

// About this many elements per unit: enough to make the cost of claiming
// one negligible, few enough that the threads share a layer evenly.
constexpr std::ptrdiff_t kUnitElements = 1 << 16;
constexpr std::ptrdiff_t kCacheLine = 64;

// Scratch space for converting two chunks, one per thread, kept between
// units; sized outside the fault guard, which must not allocate.
float* chunk_buffers(std::ptrdiff_t chunk) {
    thread_local std::vector<float> buffers;
    const std::size_t needed = 2 * static_cast<std::size_t>(chunk);
    if (buffers.size() < needed) buffers.resize(needed);
    return buffers.data();
}

}  // namespace

LayerJob::LayerJob(Source reference, Source second, kernels::ErrorKind kind, Layout layout,
                   const PassSettings& settings)
    : reference_(std::move(reference)),
      second_(std::move(second)),
      kernels_(kernels::pair_kernels(kind)),
      layout_(layout),
      settings_(settings) {
    std::string refusal = layout_refusal();
    if (!refusal.empty()) {
        // No records, no units: the open phase's one unit ends the layer.
        fail(std::move(refusal));
        return;
    }
    length_ = layout_.outer * layout_.inner;
    chunks_ = length_ == 0 ? 0 : (length_ + settings_.chunk - 1) / settings_.chunk;
    x87_ = reference_.format().type == kernels::ElementType::longdouble ||
           second_.format().type == kernels::ElementType::longdouble;
    records_.resize(static_cast<std::size_t>(layout_.records));
    plan_units();
}

std::unique_ptr<LayerJob> LayerJob::refused(std::string reason, const PassSettings& settings) {
    auto layer = std::make_unique<LayerJob>(Source(), Source(), kernels::ErrorKind::given, Layout{1, 0, 0}, settings);
    layer->fail(std::move(reason));
    return layer;
}

std::string LayerJob::layout_refusal() const {
    std::ptrdiff_t values;
    const bool fits = !__builtin_mul_overflow(layout_.outer, layout_.records, &values) &&
                      !__builtin_mul_overflow(values, layout_.inner, &values);
    if (!fits || reference_.count() != second_.count() || reference_.count() != values) {
        return "the arrays and the layout of their records disagree in size";
    }
    if (layout_.records > kMaxRecords) {
        return std::to_string(layout_.records) + " records (channels): more than the " + std::to_string(kMaxRecords) +
               " that a layer may have";
    }
    return {};
}

void LayerJob::plan_units() {
    const std::ptrdiff_t records = layout_.records, chunk = settings_.chunk;
    if (length_ == 0 || records == 0) return;
    const std::ptrdiff_t target = std::max(chunk, kUnitElements);
    const std::ptrdiff_t run_bytes =
        layout_.inner * std::max(reference_.format().size, second_.format().size);
    auto add = [&](std::ptrdiff_t first_record, std::ptrdiff_t end_record, std::ptrdiff_t first_chunk,
                   std::ptrdiff_t end_chunk) {
        units_.push_back({first_record, std::min(end_record, records), first_chunk, std::min(end_chunk, chunks_)});
    };
    if (records > 1 && (layout_.inner == 1 || run_bytes < kCacheLine)) {
        // Neighbouring records share cache lines: take a group of them chunk
        // by chunk, so that a line read for one record serves the others.
        // Where each value of a record lies next to the same value of the
        // next records (the channels of an array's last axis), the group is
        // summed side by side, each cache line read once for all; otherwise
        // record after record, the others' lines found in cache.
        grouped_ = layout_.inner == 1;
        const std::ptrdiff_t group = grouped_ ? std::min<std::ptrdiff_t>(records, kernels::kMaxGroup)
                                              : std::min(records, std::max<std::ptrdiff_t>(1, kCacheLine / run_bytes));
        const std::ptrdiff_t per_unit = std::max<std::ptrdiff_t>(1, target / (group * chunk));
        for (std::ptrdiff_t record = 0; record < records; record += group) {
            for (std::ptrdiff_t k = 0; k < chunks_; k += per_unit) add(record, record + group, k, k + per_unit);
        }
    } else if (length_ >= 2 * target) {
        const std::ptrdiff_t per_unit = std::max<std::ptrdiff_t>(1, target / chunk);
        for (std::ptrdiff_t record = 0; record < records; ++record) {
            for (std::ptrdiff_t k = 0; k < chunks_; k += per_unit) add(record, record + 1, k, k + per_unit);
        }
    } else {
        const std::ptrdiff_t group = std::max<std::ptrdiff_t>(1, target / length_);
        for (std::ptrdiff_t record = 0; record < records; record += group) add(record, record + group, 0, chunks_);
    }
}

bool LayerJob::claim(int* phase, std::size_t* unit) {
    const int current = phase_.load(std::memory_order_acquire);
    if (current == kDone) return false;
    const std::size_t claimed = claimed_[current].fetch_add(1, std::memory_order_relaxed);
    if (claimed >= unit_count(current)) return false;
    *phase = current;
    *unit = claimed;
    return true;
}

bool LayerJob::claimable() const {
    const int current = phase_.load(std::memory_order_acquire);
    return current != kDone && claimed_[current].load(std::memory_order_relaxed) < unit_count(current);
}

std::int64_t LayerJob::unit_bytes(int phase, std::size_t unit) const {
    if (phase == kOpen) return 0;
    const Unit& u = units_[unit];
    const std::ptrdiff_t first = u.first_chunk * settings_.chunk;
    const std::ptrdiff_t end = std::min(u.end_chunk * settings_.chunk, length_);
    const std::int64_t elements = static_cast<std::int64_t>(u.end_record - u.first_record) * (end - first);
    return elements * (reference_.format().size + second_.format().size) / 2;
}

LayerJob::Step LayerJob::run(int phase, std::size_t unit) {
    // Once the layer has failed, claimed units are only counted off, so that
    // the phase still ends.
    if (!failed_.load(std::memory_order_relaxed)) {
        if (phase == kOpen) {
            open_sources();
        } else {
            run_pass_unit(phase, units_[unit]);
        }
    }
    if (finished_[phase].fetch_add(1, std::memory_order_acq_rel) + 1 != unit_count(phase)) return Step::unit;
    // This thread ran the phase's last unit: every unit's sums are in. Once
    // it opens the next phase, other threads may end the layer at once, so
    // what this call did is told by what it did, not by the phase after it.
    if (failed_.load(std::memory_order_acquire)) {
        finish();
    } else if (phase == kOpen && units_.empty()) {
        for (RecordState& state : records_) state.result.status = RecordStatus::empty;
        finish();
    } else if (phase == kOpen) {
        phase_.store(kFirstPass, std::memory_order_release);
        return Step::next_phase;
    } else if (phase == kFirstPass) {
        if (!finish_first_pass()) return Step::next_phase;
    } else {
        finish_second_pass();
    }
    return Step::finished;
}

void LayerJob::fail(std::string message) {
    bool expected = false;
    if (failed_.compare_exchange_strong(expected, true)) error_ = std::move(message);
}

void LayerJob::open_sources() {
    try {
        std::string error;
        if (!reference_.open(&error) || !second_.open(&error)) {
            fail(std::move(error));
            return;
        }
        const std::size_t slots = static_cast<std::size_t>(layout_.records) * static_cast<std::size_t>(chunks_);
        first_sums_.assign(slots * kPairMagnitudeSums, 0.0f);
        second_sums_.assign(slots * kPairDeviationSums, 0.0f);
        flags_.reset(new std::atomic<unsigned>[static_cast<std::size_t>(layout_.records)]());
    } catch (const std::exception&) {  // bad_alloc, or a length_error of a vector beyond its bound
        fail("not enough memory to open it");
    }
}

const float* LayerJob::chunk_values(const Source& source, std::ptrdiff_t record, std::ptrdiff_t first,
                                    std::ptrdiff_t n, float* buffer) const {
    const std::ptrdiff_t inner = layout_.inner, records = layout_.records;
    const std::ptrdiff_t run = first / inner, offset = first % inner;
    const std::ptrdiff_t element = (run * records + record) * inner + offset;
    // Within one run of the record, a float32 array is read in place.
    if (offset + n <= inner && source.in_place()) return source.in_place_values(element);
    for (std::ptrdiff_t position = first; position < first + n;) {
        const std::ptrdiff_t o = position / inner, i = position % inner;
        const std::ptrdiff_t piece = std::min(inner - i, first + n - position);
        source.convert((o * records + record) * inner + i, piece, buffer + (position - first));
        position += piece;
    }
    return buffer;
}

void LayerJob::first_pass_chunk(std::ptrdiff_t record, std::ptrdiff_t chunk, float* buffers) {
    const std::ptrdiff_t first = chunk * settings_.chunk;
    const std::ptrdiff_t n = std::min(settings_.chunk, length_ - first);
    const float* r = chunk_values(reference_, record, first, n, buffers);
    const float* s = chunk_values(second_, record, first, n, buffers + settings_.chunk);
    kernels_.magnitudes(r, s, n, first_sums_.data() + (record * chunks_ + chunk) * kPairMagnitudeSums);
}

void LayerJob::second_pass_chunk(std::ptrdiff_t record, std::ptrdiff_t chunk, float* buffers) {
    const std::ptrdiff_t first = chunk * settings_.chunk;
    const std::ptrdiff_t n = std::min(settings_.chunk, length_ - first);
    const float* r = chunk_values(reference_, record, first, n, buffers);
    const float* s = chunk_values(second_, record, first, n, buffers + settings_.chunk);
    const RecordState& state = records_[static_cast<std::size_t>(record)];
    kernels_.deviations(r, s, n, state.reference_mean, state.error_mean,
                        second_sums_.data() + (record * chunks_ + chunk) * kPairDeviationSums);
}

namespace {

struct GroupBlocks {
    const Source* reference;
    const Source* second;
    std::ptrdiff_t records, first_record, first_position;
    int group;
};

}  // namespace

void LayerJob::gather_group_block(void* context, std::ptrdiff_t start, std::ptrdiff_t n, float* reference,
                                  float* second) {
    const GroupBlocks& blocks = *static_cast<const GroupBlocks*>(context);
    const int group = blocks.group;
    float row[kernels::kMaxGroup];
    auto scatter = [&](const Source& source, std::ptrdiff_t element, float* out, std::ptrdiff_t i) {
        const float* values = row;
        if (source.in_place()) {
            values = source.in_place_values(element);
        } else {
            source.convert(element, group, row);
        }
        for (int g = 0; g < group; ++g) out[g * kernels::kGroupBlock + i] = values[g];
    };
    for (std::ptrdiff_t i = 0; i < n; ++i) {
        // With inner == 1, the value of record c at position p is element p * records + c.
        const std::ptrdiff_t element = (blocks.first_position + start + i) * blocks.records + blocks.first_record;
        scatter(*blocks.reference, element, reference, i);
        scatter(*blocks.second, element, second, i);
    }
}

void LayerJob::first_pass_group(std::ptrdiff_t first_record, int group, std::ptrdiff_t chunk) {
    const std::ptrdiff_t first = chunk * settings_.chunk;
    const std::ptrdiff_t n = std::min(settings_.chunk, length_ - first);
    GroupBlocks blocks = {&reference_, &second_, layout_.records, first_record, first, group};
    float sums[kernels::kMaxGroup * kPairMagnitudeSums];
    kernels_.group_magnitudes(gather_group_block, &blocks, group, n, sums);
    for (int g = 0; g < group; ++g) {
        float* slot = first_sums_.data() + ((first_record + g) * chunks_ + chunk) * kPairMagnitudeSums;
        for (int k = 0; k < kPairMagnitudeSums; ++k) slot[k] = sums[g * kPairMagnitudeSums + k];
    }
}

void LayerJob::second_pass_group(std::ptrdiff_t first_record, int group, std::ptrdiff_t chunk) {
    const std::ptrdiff_t first = chunk * settings_.chunk;
    const std::ptrdiff_t n = std::min(settings_.chunk, length_ - first);
    GroupBlocks blocks = {&reference_, &second_, layout_.records, first_record, first, group};
    float means[2 * kernels::kMaxGroup] = {};
    for (int g = 0; g < group; ++g) {
        const RecordState& state = records_[static_cast<std::size_t>(first_record + g)];
        means[2 * g] = state.reference_mean;
        means[2 * g + 1] = state.error_mean;
    }
    float sums[kernels::kMaxGroup * kPairDeviationSums];
    kernels_.group_deviations(gather_group_block, &blocks, group, n, means, sums);
    for (int g = 0; g < group; ++g) {
        float* slot = second_sums_.data() + ((first_record + g) * chunks_ + chunk) * kPairDeviationSums;
        for (int k = 0; k < kPairDeviationSums; ++k) slot[k] = sums[g * kPairDeviationSums + k];
    }
}

// What run_pass_work needs: it runs under the fault guard, which hands it
// one pointer.
struct LayerJob::PassWork {
    LayerJob* job;
    const Unit* unit;
    bool first;      // the first pass, else the second
    float* buffers;  // two chunks of scratch space
};

// The unit's chunks, chunk by chunk across its records. Runs under the fault
// guard: nothing here allocates or owns anything.
void LayerJob::run_pass_work(void* context) {
    const PassWork& work = *static_cast<const PassWork*>(context);
    LayerJob& job = *work.job;
    const Unit& unit = *work.unit;
    if (job.grouped_) {
        // A record not wanted in the second pass (degenerate, or left to
        // numpy) is summed with its group all the same and its sums ignored.
        const int group = static_cast<int>(unit.end_record - unit.first_record);
        for (std::ptrdiff_t k = unit.first_chunk; k < unit.end_chunk; ++k) {
            if (work.first) {
                job.first_pass_group(unit.first_record, group, k);
            } else {
                job.second_pass_group(unit.first_record, group, k);
            }
        }
        return;
    }
    for (std::ptrdiff_t k = unit.first_chunk; k < unit.end_chunk; ++k) {
        for (std::ptrdiff_t record = unit.first_record; record < unit.end_record; ++record) {
            if (work.first) {
                job.first_pass_chunk(record, k, work.buffers);
            } else if (job.records_[static_cast<std::size_t>(record)].variances_needed != 0) {
                job.second_pass_chunk(record, k, work.buffers);
            }
        }
    }
}

void LayerJob::run_pass_unit(int phase, const Unit& unit) {
    PassWork work = {this, &unit, phase == kFirstPass, nullptr};
    try {
        work.buffers = chunk_buffers(settings_.chunk);
    } catch (const std::exception&) {
        fail("not enough memory to convert its values");
        return;
    }
    unsigned flags;
    bool read;
    {
        kernels::FpControlScope environment(settings_.control);
        if (x87_) {
            kernels::X87Scope x87(settings_.x87_control);
            read = run_guarded(run_pass_work, &work);
            flags = x87.flags();
        } else {
            read = run_guarded(run_pass_work, &work);
            flags = 0;
        }
        flags |= environment.flags();
    }
    if (!read) {
        fail("a file shrank while it was being read (bus error)");
        return;
    }
    if ((flags & reported_flags(settings_.strict)) != 0) mark_flagged(unit, flags);
}

void LayerJob::mark_flagged(const Unit& unit, unsigned flags) {
    for (std::ptrdiff_t record = unit.first_record; record < unit.end_record; ++record) {
        flags_[static_cast<std::size_t>(record)].fetch_or(flags, std::memory_order_relaxed);
    }
}

bool LayerJob::finish_first_pass() {
    bool second_pass = false;
    // The figures are worked out under the caller's floating-point control,
    // as the sums were, whichever thread ends the pass.
    kernels::FpControlScope environment(settings_.control);
    for (std::ptrdiff_t record = 0; record < layout_.records; ++record) {
        const std::size_t c = static_cast<std::size_t>(record);
        float totals[kPairMagnitudeSums] = {};
        const float* sums = first_sums_.data() + record * chunks_ * kPairMagnitudeSums;
        for (std::ptrdiff_t k = 0; k < chunks_; ++k) {
            for (int j = 0; j < kPairMagnitudeSums; ++j) totals[j] += sums[k * kPairMagnitudeSums + j];
        }
        end_first_pass(totals, length_, flags_[c].load(std::memory_order_relaxed), settings_.strict, &records_[c]);
        second_pass = second_pass || records_[c].variances_needed != 0;
    }
    if (!second_pass) {
        finish_second_pass();
        return true;
    }
    phase_.store(kSecondPass, std::memory_order_release);
    return false;
}

void LayerJob::finish_second_pass() {
    kernels::FpControlScope environment(settings_.control);
    for (std::ptrdiff_t record = 0; record < layout_.records; ++record) {
        const std::size_t c = static_cast<std::size_t>(record);
        float totals[kPairDeviationSums] = {};
        const float* sums = second_sums_.data() + record * chunks_ * kPairDeviationSums;
        for (std::ptrdiff_t k = 0; k < chunks_ && records_[c].variances_needed != 0; ++k) {
            for (int j = 0; j < kPairDeviationSums; ++j) totals[j] += sums[k * kPairDeviationSums + j];
        }
        end_second_pass(totals, length_, flags_[c].load(std::memory_order_relaxed), settings_.strict,
                        settings_.log10, &records_[c]);
    }
    finish();
}

void LayerJob::finish() {
    std::string error;
    const bool reference_closed = reference_.close(&error);
    const bool second_closed = second_.close(&error);
    if (!reference_closed || !second_closed) fail(std::move(error));
    first_sums_ = {};
    second_sums_ = {};
    phase_.store(kDone, std::memory_order_release);
}

}  // namespace snr::engine

// One layer of a comparison: a reference, a second array (the compared
// output, or the error itself) and how its records are laid out, taken
// through its phases: open the sources, the first pass (sums of |x|, x and
// x*x of the reference and of the error), the second (the deviation sums
// of the variances), then the records. Each pass is cut into units that any
// thread may run in any order: a unit writes the sums of whole chunks into
// slots of their own, and the chunks of a record are added in chunk order
// only once all of them are in, which is numpy's order whatever the number
// of threads. No Python here.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kernels/decibels.hpp"
#include "kernels/pair_statistics.hpp"
#include "kernels/record.hpp"
#include "kernels/statistics.hpp"
#include "record_state.hpp"
#include "sources.hpp"

namespace snr::engine {

// The records of a layer of `outer * records * inner` elements: record c
// holds, for each o below `outer`, the `inner` consecutive elements that
// start at element (o * records + c) * inner, in that order. A whole layer
// is (1, 1, n); n/N consecutive values per channel (1, N, n/N); the
// channels along axis A of an array are (extents before A, extent of A,
// extents after A).
struct Layout {
    std::ptrdiff_t outer = 1, records = 1, inner = 0;
};

// At most this many records in a layer (or a stream). Each costs the
// engine about a hundred bytes and its caller a row of eleven floats (half
// a KiB as Python objects): at the bound, about 2.5 GiB in all, sixteen
// times the channels of the widest axis a model has (vocabularies of some
// 2**18 entries). A layout beyond it (an axis of 10**13 channels that an
// empty array's header may give) is refused rather than allocated.
constexpr std::ptrdiff_t kMaxRecords = std::ptrdiff_t{1} << 22;
// numpy's buffer size is at most 10**7 elements; beyond this bound the
// scratch space of a chunk could not be allocated.
constexpr std::ptrdiff_t kMaxChunk = std::ptrdiff_t{1} << 24;

// Settings shared by every layer of a batch.
struct PassSettings {
    std::ptrdiff_t chunk;          // numpy's buffer size: the summation chunk
    bool strict;                   // numpy's error state is not the default: underflow matters too
    unsigned control;              // the caller's MXCSR control bits (rounding, flush-to-zero)
    unsigned short x87_control;    // the caller's x87 control word (the rounding of long doubles)
    kernels::Log10Loop log10;      // numpy's float64 log10 loop (may be empty)
};

class LayerJob {
public:
    enum Phase : int { kOpen = 0, kFirstPass = 1, kSecondPass = 2, kDone = 3 };

    // A layout that does not fit the arrays, or of more than kMaxRecords
    // records, makes a layer that fails as it opens, with a message that
    // says why; nothing is allocated for its records.
    LayerJob(Source reference, Source second, kernels::ErrorKind kind, Layout layout, const PassSettings& settings);
    // A layer that fails as it opens, with `reason` (sources the engine
    // cannot read, say).
    static std::unique_ptr<LayerJob> refused(std::string reason, const PassSettings& settings);
    LayerJob(const LayerJob&) = delete;
    LayerJob& operator=(const LayerJob&) = delete;

    // Claims a unit of the current phase; false when none is left to claim
    // now (the phase may still be running on other threads).
    bool claim(int* phase, std::size_t* unit);
    // What running a unit did to the layer.
    enum class Step { unit, next_phase, finished };
    // Runs a claimed unit: next_phase when it was the last of its phase and
    // this call opened the next one, finished when this call ended the layer.
    Step run(int phase, std::size_t unit);

    // True while a unit of the current phase is left to claim.
    bool claimable() const;
    // The bytes of input that a unit reads (half of each array's share, per
    // pass), for reports of progress.
    std::int64_t unit_bytes(int phase, std::size_t unit) const;

    bool done() const { return phase_.load(std::memory_order_acquire) == kDone; }
    // Stops the layer before its next unit; it ends as failed with `message`
    // (the first failure's, when there are several).
    void fail(std::string message);

    // Valid once done().
    const std::string& error() const { return error_; }
    const std::vector<RecordState>& results() const { return records_; }

private:
    struct Unit {
        std::ptrdiff_t first_record, end_record;  // records [first, end)
        std::ptrdiff_t first_chunk, end_chunk;    // chunks [first, end) of each
    };

    // Why the layout cannot be that of the arrays; empty when it can.
    std::string layout_refusal() const;
    void plan_units();
    std::size_t unit_count(int phase) const { return phase == kOpen ? 1 : units_.size(); }
    void open_sources();
    struct PassWork;
    void run_pass_unit(int phase, const Unit& unit);
    static void run_pass_work(void* context);
    // A record's chunk, its sums into the chunk's slot; `buffers`: scratch
    // space for two chunks.
    void first_pass_chunk(std::ptrdiff_t record, std::ptrdiff_t chunk, float* buffers);
    void second_pass_chunk(std::ptrdiff_t record, std::ptrdiff_t chunk, float* buffers);
    // Records [first_record, first_record + group) together, values of
    // neighbouring records lying next to each other (inner == 1).
    void first_pass_group(std::ptrdiff_t first_record, int group, std::ptrdiff_t chunk);
    void second_pass_group(std::ptrdiff_t first_record, int group, std::ptrdiff_t chunk);
    static void gather_group_block(void* context, std::ptrdiff_t start, std::ptrdiff_t n, float* reference,
                                   float* second);
    const float* chunk_values(const Source& source, std::ptrdiff_t record, std::ptrdiff_t first, std::ptrdiff_t n,
                              float* buffer) const;
    // True when no second pass is needed and the layer ended here.
    bool finish_first_pass();
    void finish_second_pass();
    void finish();
    void mark_flagged(const Unit& unit, unsigned flags);

    Source reference_, second_;
    kernels::PairKernels kernels_;
    Layout layout_;
    PassSettings settings_;
    std::ptrdiff_t length_ = 0;  // elements per record
    std::ptrdiff_t chunks_ = 0;  // chunks per record

    std::vector<Unit> units_;
    bool grouped_ = false;  // units run first_pass_group / second_pass_group
    bool x87_ = false;      // a source is of long doubles, converted on the x87 unit
    std::atomic<int> phase_{kOpen};
    std::atomic<std::size_t> claimed_[3] = {}, finished_[3] = {};
    std::atomic<bool> failed_{false};

    std::vector<float> first_sums_;   // kPairMagnitudeSums per (record, chunk)
    std::vector<float> second_sums_;  // kPairDeviationSums per (record, chunk)
    std::unique_ptr<std::atomic<unsigned>[]> flags_;  // floating-point exceptions seen per record
    // Set by the first pass's end: a record's variances_needed tells the
    // second pass whether to sum it.
    std::vector<RecordState> records_;
    std::string error_;
};

}  // namespace snr::engine

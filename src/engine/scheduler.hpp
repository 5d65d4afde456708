// Running the layers of a comparison on several threads. A batch holds
// layers; any thread may run any claimable unit of any of them, earlier
// layers first, so that few layers are open at a time. The thread that waits
// for a batch works on it too; up to threads - 1 of the process's worker
// threads help. Several batches (from several Python threads) share the
// workers. No Python here.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "layer_job.hpp"

namespace snr::engine {

class Pool;

class Batch {
public:
    explicit Batch(int threads);
    // Cancels what is left and waits until no worker is inside the batch.
    ~Batch();
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;

    // Before start() only: the workers read the list of layers unlocked.
    void add(std::unique_ptr<LayerJob> layer) { layers_.push_back(std::move(layer)); }
    // Hands the layers to the workers, on the thread that adds them (the one
    // holding the interpreter lock); again does nothing.
    void start();
    bool started() const { return started_; }
    // After start(): the caller's share of the work, until every layer is
    // done (true) or the deadline passes (false).
    bool work_until(std::chrono::steady_clock::time_point deadline);
    // The layers not yet done end as failed with `reason`.
    void cancel(const char* reason);

    bool done() const { return layers_done_.load(std::memory_order_acquire) == layers_.size(); }
    std::size_t size() const { return layers_.size(); }
    const LayerJob& layer(std::size_t i) const { return *layers_[i]; }
    std::size_t layers_done() const { return layers_done_.load(std::memory_order_relaxed); }
    std::int64_t bytes_done() const { return bytes_done_.load(std::memory_order_relaxed); }

private:
    friend class Pool;

    // Claims and runs one unit; false when none can be claimed now.
    bool run_one();
    bool claimable() const;
    void note_progress();

    std::vector<std::unique_ptr<LayerJob>> layers_;
    int threads_;
    bool started_ = false;
    Pool* pool_ = nullptr;  // the pool that helps, when threads > 1
    int helpers_ = 0;       // guarded by the pool's mutex

    std::atomic<std::size_t> first_open_{0};  // every layer before it is done
    std::atomic<std::size_t> layers_done_{0};
    std::atomic<std::int64_t> bytes_done_{0};

    // Wakes the waiting caller when new units become claimable or a layer ends.
    std::mutex mutex_;
    std::condition_variable progress_;
    std::atomic<unsigned> generation_{0};
    std::atomic<int> waiting_{0};  // callers asleep in work_until
};

}  // namespace snr::engine

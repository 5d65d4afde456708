#include "scheduler.hpp"

#include <pthread.h>
#include <xmmintrin.h>

#include <algorithm>
#include <new>
#include <system_error>
#include <thread>

#include "fault_guard.hpp"

namespace snr::engine {
namespace {

// More workers than any machine has cores only add switching; a typo in a
// thread count must not start a hundred thousand threads.
constexpr int kMaxWorkers = 1024;

}  // namespace

// The process's worker threads. They are started on demand, never stopped
// (they sleep while there is nothing to do) and left behind at exit.
class Pool {
public:
    static Pool& instance();

    // Makes the batch's units visible to the workers, starting more of them
    // if the batch wants more helpers than there are workers.
    void offer(Batch* batch);
    // No worker enters the batch again; returns once those inside have left.
    void withdraw(Batch* batch);
    // New units may have become claimable.
    void notify();

private:
    static void after_fork_in_child();
    void work();
    // A batch that wants another helper and has a unit to claim; under the lock.
    Batch* choose() const;

    std::mutex mutex_;
    std::condition_variable wake_, left_;
    std::vector<Batch*> batches_;
    int workers_ = 0;
    unsigned generation_ = 0;
    // Workers asleep, or looking for work under the lock before they sleep:
    // only then does new work need a wake-up call, which costs more than
    // the unit that a layer's phase change brings.
    std::atomic<int> sleepers_{0};

    static Pool* current_;
};

Pool* Pool::current_ = nullptr;

Pool& Pool::instance() {
    static std::once_flag once;
    std::call_once(once, [] {
        current_ = new Pool;
        pthread_atfork(nullptr, nullptr, after_fork_in_child);
    });
    return *current_;
}

// A forked child has none of the parent's workers, and its copy of the pool
// may hold a lock that a vanished thread took: it starts with a new pool.
// Batches that the parent was running belong to the old one and are only
// ever withdrawn from it, which then waits for nobody.
void Pool::after_fork_in_child() { current_ = new Pool; }

void Pool::offer(Batch* batch) {
    std::lock_guard<std::mutex> lock(mutex_);
    batches_.push_back(batch);  // when this throws, nothing changed
    // A thread that cannot be started (the system's limit is reached) leaves
    // the batch fewer helpers: its speed changes, never its figures.
    const int wanted = std::min(batch->threads_ - 1, kMaxWorkers);
    try {
        for (; workers_ < wanted; ++workers_) {
            std::thread worker(&Pool::work, this);
            // Named here rather than by the worker, so that the name is
            // there as soon as the batch is offered.
            pthread_setname_np(worker.native_handle(), "calvora-work");
            worker.detach();
        }
    } catch (const std::system_error&) {
    }
    ++generation_;
    wake_.notify_all();
}

void Pool::withdraw(Batch* batch) {
    std::unique_lock<std::mutex> lock(mutex_);
    batches_.erase(std::remove(batches_.begin(), batches_.end(), batch), batches_.end());
    if (this != current_) return;  // the parent's pool, in a forked child: no worker of it exists here
    left_.wait(lock, [batch] { return batch->helpers_ == 0; });
}

void Pool::notify() {
    // Pairs with the barrier in work(): either a worker on its way to sleep
    // sees the change that brought this call, or this sees the worker.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (sleepers_.load(std::memory_order_relaxed) == 0) return;
    std::lock_guard<std::mutex> lock(mutex_);
    ++generation_;
    wake_.notify_all();
}

void Pool::work() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        // Counted as a sleeper before looking, so that whoever makes a unit
        // claimable after this look sees the count and wakes this thread
        // (notify() reads the count after its change, both with full
        // barriers); a change made before it is seen by the look.
        sleepers_.fetch_add(1, std::memory_order_seq_cst);
        std::atomic_thread_fence(std::memory_order_seq_cst);
        Batch* chosen = choose();
        if (chosen == nullptr) {
            const unsigned seen = generation_;
            wake_.wait(lock, [&] { return generation_ != seen; });
            sleepers_.fetch_sub(1, std::memory_order_relaxed);
            continue;
        }
        sleepers_.fetch_sub(1, std::memory_order_relaxed);
        ++chosen->helpers_;
        lock.unlock();
        while (chosen->run_one()) {
        }
        lock.lock();
        --chosen->helpers_;
        left_.notify_all();
    }
}

Batch* Pool::choose() const {
    for (Batch* batch : batches_) {
        if (batch->helpers_ < batch->threads_ - 1 && batch->claimable()) return batch;
    }
    return nullptr;
}

// ---- Batch ------------------------------------------------------------------------

Batch::Batch(int threads) : threads_(std::max(1, threads)) {}

Batch::~Batch() {
    cancel("cancelled");
    if (pool_ != nullptr) pool_->withdraw(this);
}

void Batch::start() {
    if (started_) return;
    started_ = true;
    // Something (faulthandler, say) may have taken SIGBUS over since the
    // last batch: the guard of the mapped reads must see it first again.
    install_fault_handler();
    if (threads_ > 1 && !done()) {
        // Without a pool (no memory for it), the caller does all the work.
        try {
            pool_ = &Pool::instance();
            pool_->offer(this);
        } catch (const std::bad_alloc&) {
            pool_ = nullptr;
        }
    }
}

bool Batch::claimable() const {
    for (std::size_t i = first_open_.load(std::memory_order_acquire); i < layers_.size(); ++i) {
        if (layers_[i]->claimable()) return true;
    }
    return false;
}

bool Batch::run_one() {
    for (std::size_t i = first_open_.load(std::memory_order_acquire); i < layers_.size(); ++i) {
        LayerJob& layer = *layers_[i];
        int phase;
        std::size_t unit;
        if (layer.done() || !layer.claim(&phase, &unit)) continue;
        const std::int64_t bytes = layer.unit_bytes(phase, unit);
        const LayerJob::Step step = layer.run(phase, unit);
        bytes_done_.fetch_add(bytes, std::memory_order_relaxed);
        if (step != LayerJob::Step::unit) {
            if (step == LayerJob::Step::finished) {
                layers_done_.fetch_add(1, std::memory_order_acq_rel);
                // Move the start of the scan past the layers that are done.
                std::size_t first = first_open_.load(std::memory_order_acquire);
                while (first < layers_.size() && layers_[first]->done()) {
                    if (first_open_.compare_exchange_weak(first, first + 1)) ++first;
                }
            }
            note_progress();
        }
        return true;
    }
    return false;
}

void Batch::note_progress() {
    generation_.fetch_add(1, std::memory_order_seq_cst);
    std::atomic_thread_fence(std::memory_order_seq_cst);  // pairs with the one in work_until
    if (waiting_.load(std::memory_order_relaxed) > 0) {
        std::lock_guard<std::mutex> lock(mutex_);
        progress_.notify_all();
    }
    if (pool_ != nullptr) pool_->notify();
}

bool Batch::work_until(std::chrono::steady_clock::time_point deadline) {
    // The units set the floating-point environment they need; this thread's
    // own, flags included, is put back before it returns to the caller.
    const unsigned saved_control = _mm_getcsr();
    bool finished = false;
    for (;;) {
        if (done()) {
            finished = true;
            break;
        }
        const unsigned seen = generation_.load(std::memory_order_acquire);
        if (run_one()) {
            if (std::chrono::steady_clock::now() >= deadline) break;
            continue;
        }
        std::unique_lock<std::mutex> lock(mutex_);
        // Counted as waiting before the last look, as the workers count
        // themselves as sleepers: a change after that look finds the count
        // and notifies under the lock, which this thread holds until it waits.
        waiting_.fetch_add(1, std::memory_order_seq_cst);
        std::atomic_thread_fence(std::memory_order_seq_cst);
        const bool woken = progress_.wait_until(lock, deadline, [&] {
            return done() || generation_.load(std::memory_order_acquire) != seen;
        });
        waiting_.fetch_sub(1, std::memory_order_relaxed);
        if (done()) {
            finished = true;
            break;
        }
        if (!woken) break;  // the deadline passed
    }
    _mm_setcsr(saved_control);
    return finished;
}

void Batch::cancel(const char* reason) {
    for (const std::unique_ptr<LayerJob>& layer : layers_) {
        if (!layer->done()) layer->fail(reason);
    }
}

}  // namespace snr::engine

// Independent jobs spread over threads started for one call: the calls
// that hand the engine many small jobs at once (files to open, pieces to
// feed), each too short for the process's pool of workers. No Python here.
#pragma once

#include <atomic>
#include <cstddef>
#include <exception>
#include <thread>
#include <vector>

namespace snr::engine {

// Runs work(i) for every i below count, each once, on the calling thread
// and up to `helpers` threads started for the call, each taking the next
// job as it ends one. A thread that cannot be started leaves the others
// more jobs each.
template <typename Work>
void run_on_threads(std::size_t count, std::size_t helpers, Work work) {
    std::atomic<std::size_t> next{0};
    auto share = [&] {
        for (std::size_t i = next.fetch_add(1); i < count; i = next.fetch_add(1)) work(i);
    };
    std::vector<std::thread> started;
    try {
        started.reserve(helpers);
        for (std::size_t i = 0; i < helpers; ++i) started.emplace_back(share);
    } catch (const std::exception&) {
    }
    share();
    for (std::thread& thread : started) thread.join();
}

}  // namespace snr::engine

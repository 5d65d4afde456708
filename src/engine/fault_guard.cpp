#include "fault_guard.hpp"

#include <setjmp.h>
#include <signal.h>

#include <atomic>
#include <mutex>

namespace snr::engine {
namespace {

struct Guard {
    sigjmp_buf resume;
};

// Initial-exec: reading them from the handler must not allocate, which the
// general TLS model may do on a thread's first access.
__thread Guard* active_guard __attribute__((tls_model("initial-exec"))) = nullptr;
// How many handlers before this one this thread's handler is running. One
// of them may send the signal back here: faulthandler, having printed its
// traceback, puts back the handler it replaced (this one, when it was
// enabled after the import) and raises the signal again, which then goes
// on to the handler before it.
__thread int forwarding __attribute__((tls_model("initial-exec"))) = 0;

// The handlers this one replaced, the latest last: each time something
// took SIGBUS over, what it was. A handler that took it over twice is
// there once, where it took it last.
constexpr int kDepth = 8;
struct Chain {
    int count = 0;
    struct sigaction handlers[kDepth];
};

// A handler running on another thread may still read the previous chain
// while install_fault_handler writes the next: chains are reused only
// after many replacements, never freed.
constexpr int kChains = 8;
Chain chains[kChains];
int next_chain = 0;  // under install_mutex
std::atomic<const Chain*> chained{nullptr};
std::mutex install_mutex;

bool is_function(const struct sigaction& action) {
    if ((action.sa_flags & SA_SIGINFO) != 0) return action.sa_sigaction != nullptr;
    return action.sa_handler != SIG_DFL && action.sa_handler != SIG_IGN;
}

bool same_handler(const struct sigaction& a, const struct sigaction& b) {
    const bool a_info = (a.sa_flags & SA_SIGINFO) != 0, b_info = (b.sa_flags & SA_SIGINFO) != 0;
    if (a_info != b_info) return false;
    return a_info ? a.sa_sigaction == b.sa_sigaction : a.sa_handler == b.sa_handler;
}

void on_bus_error(int signal_number, siginfo_t* info, void* context) {
    if (Guard* guard = active_guard) {
        active_guard = nullptr;
        siglongjmp(guard->resume, 1);
    }
    // Not a guarded read: what handled the signal before this module does
    // so now (faulthandler prints the traceback, say), each handler once.
    const Chain* chain = chained.load(std::memory_order_acquire);
    const bool sent = info == nullptr || info->si_code <= 0;  // by kill or raise, not by a fault
    const int depth = forwarding;
    if (chain != nullptr && depth < chain->count) {
        const struct sigaction& before = chain->handlers[chain->count - 1 - depth];
        if (sent && (before.sa_flags & SA_SIGINFO) == 0 && before.sa_handler == SIG_IGN) return;
        if (is_function(before)) {
            forwarding = depth + 1;
            if ((before.sa_flags & SA_SIGINFO) != 0) {
                before.sa_sigaction(signal_number, info, context);
            } else {
                before.sa_handler(signal_number);
            }
            forwarding = depth;
        }
    }
    // Then the default action, as without this module: a faulting access
    // runs again on return and ends the process (unless a handler before
    // mended what it read); a sent signal is raised again. The next batch
    // puts this handler back.
    struct sigaction fallback = {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    sigaction(SIGBUS, &fallback, nullptr);
    if (sent) raise(signal_number);
}

bool handler_is_ours(const struct sigaction& action) {
    return (action.sa_flags & SA_SIGINFO) != 0 && action.sa_sigaction == on_bus_error;
}

}  // namespace

void install_fault_handler() {
    std::lock_guard<std::mutex> lock(install_mutex);
    struct sigaction current;
    if (sigaction(SIGBUS, nullptr, &current) != 0 || handler_is_ours(current)) return;
    const Chain* previous = chained.load(std::memory_order_relaxed);
    Chain& chain = chains[next_chain];
    next_chain = (next_chain + 1) % kChains;
    chain.count = 0;
    for (int i = 0; previous != nullptr && i < previous->count; ++i) {
        // Full: the second oldest goes (the first is what the process began with).
        if (!same_handler(previous->handlers[i], current) && (previous->count < kDepth || i != 1)) {
            chain.handlers[chain.count++] = previous->handlers[i];
        }
    }
    chain.handlers[chain.count++] = current;
    chained.store(&chain, std::memory_order_release);
    struct sigaction ours = {};
    ours.sa_sigaction = on_bus_error;
    // SA_NODEFER: the signal stays unblocked while the handler runs, so a
    // thread that jumped out of it can be guarded again, and a handler
    // that it runs may raise the signal again.
    ours.sa_flags = SA_SIGINFO | SA_NODEFER | SA_ONSTACK;
    sigemptyset(&ours.sa_mask);
    sigaction(SIGBUS, &ours, nullptr);
}

bool run_guarded(void (*work)(void*), void* context) {
    Guard guard;
    if (sigsetjmp(guard.resume, 0) != 0) return false;
    active_guard = &guard;
    work(context);
    active_guard = nullptr;
    return true;
}

}  // namespace snr::engine

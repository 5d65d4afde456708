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
// True while this thread's handler runs the one it replaced. That one may
// send the signal back here: faulthandler, having printed its traceback,
// puts back the handler it replaced (this one, when it was enabled after
// the import) and raises the signal again.
__thread bool forwarding __attribute__((tls_model("initial-exec"))) = false;

// The handlers replaced, the latest one published through `chained`. A
// handler running on another thread may still read the previous slot while
// install_fault_handler writes the next, so slots are reused only after
// many replacements, never freed.
constexpr int kSlots = 16;
struct sigaction replaced[kSlots];
int next_slot = 0;  // under install_mutex
std::atomic<const struct sigaction*> chained{nullptr};
std::mutex install_mutex;

bool is_function(const struct sigaction& action) {
    if ((action.sa_flags & SA_SIGINFO) != 0) return action.sa_sigaction != nullptr;
    return action.sa_handler != SIG_DFL && action.sa_handler != SIG_IGN;
}

void on_bus_error(int signal_number, siginfo_t* info, void* context) {
    if (Guard* guard = active_guard) {
        active_guard = nullptr;
        siglongjmp(guard->resume, 1);
    }
    // Not a guarded read: whatever handled the signal before this module
    // does so now (faulthandler prints the traceback, say), once.
    const struct sigaction* before = chained.load(std::memory_order_acquire);
    const bool sent = info == nullptr || info->si_code <= 0;  // by kill or raise, not by a fault
    if (before != nullptr && sent && (before->sa_flags & SA_SIGINFO) == 0 && before->sa_handler == SIG_IGN) return;
    if (before != nullptr && !forwarding && is_function(*before)) {
        forwarding = true;
        if ((before->sa_flags & SA_SIGINFO) != 0) {
            before->sa_sigaction(signal_number, info, context);
        } else {
            before->sa_handler(signal_number);
        }
        forwarding = false;
    }
    // Then the default action, as without this module: a faulting access
    // runs again on return and ends the process (unless the handler before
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
    struct sigaction& slot = replaced[next_slot];
    next_slot = (next_slot + 1) % kSlots;
    slot = current;
    chained.store(&slot, std::memory_order_release);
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

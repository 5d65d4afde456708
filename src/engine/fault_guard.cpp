#include "fault_guard.hpp"

#include <setjmp.h>
#include <signal.h>

#include <mutex>

namespace snr::engine {
namespace {

struct Guard {
    sigjmp_buf resume;
};

// Initial-exec: reading it from the handler must not allocate, which the
// general TLS model may do on a thread's first access.
__thread Guard* active_guard __attribute__((tls_model("initial-exec"))) = nullptr;

struct sigaction replaced_action;
std::mutex install_mutex;

void on_bus_error(int signal_number, siginfo_t* info, void* context) {
    if (Guard* guard = active_guard) {
        active_guard = nullptr;
        siglongjmp(guard->resume, 1);
    }
    const struct sigaction& before = replaced_action;
    if ((before.sa_flags & SA_SIGINFO) != 0 && before.sa_sigaction != nullptr) {
        before.sa_sigaction(signal_number, info, context);
        return;
    }
    if ((before.sa_flags & SA_SIGINFO) == 0 && before.sa_handler != SIG_DFL && before.sa_handler != SIG_IGN) {
        before.sa_handler(signal_number);
        return;
    }
    // The default action: put it back and return; the faulting access runs
    // again and ends the process as it would have without this handler.
    signal(SIGBUS, SIG_DFL);
}

bool handler_is_ours(const struct sigaction& action) {
    return (action.sa_flags & SA_SIGINFO) != 0 && action.sa_sigaction == on_bus_error;
}

}  // namespace

void install_fault_handler() {
    std::lock_guard<std::mutex> lock(install_mutex);
    struct sigaction current;
    if (sigaction(SIGBUS, nullptr, &current) != 0 || handler_is_ours(current)) return;
    struct sigaction ours = {};
    ours.sa_sigaction = on_bus_error;
    // SA_NODEFER: the signal stays unblocked while the handler runs, so a
    // thread that jumped out of it can be guarded again.
    ours.sa_flags = SA_SIGINFO | SA_NODEFER | SA_ONSTACK;
    sigemptyset(&ours.sa_mask);
    replaced_action = current;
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

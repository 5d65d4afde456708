// Reading mapped files without letting a file that shrinks bring the process
// down. A read past the end of a file through a mapping raises SIGBUS; inside
// run_guarded that signal ends the guarded work instead, and everywhere else
// it goes on, once, to whatever handled it before, then to the default
// action: the process ends, as it would have without this module (after
// faulthandler's traceback, when it is enabled). No Python here.
#pragma once

namespace snr::engine {

// Makes this module's handler the first to see SIGBUS, chaining to the one
// it replaces; again after something else (faulthandler, enabled after the
// import, say) took the signal over: every batch calls it as it starts.
// One system call when nothing changed.
void install_fault_handler();

// Runs work(context) and returns true, or returns false as soon as the work
// raises SIGBUS. The work is abandoned where it stands, so it must hold
// nothing that needs releasing: plain loops over memory, no locks, no
// allocations, no objects with destructors.
bool run_guarded(void (*work)(void*), void* context);

}  // namespace snr::engine

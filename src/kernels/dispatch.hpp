// Which instruction set the kernels run with. Plain C++, no Python.
#pragma once

namespace snr::kernels {

enum class Isa { baseline, avx2 };

// Chosen once per process: AVX2 where the CPU has it, unless the environment
// variable CALVORA_KERNEL is "baseline", which forces the portable kernels
// (so that they can be tested on machines that would never run them).
Isa kernel_isa();

const char* isa_name(Isa isa);

}  // namespace snr::kernels

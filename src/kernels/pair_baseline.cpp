// The engine's kernels for the x86-64 baseline (SSE2).
#define SNR_KERNEL_ISA baseline
#include "pair_isa.hpp"

// The statistics kernel for the x86-64 baseline (SSE2): each 8-lane vector
// operation becomes two 4-lane instructions.
#define SNR_KERNEL_ISA baseline
#include "statistics_isa.hpp"

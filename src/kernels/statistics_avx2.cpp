// The statistics kernel for CPUs with AVX2 (this unit alone is compiled with
// -mavx2): one 8-lane vector instruction per eight numpy accumulators. AVX2
// alone brings no FMA, and the build forbids contraction anyway.
#define SNR_KERNEL_ISA avx2
#include "statistics_isa.hpp"

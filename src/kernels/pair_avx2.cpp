// The engine's kernels for CPUs with AVX2 (compiled with -mavx2, like
// statistics_avx2.cpp).
#define SNR_KERNEL_ISA avx2
#include "pair_isa.hpp"

/*
 * Selects one of four constant kernel tables, by instruction set and by how the error is supplied.
 */
#include "pair_statistics.hpp"

#include "dispatch.hpp"

namespace snr::kernels {

const PairKernels& pair_kernels(ErrorKind kind) {
    const bool avx2 = kernel_isa() == Isa::avx2;
    if (kind == ErrorKind::given) return avx2 ? avx2::given_error_kernels : baseline::given_error_kernels;
    return avx2 ? avx2::output_kernels : baseline::output_kernels;
}

}  // namespace snr::kernels

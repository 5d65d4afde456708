/*
 * The first call to kernel_isa probes the environment and the CPU; later calls return that stored
 * answer.
 */
#include "dispatch.hpp"

#include <cstdlib>
#include <cstring>

namespace snr::kernels {
namespace {

Isa choose_isa() {
    const char* forced = std::getenv("CALVORA_KERNEL");
    // Another value, even "avx2", is ignored and the CPU decides.
    if (forced != nullptr && std::strcmp(forced, "baseline") == 0) return Isa::baseline;
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") ? Isa::avx2 : Isa::baseline;
}

}  // namespace

Isa kernel_isa() {
    static const Isa isa = choose_isa();
    return isa;
}

const char* isa_name(Isa isa) { return isa == Isa::avx2 ? "avx2" : "baseline"; }

}  // namespace snr::kernels

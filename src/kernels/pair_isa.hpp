// The engine's chunk kernels, compiled once per instruction set by the
// pair_<isa>.cpp units (which define SNR_KERNEL_ISA first).
#pragma once

#include "accumulators.hpp"
#include "pair_statistics.hpp"

namespace snr::kernels::SNR_KERNEL_ISA {

// Sums one chunk of at most the buffer size, so no running total starting at +0.0 is added here;
// that is left to whoever combines the chunks.
template <class D>
void pair_magnitudes(const float* reference, const float* second, std::ptrdiff_t n, float* sums) {
    const Sums<PairMagnitudes<D>> chunk = pairwise_sums<PairMagnitudes<D>>({reference, second}, 0, n);
    for (int k = 0; k < kPairMagnitudeSums; ++k) sums[k] = chunk.value[k];
}

template <class D>
void pair_deviations(const float* reference, const float* second, std::ptrdiff_t n, float reference_mean,
                     float error_mean, float* sums) {
    const Sums<PairDeviations<D>> chunk =
        pairwise_sums<PairDeviations<D>>({{reference, second}, {reference_mean, error_mean}}, 0, n);
    for (int k = 0; k < kPairDeviationSums; ++k) sums[k] = chunk.value[k];
}

// group_tree steps from record to record by kBlock while gather fills them kGroupBlock apart; if
// the two differed, records after the first would be read from the wrong place.
static_assert(kGroupBlock == kBlock, "a gathered block is one of numpy's pairwise blocks");

// The sums of every record of a group, for one walk of the tree.
template <class A>
struct GroupSums {
    int size;
    // Only the first size entries are assigned; the rest stay uninitialized and must not be read.
    Sums<A> member[kMaxGroup];
};

// Lets pairwise_tree add the two halves of a walk. Both sides come from the same group, so
// left.size serves for both, and each record is added only to itself.
template <class A>
GroupSums<A> operator+(const GroupSums<A>& left, const GroupSums<A>& right) {
    GroupSums<A> total;
    total.size = left.size;
    for (int g = 0; g < left.size; ++g) total.member[g] = left.member[g] + right.member[g];
    return total;
}

// Each block is gathered once for the whole group, then summed per record
// exactly as block_sums sums a contiguous block.
template <class A, class MakeInput>
GroupSums<A> group_tree(GatherBlock gather, void* context, int group, std::ptrdiff_t n, MakeInput make_input) {
    auto leaf = [&](std::ptrdiff_t start, std::ptrdiff_t count) {
        // One row of kBlock floats per record, with only the first count of each row filled; each
        // array takes 16 * 128 * 4 = 8192 bytes of stack.
        float reference[kMaxGroup * kBlock], second[kMaxGroup * kBlock];
        gather(context, start, count, reference, second);
        GroupSums<A> block;
        block.size = group;
        for (int g = 0; g < group; ++g) {
            // Summing starts at 0, not at start, because gather has already put chunk position
            // start at the front of each row.
            block.member[g] = block_sums<A>(make_input(g, reference + g * kBlock, second + g * kBlock), 0, count);
        }
        return block;
    };
    // For n = 300 the tree splits into 144 and 156, then into 72, 72, 72 and 84, so gather is
    // called for starts 0, 72, 144 and 216, in that order.
    return pairwise_tree<GroupSums<A>>(leaf, 0, n);
}

template <class D>
void group_magnitudes(GatherBlock gather, void* context, int group, std::ptrdiff_t n, float* sums) {
    using A = PairMagnitudes<D>;
    auto input = [](int, const float* reference, const float* second) { return PairInput{reference, second}; };
    const GroupSums<A> total = group_tree<A>(gather, context, group, n, input);
    for (int g = 0; g < group; ++g) {
        for (int k = 0; k < kPairMagnitudeSums; ++k) sums[g * kPairMagnitudeSums + k] = total.member[g].value[k];
    }
}

template <class D>
void group_deviations(GatherBlock gather, void* context, int group, std::ptrdiff_t n, const float* means,
                      float* sums) {
    using A = PairDeviations<D>;
    auto input = [means](int g, const float* reference, const float* second) {
        return typename A::Input{{reference, second}, {means[2 * g], means[2 * g + 1]}};
    };
    const GroupSums<A> total = group_tree<A>(gather, context, group, n, input);
    for (int g = 0; g < group; ++g) {
        for (int k = 0; k < kPairDeviationSums; ++k) sums[g * kPairDeviationSums + k] = total.member[g].value[k];
    }
}

// The extern declarations in pair_statistics.hpp give these const tables external linkage, which
// pair_statistics.cpp needs to refer to them. Entries follow the member order of PairKernels.
const PairKernels output_kernels = {pair_magnitudes<OutputLessReference>, pair_deviations<OutputLessReference>,
                                    group_magnitudes<OutputLessReference>, group_deviations<OutputLessReference>};
const PairKernels given_error_kernels = {pair_magnitudes<GivenError>, pair_deviations<GivenError>,
                                         group_magnitudes<GivenError>, group_deviations<GivenError>};

}  // namespace snr::kernels::SNR_KERNEL_ISA

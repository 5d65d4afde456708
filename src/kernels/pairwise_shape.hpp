// The shape of numpy's pairwise recursion over one chunk, shared by the
// kernels that sum a chunk at once (pairwise.hpp) and by the streams that
// walk the same tree as a chunk's values arrive (engine/pair_stream.hpp).
// No Python here.
#pragma once

#include <cstddef>

namespace snr::kernels {

// A block of at most this many elements is summed as one leaf.
constexpr std::ptrdiff_t kPairwiseBlock = 128;

// The size of the left half of a longer block: n/2 rounded down to a
// multiple of 8 (the right half takes the rest).
constexpr std::ptrdiff_t pairwise_left(std::ptrdiff_t n) { return n / 2 - (n / 2) % 8; }

}  // namespace snr::kernels

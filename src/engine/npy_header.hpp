// The header of a .npy file: the magic string, the format version, the
// header's length and a Python dict literal such as
//   {'descr': '<f4', 'fortran_order': False, 'shape': (3, 4), }
// padded with spaces to a line feed. The one parser of it that the engine
// and the Python readers share. No Python here.
//
// The literal is read as any writer may have spelt it (keys in any order,
// either quote, any spacing, trailing commas, Python 2's `3L`), but it must
// hold the three keys, and no other, with values of their kind, as numpy's own
// reader demands. A `descr` that is not a string (a structured dtype's list)
// is refused here: such arrays hold records, not numbers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace snr::engine {

struct NpyHeader {
    std::string descr;
    bool fortran_order = false;
    std::vector<std::int64_t> shape;
    std::int64_t data_offset = 0;  // where the values start, from the magic string on
};

// Headers longer than this are refused rather than read: numpy writes a
// few hundred bytes even for many dimensions.
constexpr std::size_t kMaxNpyHeader = 1 << 16;

enum class NpyParse {
    ok,         // `header` holds the header
    needs,      // `head` is too short: `needed` bytes hold the whole header
    malformed,  // `problem` says what is wrong, in a few words
};

struct NpyParseResult {
    NpyParse status = NpyParse::malformed;
    std::size_t needed = 0;
    std::string problem;
};

// Parses the header that `head` (the first bytes of the file) starts with.
NpyParseResult parse_npy_header(std::string_view head, NpyHeader* header);

}  // namespace snr::engine

// The headers of many .npy files, read on several threads (the opening and
// reading are system calls that one thread would make one after another).
// No Python here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "npy_header.hpp"
#include "sources.hpp"

namespace snr::engine {

// The headers of .npy files: each file's first bytes, read as far as its
// header goes, and parsed.
struct NpyHead {
    // errno of a failed open, read or stat, 0 on success: ESPIPE for what
    // is not a regular file (a named pipe, never waited for), EISDIR for a
    // folder.
    int error = 0;
    FileIdentity identity;
    NpyParseResult parse;  // ok, or malformed with its problem
    NpyHeader header;
};

std::vector<NpyHead> read_npy_heads(const std::vector<std::string>& paths, int threads);

}  // namespace snr::engine

// The first bytes of many files, read on several threads (the opening and
// reading are system calls that one thread would make one after another).
// No Python here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "sources.hpp"

namespace snr::engine {

struct FileHead {
    // errno of a failed open, read or stat, 0 on success: ESPIPE for what
    // is not a regular file (a named pipe, never waited for), EISDIR for a
    // folder.
    int error = 0;
    std::string bytes;  // at most the requested count: fewer when the file is shorter
    FileIdentity identity;
};

std::vector<FileHead> read_file_heads(const std::vector<std::string>& paths, std::size_t count, int threads);

// The header of a .npy file as numpy writes it:
// {'descr': '<f4', 'fortran_order': False, 'shape': (3, 4), } then spaces
// and a line feed. Anything else (another writer's spacing, a structured
// dtype) is left to numpy's own reader.
struct NpyHeader {
    std::string descr;
    bool fortran_order = false;
    std::vector<std::int64_t> shape;
    std::int64_t data_offset = 0;
};
bool parse_npy_header(const std::string& head, NpyHeader* header);

}  // namespace snr::engine

// The first bytes of many files, read on several threads (the opening and
// reading are system calls that one thread would make one after another).
// No Python here.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "sources.hpp"

namespace snr::engine {

struct FileHead {
    int error = 0;      // errno of a failed open, read or stat; 0 on success
    std::string bytes;  // at most the requested count: fewer when the file is shorter
    FileIdentity identity;
};

std::vector<FileHead> read_file_heads(const std::vector<std::string>& paths, std::size_t count, int threads);

}  // namespace snr::engine

#include "file_heads.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "threads.hpp"

namespace snr::engine {
namespace {

// The first bytes of a file, at most `count` (fewer when it is shorter).
struct FileHead {
    int error = 0;  // errno of a failed open, read or stat (as NpyHead's); 0 on success
    std::string bytes;
    FileIdentity identity;
};

void read_head(const std::string& path, std::size_t count, FileHead* head) {
    struct stat status;
    const int descriptor = open_regular_file(path.c_str(), &status);
    if (descriptor < 0) {
        head->error = errno;
        return;
    }
    head->identity = identity_of(status);
    head->bytes.resize(count);
    std::size_t done = 0;
    while (done < count) {
        const ssize_t got = pread(descriptor, &head->bytes[done], count - done, static_cast<off_t>(done));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            if (got < 0) head->error = errno;
            break;
        }
        done += static_cast<std::size_t>(got);
    }
    head->bytes.resize(done);
    ::close(descriptor);
}

// numpy's header of a few dimensions fits in this many bytes; a longer one
// is read again, as far as it goes.
constexpr std::size_t kNpyHeadBytes = 512;

void read_npy_head(const std::string& path, NpyHead* head) {
    FileHead first;
    read_head(path, kNpyHeadBytes, &first);
    head->error = first.error;
    head->identity = first.identity;
    if (first.error != 0) return;
    head->parse = parse_npy_header(first.bytes, &head->header);
    if (head->parse.status != NpyParse::needs) return;
    if (first.bytes.size() == kNpyHeadBytes && head->parse.needed > kNpyHeadBytes) {
        FileHead whole;
        read_head(path, head->parse.needed, &whole);
        head->error = whole.error;
        head->identity = whole.identity;
        if (whole.error != 0) return;
        head->parse = parse_npy_header(whole.bytes, &head->header);
    }
    if (head->parse.status == NpyParse::needs) {
        head->parse.status = NpyParse::malformed;
        head->parse.problem = "the file ends inside its header";
    }
}

}  // namespace

std::vector<NpyHead> read_npy_heads(const std::vector<std::string>& paths, int threads) {
    std::vector<NpyHead> heads(paths.size());
    // A thread per few dozen files at most: starting one costs about as much
    // as opening a file.
    const auto allowed = static_cast<std::size_t>(std::max(threads, 1) - 1);
    const std::size_t helpers = std::min(allowed, paths.size() / 32);
    run_on_threads(paths.size(), helpers, [&](std::size_t i) { read_npy_head(paths[i], &heads[i]); });
    return heads;
}

}  // namespace snr::engine

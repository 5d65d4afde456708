#include "file_heads.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <thread>

namespace snr::engine {
namespace {

void read_head(const std::string& path, std::size_t count, FileHead* head) {
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) {
        head->error = errno;
        return;
    }
    struct stat status;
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
    if (head->error == 0 && fstat(descriptor, &status) != 0) head->error = errno;
    if (head->error == 0) {
        head->identity = {static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino),
                          static_cast<std::int64_t>(status.st_size),
                          static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1000000000 + status.st_mtim.tv_nsec};
    }
    ::close(descriptor);
}

}  // namespace

std::vector<FileHead> read_file_heads(const std::vector<std::string>& paths, std::size_t count, int threads) {
    std::vector<FileHead> heads(paths.size());
    std::atomic<std::size_t> next{0};
    auto work = [&] {
        for (std::size_t i = next.fetch_add(1); i < paths.size(); i = next.fetch_add(1)) {
            read_head(paths[i], count, &heads[i]);
        }
    };
    // A thread per few dozen files at most: starting one costs about as
    // much as opening a file.
    const std::size_t helpers = std::min<std::size_t>(std::max(threads, 1) - 1, paths.size() / 32);
    std::vector<std::thread> started;
    for (std::size_t i = 0; i < helpers; ++i) started.emplace_back(work);
    work();
    for (std::thread& thread : started) thread.join();
    return heads;
}

}  // namespace snr::engine

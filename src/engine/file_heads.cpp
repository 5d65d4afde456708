#include "file_heads.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <exception>
#include <string>
#include <thread>

namespace snr::engine {
namespace {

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

}  // namespace

namespace {

// A cursor over the header text, for the one layout numpy writes.
struct Reader {
    const std::string& text;
    std::size_t at;
    std::size_t end;

    bool literal(const char* expected) {
        const std::size_t n = std::char_traits<char>::length(expected);
        if (at + n > end || text.compare(at, n, expected) != 0) return false;
        at += n;
        return true;
    }
    bool until(char stop, std::string* out) {
        const std::size_t found = text.find(stop, at);
        if (found == std::string::npos || found >= end) return false;
        out->assign(text, at, found - at);
        at = found;
        return true;
    }
    bool integer(std::int64_t* value) {
        std::int64_t v = 0;
        const std::size_t start = at;
        while (at < end && text[at] >= '0' && text[at] <= '9') {
            if (v > (INT64_MAX - 9) / 10) return false;
            v = v * 10 + (text[at++] - '0');
        }
        *value = v;
        return at > start;
    }
};

}  // namespace

bool parse_npy_header(const std::string& head, NpyHeader* header) {
    if (head.size() < 10 || head.compare(0, 6, "\x93NUMPY") != 0) return false;
    const unsigned char major = static_cast<unsigned char>(head[6]);
    std::size_t start, length;
    if (major == 1) {
        start = 10;
        length = static_cast<unsigned char>(head[8]) | static_cast<std::size_t>(static_cast<unsigned char>(head[9])) << 8;
    } else if (major == 2 || major == 3) {
        if (head.size() < 12) return false;
        start = 12;
        length = 0;
        for (int i = 3; i >= 0; --i) length = length << 8 | static_cast<unsigned char>(head[8 + i]);
    } else {
        return false;
    }
    if (start + length > head.size() || length == 0 || head[start + length - 1] != '\n') return false;
    Reader reader{head, start, start + length - 1};
    std::string fortran;
    if (!reader.literal("{'descr': '") || !reader.until('\'', &header->descr) || !reader.literal("', 'fortran_order': ")) {
        return false;
    }
    if (reader.literal("True")) {
        header->fortran_order = true;
    } else if (reader.literal("False")) {
        header->fortran_order = false;
    } else {
        return false;
    }
    if (!reader.literal(", 'shape': (")) return false;
    header->shape.clear();
    while (!reader.literal(")")) {
        std::int64_t extent;
        if (!reader.integer(&extent)) return false;
        header->shape.push_back(extent);
        if (!reader.literal(",")) {
            if (!reader.literal(")")) return false;
            break;
        }
        reader.literal(" ");
    }
    if (!reader.literal(", }")) return false;
    while (reader.at < reader.end && head[reader.at] == ' ') ++reader.at;
    if (reader.at != reader.end) return false;
    header->data_offset = static_cast<std::int64_t>(start + length);
    return true;
}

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
    // A thread that cannot be started leaves the others more files each.
    std::vector<std::thread> started;
    try {
        started.reserve(helpers);
        for (std::size_t i = 0; i < helpers; ++i) started.emplace_back(work);
    } catch (const std::exception&) {
    }
    work();
    for (std::thread& thread : started) thread.join();
    return heads;
}

}  // namespace snr::engine

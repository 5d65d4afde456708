/*
 * Describes where an array's bytes lie and delivers them as float32 in C order. A file is opened,
 * checked against the identity and length its caller expects, then read whole or mapped; memory
 * needs no opening. Both kinds end in set_layout, which merges dimensions and decides whether the
 * values can be used in place or must go through convert. For a file, the element count is known
 * from the start, but the layout and base pointer only after open, and close gives them up and
 * compares the file with what open saw.
 */
#include "sources.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>

namespace snr::engine {
namespace {

// Sizes the index array on convert's stack; open refuses a file region with more dimensions than
// this.
constexpr int kMaxDimensions = 64;  // numpy allows 32

// Device and inode tell one file from another; size and modification time show that the same file
// has been rewritten in place.
bool same_file(const FileIdentity& a, const FileIdentity& b) {
    return a.device == b.device && a.inode == b.inode && a.size == b.size && a.modified_ns == b.modified_ns;
}

// Zero whenever an extent is, however large the others (an empty array's
// header may give any); otherwise the product, which the caller knows fits.
std::ptrdiff_t element_count(const std::vector<std::ptrdiff_t>& shape) {
    if (std::find(shape.begin(), shape.end(), 0) != shape.end()) return 0;
    std::ptrdiff_t count = 1;
    for (std::ptrdiff_t extent : shape) count *= extent;
    return count;
}

std::string system_error(const std::string& path, const char* what) {
    return path + ": " + what + " (" + std::strerror(errno) + ")";
}

}  // namespace

FileIdentity identity_of(const struct stat& status) {
    FileIdentity identity;
    identity.device = static_cast<std::uint64_t>(status.st_dev);
    identity.inode = static_cast<std::uint64_t>(status.st_ino);
    identity.size = static_cast<std::int64_t>(status.st_size);
    // Seconds and nanoseconds are joined into one number, so a single comparison covers both: 2 s
    // and 5 ns give 2000000005.
    identity.modified_ns = static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1000000000 + status.st_mtim.tv_nsec;
    return identity;
}

// The type is checked on the descriptor rather than on the path, so the file examined is the very
// one that was opened, even if the path is replaced meanwhile.
int open_regular_file(const char* path, struct stat* status) {
    // O_NONBLOCK: a named pipe opens at once instead of waiting for a
    // writer (regular files ignore the flag); O_NOCTTY: a terminal does not
    // become the process's controlling terminal.
    const int descriptor = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (descriptor < 0) return -1;
    int error = 0;
    if (fstat(descriptor, status) != 0) {
        error = errno;
    } else if (!S_ISREG(status->st_mode)) {
        error = S_ISDIR(status->st_mode) ? EISDIR : ESPIPE;
    }
    if (error == 0) return descriptor;
    ::close(descriptor);
    // Set after close, which may itself overwrite errno.
    errno = error;
    return -1;
}

std::string region_refusal(const FileRegion& region, const kernels::ElementFormat& format) {
    if (region.offset < 0) return region.path + ": a negative offset";
    bool empty = false;
    for (std::ptrdiff_t extent : region.shape) {
        if (extent < 0) return region.path + ": a negative extent";
        empty = empty || extent == 0;
    }
    // Decided only after the whole loop, so that a negative extent is refused even when it follows
    // a zero one.
    if (empty) return {};  // however large the other extents: no bytes
    std::int64_t bytes = format.size, end;
    bool overflow = false;
    // The product starts at the element size: 4-byte elements of shape (3, 5) go 4, 12, 60, and an
    // offset of 128 makes the end 188. After the first overflow the short circuit stops
    // multiplying.
    for (std::ptrdiff_t extent : region.shape) overflow = overflow || __builtin_mul_overflow(bytes, extent, &bytes);
    if (overflow || __builtin_add_overflow(region.offset, bytes, &end)) {
        return region.path + ": an array of more bytes than any file holds";
    }
    return {};
}

Source Source::memory(const char* base, std::vector<std::ptrdiff_t> shape, std::vector<std::ptrdiff_t> strides,
                      kernels::ElementFormat format) {
    Source source;
    source.base_ = base;
    source.format_ = format;
    source.set_layout(std::move(shape), std::move(strides));
    return source;
}

// Touches no file: it only records the region, so bytes() can be asked before open.
Source Source::file(FileRegion region, kernels::ElementFormat format) {
    Source source;
    source.is_file_ = true;
    source.format_ = format;
    source.region_ = std::move(region);
    // The layout is set once the file is mapped; the count is known now.
    source.count_ = element_count(source.region_.shape);
    return source;
}

// The member initializers have run by now, so the assignment's release_mapping finds nothing to
// release.
Source::Source(Source&& other) noexcept { *this = std::move(other); }

Source& Source::operator=(Source&& other) noexcept {
    if (this != &other) {
        release_mapping();
        base_ = other.base_;
        shape_ = std::move(other.shape_);
        strides_ = std::move(other.strides_);
        count_ = other.count_;
        contiguous_ = other.contiguous_;
        float32_in_place_ = other.float32_in_place_;
        format_ = other.format_;
        is_file_ = other.is_file_;
        region_ = std::move(other.region_);
        // The descriptor and mapping are taken out of `other`, whose destructor would otherwise
        // close and unmap what this object now uses. Moving contents_ keeps the buffer at its
        // address, so the copied base_ stays valid.
        descriptor_ = std::exchange(other.descriptor_, -1);
        mapping_ = std::exchange(other.mapping_, nullptr);
        mapping_length_ = std::exchange(other.mapping_length_, 0);
        contents_ = std::move(other.contents_);
        opened_ = other.opened_;
    }
    return *this;
}

Source::~Source() { release_mapping(); }

// Resets each member it releases, so calling it again, as the destructor does after close, does
// nothing.
void Source::release_mapping() {
    if (mapping_ != nullptr) munmap(mapping_, mapping_length_);
    if (descriptor_ >= 0) ::close(descriptor_);
    mapping_ = nullptr;
    mapping_length_ = 0;
    descriptor_ = -1;
    contents_.reset();
}

bool Source::read_whole(std::string* error) {
    const std::int64_t length = bytes();
    // new char[] is aligned for any element type.
    contents_.reset(new char[static_cast<std::size_t>(length)]);
    char* buffer = contents_.get();
    std::int64_t done = 0;
    // pread may return fewer bytes than asked, so the loop goes on from where the last read
    // stopped.
    while (done < length) {
        const ssize_t got = pread(descriptor_, buffer + done, static_cast<std::size_t>(length - done),
                                  region_.offset + done);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            *error = system_error(region_.path, "cannot be read");
            return false;
        }
        // End of file before `length` bytes, although open found the file long enough.
        if (got == 0) {
            *error = region_.path + ": shrank while it was being read";
            return false;
        }
        done += got;
    }
    base_ = buffer;
    return true;
}

// base_ and format_ must be set before this, since the in-place test reads both. Example: shape
// (2, 3, 4) with strides (48, 16, 4) merges first to 6 by 16, as 48 = 16 * 3, then to 24 by 4, as
// 16 = 4 * 4: one contiguous run.
void Source::set_layout(std::vector<std::ptrdiff_t> shape, std::vector<std::ptrdiff_t> strides) {
    count_ = element_count(shape);
    shape_.clear();
    strides_.clear();
    if (count_ > 0) {
        // Outermost first; a dimension that continues the one inside it
        // (outer stride = inner stride * inner extent) merges with it.
        for (std::size_t d = 0; d < shape.size(); ++d) {
            if (shape[d] == 1) continue;
            if (!shape_.empty() && strides_.back() == strides[d] * shape[d]) {
                shape_.back() *= shape[d];
                strides_.back() = strides[d];
            } else {
                shape_.push_back(shape[d]);
                strides_.push_back(strides[d]);
            }
        }
    }
    if (shape_.empty()) {  // a single element, or none
        shape_.push_back(count_);
        strides_.push_back(format_.size);
    }
    contiguous_ = shape_.size() == 1 && strides_[0] == format_.size;
    float32_in_place_ = contiguous_ && format_.type == kernels::ElementType::float32 && !format_.swapped &&
                        reinterpret_cast<std::uintptr_t>(base_) % alignof(float) == 0;
}

bool Source::open(std::string* error) {
    if (!is_file_ || descriptor_ >= 0) return true;
    const std::string& path = region_.path;
    struct stat status;
    descriptor_ = open_regular_file(path.c_str(), &status);
    if (descriptor_ < 0) {
        if (errno == ESPIPE) {
            *error = path + ": not a regular file (a named pipe, a socket or a device), not read";
        } else if (errno == EISDIR) {
            *error = path + ": is a folder, not a file";
        } else {
            *error = system_error(path, "cannot be opened");
        }
        return false;
    }
    opened_ = identity_of(status);
    if (region_.check_identity && !same_file(opened_, region_.identity)) {
        *error = path + ": changed since its header was read";
        return false;
    }
    const std::int64_t end = region_.offset + bytes();
    if (region_.offset < 0 || opened_.size < end) {
        *error = path + ": holds " + std::to_string(opened_.size) + " bytes, its array needs " + std::to_string(end) +
                 " (the file is truncated)";
        return false;
    }
    std::vector<std::ptrdiff_t> strides(region_.shape.size());
    std::ptrdiff_t stride = format_.size;
    const std::size_t dimensions = region_.shape.size();
    if (dimensions > static_cast<std::size_t>(kMaxDimensions)) {
        *error = path + ": has more dimensions than numpy allows";
        return false;
    }
    // The fastest-varying dimension comes first: for 4-byte elements of shape (2, 3), C order
    // gives strides (12, 4) and Fortran order (4, 8). An empty array skips this, since its other
    // extents could overflow the product.
    for (std::size_t i = 0; i < dimensions && count_ > 0; ++i) {
        const std::size_t d = region_.fortran_order ? i : dimensions - 1 - i;
        strides[d] = stride;
        stride *= region_.shape[d];
    }
    if (count_ > 0 && bytes() <= kReadWholeBytes) {
        if (!read_whole(error)) return false;
    } else if (count_ > 0) {
        const long page = sysconf(_SC_PAGESIZE);
        // mmap takes only page-aligned offsets, so the mapping starts at the page holding the
        // first element. With 4096-byte pages and offset 5000, start is 4096 and base_ lies 904
        // bytes into the mapping.
        const std::int64_t start = region_.offset - region_.offset % page;
        mapping_length_ = static_cast<std::size_t>(end - start);
        void* mapping = mmap(nullptr, mapping_length_, PROT_READ, MAP_SHARED, descriptor_, start);
        if (mapping == MAP_FAILED) {
            mapping_length_ = 0;
            *error = system_error(path, "cannot be mapped");
            return false;
        }
        mapping_ = mapping;
        base_ = static_cast<const char*>(mapping) + (region_.offset - start);
    }
    set_layout(region_.shape, std::move(strides));
    return true;
}

bool Source::close(std::string* error) {
    if (!is_file_ || descriptor_ < 0) return true;
    struct stat status;
    // Must come before release_mapping, which closes the descriptor.
    const bool examined = fstat(descriptor_, &status) == 0;
    release_mapping();
    base_ = nullptr;
    if (!examined) {
        *error = system_error(region_.path, "cannot be examined");
        return false;
    }
    const FileIdentity now = identity_of(status);
    // Device and inode need no comparison here, as the descriptor still refers to the file that
    // was opened.
    if (now.size != opened_.size || now.modified_ns != opened_.modified_ns) {
        *error = region_.path + ": changed while it was being read";
        return false;
    }
    return true;
}

void Source::convert(std::ptrdiff_t start, std::ptrdiff_t n, float* out) const {
    if (contiguous_) {
        kernels::convert_to_float32(format_, base_ + start * format_.size, format_.size, n, out);
        return;
    }
    // Walk the dimensions as an odometer, one innermost run at a time. No
    // allocation here: this runs under the fault guard.
    const int dimensions = static_cast<int>(shape_.size());
    const int last = dimensions - 1;
    std::ptrdiff_t index[kMaxDimensions];
    std::ptrdiff_t rest = start, offset = 0;
    // Splits `start` into one index per dimension, innermost first: in shape (2, 3), element 4
    // gives index 1 and rest 1, hence (1, 1).
    for (int d = last; d >= 0; --d) {
        index[d] = rest % shape_[d];
        rest /= shape_[d];
        offset += index[d] * strides_[d];
    }
    while (n > 0) {
        // A run ends at the end of the innermost dimension or when n is used up, whichever comes
        // first.
        const std::ptrdiff_t run = shape_[last] - index[last] < n ? shape_[last] - index[last] : n;
        kernels::convert_to_float32(format_, base_ + offset, strides_[last], run, out);
        out += run;
        n -= run;
        index[last] += run;
        offset += run * strides_[last];
        // Carries a full dimension into the next outer one, taking back the bytes walked along it.
        // Dimension 0 is never carried; it is full only once the last element has been converted.
        for (int d = last; d > 0 && index[d] == shape_[d]; --d) {
            offset -= shape_[d] * strides_[d];
            index[d] = 0;
            ++index[d - 1];
            offset += strides_[d - 1];
        }
    }
}

}  // namespace snr::engine

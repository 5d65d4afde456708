// Where the engine reads a layer's arrays from: memory that the caller keeps
// alive (a buffer export of a numpy array, say), or a region of a file that
// the engine opens itself for as long as the layer is being compared: a
// large region is mapped, a small one (at most kReadWholeBytes) read into a
// buffer, since mapping and unmapping it would cost more than reading it
// twice (and unmapping interrupts every thread of the process). Either way
// an array is read as its elements in C order, converted to float32 a piece
// at a time as the kernels need them, and a plain float32 array is read in
// place. No Python here.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kernels/elements.hpp"

namespace snr::engine {

constexpr std::int64_t kReadWholeBytes = 1 << 20;

// What the caller saw of a file when it read its header; the engine refuses
// a file that is no longer that one, and a file that changes while it is read.
struct FileIdentity {
    std::uint64_t device = 0, inode = 0;
    std::int64_t size = 0, modified_ns = 0;
};

// The identity of a file as fstat or stat saw it.
FileIdentity identity_of(const struct stat& status);

// Opens a file to read, never blocking (a named pipe swapped in for a dump
// would block a plain open until a writer came): the descriptor, or -1 with
// errno set; ESPIPE when the path is neither a regular file nor a folder
// (a named pipe, a socket, a device), EISDIR when it is a folder.
int open_regular_file(const char* path, struct stat* status);

struct FileRegion {
    std::string path;
    std::int64_t offset = 0;  // of the first element
    std::vector<std::ptrdiff_t> shape;
    bool fortran_order = false;
    bool check_identity = false;
    FileIdentity identity;
};

// Why a region of `format` elements cannot be read (a negative offset or
// extent, bytes beyond any file offset); empty when it can.
std::string region_refusal(const FileRegion& region, const kernels::ElementFormat& format);

class Source {
public:
    // No values: the source of a layer refused before it starts.
    Source() = default;
    // Memory that stays valid until the engine is done with the layer;
    // strides in bytes, one per dimension.
    static Source memory(const char* base, std::vector<std::ptrdiff_t> shape, std::vector<std::ptrdiff_t> strides,
                         kernels::ElementFormat format);
    // The region's extents, multiplied together and by the element size,
    // and added to its offset, must not overflow std::int64_t (the caller
    // checks: see region_refusal).
    static Source file(FileRegion region, kernels::ElementFormat format);

    Source(Source&& other) noexcept;
    Source& operator=(Source&& other) noexcept;
    Source(const Source&) = delete;
    Source& operator=(const Source&) = delete;
    ~Source();

    std::ptrdiff_t count() const { return count_; }
    std::int64_t bytes() const { return static_cast<std::int64_t>(count_) * format_.size; }
    const kernels::ElementFormat& format() const { return format_; }

    // Maps or reads a file (nothing to do for memory); false with a message
    // when the file cannot be opened, is no longer the file the caller saw,
    // or is shorter than its array.
    bool open(std::string* error);
    // Unmaps or frees; false with a message when the file changed while it
    // was read.
    bool close(std::string* error);

    // True when the elements lie in place as aligned float32, in C order.
    // Inline: the grouped passes ask once per position.
    bool in_place() const { return float32_in_place_; }
    // Element `start` onwards, where in_place().
    const float* in_place_values(std::ptrdiff_t start) const {
        return reinterpret_cast<const float*>(base_) + start;
    }
    // Elements [start, start + n) in C order, converted into `out`.
    void convert(std::ptrdiff_t start, std::ptrdiff_t n, float* out) const;

private:
    void set_layout(std::vector<std::ptrdiff_t> shape, std::vector<std::ptrdiff_t> strides);
    void release_mapping();
    bool read_whole(std::string* error);

    const char* base_ = nullptr;
    // Dimensions after merging those that are contiguous with each other and
    // dropping those of extent 1: a contiguous array has one.
    std::vector<std::ptrdiff_t> shape_, strides_;
    std::ptrdiff_t count_ = 0;
    bool contiguous_ = true;
    bool float32_in_place_ = false;
    kernels::ElementFormat format_{};

    // A mapped file.
    bool is_file_ = false;
    FileRegion region_;
    int descriptor_ = -1;
    void* mapping_ = nullptr;
    std::size_t mapping_length_ = 0;
    std::unique_ptr<char[]> contents_;  // a small region, read whole
    FileIdentity opened_;
};

}  // namespace snr::engine

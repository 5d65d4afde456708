// Element types that the engine reads and their conversion to float32,
// exactly as numpy's casts to float32 convert them (np.asarray(x,
// dtype=np.float32)): integers, float64 and long double rounded to the
// nearest float32 under the current rounding mode, float16 widened exactly,
// bool as 0 or 1. bfloat16, which numpy has no dtype for, is widened
// exactly too: its 16 bits are the high half of the float32's. No Python
// here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace snr::kernels {

enum class ElementType : std::uint8_t {
    boolean, int8, uint8, int16, uint16, int32, uint32, int64, uint64, float16, bfloat16, float32, float64,
    longdouble,  // x86-64's 80-bit extended format, stored in 16 bytes
};

// The one conversion that runs on the x87 unit, whose rounding and flags
// are not MXCSR's (see X87Scope).
static_assert(sizeof(long double) == 16 && __LDBL_MANT_DIG__ == 64, "long double is x86-64's extended format");

struct ElementFormat {
    ElementType type;
    bool swapped;  // stored in the other byte order (big-endian on x86-64)
    int size;      // bytes per element
};

// Parses numpy's dtype.str ("<f4", ">i2", "|b1", "<f16" for long double,
// ...), or "<bfloat16" (">bfloat16" for the other byte order); false for
// anything else (complex, object, ...).
bool parse_element_format(const char* text, ElementFormat* format);

namespace detail {

template <typename T>
inline T read_element(const char* p, bool swapped) {
    T value;
    std::memcpy(&value, p, sizeof value);
    if (swapped && sizeof(T) > 1) {
        unsigned char bytes[sizeof(T)];
        std::memcpy(bytes, &value, sizeof value);
        for (std::size_t i = 0; i < sizeof(T) / 2; ++i) {
            const unsigned char b = bytes[i];
            bytes[i] = bytes[sizeof(T) - 1 - i];
            bytes[sizeof(T) - 1 - i] = b;
        }
        std::memcpy(&value, bytes, sizeof value);
    }
    return value;
}

// IEEE half to single precision with integer operations only, so that the
// result does not depend on the denormals-are-zero setting; as numpy's
// npy_halfbits_to_floatbits.
inline float half_to_float(std::uint16_t h) {
    const std::uint32_t sign = static_cast<std::uint32_t>(h & 0x8000u) << 16;
    const std::uint32_t exponent = h & 0x7c00u;
    std::uint32_t significand = h & 0x03ffu;
    std::uint32_t bits;
    if (exponent == 0x7c00u) {
        bits = sign | 0x7f800000u | (significand << 13);  // infinity or NaN
    } else if (exponent != 0) {
        bits = sign | ((static_cast<std::uint32_t>(h & 0x7fffu) + 0x1c000u) << 13);
    } else if (significand == 0) {
        bits = sign;  // a signed zero
    } else {
        // Subnormal: shift the leading one into the implicit position.
        int shift = 0;
        while ((significand & 0x0400u) == 0) {
            significand <<= 1;
            ++shift;
        }
        bits = sign | (static_cast<std::uint32_t>(113 - shift) << 23) | ((significand & 0x03ffu) << 13);
    }
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

template <typename T>
inline float convert_one(const char* p, bool swapped) {
    return static_cast<float>(read_element<T>(p, swapped));
}

template <>
inline float convert_one<bool>(const char* p, bool) {
    return *p != 0 ? 1.0f : 0.0f;
}

template <typename T>
void convert_run(const char* source, std::ptrdiff_t stride, std::ptrdiff_t n, bool swapped, float* out) {
    if (!swapped && stride == static_cast<std::ptrdiff_t>(sizeof(T))) {
        for (std::ptrdiff_t i = 0; i < n; ++i) out[i] = convert_one<T>(source + i * sizeof(T), false);
        return;
    }
    for (std::ptrdiff_t i = 0; i < n; ++i) out[i] = convert_one<T>(source + i * stride, swapped);
}

struct Half {};

template <>
inline void convert_run<Half>(const char* source, std::ptrdiff_t stride, std::ptrdiff_t n, bool swapped, float* out) {
    for (std::ptrdiff_t i = 0; i < n; ++i) out[i] = half_to_float(read_element<std::uint16_t>(source + i * stride, swapped));
}

// Integer operations only, as for float16: a signalling NaN stays one and
// no flag is raised, as the shift and view that numpy code would use.
inline float bfloat16_to_float(std::uint16_t b) {
    const std::uint32_t bits = static_cast<std::uint32_t>(b) << 16;
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

struct BFloat16 {};

template <>
inline void convert_run<BFloat16>(const char* source, std::ptrdiff_t stride, std::ptrdiff_t n, bool swapped,
                                  float* out) {
    if (!swapped && stride == 2) {
        // Contiguous: a loop the compiler vectorises.
        for (std::ptrdiff_t i = 0; i < n; ++i) out[i] = bfloat16_to_float(read_element<std::uint16_t>(source + 2 * i, false));
        return;
    }
    for (std::ptrdiff_t i = 0; i < n; ++i) {
        out[i] = bfloat16_to_float(read_element<std::uint16_t>(source + i * stride, swapped));
    }
}

}  // namespace detail

// n elements starting at `source`, `stride` bytes apart, to float32.
inline void convert_to_float32(const ElementFormat& format, const char* source, std::ptrdiff_t stride,
                               std::ptrdiff_t n, float* out) {
    using namespace detail;
    switch (format.type) {
        case ElementType::boolean: return convert_run<bool>(source, stride, n, false, out);
        case ElementType::int8: return convert_run<std::int8_t>(source, stride, n, false, out);
        case ElementType::uint8: return convert_run<std::uint8_t>(source, stride, n, false, out);
        case ElementType::int16: return convert_run<std::int16_t>(source, stride, n, format.swapped, out);
        case ElementType::uint16: return convert_run<std::uint16_t>(source, stride, n, format.swapped, out);
        case ElementType::int32: return convert_run<std::int32_t>(source, stride, n, format.swapped, out);
        case ElementType::uint32: return convert_run<std::uint32_t>(source, stride, n, format.swapped, out);
        case ElementType::int64: return convert_run<std::int64_t>(source, stride, n, format.swapped, out);
        case ElementType::uint64: return convert_run<std::uint64_t>(source, stride, n, format.swapped, out);
        case ElementType::float16: return convert_run<Half>(source, stride, n, format.swapped, out);
        case ElementType::bfloat16: return convert_run<BFloat16>(source, stride, n, format.swapped, out);
        case ElementType::float32: return convert_run<float>(source, stride, n, format.swapped, out);
        case ElementType::float64: return convert_run<double>(source, stride, n, format.swapped, out);
        // numpy's cast is this C cast: fldt then fstps, under the x87
        // unit's rounding (see X87Scope for who sets it).
        case ElementType::longdouble: return convert_run<long double>(source, stride, n, format.swapped, out);
    }
}

}  // namespace snr::kernels

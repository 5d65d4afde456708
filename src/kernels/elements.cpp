/*
 * Splits a dtype string into byte order, kind and size, then looks kind and size up together in a
 * table; *format is written only on success.
 */
#include "elements.hpp"

#include <cstdlib>
#include <cstring>

namespace snr::kernels {

bool parse_element_format(const char* text, ElementFormat* format) {
    if (text == nullptr || text[0] == '\0' || text[1] == '\0') return false;
    const char order = text[0], kind = text[1];
    if (order != '<' && order != '>' && order != '|' && order != '=') return false;
    // Tested before the number is parsed: strtol finds no digits in "float16" and the name would
    // be refused.
    if (std::strcmp(text + 1, "bfloat16") == 0) {
        *format = {ElementType::bfloat16, order == '>', 2};
        return true;
    }
    char* end = nullptr;
    const long size = std::strtol(text + 2, &end, 10);
    // Refuses a missing size or trailing text: "<f" has no digits, "<M8[ns]" stops at the bracket.
    if (end == text + 2 || *end != '\0') return false;
    struct Known {
        char kind;
        long size;
        ElementType type;
    };
    static const Known known[] = {
        {'b', 1, ElementType::boolean}, {'i', 1, ElementType::int8},    {'u', 1, ElementType::uint8},
        {'i', 2, ElementType::int16},   {'u', 2, ElementType::uint16},  {'i', 4, ElementType::int32},
        {'u', 4, ElementType::uint32},  {'i', 8, ElementType::int64},   {'u', 8, ElementType::uint64},
        {'f', 2, ElementType::float16}, {'f', 4, ElementType::float32}, {'f', 8, ElementType::float64},
        {'f', 16, ElementType::longdouble},
    };
    // ">i2" gives int16, swapped, size 2; ">i1" stays unswapped, as one byte has no order.
    for (const Known& k : known) {
        if (k.kind == kind && k.size == size) {
            // This is a little-endian machine: only '>' is the other order.
            *format = {k.type, order == '>' && size > 1, static_cast<int>(size)};
            return true;
        }
    }
    return false;
}

}  // namespace snr::kernels

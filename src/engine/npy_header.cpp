/*
 * Parses the start of a .npy file without Python: magic, version and header length first, then the
 * dict literal through a small cursor. parse_npy_header cuts out the dict's text and read_dict
 * fills the caller's header entry by entry, so its fields are to be relied on only after ok.
 * Otherwise the result is a reason for refusal, or the number of bytes to supply before calling
 * again from the start. Nothing is kept between calls.
 */
#include "npy_header.hpp"

#include <algorithm>
#include <cstdint>
#include <utility>

namespace snr::engine {
namespace {

// The length is explicit: one byte 0x93 and five letters. The hex escape ends at N, which is no
// hex digit.
constexpr std::string_view kMagic{"\x93NUMPY", 6};

// A cursor over the dict literal. Every reader skips the spacing before
// what it reads and fails without moving when that is not there.
class Literal {
public:
    explicit Literal(std::string_view text) : text_(text) {}

    // Spacing is skipped first, so the spaces and newline that pad a header after its dict are
    // accepted.
    bool at_end() {
        skip_spacing();
        return at_ == text_.size();
    }
    bool symbol(char expected) {
        skip_spacing();
        if (at_ == text_.size() || text_[at_] != expected) return false;
        ++at_;
        return true;
    }
    // Like symbol(), but leaves the character unread.
    bool peek(char expected) {
        skip_spacing();
        return at_ < text_.size() && text_[at_] == expected;
    }
    bool word(std::string_view expected) {
        skip_spacing();
        if (text_.substr(at_, expected.size()) != expected) return false;
        const std::size_t end = at_ + expected.size();
        if (end < text_.size() && is_name_char(text_[end])) return false;  // `Truex` is no True
        at_ = end;
        return true;
    }
    // A quoted string without escapes: no descr, key or dtype name has one.
    bool string(std::string* out) {
        skip_spacing();
        if (at_ == text_.size() || (text_[at_] != '\'' && text_[at_] != '"')) return false;
        const char quote = text_[at_];
        const std::size_t end = text_.find(quote, at_ + 1);
        if (end == std::string_view::npos) return false;
        const std::string_view body = text_.substr(at_ + 1, end - at_ - 1);
        // A backslash could escape the quote found above, so such strings are refused rather than
        // cut short. `out` is untouched on failure.
        if (body.find('\\') != std::string_view::npos || body.find('\n') != std::string_view::npos) return false;
        out->assign(body.data(), body.size());
        at_ = end + 1;
        return true;
    }
    // A non-negative decimal integer, with Python 2's long suffix allowed.
    bool extent(std::int64_t* value, bool* too_large) {
        skip_spacing();
        std::int64_t v = 0;
        const std::size_t start = at_;
        while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') {
            const int digit = text_[at_++] - '0';
            // Tested before multiplying, since signed overflow is undefined. With v at
            // 922337203685477580, a digit 7 passes and gives INT64_MAX, while 8 lowers the bound
            // by one and is refused.
            if (v > (INT64_MAX - digit) / 10) {
                *too_large = true;
                return false;
            }
            v = v * 10 + digit;
        }
        // No digit was read, which also refuses a minus sign.
        if (at_ == start) return false;
        if (at_ < text_.size() && (text_[at_] == 'L' || text_[at_] == 'l')) ++at_;
        *value = v;
        return true;
    }

private:
    static bool is_name_char(char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    }
    void skip_spacing() {
        while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n' ||
                                      text_[at_] == '\r')) {
            ++at_;
        }
    }

    std::string_view text_;
    // Never exceeds text_.size(), which keeps the substr in word() from throwing.
    std::size_t at_ = 0;
};

// Sets only the text and relies on the default status meaning malformed; ok and needs are assigned
// explicitly elsewhere.
NpyParseResult malformed(std::string problem) {
    NpyParseResult result;
    result.problem = std::move(problem);
    return result;
}

// The shape tuple: `(3, 4)`, `(3,)`, `()`.
bool read_shape(Literal* literal, std::vector<std::int64_t>* shape, bool* too_large) {
    if (!literal->symbol('(')) return false;
    // Without this, a repeated shape key would append to the earlier extents.
    shape->clear();
    while (!literal->symbol(')')) {
        std::int64_t extent;
        if (!literal->extent(&extent, too_large)) return false;
        shape->push_back(extent);
        // After a comma the loop looks for the closing bracket again, so `(3,)` gives one extent;
        // without a comma the tuple must end here. `()` never enters the loop and gives no
        // extents.
        if (!literal->symbol(',')) return literal->symbol(')');
    }
    return true;
}

// The three entries of the dict, in any order.
NpyParseResult read_dict(std::string_view text, NpyHeader* header) {
    Literal literal(text);
    if (!literal.symbol('{')) return malformed("the header is not a dict");
    bool has_descr = false, has_order = false, has_shape = false;
    while (!literal.symbol('}')) {
        std::string key;
        if (!literal.string(&key) || !literal.symbol(':')) return malformed("the header is not a dict of names");
        // A key given twice keeps its last value, as in any Python dict.
        if (key == "descr") {
            if (!literal.string(&header->descr)) {
                // A failed string() has not passed the bracket, so peek() can still tell a
                // structured dtype's list from other text.
                return malformed(literal.peek('[') ? "a structured dtype, not numbers" : "its descr is no dtype name");
            }
            has_descr = true;
        } else if (key == "fortran_order") {
            if (literal.word("True")) {
                header->fortran_order = true;
            } else if (literal.word("False")) {
                header->fortran_order = false;
            } else {
                return malformed("its fortran_order is neither True nor False");
            }
            has_order = true;
        } else if (key == "shape") {
            bool too_large = false;
            if (!read_shape(&literal, &header->shape, &too_large)) {
                return malformed(too_large ? "an extent of its shape is too large" : "its shape is no tuple of sizes");
            }
            has_shape = true;
        } else {
            return malformed("the header holds the key '" + key + "' of no .npy file");
        }
        // A comma returns to the loop condition, which accepts a closing brace, so a trailing
        // comma before it is allowed.
        if (!literal.symbol(',')) {
            if (!literal.symbol('}')) return malformed("the header is not a dict");
            break;
        }
    }
    if (!literal.at_end()) return malformed("the header goes on after its dict");
    if (!has_descr || !has_order || !has_shape) return malformed("the header lacks descr, fortran_order or shape");
    NpyParseResult result;
    result.status = NpyParse::ok;
    return result;
}

}  // namespace

NpyParseResult parse_npy_header(std::string_view head, NpyHeader* header) {
    // Compares only the bytes at hand: a short but matching start goes on to ask for more, while a
    // wrong first byte is refused at once.
    const std::size_t compared = std::min(head.size(), kMagic.size());
    if (head.substr(0, compared) != kMagic.substr(0, compared)) return malformed("no .npy magic number");
    // Six bytes of magic, two of version, then a length of two bytes in version 1 and four in
    // later ones. Below seven bytes the version is unknown, so 10 is asked for first and perhaps
    // 12 on the next call.
    const std::size_t prefix = head.size() >= 7 && static_cast<unsigned char>(head[6]) >= 2 ? 12 : 10;
    if (head.size() < prefix) {
        NpyParseResult result;
        result.status = NpyParse::needs;
        result.needed = prefix;
        return result;
    }
    const unsigned char major = static_cast<unsigned char>(head[6]);
    std::size_t start, length = 0;
    if (major == 1) {
        start = 10;
        // Little-endian: bytes 0x76 0x00 give 118. The casts matter because a plain char may be
        // signed, and a byte from 0x80 up would turn negative.
        length = static_cast<unsigned char>(head[8]) | static_cast<std::size_t>(static_cast<unsigned char>(head[9])) << 8;
    } else if (major == 2 || major == 3) {
        start = 12;
        for (int i = 3; i >= 0; --i) length = length << 8 | static_cast<unsigned char>(head[8 + i]);
    } else {
        return malformed("format version " + std::to_string(major) + "." +
                         std::to_string(static_cast<unsigned char>(head[7])) + " is unknown");
    }
    // Checked before a size is asked for, so a corrupt length field cannot make the caller read
    // gigabytes.
    if (length > kMaxNpyHeader) return malformed("a header of " + std::to_string(length) + " bytes");
    if (start + length > head.size()) {
        NpyParseResult result;
        result.status = NpyParse::needs;
        result.needed = start + length;
        return result;
    }
    NpyParseResult result = read_dict(head.substr(start, length), header);
    // The array's data follows the header directly: a version 1 header of 118 bytes puts it at
    // 128. Bytes of `head` past that point are ignored.
    header->data_offset = static_cast<std::int64_t>(start + length);
    return result;
}

}  // namespace snr::engine

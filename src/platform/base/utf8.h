#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace base {

// The length of the well-formed UTF-8 sequence starting at `pos` (1 for ASCII), with
// its code point in `*code_point`; 0 when the bytes there are not well-formed
// (overlong forms, surrogates, code points past U+10FFFF, cut-off sequences).
std::size_t utf8_decode(std::string_view s, std::size_t pos, std::uint32_t* code_point);

// Whether every byte of `s` belongs to a well-formed UTF-8 sequence.
bool is_valid_utf8(std::string_view s);

// Appends the UTF-8 form of `code_point` (one to four bytes) to `out`.
void utf8_append(std::string& out, std::uint32_t code_point);

}  // namespace base

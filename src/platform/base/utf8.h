#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace base {

// The length of the well-formed UTF-8 sequence starting at `pos` (1 for ASCII), with
// its code point in `*code_point`; 0 when the bytes there are not well-formed
// (overlong forms, surrogates, code points past U+10FFFF, cut-off sequences).
std::size_t utf8_decode(std::string_view s, std::size_t pos, std::uint32_t* code_point);

// Whether every byte of `s` belongs to a well-formed UTF-8 sequence.
bool is_valid_utf8(std::string_view s);
// The byte offset of the first byte that is not part of a well-formed sequence;
// nullopt when `s` is well-formed UTF-8.
std::optional<std::size_t> invalid_utf8_at(std::string_view s);
// `bytes` with each malformed part replaced by U+FFFD: one for the longest
// well-formed start of a sequence that is cut short, one for each other stray byte.
std::string utf8_lossy(std::string_view bytes);

// Appends the UTF-8 form of `code_point` (one to four bytes) to `out`.
void utf8_append(std::string& out, std::uint32_t code_point);

}  // namespace base

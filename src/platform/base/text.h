#pragma once

// Small text helpers: ASCII case folding and comparison, and Unicode white space.

#include <cstdint>
#include <string>
#include <string_view>

namespace base {

// Only the letters A to Z (a to z) change; every other byte stays.
std::string ascii_lower(std::string_view text);
std::string ascii_upper(std::string_view text);
bool iequals_ascii(std::string_view a, std::string_view b);
bool istarts_with_ascii(std::string_view text, std::string_view prefix);

// Whether the code point has the Unicode White_Space property (ASCII white space,
// next line, no-break space, the U+2000 block, line and paragraph separators ...).
bool is_white_space(std::uint32_t code_point);
// UTF-8 text without white space at both ends; trimming stops at a malformed sequence.
std::string_view trim_white_space(std::string_view text);

}  // namespace base

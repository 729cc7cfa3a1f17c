#include "server/text_util.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/base/utf8.h"

namespace zirodovodora_mcp {

namespace {

std::size_t decode(std::string_view s, std::size_t p, std::uint32_t* out) { return base::utf8_decode(s, p, out); }

bool is_space(std::uint32_t cp) {
  switch (cp) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
  std::size_t p = 0;
  std::uint32_t cp;
  while (p < text.size()) {
    // Runs of ASCII eight bytes at a time: a request line may hold megabytes of them.
    for (std::uint64_t word; p + 8 <= text.size(); p += 8) {
      std::memcpy(&word, text.data() + p, 8);
      if ((word & 0x8080808080808080ULL) != 0) break;
    }
    if (p == text.size()) break;
    if (static_cast<unsigned char>(text[p]) < 0x80) {
      ++p;
      continue;
    }
    std::size_t n = decode(text, p, &cp);
    if (n == 0) return false;
    p += n;
  }
  return true;
}

std::string_view trim_view(std::string_view text) {
  std::size_t start = 0;
  std::uint32_t cp;
  while (start < text.size()) {
    std::size_t n = decode(text, start, &cp);
    if (n == 0 || !is_space(cp)) break;
    start += n;
  }
  std::size_t end = text.size();
  while (end > start) {
    // Step back to the start of the last sequence.
    std::size_t q = end - 1;
    while (q > start && (static_cast<unsigned char>(text[q]) & 0xC0) == 0x80) --q;
    std::size_t n = decode(text, q, &cp);
    if (n == 0 || q + n != end || !is_space(cp)) break;
    end = q;
  }
  return text.substr(start, end - start);
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool istarts_with_ascii(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && iequals_ascii(text.substr(0, prefix.size()), prefix);
}

std::string quote_ident(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    out += c;
    if (c == '"') out += '"';
  }
  return out + "\"";
}

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  std::string s(v);
  if (!is_valid_utf8(s)) return std::nullopt;
  return s;
}

}  // namespace zirodovodora_mcp

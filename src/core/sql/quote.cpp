/*
 * Wraps text in a chosen quote mark and doubles that mark wherever it occurs inside, so it's
 * becomes 'it''s' and an empty text becomes ''.
 */
#include "core/sql/quote.h"

namespace vedirivire::core::sql {
namespace {

std::string quote(std::string_view text, char mark) {
  std::string out(1, mark);
  out.reserve(text.size() + 2);
  for (char c : text) {
    if (c == mark) out += mark;
    out += c;
  }
  out += mark;
  return out;
}

}  // namespace

std::string quote_literal(std::string_view text) { return quote(text, '\''); }
std::string quote_ident(std::string_view name) { return quote(name, '"'); }

}  // namespace vedirivire::core::sql

#pragma once

// Names and texts written into SQL the session parses back.

#include <string>
#include <string_view>

namespace vedirivire::core::sql {

// A SQL string literal: single quotes, inner quotes doubled.
std::string quote_literal(std::string_view text);
// A delimited identifier: double quotes, inner double quotes doubled.
std::string quote_ident(std::string_view name);

}  // namespace vedirivire::core::sql

#pragma once

// Small text helpers shared by the server's readers and guards. The general ones are
// the platform's, named here as the server's code calls them.

#include <optional>
#include <string>
#include <string_view>

#include "core/env.h"
#include "core/sql/quote.h"
#include "platform/base/text.h"
#include "platform/base/utf8.h"

namespace zirodovodora_mcp {

using base::ascii_lower;
using base::ascii_upper;
using base::iequals_ascii;
using base::is_valid_utf8;
using base::istarts_with_ascii;
// `text` without Unicode white space at both ends.
inline std::string_view trim_view(std::string_view text) { return base::trim_white_space(text); }
inline std::string trim_text(std::string_view text) { return std::string(trim_view(text)); }
// A delimited SQL identifier: the name in double quotes, inner double quotes doubled.
using vedirivire::core::sql::quote_ident;
// An environment variable's value when it is set and valid UTF-8.
inline std::optional<std::string> env_text(const char* name) { return vedirivire::core::env::var(name); }

}  // namespace zirodovodora_mcp

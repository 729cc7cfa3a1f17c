/*
 * Copies the name character by character between double quotes, so a"b becomes "a""b".
 */
#include "server/text_util.h"

namespace zirodovodora_mcp {

std::string quote_ident(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    out += c;
    if (c == '"') out += '"';
  }
  return out + "\"";
}

}  // namespace zirodovodora_mcp

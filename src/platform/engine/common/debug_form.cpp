#include "platform/engine/common/debug_form.h"

#include <cmath>

#include "platform/json/json.h"

namespace engine {

namespace {

// The pretty form of a nested value moves with its field: every line after the
// first gets the field's indentation.
std::string indented(const std::string& text) {
  std::string out;
  out.reserve(text.size() + 16);
  for (char c : text) {
    out += c;
    if (c == '\n') out += "    ";
  }
  return out;
}

}  // namespace

DebugStruct::DebugStruct(DebugWriter& w, std::string_view type_name) : w_(w) { w_.write(type_name); }

DebugStruct& DebugStruct::field(std::string_view name, std::string_view text) {
  if (w_.pretty()) {
    w_.write(any_ ? "\n    " : " {\n    ");
    w_.write(name);
    w_.write(": ");
    w_.write(indented(std::string(text)));
    w_.write(",");
  } else {
    w_.write(any_ ? ", " : " { ");
    w_.write(name);
    w_.write(": ");
    w_.write(text);
  }
  any_ = true;
  return *this;
}

DebugStruct& DebugStruct::field(std::string_view name, const DebugValue& value) {
  std::string text;
  DebugWriter inner(text, w_.pretty());
  value(inner);
  return field(name, std::string_view(text));
}

void DebugStruct::finish() {
  if (!any_) return;  // a record without fields shows its type name alone
  w_.write(w_.pretty() ? "\n}" : " }");
}

std::string debug_quoted(std::string_view text) {
  std::string out;
  json::write_string(out, text);  // quoted, with the usual backslash escapes
  return out;
}

std::string debug_bool(bool v) { return v ? "true" : "false"; }

std::string debug_f64(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  std::string out;
  json::write_float64(out, v);  // shortest digits that read back; whole numbers as "1.0"
  return out;
}

std::string debug_f32(float v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  std::string out;
  json::write_float32(out, v);
  return out;
}
std::string debug_u64s(const std::vector<std::uint64_t>& v) {
  return debug_list(v, [](std::uint64_t x) { return std::to_string(x); });
}
std::string debug_f32s(const std::vector<float>& v) { return debug_list(v, debug_f32); }
std::string debug_f64s(const std::vector<double>& v) { return debug_list(v, debug_f64); }

}  // namespace engine

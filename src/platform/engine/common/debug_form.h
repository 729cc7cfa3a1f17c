#pragma once

// Debug forms of engine objects (functions, signatures, accumulators): one
// structured shape for every record,
//   compact: Type { a: 1, b: Some("x"), c: [1, 2] }
//   pretty:  Type {\n    a: 1,\n    b: Some("x"),\n    c: [1, 2],\n}
// Nested records indent with their field in the pretty form.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace engine {

class DebugWriter {
 public:
  explicit DebugWriter(std::string& out, bool pretty = false) : out_(out), pretty_(pretty) {}
  bool pretty() const { return pretty_; }
  void write(std::string_view text) { out_.append(text); }

 private:
  std::string& out_;
  bool pretty_;
};

// Writes one value's form into a writer of the same style.
using DebugValue = std::function<void(DebugWriter&)>;

// One record: DebugStruct(w, "Type").field("a", "1").field("b", value).finish().
class DebugStruct {
 public:
  DebugStruct(DebugWriter& w, std::string_view type_name);
  // A field whose form is ready-made text (single line).
  DebugStruct& field(std::string_view name, std::string_view text);
  DebugStruct& field(std::string_view name, const DebugValue& value);
  void finish();

 private:
  DebugWriter& w_;
  bool any_ = false;
};

// Forms of plain values.
std::string debug_quoted(std::string_view text);  // "a\"b" with escapes
std::string debug_bool(bool v);
std::string debug_f64(double v);  // 0.85, 1.0, NaN, inf
std::string debug_f32(float v);
// None, or Some(<form>).
template <class T, class F>
std::string debug_optional(const std::optional<T>& v, F&& form) {
  return v ? "Some(" + form(*v) + ")" : std::string("None");
}
// [a, b, c] in both styles.
template <class T, class F>
std::string debug_list(const std::vector<T>& v, F&& form) {
  std::string s = "[";
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i > 0) s += ", ";
    s += form(v[i]);
  }
  return s + "]";
}
std::string debug_u64s(const std::vector<std::uint64_t>& v);
std::string debug_f32s(const std::vector<float>& v);
std::string debug_f64s(const std::vector<double>& v);

// The form of an object that writes itself: obj.fmt_debug(writer).
template <class T>
std::string debug_string(const T& obj, bool pretty = false) {
  std::string out;
  DebugWriter w(out, pretty);
  obj.fmt_debug(w);
  return out;
}

}  // namespace engine

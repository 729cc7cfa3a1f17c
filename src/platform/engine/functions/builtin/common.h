#pragma once

// Helpers shared by the built-in function kernels: argument views that read a
// constant as a one-row array (so constants are never expanded to the batch), fresh
// validity bitmaps, and string array access over the three string layouts.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/arrow/array.h"
#include "platform/arrow/buffer.h"
#include "platform/engine/functions/udf.h"

namespace engine::functions {

// A scalar function with a fixed name, aliases and signature.
class BuiltinScalar : public ScalarUDF {
 public:
  BuiltinScalar(std::string name, std::vector<std::string> aliases, Signature sig)
      : name_(std::move(name)), aliases_(std::move(aliases)), sig_(std::move(sig)) {}
  std::string name() const override { return name_; }
  std::vector<std::string> aliases() const override { return aliases_; }
  const Signature& signature() const override { return sig_; }

 protected:
  std::string name_;
  std::vector<std::string> aliases_;
  Signature sig_;
};

// One argument of a call: an array with one value per row, or a constant held as a
// one-row array and read at row 0 for every row.
struct Arg {
  arrow::ArrayPtr array;
  bool scalar = false;
  int64_t row(int64_t i) const { return scalar ? 0 : i; }
  bool is_null(int64_t i) const { return array->is_null(row(i)); }
  const arrow::Array& operator*() const { return *array; }
  const arrow::Array* operator->() const { return array.get(); }
};

struct Args {
  std::vector<Arg> args;
  // Rows to compute: 1 when every argument is a constant, else the batch's rows.
  int64_t rows = 0;
  // Rows of the batch the call is evaluated over.
  int64_t batch_rows = 0;
  bool all_scalar = true;
  const Arg& operator[](size_t i) const { return args[i]; }
  size_t size() const { return args.size(); }
};

Args prepare_args(const ScalarFunctionArgs& a);
// The result of a kernel run over `args`: a constant when every argument was one.
ColumnarValue finish_result(const Args& args, arrow::ArrayPtr result);

// Bitmap with bit i set when row i is valid in every array (constant arguments
// read at row 0); null when no row is null.
arrow::BufferPtr combined_validity(const std::vector<Arg>& args, int64_t rows, int64_t* null_count);
// Wraps a value buffer and validity as an array of a fixed-width type.
arrow::ArrayPtr make_fixed_array(const arrow::DataTypePtr& type, int64_t rows, arrow::BufferPtr values,
                                 arrow::BufferPtr validity, int64_t null_count);

// Any string or binary array (Utf8, LargeUtf8, views, binaries) read as Utf8/Binary
// with 32-bit offsets; other arrays are cast to Utf8.
arrow::ArrayPtr as_utf8(const arrow::ArrayPtr& a);
arrow::ArrayPtr as_float64(const arrow::ArrayPtr& a);
arrow::ArrayPtr as_int64(const arrow::ArrayPtr& a);
// The argument cast to a type, keeping whether it is a constant.
Arg cast_arg(const Arg& a, const arrow::DataTypePtr& type);

inline std::string_view str_at(const Arg& a, int64_t i) {
  return a.array->as<arrow::StringArray>().value(a.row(i));
}

// Result types of string functions follow the input: LargeUtf8 stays large.
arrow::DataTypePtr string_result_like(const arrow::DataTypePtr& t);
arrow::ArrayPtr cast_result(const arrow::ArrayPtr& a, const arrow::DataTypePtr& type);

// Number of UTF-8 code points.
int64_t utf8_length(std::string_view s);
// Byte offset of code point `n` (clamped to the end).
size_t utf8_offset(std::string_view s, int64_t n);
// Decodes one code point at s[i], advancing i; invalid bytes decode as themselves.
uint32_t utf8_next(std::string_view s, size_t& i);
void utf8_append(std::string& out, uint32_t cp);

// Fails a value of `bytes` bytes that a string column already holding `held` bytes
// cannot take (32-bit offsets): with the memory limit's error when the limit refuses
// the bytes too, so a value past both reads as past the limit.
void check_string_room(int64_t bytes, int64_t held, const std::string& fn);

// A value built outside its column: room past a MiB is charged to the thread's build
// charge before it is taken (the old and the new room both while the bytes move), so
// a value growing past the memory limit fails as it grows.
class ChargedText {
 public:
  void append(std::string_view s) {
    if (text_.size() + s.size() > text_.capacity()) grow(text_.size() + s.size());
    text_.append(s);
  }
  void clear() { text_.clear(); }
  size_t size() const { return text_.size(); }
  std::string_view view() const { return text_; }

 private:
  void grow(size_t need);
  std::string text_;
  std::unique_ptr<arrow::ChargedBytes> held_;
};

// The literal value of a constant argument of string type, or an execution error
// naming the function when the argument is a column.
std::string constant_string(const Arg& a, const std::string& fn, const char* what);

bool is_null_type(const arrow::DataTypePtr& t);

}  // namespace engine::functions

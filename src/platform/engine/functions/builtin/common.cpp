/*
 * Shared groundwork for the built-in functions. Arguments are turned into arrays with a flag for
 * constants; a call with constants alone is computed on one row, and finish_result turns that row
 * back into a constant for the whole batch. Between those two steps, functions can combine the
 * validity of their inputs, cast arguments and results, and read UTF-8 by character. Two further
 * helpers limit how large text results may grow and account for their memory.
 */
#include "platform/engine/functions/builtin/common.h"

#include <algorithm>
#include <limits>

#include "platform/arrow/bit_util.h"
#include "platform/arrow/compute/cast.h"
#include "platform/base/utf8.h"
#include "platform/engine/common/error.h"
#include "platform/engine/functions/constant_result.h"

namespace engine::functions {

Args prepare_args(const ScalarFunctionArgs& a) {
  Args out;
  for (const auto& v : a.args) {
    Arg x;
    if (v.is_array()) {
      x.array = v.array();
      out.all_scalar = false;
    } else {
      x.array = v.scalar().to_array(1);
      x.scalar = true;
    }
    out.args.push_back(std::move(x));
  }
  // `rows` is how many rows to compute, `batch_rows` how many the batch has: two constants over
  // 8192 rows give 1 and 8192. As soon as one argument is an array, both are the batch size.
  out.rows = out.all_scalar ? 1 : a.number_rows;
  out.batch_rows = a.number_rows;
  if (!out.all_scalar) {
    for (const auto& x : out.args) {
      // Constants are exempt because their array always has length 1; a function must read them at
      // index 0.
      if (!x.scalar && x.array->length() != a.number_rows) {
        internal_err("function argument has {} rows, the batch {}", x.array->length(), a.number_rows);
      }
    }
  }
  return out;
}

ColumnarValue finish_result(const Args& args, arrow::ArrayPtr result) {
  // The length test leaves alone a result that was produced per row even though all arguments were
  // constants.
  if (args.all_scalar && result->length() == 1) return constant_result(std::move(result), args.batch_rows);
  return result;
}

// Returns null with a count of 0 when there is nothing to mask. Otherwise all bits start set and
// each argument clears its null rows: (1, null, 3) with (null, 2, 3) leaves only the third row
// valid, with a null count of 2.
arrow::BufferPtr combined_validity(const std::vector<Arg>& args, int64_t rows, int64_t* null_count) {
  *null_count = 0;
  bool any = false;
  for (const auto& a : args) {
    if (a.array->null_count() > 0) any = true;
  }
  if (!any) return nullptr;
  auto buf = arrow::Buffer::allocate(arrow::bit_util::bytes_for_bits(rows));
  uint8_t* bits = buf->mutable_data();
  arrow::bit_util::set_bits_to(bits, 0, rows, true);
  for (const auto& a : args) {
    if (a.array->null_count() == 0) continue;
    // It has to be handled apart from arrays, because its bitmap covers a single row and can't be
    // read at index i.
    if (a.scalar) {
      // A null constant makes every row null.
      arrow::bit_util::set_bits_to(bits, 0, rows, false);
      continue;
    }
    const uint8_t* v = a.array->null_bitmap_data();
    int64_t off = a.array->offset();
    if (v == nullptr) {
      arrow::bit_util::set_bits_to(bits, 0, rows, false);  // an all-null array without bitmap
      continue;
    }
    // The argument may be a slice, so its bits start at `off`, while the new bitmap starts at 0.
    for (int64_t i = 0; i < rows; ++i) {
      if (!arrow::bit_util::get_bit(v, off + i)) arrow::bit_util::clear_bit(bits, i);
    }
  }
  *null_count = rows - arrow::bit_util::count_set_bits(bits, 0, rows);
  if (*null_count == 0) return nullptr;
  return buf;
}

arrow::ArrayPtr make_fixed_array(const arrow::DataTypePtr& type, int64_t rows, arrow::BufferPtr values,
                                 arrow::BufferPtr validity, int64_t null_count) {
  return arrow::make_array(arrow::ArrayData::make(type, rows, {std::move(validity), std::move(values)}, null_count));
}

arrow::ArrayPtr as_utf8(const arrow::ArrayPtr& a) {
  switch (a->type_id()) {
    case arrow::Type::Utf8:
    // Binary is returned unchanged, and callers read it as a StringArray, which relies on both
    // having the same layout of 32-bit offsets. The text may therefore hold bytes that are not
    // valid UTF-8.
    case arrow::Type::Binary: return a;
    case arrow::Type::LargeBinary:
    case arrow::Type::BinaryView:
    case arrow::Type::FixedSizeBinary: return arrow::compute::cast(*a, arrow::binary());
    default: return arrow::compute::cast(*a, arrow::utf8());
  }
}

arrow::ArrayPtr as_float64(const arrow::ArrayPtr& a) {
  if (a->type_id() == arrow::Type::Float64) return a;
  return arrow::compute::cast(*a, arrow::float64());
}

arrow::ArrayPtr as_int64(const arrow::ArrayPtr& a) {
  if (a->type_id() == arrow::Type::Int64) return a;
  arrow::compute::CastOptions o;
  o.safe = false;
  return arrow::compute::cast(*a, arrow::int64(), o);
}

Arg cast_arg(const Arg& a, const arrow::DataTypePtr& type) {
  if (a.array->type()->equals(*type)) return a;
  arrow::compute::CastOptions o;
  o.safe = false;
  // The constant flag is carried over; without it a one-row array would be taken for a full
  // column.
  return Arg{arrow::compute::cast(*a.array, type, o), a.scalar};
}

arrow::DataTypePtr string_result_like(const arrow::DataTypePtr& t) {
  if (t->id() == arrow::Type::LargeUtf8) return arrow::large_utf8();
  return arrow::utf8();
}

arrow::ArrayPtr cast_result(const arrow::ArrayPtr& a, const arrow::DataTypePtr& type) {
  if (!type || a->type()->equals(*type)) return a;
  return arrow::compute::cast(*a, type);
}

void check_string_room(int64_t bytes, int64_t held, const std::string& fn) {
  // String columns use 32-bit offsets, hence the limit of 2,147,483,647 bytes. Subtracting `held`
  // avoids overflow in a sum: with 2,147,483,000 held, 647 more bytes fit and 648 don't.
  if (bytes <= std::numeric_limits<int32_t>::max() - held) return;
  { arrow::ChargedBytes probe(bytes); }
  exec_err("{}: a result of {} bytes is more than a string column holds", fn, bytes);
}

void ChargedText::grow(size_t need) {
  // At least doubles the capacity, so repeated appends cost constant time on average: a capacity
  // of 100 and a need of 150 give 200.
  size_t cap = std::max(need, 2 * text_.capacity());
  std::unique_ptr<arrow::ChargedBytes> next;
  if (cap >= static_cast<size_t>(arrow::BufferBuilder::kChargedCapacity)) {
    next = std::make_unique<arrow::ChargedBytes>(static_cast<int64_t>(cap));
  }
  // The new charge exists before the memory is taken, and the old one is released only after the
  // copy, while both buffers have existed. If the charge throws, text and old charge are
  // untouched.
  text_.reserve(cap);
  held_ = std::move(next);
}

int64_t utf8_length(std::string_view s) {
  int64_t n = 0;
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// Gives the byte offset after n characters: 3 for "héllo" and n = 2, as é takes two bytes. A count
// past the end gives s.size(), and zero or less gives 0.
size_t utf8_offset(std::string_view s, int64_t n) {
  size_t i = 0;
  while (n > 0 && i < s.size()) {
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
    --n;
  }
  return i;
}

// Needs i < s.size() and always moves i forward, so loops over any input end. The bytes E2 82 AC
// give 0x20AC and move i by 3.
uint32_t utf8_next(std::string_view s, size_t& i) {
  auto b = static_cast<unsigned char>(s[i]);
  int extra = b < 0x80 ? 0 : b < 0xE0 ? 1 : b < 0xF0 ? 2 : 3;
  if (b >= 0x80 && b < 0xC0) extra = 0;
  // A sequence cut off by the end of the text yields its lead byte alone and moves one byte, so
  // nothing is read past the end.
  if (extra > 0 && i + static_cast<size_t>(extra) >= s.size()) {
    ++i;
    return b;
  }
  uint32_t cp = extra == 0 ? b : extra == 1 ? (b & 0x1F) : extra == 2 ? (b & 0x0F) : (b & 0x07);
  for (int k = 1; k <= extra; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + static_cast<size_t>(k)]) & 0x3F);
  i += static_cast<size_t>(extra) + 1;
  return cp;
}

void utf8_append(std::string& out, uint32_t cp) {
  base::utf8_append(out, cp);
}

std::string constant_string(const Arg& a, const std::string& fn, const char* what) {
  if (!a.scalar) exec_err("{} expects a constant {}", fn, what);
  // A null constant gives the same empty string as an empty one, so a caller that must tell them
  // apart has to test for null itself.
  if (a.array->is_null(0)) return {};
  auto s = as_utf8(a.array);
  return std::string(s->as<arrow::StringArray>().value(0));
}

bool is_null_type(const arrow::DataTypePtr& t) { return t->id() == arrow::Type::Null; }

}  // namespace engine::functions

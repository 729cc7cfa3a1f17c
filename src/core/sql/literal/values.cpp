#include "core/sql/literal/values.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <span>
#include <string>

#include <fmt/format.h>

#include "platform/arrow/builder.h"
#include "platform/arrow/compute/cast.h"
#include "platform/arrow/compute/selection.h"
#include "platform/arrow/type.h"
#include "platform/engine/common/scalar.h"
#include "platform/runtime/runtime.h"

namespace vedirivire::core::sql::literal::values {
namespace {

bool is_ident_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_ident_char(char c) { return is_ident_start(c) || (c >= '0' && c <= '9') || c == '$'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

enum class NumberForm { Integer, Fraction, Exponent };

struct Number {
  bool negative = false;
  std::string_view magnitude;  // without the sign
  std::string_view text;       // with the sign
  NumberForm form = NumberForm::Integer;
};

enum class Mode { Shape, Rows, Columns };

// One column of a statement read into columns: typed by its first non-null value.
struct ColumnSink {
  arrow::DataTypePtr type;
  std::unique_ptr<arrow::ArrayBuilder> builder;
  std::int64_t nulls_before = 0;
  bool nullable = false;
};

class Reader {
 public:
  Reader(std::string_view text, Mode mode) : s_(text), decode_(mode == Mode::Rows), columns_(mode == Mode::Columns) {}

  // In Columns mode: a column whose values differ in type; the rows mode reads them.
  bool mixed() const { return mixed_; }

  // "INSERT INTO t [(a, b)] VALUES": its end, with `out.head` set; nothing when the
  // statement does not begin so.
  std::optional<std::size_t> read_head(LiteralInsert& out) {
    space();
    if (!keyword("INSERT") || !space() || !keyword("INTO") || !space()) return std::nullopt;
    if (!name()) return std::nullopt;
    space();
    if (peek() == '(') {
      ++i_;
      do {
        space();
        if (!identifier()) return std::nullopt;
        space();
      } while (take(','));
      if (!take(')')) return std::nullopt;
      space();
    }
    std::size_t values_at = i_;
    if (!keyword("VALUES")) return std::nullopt;
    out.head = s_.substr(0, values_at);
    return i_;
  }

  // The rows of the statement's text in [begin, end), which starts at a row and,
  // unless `last`, ends with the comma before the next row (then the statement's end,
  // after an optional ';'); false where they do not read so.
  bool read_part(std::size_t begin, std::size_t end, bool last) {
    s_ = s_.substr(0, end);
    i_ = begin;
    while (true) {
      space();
      std::size_t row_start = i_;
      if (!take('(')) return false;
      std::vector<engine::ExprPtr> row;
      std::size_t count = 0;
      do {
        space();
        column_ = count;
        if (!value(row)) return false;
        ++count;
        space();
      } while (take(','));
      if (!take(')')) return false;
      if (rows_ == 0) {
        first_row_ = s_.substr(row_start, i_ - row_start);
        width_ = count;
      } else if (count != width_) {
        return false;  // the planner names the row
      }
      ++rows_;
      if (decode_) rows_read_.push_back(std::move(row));
      space();
      if (!take(',')) break;
      space();
      if (!last && i_ == s_.size()) return true;
    }
    if (!last) return false;
    if (take(';')) space();
    return i_ == s_.size();
  }

  // After read_part: the rows read, their width and first row, and each column's
  // array (null where the part held only nulls, `nulls` of them).
  struct Part {
    std::int64_t rows = 0;
    std::size_t width = 0;
    std::string_view first_row;
    std::vector<ColumnSink> sinks;
  };
  Part take_part() { return Part{rows_, width_, first_row_, std::move(sinks_)}; }

  std::optional<LiteralInsert> read() {
    LiteralInsert out;
    std::optional<std::size_t> begin = read_head(out);
    if (!begin || !read_part(*begin, s_.size(), /*last=*/true)) return std::nullopt;
    out.first_row = first_row_;
    out.rows = std::move(rows_read_);
    if (columns_ && !mixed_) out.columns = finish_columns();
    return out;
  }

 private:
  char peek() const { return i_ < s_.size() ? s_[i_] : '\0'; }
  bool take(char c) {
    if (peek() != c || i_ >= s_.size()) return false;
    ++i_;
    return true;
  }
  // White space; comments are left to the parser.
  bool space() {
    std::size_t start = i_;
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
    return i_ > start;
  }
  bool keyword(std::string_view word) {
    if (s_.size() - i_ < word.size()) return false;
    for (std::size_t k = 0; k < word.size(); ++k) {
      char c = s_[i_ + k];
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      if (c != word[k]) return false;
    }
    if (i_ + word.size() < s_.size() && is_ident_char(s_[i_ + word.size()])) return false;
    i_ += word.size();
    return true;
  }
  bool identifier() {
    if (peek() == '"') {
      std::size_t close = s_.find('"', i_ + 1);
      if (close == std::string_view::npos || close == i_ + 1) return false;
      if (close + 1 < s_.size() && s_[close + 1] == '"') return false;  // a doubled quote: the parser's
      if (s_.substr(i_, close - i_).find('\0') != std::string_view::npos) return false;
      i_ = close + 1;
      return true;
    }
    if (!is_ident_start(peek())) return false;
    while (i_ < s_.size() && is_ident_char(s_[i_])) ++i_;
    return true;
  }
  bool name() {
    if (!identifier()) return false;
    while (take('.')) {
      if (!identifier()) return false;
    }
    return true;
  }

  // The builder of the current column for a value of `type`; null when the column
  // already holds another type (the statement is then read as rows).
  arrow::ArrayBuilder* sink(const arrow::DataTypePtr& type) {
    if (mixed_) return nullptr;
    if (column_ >= sinks_.size()) sinks_.resize(column_ + 1);
    ColumnSink& c = sinks_[column_];
    if (!c.type) {
      c.type = type;
      c.builder = arrow::make_builder(type);
      c.builder->append_nulls(c.nulls_before);
    } else if (c.type != type && !c.type->equals(*type)) {
      mixed_ = true;
      return nullptr;
    }
    return c.builder.get();
  }
  void sink_null() {
    if (mixed_) return;
    if (column_ >= sinks_.size()) sinks_.resize(column_ + 1);
    ColumnSink& c = sinks_[column_];
    c.nullable = true;
    c.builder ? c.builder->append_null() : void(++c.nulls_before);
  }
  arrow::RecordBatchPtr finish_columns() {
    arrow::FieldVector fields;
    arrow::ArrayVector arrays;
    std::int64_t rows = 0;
    for (std::size_t k = 0; k < sinks_.size(); ++k) {
      ColumnSink& c = sinks_[k];
      if (!c.type) {
        mixed_ = true;  // nulls only: the planner types the column
        return nullptr;
      }
      fields.push_back(arrow::field(fmt::format("column{}", k + 1), c.type, c.nullable));
      arrays.push_back(c.builder->finish());
      rows = arrays.back()->length();
    }
    return arrow::RecordBatch::make(arrow::schema(std::move(fields)), std::move(arrays), rows);
  }

  // -?digits[.digits][(e|E)[+-]digits], followed by a delimiter.
  std::optional<Number> number() {
    auto scanned = scan_number();
    if (!scanned) return std::nullopt;
    return scanned->n;
  }

  static std::optional<std::int64_t> integer(const Number& n) {
    std::uint64_t m = 0;
    auto [end, ec] = std::from_chars(n.magnitude.data(), n.magnitude.data() + n.magnitude.size(), m);
    if (ec != std::errc() || end != n.magnitude.data() + n.magnitude.size()) return std::nullopt;
    if (m > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    auto v = static_cast<std::int64_t>(m);
    return n.negative ? -v : v;
  }

  // The nearest double; nothing where the planner's reading of the text fails (past
  // the double range, or below its normal numbers: the parser then names the number).
  static std::optional<double> floating(std::string_view text) {
    double v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(v)) return std::nullopt;
    if (v != 0 && std::fabs(v) < std::numeric_limits<double>::min()) return std::nullopt;
    if (v == 0) {
      std::string_view mantissa = text.substr(0, text.find_first_of("eE"));
      if (mantissa.find_first_of("123456789") != std::string_view::npos) return std::nullopt;
    }
    return v;
  }

  static int decimal_precision(std::string_view magnitude) {
    return std::max(static_cast<int>(magnitude.size()) - 1, 1);
  }

  struct ExactDecimal {
    arrow::Int128 value;
    int precision;
    int scale;
  };
  // A number with a fraction as the exact decimal of its digits (up to 38 of them,
  // the sign folded in), or nothing.
  static std::optional<ExactDecimal> exact_decimal(const Number& n) {
    if (n.form != NumberForm::Fraction) return std::nullopt;
    std::string_view t = n.magnitude;
    int scale = static_cast<int>(t.size() - t.find('.') - 1);
    int precision = decimal_precision(t);
    arrow::Int128 d = 0;
    if (precision > 38 || !arrow::compute::parse_decimal(t, precision, scale, &d)) return std::nullopt;
    return ExactDecimal{n.negative ? -d : d, precision, scale};
  }

  // The planner's literal of a number: Int64, an exact decimal of the digits written
  // (up to 38 of them), else Float64; a minus folded into the literal.
  static std::optional<engine::ScalarValue> scalar_number(const Number& n) {
    if (n.form == NumberForm::Integer) {
      auto v = integer(n);
      if (!v) return std::nullopt;
      return engine::ScalarValue::int64(*v);
    }
    if (auto d = exact_decimal(n)) return engine::ScalarValue::decimal128(d->value, d->precision, d->scale);
    auto v = floating(n.magnitude);
    if (!v) return std::nullopt;
    return engine::ScalarValue::float64(n.negative ? -*v : *v);
  }

  // A number into the current column, typed as scalar_number types it.
  bool column_number(const Number& n) {
    if (n.form == NumberForm::Integer) {
      auto v = integer(n);
      if (!v) return false;
      if (auto* b = sink(arrow::int64())) static_cast<arrow::Int64Builder*>(b)->append(*v);
      return true;
    }
    if (auto d = exact_decimal(n)) {
      if (auto* b = sink(arrow::decimal128(d->precision, d->scale))) {
        static_cast<arrow::Decimal128Builder*>(b)->append(d->value);
      }
      return true;
    }
    auto v = floating(n.magnitude);
    if (!v) return false;
    if (auto* b = sink(arrow::float64())) static_cast<arrow::Float64Builder*>(b)->append(n.negative ? -*v : *v);
    return true;
  }

  // The value of a number in a list as the planner gives it: exact decimals become the
  // nearest Float64, which is the nearest to the digits written (a negative zero
  // written with a fraction is the decimal zero, positive).
  static std::optional<double> list_number(const Number& n) {
    if (n.form == NumberForm::Fraction && decimal_precision(n.magnitude) <= 38) {
      if (auto v = short_decimal(n)) return *v;
      double v = 0;
      auto [end, ec] = std::from_chars(n.text.data(), n.text.data() + n.text.size(), v);
      if (ec != std::errc() || end != n.text.data() + n.text.size()) return std::nullopt;
      return v == 0 ? 0.0 : v;
    }
    auto v = floating(n.magnitude);
    if (!v) return std::nullopt;
    return n.negative ? -*v : *v;
  }

  // A fraction of at most 15 digits is its digits as an integer over a power of ten,
  // both exact doubles: their quotient, rounded once, is the nearest double to the
  // text, as from_chars gives it, without its general algorithm. Zero is positive.
  static std::optional<double> short_decimal(const Number& n) {
    std::string_view t = n.magnitude;
    if (t.size() > 16) return std::nullopt;  // 15 digits and the point
    std::uint64_t digits = 0;
    int scale = 0;
    bool fraction = false;
    for (char c : t) {
      if (c == '.') {
        fraction = true;
        continue;
      }
      digits = digits * 10 + static_cast<std::uint64_t>(c - '0');
      scale += fraction ? 1 : 0;
    }
    return short_decimal_of(digits, scale, n.negative);
  }
  // `digits` (at most 15 of them) over 10^scale, as short_decimal() reads them.
  static double short_decimal_of(std::uint64_t digits, int scale, bool negative) {
    static constexpr double kPowers[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                         1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
    if (digits == 0) return 0.0;
    double v = static_cast<double>(digits) / kPowers[scale];
    return negative ? -v : v;
  }

  // A number as number() reads it, measured as it is scanned: its digits
  // as an integer when they fit (`digits` of them, `scale` after the point), so that
  // the common forms (integers of up to 18 digits, fractions of up to 15) need no
  // second look at the text. Nothing where number() would read nothing.
  struct Scanned {
    Number n;
    std::uint64_t mantissa = 0;
    int digits = 0;
    int scale = 0;
  };
  std::optional<Scanned> scan_number() {
    Scanned out;
    Number& n = out.n;
    const std::size_t start = i_;
    const std::size_t size = s_.size();
    if (i_ < size && s_[i_] == '-') {
      n.negative = true;
      ++i_;
    }
    const std::size_t digits_at = i_;
    std::uint64_t mantissa = 0;
    while (i_ < size && is_digit(s_[i_])) mantissa = mantissa * 10 + static_cast<std::uint64_t>(s_[i_++] - '0');
    if (i_ == digits_at) return std::nullopt;
    std::size_t fraction_at = i_;
    if (i_ < size && s_[i_] == '.') {
      fraction_at = ++i_;
      while (i_ < size && is_digit(s_[i_])) mantissa = mantissa * 10 + static_cast<std::uint64_t>(s_[i_++] - '0');
      if (i_ == fraction_at) return std::nullopt;
      n.form = NumberForm::Fraction;
      out.scale = static_cast<int>(i_ - fraction_at);
    }
    out.digits = static_cast<int>(i_ - digits_at) - (n.form == NumberForm::Fraction ? 1 : 0);
    if (i_ < size && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      if (i_ < size && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      std::size_t exponent = i_;
      while (i_ < size && is_digit(s_[i_])) ++i_;
      if (i_ == exponent) return std::nullopt;
      n.form = NumberForm::Exponent;
    }
    char next = peek();
    if (i_ < size && next != ' ' && next != '\t' && next != '\n' && next != '\r' && next != ',' && next != ')' &&
        next != ']') {
      return std::nullopt;
    }
    n.text = s_.substr(start, i_ - start);
    n.magnitude = s_.substr(digits_at, i_ - digits_at);
    out.mantissa = mantissa;  // meaningful only while the digits fit (checked by the users)
    return out;
  }

  // The digits from `p` on, folded into `mantissa` (as mantissa * 10 + digit each,
  // wrapping past 64 bits); returns the first position after them. Eight bytes at a
  // time where the text has them: the digits among them found and summed with a few
  // multiplications instead of one dependent step per digit.
  static const char* digit_run(const char* p, const char* end, std::uint64_t& mantissa) {
    static constexpr std::uint64_t kPowers[] = {1,      10,      100,      1000,      10000,
                                                100000, 1000000, 10000000, 100000000};
    while (std::endian::native == std::endian::little && end - p >= 8) {
      std::uint64_t chunk = 0;
      std::memcpy(&chunk, p, 8);
      // Each byte's digit value; a byte is a digit when that is below 10.
      const std::uint64_t x = chunk ^ 0x3030303030303030ull;
      const std::uint64_t not_digit =
          (((x & 0x7F7F7F7F7F7F7F7Full) + 0x7676767676767676ull) | x) & 0x8080808080808080ull;
      const int n = not_digit == 0 ? 8 : std::countr_zero(not_digit) / 8;
      if (n == 0) return p;
      // The n digits first in the text moved to the high bytes (little-endian), zeros
      // before them; then pairs, fours and eights of digits summed in place.
      std::uint64_t v = n == 8 ? x : x << (8 * (8 - n));
      v = v * 10 + (v >> 8);
      v = (((v & 0x000000FF000000FFull) * 0x000F424000000064ull) +
           (((v >> 16) & 0x000000FF000000FFull) * 0x0000271000000001ull)) >>
          32;
      mantissa = mantissa * kPowers[n] + (v & 0xFFFFFFFFull);
      p += n;
      if (n < 8) return p;
    }
    while (p < end && is_digit(*p)) mantissa = mantissa * 10 + static_cast<std::uint64_t>(*p++ - '0');
    return p;
  }

  // The common item of a list read in one tight pass, as the loop below reads it: an
  // integer of at most 18 digits or a fraction of at most 15, followed by a
  // delimiter. Anything else (exponents, longer numbers, no number) leaves the
  // position as it was for scan_number().
  bool short_list_item(bool& integers, std::vector<std::int64_t>& ints, std::vector<double>& doubles) {
    const char* const begin = s_.data() + i_;
    const char* const end = s_.data() + s_.size();
    const char* p = begin;
    const bool negative = p < end && *p == '-';
    p += negative ? 1 : 0;
    const char* const digits_at = p;
    std::uint64_t mantissa = 0;
    p = digit_run(p, end, mantissa);
    std::ptrdiff_t digits = p - digits_at;
    if (digits == 0) return false;
    int scale = 0;
    if (p < end && *p == '.') {
      const char* const fraction_at = ++p;
      p = digit_run(p, end, mantissa);
      scale = static_cast<int>(p - fraction_at);
      if (scale == 0) return false;
      digits += scale;
    }
    if (p < end && *p != ' ' && *p != ',' && *p != ']' && *p != ')' && *p != '\t' && *p != '\n' && *p != '\r') {
      return false;  // an exponent, or no delimiter: scan_number() decides
    }
    if (scale == 0) {
      if (digits > 18) return false;
      auto v = static_cast<std::int64_t>(mantissa);
      v = negative ? -v : v;
      if (integers) ints.push_back(v);
      doubles.push_back(static_cast<double>(v));
    } else {
      if (digits > 15) return false;
      integers = false;
      doubles.push_back(short_decimal_of(mantissa, scale, negative));
    }
    i_ += static_cast<std::size_t>(p - begin);
    return true;
  }

  // A list into the current column: Int64 items when all are integers, else Float64,
  // each as integer() and list_number() give it.
  bool column_list() {
    std::vector<std::int64_t>& ints = list_ints_;
    std::vector<double>& doubles = list_doubles_;
    ints.clear();
    doubles.clear();
    bool integers = true;
    do {
      space();
      if (short_list_item(integers, ints, doubles)) {
        space();
        continue;
      }
      auto scanned = scan_number();
      if (!scanned) return false;
      const Number& n = scanned->n;
      if (n.form == NumberForm::Integer) {
        std::int64_t v = 0;
        if (scanned->digits <= 18) {
          v = static_cast<std::int64_t>(scanned->mantissa);
          v = n.negative ? -v : v;
        } else if (auto parsed = integer(n)) {
          v = *parsed;
        } else {
          return false;
        }
        if (integers) ints.push_back(v);
        doubles.push_back(static_cast<double>(v));
      } else {
        integers = false;
        std::optional<double> v;
        if (n.form == NumberForm::Fraction && scanned->digits <= 15) {
          v = short_decimal_of(scanned->mantissa, scanned->scale, n.negative);
        } else {
          v = list_number(n);
        }
        if (!v) return false;
        doubles.push_back(*v);
      }
      space();
    } while (take(','));
    if (!take(']')) return false;
    arrow::DataTypePtr& type = integers ? int_list_ : float_list_;
    if (!type) type = arrow::list(arrow::field("item", integers ? arrow::int64() : arrow::float64(), true));
    auto* b = static_cast<arrow::ListBuilder*>(sink(type));
    if (b == nullptr) return true;
    b->append();
    if (integers) {
      static_cast<arrow::Int64Builder*>(b->value_builder())->append_values(std::span<const std::int64_t>(ints));
    } else {
      static_cast<arrow::Float64Builder*>(b->value_builder())->append_values(std::span<const double>(doubles));
    }
    return true;
  }

  bool list(std::vector<engine::ExprPtr>& row) {
    if (!take('[')) return false;
    if (columns_) return column_list();
    std::vector<Number>& items = items_;
    items.clear();
    do {
      space();
      auto n = number();
      if (!n) return false;
      items.push_back(*n);
      space();
    } while (take(','));
    if (!take(']')) return false;
    if (!decode_ && !columns_) return true;
    bool integers = true;
    for (const auto& n : items) integers = integers && n.form == NumberForm::Integer;
    if (columns_) {
      arrow::DataTypePtr& type = integers ? int_list_ : float_list_;
      if (!type) type = arrow::list(arrow::field("item", integers ? arrow::int64() : arrow::float64(), true));
      auto* b = static_cast<arrow::ListBuilder*>(sink(type));
      if (b == nullptr) return true;
      b->append();
      for (const auto& n : items) {
        if (integers) {
          auto v = integer(n);
          if (!v) return false;
          static_cast<arrow::Int64Builder*>(b->value_builder())->append(*v);
          continue;
        }
        std::optional<double> v;
        if (n.form == NumberForm::Integer) {
          if (auto i = integer(n)) v = static_cast<double>(*i);
        } else {
          v = list_number(n);
        }
        if (!v) return false;
        static_cast<arrow::Float64Builder*>(b->value_builder())->append(*v);
      }
      return true;
    }
    if (integers) {
      arrow::Int64Builder b;
      b.reserve(static_cast<std::int64_t>(items.size()));
      for (const auto& n : items) {
        auto v = integer(n);
        if (!v) return false;
        b.append(*v);
      }
      row.push_back(
          engine::lit(engine::ScalarValue::list(arrow::list(arrow::field("item", arrow::int64(), true)), b.finish())));
      return true;
    }
    arrow::Float64Builder b;
    b.reserve(static_cast<std::int64_t>(items.size()));
    for (const auto& n : items) {
      if (n.form == NumberForm::Integer) {
        auto v = integer(n);
        if (!v) return false;
        b.append(static_cast<double>(*v));
        continue;
      }
      auto v = list_number(n);
      if (!v) return false;
      b.append(*v);
    }
    row.push_back(
        engine::lit(engine::ScalarValue::list(arrow::list(arrow::field("item", arrow::float64(), true)), b.finish())));
    return true;
  }

  bool value(std::vector<engine::ExprPtr>& row) {
    char c = peek();
    if (c == '\'') {
      std::string text;
      ++i_;
      while (true) {
        std::size_t close = s_.find('\'', i_);
        if (close == std::string_view::npos) return false;
        std::string_view part = s_.substr(i_, close - i_);
        // Escapes and NUL bytes are the parser's to judge.
        if (part.find('\\') != std::string_view::npos || part.find('\0') != std::string_view::npos) return false;
        if (decode_ || columns_) text.append(part);
        i_ = close + 1;
        if (peek() == '\'') {
          if (decode_ || columns_) text.push_back('\'');
          ++i_;
          continue;
        }
        break;
      }
      if (decode_) row.push_back(engine::lit(engine::ScalarValue::utf8(std::move(text))));
      if (columns_) {
        if (auto* b = sink(arrow::utf8())) static_cast<arrow::StringBuilder*>(b)->append(text);
      }
      return true;
    }
    if (c == '[') return list(row);
    if (c == '-' || is_digit(c)) {
      auto n = number();
      if (!n) return false;
      if (columns_) return column_number(*n);
      if (!decode_) return true;
      auto v = scalar_number(*n);
      if (!v) return false;
      row.push_back(engine::lit(std::move(*v)));
      return true;
    }
    if (keyword("NULL")) {
      if (decode_) row.push_back(engine::lit(engine::ScalarValue()));
      if (columns_) sink_null();
      return true;
    }
    for (bool truth : {true, false}) {
      if (!keyword(truth ? "TRUE" : "FALSE")) continue;
      if (decode_) row.push_back(engine::lit(engine::ScalarValue::boolean(truth)));
      if (columns_) {
        if (auto* b = sink(arrow::boolean())) static_cast<arrow::BooleanBuilder*>(b)->append(truth);
      }
      return true;
    }
    if (keyword("ARRAY")) {
      space();
      return peek() == '[' && list(row);
    }
    return false;
  }

  std::string_view s_;
  bool decode_;
  bool columns_;
  std::size_t i_ = 0;
  std::size_t column_ = 0;
  std::vector<ColumnSink> sinks_;
  bool mixed_ = false;
  std::int64_t rows_ = 0;  // read_part's rows, width and first row
  std::size_t width_ = 0;
  std::string_view first_row_;
  std::vector<std::vector<engine::ExprPtr>> rows_read_;  // in Rows mode
  std::vector<Number> items_;  // the numbers of the list being read
  std::vector<std::int64_t> list_ints_;  // a list's values read into columns
  std::vector<double> list_doubles_;
  arrow::DataTypePtr int_list_;
  arrow::DataTypePtr float_list_;
};

// Statements of at least two parts of this many bytes have their rows read on several
// threads, a part each.
constexpr std::size_t kPartBytes = std::size_t{256} << 10;
std::atomic<bool> g_read_in_parts{true};
std::atomic<std::uint64_t> g_statements_read_in_parts{0};

// Where the rows from `begin` on can be cut into `parts` parts: at a row's '(' outside
// quoted text (the values hold no other), near an equal share of the bytes each; the
// first part starts at `begin`. Fewer where the rows allow fewer cuts.
std::vector<std::size_t> part_starts(std::string_view s, std::size_t begin, std::size_t parts) {
  std::vector<std::size_t> starts{begin};
  const std::size_t size = s.size() - begin;
  std::size_t target = begin + size / parts;
  std::size_t pos = begin;
  bool quoted = false;
  const char* base = s.data();
  while (starts.size() < parts && pos < s.size()) {
    const void* q = std::memchr(base + pos, '\'', s.size() - pos);
    const std::size_t quote = q ? static_cast<std::size_t>(static_cast<const char*>(q) - base) : s.size();
    while (!quoted && starts.size() < parts && target < quote) {
      const std::size_t from = std::max(pos, target);
      const void* p = std::memchr(base + from, '(', quote - from);
      if (p == nullptr) break;  // none before the next quote: looked for after it
      const auto at = static_cast<std::size_t>(static_cast<const char*>(p) - base);
      starts.push_back(at);
      target = std::max(begin + size * starts.size() / parts, at + 1);
    }
    if (q == nullptr) break;
    quoted = !quoted;
    pos = quote + 1;
  }
  return starts;
}

// A large statement read into columns a part at a time on several threads, its parts'
// columns joined: what the reading of the whole statement into columns gives, or
// nothing (that reading then decides).
std::optional<LiteralInsert> read_in_parts(std::string_view text) {
  if (!g_read_in_parts.load(std::memory_order_relaxed) || text.size() < 2 * kPartBytes) return std::nullopt;
  const std::size_t threads = rt::available_parallelism();
  if (threads < 2) return std::nullopt;
  LiteralInsert out;
  std::optional<std::size_t> begin = Reader(text, Mode::Columns).read_head(out);
  if (!begin) return std::nullopt;
  std::vector<std::size_t> starts = part_starts(text, *begin, std::min(threads, text.size() / kPartBytes));
  if (starts.size() < 2) return std::nullopt;
  auto read_part = [text, &starts](std::size_t k) -> std::optional<Reader::Part> {
    const bool last = k + 1 == starts.size();
    Reader reader(text, Mode::Columns);
    if (!reader.read_part(starts[k], last ? text.size() : starts[k + 1], last) || reader.mixed()) return std::nullopt;
    return reader.take_part();
  };
  // The first part on this thread, while the others' threads start.
  std::vector<rt::JoinHandle<std::optional<Reader::Part>>> tasks;
  for (std::size_t k = 1; k < starts.size(); ++k) tasks.push_back(rt::spawn_blocking([&read_part, k] { return read_part(k); }));
  std::vector<std::optional<Reader::Part>> parts;
  try {
    parts.push_back(read_part(0));
  } catch (...) {
    rt::join_all(std::move(tasks));  // they read `text` and `starts`
    throw;
  }
  for (auto& part : rt::join_all(std::move(tasks))) parts.push_back(std::move(part));
  for (const auto& part : parts) {
    if (!part || part->width != parts.front()->width || part->sinks.size() != part->width) return std::nullopt;
  }
  arrow::FieldVector fields;
  arrow::ArrayVector columns;
  std::int64_t rows = 0;
  for (const auto& part : parts) rows += part->rows;
  for (std::size_t c = 0; c < parts.front()->width; ++c) {
    arrow::DataTypePtr type;
    bool nullable = false;
    for (const auto& part : parts) {
      const ColumnSink& sink = part->sinks[c];
      nullable = nullable || sink.nullable;
      if (!sink.type) continue;
      if (!type) {
        type = sink.type;
      } else if (type != sink.type && !type->equals(*sink.type)) {
        return std::nullopt;  // mixed: read as rows of literals
      }
    }
    if (!type) return std::nullopt;  // nulls only: the planner types the column
    arrow::ArrayVector pieces;
    for (auto& part : parts) {
      ColumnSink& sink = part->sinks[c];
      if (sink.type) {
        pieces.push_back(sink.builder->finish());
        continue;
      }
      auto nulls = arrow::make_builder(type);
      nulls->append_nulls(sink.nulls_before);
      pieces.push_back(nulls->finish());
    }
    columns.push_back(pieces.size() == 1 ? pieces.front() : arrow::compute::concat(pieces));
    fields.push_back(arrow::field(fmt::format("column{}", c + 1), type, nullable));
  }
  out.first_row = parts.front()->first_row;
  out.columns = arrow::RecordBatch::make(arrow::schema(std::move(fields)), std::move(columns), rows);
  g_statements_read_in_parts.fetch_add(1, std::memory_order_relaxed);
  return out;
}

}  // namespace

std::optional<LiteralInsert> read_literal_insert(std::string_view text, bool decode) {
  if (!decode) return Reader(text, Mode::Shape).read();
  if (auto parts = read_in_parts(text)) return parts;
  Reader columns(text, Mode::Columns);
  auto out = columns.read();
  if (!out || !columns.mixed()) return out;
  return Reader(text, Mode::Rows).read();
}

void detail::set_read_in_parts(bool on) { g_read_in_parts.store(on, std::memory_order_relaxed); }
std::uint64_t detail::statements_read_in_parts() { return g_statements_read_in_parts.load(); }

}  // namespace vedirivire::core::sql::literal::values

/*
 * Turns a parsed SQL type into the Arrow type that holds its values, in two layers. The engine's
 * mapping asks the common one first and goes on to its own switch only on null, so a kind listed
 * in both would be decided by the common one. Modifiers such as precision and scale arrive as text
 * and are parsed where needed; unreadable ones end in a plan error, kinds with no mapping in a
 * not-implemented error.
 */
#include "platform/engine/session/sql_types.h"

#include <charconv>
#include <climits>
#include <cstdint>
#include <string>

#include "platform/arrow/type.h"
#include "platform/engine/common/error.h"
#include "platform/engine/sql/data_type.h"

namespace engine {

namespace {

using K = sql::DataType::Kind;

// A missing modifier yields the fallback. Text that std::stoi cannot read, or that overflows int,
// throws there and is reported as a plan error quoting the text.
int modifier(const sql::DataType& t, std::size_t i, int fallback) {
  if (i >= t.modifiers.size()) return fallback;
  try {
    return std::stoi(t.modifiers[i]);
  } catch (const std::exception&) {
    plan_err("Invalid type modifier {}", t.modifiers[i]);
  }
}

}  // namespace

// Looks only at the kind and the UNSIGNED flag: VARCHAR(10) and TEXT both become utf8, and the
// length is dropped.
std::shared_ptr<const arrow::DataType> sql_common_type(const sql::DataType& t) {
  const bool u = t.is_unsigned;
  switch (t.kind) {
    case K::Boolean:
    case K::Bool:
      return arrow::boolean();
    case K::TinyInt:
      return u ? arrow::uint8() : arrow::int8();
    case K::SmallInt:
    case K::Int2:
      return u ? arrow::uint16() : arrow::int16();
    case K::Int:
    case K::Integer:
    case K::Int4:
      return u ? arrow::uint32() : arrow::int32();
    case K::BigInt:
    case K::Int8:
    case K::Int64:
      return u ? arrow::uint64() : arrow::int64();
    case K::Float:
    case K::Real:
    case K::Float4:
      return arrow::float32();
    case K::Double:
    case K::DoublePrecision:
    case K::Float8:
    case K::Float64:
      return arrow::float64();
    case K::Binary:
    case K::Varbinary:
    case K::Blob:
    case K::Bytea:
      return arrow::binary();
    case K::Char:
    case K::Character:
    case K::Varchar:
    case K::CharacterVarying:
    case K::Text:
    case K::String:
    case K::Uuid:
    case K::Json:
    case K::Jsonb:
      return arrow::utf8();
    case K::Date:
      return arrow::date32();
    default:
      return nullptr;
  }
}

std::shared_ptr<const arrow::DataType> sql_type_to_arrow(const sql::DataType& t) {
  if (auto common = sql_common_type(t)) return common;
  switch (t.kind) {
    case K::Decimal:
    case K::Numeric: {
      // The default scale depends on whether any modifier was given: DECIMAL is (38, 10), but
      // DECIMAL(12) is (12, 0).
      int p = modifier(t, 0, 38), sc = modifier(t, 1, t.modifiers.empty() ? 10 : 0);
      if (p < 1 || p > 38 || sc > p)
        plan_err("Decimal(precision = {}, scale = {}) should satisfy `0 < precision <= 38`, and `scale <= precision`.",
                 p, sc);
      return arrow::decimal128(p, sc);
    }
    case K::Time:
      return arrow::time64(arrow::TimeUnit::Nanosecond);
    case K::Timestamp:
    case K::Datetime:
      if (t.time_zone == sql::DataType::TimeZone::With) return arrow::timestamp(arrow::TimeUnit::Nanosecond, "+00:00");
      return arrow::timestamp(arrow::TimeUnit::Nanosecond);
    case K::Interval:
      return arrow::interval(arrow::IntervalUnit::MonthDayNano);
    case K::Array: {
      auto element = sql_type_to_arrow(*t.element);
      if (!t.array_size) return arrow::list(element);
      // T[n] is a list of exactly n items (Arrow's fixed-size lists count them in 32 bits).
      const std::string& n = *t.array_size;
      uint64_t size = 0;
      auto [end, ec] = std::from_chars(n.data(), n.data() + n.size(), size);
      // from_chars stops at the first non-digit, so the end check rejects "3x"; empty text gives
      // an error code, and 2147483648 parses but exceeds the 32-bit limit.
      if (ec != std::errc() || end != n.data() + n.size() || size < 1 || size > static_cast<uint64_t>(INT32_MAX))
        plan_err("type {}: an array size must lie in 1..{}", t.to_sql(), INT32_MAX);
      return arrow::fixed_size_list(arrow::field("item", element, true), static_cast<int32_t>(size));
    }
    default:
      not_impl_err("Unsupported SQL type {}", t.to_sql());
  }
}

}  // namespace engine

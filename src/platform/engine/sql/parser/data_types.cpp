// Data types: named types with their modifiers, ARRAY, STRUCT and MAP, T[] suffixes.

#include "platform/engine/sql/parser/parser.h"

#include "platform/engine/sql/stack.h"

namespace engine::sql::parsing {

// Runs parse_data_type and then insists that no token is left, so text such as "INT INT" is an
// error instead of being quietly read as its first type.
DataType Parser::parse_only_data_type() {
  DataType t = parse_data_type();
  if (!at_eof()) expected("end of data type", peek());
  return t;
}

// A closing '>' of a type list; splits '>>' so that ARRAY<ARRAY<INT>> parses.
void Parser::expect_close_angle() {
  Token& t = toks_[i_];
  // Takes one '>' off a '>>' by rewriting the token in place and leaving the cursor on it. In
  // ARRAY<ARRAY<INT>> the inner list's call turns '>>' into a '>' one column further on, and the
  // outer list's call then consumes that '>'. Advancing here would leave the outer list without
  // its closing bracket.
  if (t.is_op(">>")) {
    t.text = ">";
    t.start.offset += 1;
    t.start.column += 1;
    return;
  }
  expect_op(">");
}

// Reads an optional parenthesized list as text, without checking count or range: DECIMAL(10, 2)
// gives "10" and "2", and a word is upper-cased, so VARCHAR(max) gives "MAX". Without a "(" the
// result is empty and the cursor stays put, while "()" is an error because the loop wants a
// modifier first.
std::vector<std::string> Parser::parse_type_modifiers() {
  std::vector<std::string> out;
  if (!peek().is_op("(")) return out;
  next();
  do {
    const Token& t = peek();
    if (t.kind == TokenKind::Number || t.kind == TokenKind::Word) {
      out.push_back(t.kind == TokenKind::Word ? upper(t.text) : t.text);
      next();
    } else if (t.kind == TokenKind::String) {
      out.push_back(t.display());
      next();
    } else {
      expected("a type modifier", t);
    }
  } while (eat_op(","));
  expect_op(")");
  return out;
}

DataType Parser::parse_data_type() {
  // The switch to a new stack comes before the Guard: the repeated call opens a Guard of its own,
  // so opening one here first would count the same nesting level twice.
  if (stack_nearly_full()) return on_new_stack([&] { return parse_data_type(); }, stack_error);
  Guard g(*this);
  using K = DataType::Kind;
  DataType t;
  Location start = start_loc();
  const Token& w = peek();
  if (w.kind != TokenKind::Word) expected("a data type name", w);
  struct Simple {
    std::string_view word;
    K kind;
    bool modifiers;
    bool integer;
  };
  // Where the modifiers flag is false, a following "(" is left unread, so parse_only_data_type
  // rejects TEXT(10). The integer flag admits a trailing UNSIGNED, which is looked for after the
  // modifiers, as in INT(11) UNSIGNED.
  static constexpr Simple kSimple[] = {
      {"BOOLEAN", K::Boolean, false, false}, {"BOOL", K::Bool, false, false},
      {"TINYINT", K::TinyInt, true, true},   {"SMALLINT", K::SmallInt, true, true},
      {"INT", K::Int, true, true},           {"INTEGER", K::Integer, true, true},
      {"BIGINT", K::BigInt, true, true},     {"INT2", K::Int2, false, true},
      {"INT4", K::Int4, false, true},        {"INT8", K::Int8, false, true},
      {"INT64", K::Int64, false, true},      {"REAL", K::Real, false, false},
      {"FLOAT", K::Float, true, false},      {"FLOAT4", K::Float4, false, false},
      {"FLOAT8", K::Float8, false, false},   {"FLOAT64", K::Float64, false, false},
      {"DECIMAL", K::Decimal, true, false},  {"NUMERIC", K::Numeric, true, false},
      {"VARCHAR", K::Varchar, true, false},  {"TEXT", K::Text, false, false},
      {"STRING", K::String, false, false},   {"BINARY", K::Binary, true, false},
      {"VARBINARY", K::Varbinary, true, false}, {"BLOB", K::Blob, false, false},
      {"BYTEA", K::Bytea, false, false},     {"DATE", K::Date, false, false},
      {"DATETIME", K::Datetime, true, false}, {"INTERVAL", K::Interval, false, false},
      {"JSON", K::Json, false, false},       {"JSONB", K::Jsonb, false, false},
      {"UUID", K::Uuid, false, false},
  };
  bool matched = false;
  if (w.quote == QuoteStyle::None) {
    for (const Simple& s : kSimple) {
      if (w.is_keyword(s.word)) {
        next();
        t.kind = s.kind;
        if (s.modifiers) t.modifiers = parse_type_modifiers();
        if (s.integer) t.is_unsigned = eat_kw("UNSIGNED");
        matched = true;
        break;
      }
    }
    if (!matched) {
      if (w.is_keyword("DOUBLE")) {
        next();
        t.kind = eat_kw("PRECISION") ? K::DoublePrecision : K::Double;
        matched = true;
      } else if (w.is_keyword("CHAR") || w.is_keyword("CHARACTER")) {
        // CHAR VARYING(20) gets the same kind as VARCHAR(20), while CHARACTER VARYING(20) keeps a
        // kind of its own.
        bool character = w.is_keyword("CHARACTER");
        next();
        if (eat_kw("VARYING")) {
          t.kind = character ? K::CharacterVarying : K::Varchar;
        } else {
          t.kind = character ? K::Character : K::Char;
        }
        t.modifiers = parse_type_modifiers();
        matched = true;
      } else if (w.is_keyword("TIME") || w.is_keyword("TIMESTAMP")) {
        t.kind = w.is_keyword("TIME") ? K::Time : K::Timestamp;
        next();
        t.modifiers = parse_type_modifiers();
        if (eat_kws({"WITH", "TIME", "ZONE"})) {
          t.time_zone = DataType::TimeZone::With;
        } else if (eat_kws({"WITHOUT", "TIME", "ZONE"})) {
          t.time_zone = DataType::TimeZone::Without;
        }
        matched = true;
      } else if (w.is_keyword("ARRAY") && peek(1).is_op("<")) {
        // ARRAY, STRUCT and MAP open a type list only with "<" directly behind them; otherwise the
        // word falls through to the custom names below.
        next();
        next();
        t.kind = K::Array;
        t.array_style = DataType::ArrayStyle::AngleBracket;
        t.element = parse_data_type();
        expect_close_angle();
        matched = true;
      } else if (w.is_keyword("STRUCT") && peek(1).is_op("<")) {
        next();
        next();
        t.kind = K::Struct;
        if (!peek().is_op(">")) {
          do {
            StructField f;
            f.name = parse_ident();
            // The colon is optional: STRUCT<a: INT> and STRUCT<a INT> give the same field.
            eat_op(":");
            f.type = parse_data_type();
            t.fields.push_back(std::move(f));
          } while (eat_op(","));
        }
        expect_close_angle();
        matched = true;
      } else if (w.is_keyword("MAP") && peek(1).is_op("<")) {
        next();
        next();
        t.kind = K::Map;
        t.key = parse_data_type();
        expect_op(",");
        t.value = parse_data_type();
        expect_close_angle();
        matched = true;
      }
    }
  }
  if (!matched) {
    // Quoted words and words not known above end up here, as a possibly qualified name with its
    // modifiers kept, such as geo.point(3).
    t.kind = K::Custom;
    t.custom_name = parse_object_name();
    t.modifiers = parse_type_modifiers();
  }
  t.span = span_from(start);
  // T[] and T[n] suffixes; each counts against the nesting limit since the
  // element types nest.
  size_t dims = 0;
  while (peek().is_op("[")) {
    if (depth_ + ++dims > limit_) recursion_error();
    next();
    DataType arr;
    arr.kind = K::Array;
    arr.array_style = DataType::ArrayStyle::SquareBracket;
    if (peek().kind == TokenKind::Number) arr.array_size = next().text;
    expect_op("]");
    // The type built so far becomes the element of the new array, so the last suffix is the
    // outermost: INT[3][] is an array without a size whose elements are INT[3].
    arr.element = std::move(t);
    arr.span = span_from(start);
    t = std::move(arr);
  }
  return t;
}

}  // namespace engine::sql::parsing

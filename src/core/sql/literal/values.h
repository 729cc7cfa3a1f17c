#pragma once

// INSERT statements whose VALUES rows hold literals only ("INSERT INTO t [(a, b)]
// VALUES (1, 'x', [0.5, 1.5]), ..."): read in one pass straight into literal
// expressions, without the statement text's tokens and syntax tree, which for a
// thousand rows of vectors cost far more than the write.
//
// The literals get the types the SQL planner gives them: integers Int64 (past Int64
// the statement is left to the parser), numbers with a fraction exact decimals of the
// digits written, numbers with an exponent Float64, texts Utf8, TRUE/FALSE Boolean,
// NULL null, and [..] or ARRAY[..] of numbers a list of Int64 when all are integers,
// else of Float64. Any other form (expressions, casts, comments, escapes, several
// statements) is not recognized and goes the parser's way, as do rows of unequal
// length, so that every answer and error stays the planner's own.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/arrow/record_batch.h"
#include "platform/engine/logical/expr.h"

namespace vedirivire::core::sql::literal::values {

struct LiteralInsert {
  // The statement up to the VALUES keyword: "INSERT INTO t [(a, b)] ".
  std::string_view head;
  // The first row as written, parentheses included.
  std::string_view first_row;
  // The rows as one batch of columns "column1", "column2", ... when the values of
  // each column share one type (nulls aside): the batch the VALUES plan of the rows
  // would give, built without a literal expression per value.
  arrow::RecordBatchPtr columns;
  // Otherwise one literal expression per value, row by row (empty when only the shape
  // was read).
  std::vector<std::vector<engine::ExprPtr>> rows;
};

// The statement read as a literal-only INSERT, or nothing. With `decode` false only
// the shape is checked (no expressions are built).
// Statements of half a megabyte and more have their rows read into columns a part at a
// time on several threads; the columns are those of one reading.
std::optional<LiteralInsert> read_literal_insert(std::string_view text, bool decode = true);

namespace detail {
// Whether large statements are read in parts (on unless turned off, for the tests
// that compare both readings).
void set_read_in_parts(bool on);
// How many statements were read in parts so far.
std::uint64_t statements_read_in_parts();
}  // namespace detail

}  // namespace vedirivire::core::sql::literal::values

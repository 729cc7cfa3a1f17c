/*
 * Turns bracketed text arguments of distance calls into typed vector constants while a query is
 * still a plan. The plan pass visits the nodes, hands their expressions to the single-call
 * rewrite, and that rewrite parses the literal arguments that look like vectors. Parsing throws on
 * malformed text; the rewrite catches this and leaves the argument as it was, so a direct caller
 * of the parser sees errors that the plan pass does not. Inputs are not modified: changed calls
 * are built anew, and unchanged ones are returned as they came.
 */
#include "core/sql/literal/dense.h"

#include "core/sql/udf/distance.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/arrow/builder.h"
#include "platform/engine/common/error.h"
#include "platform/engine/functions/udf.h"
#include "platform/engine/logical/plan.h"

namespace vedirivire::core::sql::literal {
namespace {

// Unicode White_Space characters in UTF-8: ASCII ones, U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
std::size_t space_at(std::string_view s, std::size_t i) {
  // Plain char may be signed, in which case bytes such as 0xC2 would be negative and the
  // comparisons below would fail. The result is the character's length in bytes, or 0 when it is
  // not white space.
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c == ' ' || (c >= 9 && c <= 13)) return 1;
  if (c == 0xC2 && i + 1 < s.size()) {
    unsigned char d = static_cast<unsigned char>(s[i + 1]);
    return (d == 0x85 || d == 0xA0) ? 2 : 0;
  }
  // The remaining cases take three bytes, so a sequence cut off by the end of the text is not
  // white space.
  if (i + 2 >= s.size()) return 0;
  unsigned char d = static_cast<unsigned char>(s[i + 1]);
  unsigned char e = static_cast<unsigned char>(s[i + 2]);
  if (c == 0xE1 && d == 0x9A && e == 0x80) return 3;
  if (c == 0xE2 && d == 0x80 && (e <= 0x8A || e == 0xA8 || e == 0xA9 || e == 0xAF)) return 3;
  if (c == 0xE2 && d == 0x81 && e == 0x9F) return 3;
  if (c == 0xE3 && d == 0x80 && e == 0x80) return 3;
  return 0;
}

std::string_view trim_unicode(std::string_view s) {
  while (!s.empty()) {
    std::size_t n = space_at(s, 0);
    if (n == 0) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    bool cut = false;
    // The last byte alone does not tell where its character starts, so starts 1, 2 and 3 bytes
    // back are tried, and the match must reach exactly to the end. For a trailing C2 A0, n = 1
    // sees a lone A0 and fails; n = 2 matches and cuts both bytes.
    for (std::size_t n = 1; n <= 3 && n <= s.size(); ++n) {
      std::size_t at = s.size() - n;
      if (space_at(s, at) == n) {
        s.remove_suffix(n);
        cut = true;
        break;
      }
    }
    if (!cut) break;
  }
  return s;
}

constexpr std::array<std::string_view, 18> kDistanceNames = {
    "dist_l2",      "l2_distance",      "vector_distance",
    "dist_cosine",  "cosine_distance",  "vector_cosine_distance",
    "dist_ip",      "inner_product",    "vector_inner_product",
    "dist_l1",      "l1_distance",      "vector_l1_distance",
    "dist_hamming", "hamming_distance", "vector_hamming_distance",
    "dist_jaccard", "jaccard_distance", "vector_jaccard_distance"};

}  // namespace

namespace dense {

engine::ScalarValue parse_dense_vector(std::string_view text) {
  std::string_view t = trim_unicode(text);
  // The length test comes first: front() and back() need a non-empty view, and `size() - 2` below
  // must not wrap.
  if (t.size() < 2 || t.front() != '[' || t.back() != ']') {
    engine::plan_err("Vector literal must be enclosed in brackets: '[...]'");
  }
  std::string_view inner = trim_unicode(t.substr(1, t.size() - 2));
  if (inner.empty()) engine::plan_err("Vector literal cannot be empty");
  std::vector<float> values;
  std::size_t position = 0;
  while (true) {
    auto comma = inner.find(',');
    // Without a further comma `comma` is npos and substr takes the rest, so the last number goes
    // through the same code.
    std::string_view piece = trim_unicode(inner.substr(0, comma));
    auto v = udf::distance::parse_vector_number(piece);
    if (!v) engine::plan_err("Invalid number at position {}: {}", position, piece);
    values.push_back(*v);
    if (comma == std::string_view::npos) break;
    // Dropping the comma too means a trailing one leaves an empty piece for the next round, which
    // still goes to the number parser.
    inner.remove_prefix(comma + 1);
    ++position;
  }
  arrow::Float32Builder b;
  b.append_values(values);
  // The number count becomes part of the type: '[0.1, 0.2, 0.3]' gives a list of fixed size 3.
  auto type = arrow::fixed_size_list(arrow::field("item", arrow::float32(), true), static_cast<int32_t>(values.size()));
  return engine::ScalarValue::list(type, b.finish());
}

}  // namespace dense

const std::array<std::string_view, 18>& distance_function_names() { return kDistanceNames; }

bool is_distance_function(std::string_view name) {
  // An exact, case-sensitive match.
  return std::find(kDistanceNames.begin(), kDistanceNames.end(), name) != kDistanceNames.end();
}

engine::TransformedExpr rewrite_vector_literals(const engine::ExprPtr& expr) {
  if (expr->kind != engine::ExprKind::ScalarFunction || !expr->scalar_fn || expr->args.size() != 2 ||
      !is_distance_function(expr->scalar_fn->name())) {
    return {expr, false};
  }
  // Works on a copy of the argument list, since the expression is shared.
  std::vector<engine::ExprPtr> args = expr->args;
  bool changed = false;
  for (auto& arg : args) {
    if (arg->kind != engine::ExprKind::Literal || arg->value.is_null()) continue;
    auto id = arg->value.data_type()->id();
    if (id != arrow::Type::Utf8 && id != arrow::Type::LargeUtf8) continue;
    std::string_view text = trim_unicode(arg->value.string_value());
    if (text.empty() || text.front() != '[') continue;
    // Caught per argument, so one unreadable text does not stop the other from being converted.
    try {
      arg = engine::lit(dense::parse_dense_vector(text));
      changed = true;
    } catch (const base::Error&) {
      // Not a vector text: the distance function reads (and refuses) it itself.
    }
  }
  if (!changed) return {expr, false};
  return {engine::scalar_function(expr->scalar_fn, std::move(args)), true};
}

engine::LogicalPlanPtr rewrite_plan_vector_literals(const engine::LogicalPlanPtr& plan) {
  auto rewritten = engine::transform_plan_up(plan, [](const engine::LogicalPlanPtr& node) -> engine::LogicalPlanPtr {
    bool changed = false;
    auto out = engine::map_plan_expressions(
        node,
        [](const engine::ExprPtr& e) {
          auto t = engine::transform_down(e, [](const engine::ExprPtr& x) -> engine::ExprPtr {
            auto r = rewrite_vector_literals(x);
            // Null stands for no change. A converted argument is a list and no longer a string, so
            // meeting the rewritten call again alters nothing.
            return r.changed ? r.expr : nullptr;
          });
          return t.expr;
        },
        &changed);
    return changed ? out : nullptr;
  });
  return rewritten.plan;
}

}  // namespace vedirivire::core::sql::literal

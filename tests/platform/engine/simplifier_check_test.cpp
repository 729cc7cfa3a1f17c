// The optimizer's rewrites checked against the plan as the planner made it (no
// rule run), over generated expressions and rows: constant CASE (searched and
// simple), coalesce and nullif with NULL and constant arguments, strict operators
// over NULL, BETWEEN with NULL bounds, constant-false ON and HAVING, and outer
// joins under conditions that may or may not reject their null-extended rows.
//
// Where the plain plan answers, the optimized one gives the same rows. Where the
// plain plan fails, the optimized one fails with an error of the same class (a
// value's error: division by zero, overflow, a bad cast) or answers: the rewrites
// exist to leave out values no answer needs. Neither ever crashes, and no other
// kind of error (planning, internal) may appear in either.
//
// Only the select list of a join query may fail (its values are computed for the
// output rows in either plan); join and filter conditions of joins are kept free of
// failing operations, since moving a condition towards a scan legitimately
// evaluates it for rows a join would have dropped.

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "duckdb_oracle.h"
#include "platform/engine/common/error.h"
#include "platform/engine/session/session.h"
#include "support/xorshift_rng.h"

namespace engine {
namespace simplifier_check_tests {
namespace {

// The generator of the checked cases (the same sequence on every platform).
class Rng : public test_support::XorShiftRng {
 public:
  explicit Rng(uint64_t seed) : XorShiftRng(seed, 7) {}
};

const std::vector<std::string> kIntValues = {"NULL", "0", "1", "-1", "2", "3", "7", "2147483647", "-2147483648"};
const std::vector<std::string> kTextValues = {"NULL", "'1'", "'2'", "'x'", "''", "'-3'"};

// Rows for g1 (id, a, b, s) and g2 (id, a, s): ids from a small range (joins meet,
// some twice, some never), the other columns from the pools above.
std::vector<std::string> tables(Rng& r) {
  auto rows = [&](size_t n, bool with_b) {
    std::string v;
    for (size_t i = 0; i < n; ++i) {
      v += i ? ", (" : "(";
      v += r.chance(10) ? "NULL" : std::to_string(r.below(6));
      v += ", " + r.pick(kIntValues);
      if (with_b) v += ", " + r.pick(kIntValues);
      v += ", " + r.pick(kTextValues) + ")";
    }
    return v;
  };
  return {
      "CREATE TABLE g1 (id INT, a INT, b INT, s VARCHAR)",
      "INSERT INTO g1 VALUES " + rows(3 + r.below(5), true),
      "CREATE TABLE g2 (id INT, a INT, s VARCHAR)",
      "INSERT INTO g2 VALUES " + rows(2 + r.below(5), false),
  };
}

class Generator {
 public:
  explicit Generator(uint64_t seed) : r_(seed) {}
  Rng& rng() { return r_; }

  // `risky`: operations that can fail on some rows (division, overflow, casts of text).
  std::string int_expr(int depth, bool risky) {
    if (depth > 2 || r_.chance(30)) return int_leaf();
    auto i = [&] { return int_expr(depth + 1, risky); };
    auto b = [&] { return bool_expr(depth + 1, risky); };
    switch (r_.below(risky ? 11 : 6)) {
      case 0: {
        // A searched CASE, its conditions often constant.
        std::string out = "CASE";
        for (size_t n = 1 + r_.below(3); n > 0; --n) out += fmt::format(" WHEN {} THEN {}", b(), i());
        if (r_.chance(60)) out += " ELSE " + i();
        return out + " END";
      }
      case 1: {
        // A simple CASE, its operand and values often constant.
        std::string out = "CASE " + (r_.chance(60) ? int_literal() : i());
        for (size_t n = 1 + r_.below(3); n > 0; --n)
          out += fmt::format(" WHEN {} THEN {}", r_.chance(60) ? int_literal() : i(), i());
        if (r_.chance(60)) out += " ELSE " + i();
        return out + " END";
      }
      case 2: {
        std::string out = r_.pick(std::vector<std::string>{"COALESCE(", "coalesce(", "nvl(", "ifnull("});
        size_t n = out == "nvl(" || out == "ifnull(" ? 2 : 1 + r_.below(4);
        for (size_t k = 0; k < n; ++k) out += (k ? ", " : "") + (r_.chance(50) ? int_literal() : i());
        return out + ")";
      }
      case 3:
        return fmt::format("NULLIF({}, {})", i(), r_.chance(40) ? int_literal() : i());
      case 4:
        return fmt::format("CAST({} AS INTEGER)", r_.chance(50) ? "NULL" : int_leaf());
      case 5:
        return fmt::format("greatest({}, {})", i(), i());
      case 6:
        return fmt::format("({} / {})", i(), i());
      case 7:
        return fmt::format("({} % {})", i(), i());
      case 8:
        return fmt::format("({} {} {})", i(), r_.pick(std::vector<std::string>{"+", "-", "*"}), i());
      case 9:
        return fmt::format("CAST({} AS INTEGER)", text_leaf());
      default:
        return fmt::format("(0 - {})", i());
    }
  }

  std::string bool_expr(int depth, bool risky) {
    if (depth > 2 || r_.chance(20)) {
      if (r_.chance(30)) return r_.pick(std::vector<std::string>{"TRUE", "FALSE", "CAST(NULL AS BOOLEAN)", "NULL"});
      return fmt::format("{} {} {}", int_leaf(), cmp(), int_leaf());
    }
    auto i = [&] { return int_expr(depth + 1, risky); };
    auto b = [&] { return bool_expr(depth + 1, risky); };
    auto bound = [&] { return r_.chance(40) ? r_.pick(std::vector<std::string>{"NULL", "CAST(NULL AS INTEGER)"}) : i(); };
    switch (r_.below(10)) {
      case 0:
        return fmt::format("({} {} {})", i(), cmp(), i());
      case 1:
        return fmt::format("({} {}BETWEEN {} AND {})", i(), r_.chance(30) ? "NOT " : "", bound(), bound());
      case 2:
        return fmt::format("({} IS {}NULL)", i(), r_.chance(50) ? "NOT " : "");
      case 3: {
        std::string out = fmt::format("({} {}IN (", i(), r_.chance(30) ? "NOT " : "");
        for (size_t n = 1 + r_.below(3); n > 0; --n) out += int_literal() + (n > 1 ? ", " : "");
        return out + "))";
      }
      case 4:
        return fmt::format("({} AND {})", b(), b());
      case 5:
        return fmt::format("({} OR {})", b(), b());
      case 6:
        return fmt::format("(NOT {})", b());
      case 7:
        return fmt::format("({}) IS {}", b(),
                           r_.pick(std::vector<std::string>{"TRUE", "NOT TRUE", "FALSE", "NOT FALSE", "UNKNOWN",
                                                            "NOT UNKNOWN"}));
      case 8:
        return fmt::format("CASE WHEN {} THEN {} ELSE {} END", b(), b(), b());
      default:
        return fmt::format("({} {} {})", text_leaf(), r_.pick(std::vector<std::string>{"=", "<>", "<"}),
                           r_.pick(kTextValues));
    }
  }

  // Columns in scope: g1's alone, or g1's and g2's.
  void set_scope(bool join) { join_ = join; }

  std::string int_leaf() {
    if (r_.chance(40)) return int_literal();
    if (aggregates_) {
      return r_.pick(std::vector<std::string>{"count(*)", "max(g1.a)", "min(g1.b)", "sum(g1.id)", "count(g1.s)"});
    }
    return r_.pick(join_ ? std::vector<std::string>{"g1.a", "g1.b", "g1.id", "g2.a", "g2.id"}
                         : std::vector<std::string>{"g1.a", "g1.b", "g1.id"});
  }
  std::string text_leaf() {
    if (r_.chance(20)) return r_.pick(kTextValues);
    if (aggregates_) return "max(g1.s)";
    return join_ && r_.chance(50) ? "g2.s" : "g1.s";
  }
  std::string int_literal() {
    return r_.pick(std::vector<std::string>{"0", "1", "-1", "2", "7", "NULL", "CAST(NULL AS INTEGER)", "30"});
  }
  std::string cmp() { return r_.pick(std::vector<std::string>{"=", "<>", "<", "<=", ">", ">="}); }

  // A condition over aggregates of g1 for HAVING (its leaves are aggregates).
  std::string having() {
    aggregates_ = true;
    auto h = having_condition();
    aggregates_ = false;
    return h;
  }
  std::string having_condition() {
    auto agg = [&] {
      return r_.pick(std::vector<std::string>{"count(*)", "max(g1.a)", "min(g1.b)", "sum(g1.id)", "count(g1.s)"});
    };
    switch (r_.below(4)) {
      case 0:
        return fmt::format("{} {}BETWEEN {} AND {}", agg(), r_.chance(30) ? "NOT " : "",
                           r_.chance(50) ? "NULL" : int_literal(), r_.chance(50) ? "NULL" : int_literal());
      case 1:
        return fmt::format("{} {} {}", agg(), cmp(), int_literal());
      case 2:
        return fmt::format("({} {} {}) {} {}", agg(), cmp(), int_literal(), r_.chance(50) ? "AND" : "OR",
                           bool_expr(2, false));
      default:
        return bool_expr(1, false);
    }
  }

  std::string query() {
    switch (r_.below(4)) {
      case 0: {
        set_scope(false);
        std::string q = fmt::format("SELECT g1.id, {} AS v1, {} AS v2 FROM g1", int_expr(0, true), bool_expr(0, true));
        if (r_.chance(70)) q += " WHERE " + bool_expr(0, true);
        return q;
      }
      case 1: {
        set_scope(false);
        std::string key = r_.chance(50) ? "g1.id" : int_expr(1, true);
        std::string q = fmt::format("SELECT {} AS k, count(*) AS n, max({}) AS m FROM g1", key, int_expr(1, true));
        if (r_.chance(40)) q += " WHERE " + bool_expr(1, true);
        q += " GROUP BY 1";
        if (r_.chance(80)) q += " HAVING " + having();
        return q;
      }
      case 2: {
        set_scope(false);
        std::string q = fmt::format("SELECT {} AS v FROM g1", int_expr(0, true));
        q += " WHERE " + bool_expr(0, false) + " AND " + bool_expr(1, true);
        return q;
      }
      default: {
        set_scope(true);
        std::string kind = r_.pick(std::vector<std::string>{"JOIN", "LEFT JOIN", "RIGHT JOIN", "FULL JOIN"});
        std::string on = r_.chance(70) ? "g1.id = g2.id" : bool_expr(1, false);
        if (r_.chance(50)) on += " AND " + bool_expr(1, false);
        std::string q = fmt::format("SELECT g1.id AS i1, g2.id AS i2, {} AS v FROM g1 {} g2 ON {}", int_expr(1, true),
                                    kind, on);
        if (r_.chance(80)) q += " WHERE " + bool_expr(0, false);
        return q;
      }
    }
  }

 private:
  Rng r_;
  bool join_ = false;
  bool aggregates_ = false;
};

struct Outcome {
  std::optional<std::vector<testing::Row>> rows;
  std::optional<EngineError::Kind> error;
  std::string message;
};

Outcome run(const SessionContext& ctx, const std::string& sql) {
  Outcome o;
  try {
    o.rows = testing::rows_of(ctx.sql(sql).collect());
  } catch (const base::Error& e) {
    const auto* engine_error = e.find<EngineError>();
    // A kernel's own report (a bad cast) fails a value as an Arrow error does.
    o.error = engine_error ? engine_error->kind() : EngineError::Kind::Arrow;
    o.message = e.what();
  }
  return o;
}

// A failure of a value on some row, as opposed to one of the plan.
bool value_error(EngineError::Kind k) { return k == EngineError::Kind::Arrow || k == EngineError::Kind::Execution; }

std::string optimized_plan(const SessionContext& ctx, const std::string& sql) {
  try {
    const auto& st = *ctx.state();
    return st.optimize(st.create_logical_plan(sql))->display_indent();
  } catch (const std::exception& e) {
    return e.what();
  }
}

// 12 datasets of 300 queries; ZV_SIMPLIFIER_DATASETS=<n> runs more (seeds 1..n).
TEST(SimplifierCheck, RewritesKeepThePlainPlansAnswers) {
  const char* more = std::getenv("ZV_SIMPLIFIER_DATASETS");
  const size_t kDatasets = more ? std::strtoul(more, nullptr, 10) : 12;
  constexpr size_t kQueries = 300;
  size_t compared = 0, both_failed = 0, only_plain_failed = 0;
  for (uint64_t seed = 1; seed <= kDatasets; ++seed) {
    Generator g(seed);
    SessionContext optimized, plain;
    plain.state()->set_optimizer_rules({});
    for (const auto& s : tables(g.rng())) {
      optimized.sql(s).collect();
      plain.sql(s).collect();
    }
    for (size_t i = 0; i < kQueries; ++i) {
      std::string sql = g.query();
      SCOPED_TRACE(fmt::format("seed {} query {}: {}", seed, i, sql));
      auto want = run(plain, sql);
      auto got = run(optimized, sql);
      if (want.error) {
        ASSERT_TRUE(value_error(*want.error)) << want.message;
      }
      if (got.error) {
        ASSERT_TRUE(value_error(*got.error)) << got.message << "\n" << optimized_plan(optimized, sql);
      }
      if (want.rows) {
        ASSERT_TRUE(got.rows.has_value()) << got.message << "\n" << optimized_plan(optimized, sql);
        auto diff = testing::compare_rows(*want.rows, *got.rows, false);
        ASSERT_TRUE(diff.empty()) << diff << "\n" << optimized_plan(optimized, sql);
        ++compared;
      } else if (got.error) {
        ++both_failed;
      } else {
        ++only_plain_failed;
      }
    }
  }
  // The generator reaches all three outcomes, mostly answers.
  EXPECT_GT(compared, kDatasets * kQueries / 2);
  EXPECT_GT(both_failed, 0u);
  EXPECT_GT(only_plain_failed, 0u);
  std::printf("%zu queries: %zu answered alike, %zu failed in both plans, %zu failed in the plain plan only\n",
              kDatasets * kQueries, compared, both_failed, only_plain_failed);
  RecordProperty("compared", static_cast<int>(compared));
  RecordProperty("both_failed", static_cast<int>(both_failed));
  RecordProperty("only_plain_failed", static_cast<int>(only_plain_failed));
}

}  // namespace
}  // namespace simplifier_check_tests
}  // namespace engine

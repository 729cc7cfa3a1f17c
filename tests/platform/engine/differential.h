/*
 * Builds random SQL from a seeded generator, runs it in DuckDB and in the engine over the same
 * small tables, and fails the test where the answers differ. Generator draws a query shape, then
 * fills it from a scope of typed columns, so that expressions, predicates and subqueries name
 * columns that the FROM clause brings. run() writes the whole query list first, gets DuckDB's
 * answers in one call, then replays the list through a SessionContext and sorts each outcome into
 * agreement, tolerated difference or failure. The fixture rows, the column lists in table_item()
 * and the literals in the generator depend on one another and have to change together.
 */
#pragma once

// Generated queries over a small fixed schema, run in the engine and in DuckDB, whose
// answers must agree: joins of every kind (USING ones read by the merged and the
// qualified names), correlated and uncorrelated subqueries (nested two levels, in
// window calls and aggregate filters), grouping sets, window functions with frames
// and EXCLUDE, set operations, CASE, COALESCE, NULLIF and CAST, string and date
// functions, and the edges of the integer types. The generator leaves out what the two engines answer differently
// by design (see kKnownDifferences): it never divides integers, orders every window
// and every sort completely (NULLS FIRST or LAST written out), and compares rows as
// multisets.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "duckdb_oracle.h"
#include "platform/engine/session/session.h"
#include "support/xorshift_rng.h"

namespace engine::testing::differential {

// Statements run in order, each CREATE before its INSERT, in both engines. The rows are chosen for
// their clashes: id is unique in a and b, k repeats and is NULL in every table, and some k values
// (3 and 5 in a, 4 in b, 6 in c) find no partner elsewhere. Column n of a holds both ends of
// BIGINT, and rows 1 and 7 of a share k, s, x, n and m. The window queries rely on a.id staying
// unique.
inline const std::vector<std::string> kSchema = {
    "CREATE TABLE a (id INT, k INT, s VARCHAR, x DOUBLE, d DATE, n BIGINT, m DECIMAL(10, 2))",
    "INSERT INTO a VALUES (1, 1, 'alpha', 1.5, DATE '2024-01-15', 10, 1.25), (2, 1, 'Beta', -2.25, DATE '2024-02-29', "
    "-3, 100.00), (3, 2, NULL, 0.0, DATE '2023-12-31', 9223372036854775807, -0.50), (4, NULL, 'Ärger', 3.75, NULL, "
    "NULL, NULL), (5, 3, 'beta', NULL, DATE '1999-07-04', -9223372036854775808, 3.33), (6, 2, 'éclair', 10.0, DATE "
    "'2024-01-15', 0, 0.01), (7, 1, 'alpha', 1.5, DATE '2000-02-29', 10, 1.25), (8, 5, '', -0.5, DATE '2024-03-01', "
    "4611686018427387904, 99999999.99)",
    "CREATE TABLE b (id INT, k INT, s VARCHAR, y DOUBLE, n BIGINT)",
    "INSERT INTO b VALUES (1, 1, 'alpha', 2.0, 5), (2, 2, 'ÉCLAIR', NULL, -5), (3, 2, 'gamma', 0.5, NULL), (4, 4, "
    "NULL, -1.0, 7), (5, NULL, 'beta', 3.0, 9223372036854775807), (6, 1, 'Beta', 2.0, 5)",
    "CREATE TABLE c (k INT, t VARCHAR)",
    "INSERT INTO c VALUES (1, 'one'), (2, 'two'), (2, 'deux'), (NULL, 'none'), (6, 'six')",
};

// The generated queries' generator (the same sequence on every platform).
using Rng = test_support::XorShiftRng;

// The type an expression is asked to have. No table column is a Bool, so Bool values come from
// literals or from predicate().
enum class Kind { Int, Big, Dbl, Dec, Str, Date, Bool };

// Columns of one FROM item in scope: its alias and its columns with their kinds.
struct Item {
  // Empty for columns a USING or NATURAL join merged: column() then writes the bare name instead
  // of alias.name.
  std::string alias;
  std::vector<std::pair<std::string, Kind>> cols;
};

// Must list the columns as kSchema declares them, or generated queries name columns that don't
// exist. Any name other than a or b gets c's columns, and subquery_query() recognises c by its
// having two.
inline Item table_item(const std::string& table, const std::string& alias) {
  if (table == "a")
    return {alias,
            {{"id", Kind::Int}, {"k", Kind::Int}, {"s", Kind::Str}, {"x", Kind::Dbl}, {"d", Kind::Date},
             {"n", Kind::Big}, {"m", Kind::Dec}}};
  if (table == "b") return {alias, {{"id", Kind::Int}, {"k", Kind::Int}, {"s", Kind::Str}, {"y", Kind::Dbl}, {"n", Kind::Big}}};
  return {alias, {{"k", Kind::Int}, {"t", Kind::Str}}};
}

class Generator {
 public:
  // One generator carries its random state from query to query, so a query depends on the draws of
  // those before it. To see a failing query again, run its seed from the start.
  explicit Generator(uint64_t seed) : r_(seed) {}

  std::string query() {
    // Ten equally likely shapes; case 8 is split again, so edges() and evaluation_edges() each get
    // about one query in twenty.
    switch (r_.below(10)) {
      case 0: return plain();
      case 1: return join_query();
      case 9: return using_query();
      case 2: return aggregate();
      case 3: return grouping_sets();
      case 4: return window();
      case 5: return set_operation();
      case 6: return subquery_query();
      case 7: return derived();
      case 8:
        return r_.chance(50) ? edges() : evaluation_edges();
      default: return edges();
    }
  }

 private:
  // A column of a kind among the items, or null.
  std::string column(const std::vector<Item>& scope, Kind k) {
    // Gathers every match in scope before drawing, so a kind found in several joined tables is
    // picked evenly among them.
    std::vector<std::string> found;
    for (const auto& it : scope)
      for (const auto& [n, kind] : it.cols)
        if (kind == k) found.push_back(it.alias.empty() ? n : it.alias + "." + n);
    // An empty string means that no column has this kind, and callers test for it. Over the base
    // tables Int always finds one, since each has k, which is why the Int lookups elsewhere go
    // unchecked.
    return found.empty() ? "" : r_.pick(found);
  }

  // The values sit at zero, at NULL and at the top of the integer types. A bare NULL has no type
  // of its own, so most kinds wrap it in a CAST to keep the expression of the kind asked for.
  std::string literal(Kind k) {
    switch (k) {
      case Kind::Int: return r_.pick(std::vector<std::string>{"0", "1", "2", "-1", "3", "NULL", "2147483647"});
      case Kind::Big: return r_.pick(std::vector<std::string>{"0", "5", "-3", "CAST(NULL AS BIGINT)", "9223372036854775807"});
      case Kind::Dbl: return r_.pick(std::vector<std::string>{"1.5", "0.0", "-2.25", "CAST(NULL AS DOUBLE)", "100.0"});
      case Kind::Dec: return r_.pick(std::vector<std::string>{"CAST(1.25 AS DECIMAL(10, 2))", "CAST(0 AS DECIMAL(10, 2))"});
      case Kind::Str: return r_.pick(std::vector<std::string>{"'alpha'", "'beta'", "''", "'É'", "NULL", "'z'"});
      case Kind::Date: return r_.pick(std::vector<std::string>{"DATE '2024-01-15'", "DATE '2000-01-01'", "CAST(NULL AS DATE)"});
      case Kind::Bool: return r_.pick(std::vector<std::string>{"true", "false", "CAST(NULL AS BOOLEAN)"});
    }
    return "NULL";
  }

  std::string expr(const std::vector<Item>& scope, Kind k, int depth = 0) {
    // Drawn even when the result ends up compound, so moving this line changes the queries a seed
    // gives.
    std::string c = column(scope, k);
    // Ends the recursion: at depth 3 an expression is always a column or literal, and above that
    // it is one 35% of the time. Callers pass a starting depth to get smaller expressions; from
    // depth 2, at most one operator is put over leaves.
    if (depth > 2 || r_.chance(35)) {
      if (!c.empty() && r_.chance(75)) return c;
      return literal(k);
    }
    // Each operand goes one level deeper, which is what makes expr(), conditional() and
    // predicate() terminate when they call one another.
    auto sub = [&](Kind kk) { return expr(scope, kk, depth + 1); };
    switch (k) {
      case Kind::Int:
        switch (r_.below(8)) {
          case 0: return fmt::format("({} + {})", sub(Kind::Int), sub(Kind::Int));
          case 1: return fmt::format("({} - {})", sub(Kind::Int), sub(Kind::Int));
          case 2: return fmt::format("({} * {})", sub(Kind::Int), literal(Kind::Int));
          case 3: return fmt::format("abs({})", sub(Kind::Int));
          case 4: return fmt::format("length({})", sub(Kind::Str));
          // extract gives a BIGINT in DuckDB; the cast brings the result back to the Int that the
          // caller asked for.
          case 5: return fmt::format("CAST(extract(year FROM {}) AS INT)", sub(Kind::Date));
          // A constant divisor can't be zero. The remainder keeps the sign of the left side, so -1
          // % 3 is -1.
          case 6: return fmt::format("({} % 3)", sub(Kind::Int));
          default: return conditional(scope, Kind::Int, depth);
        }
      case Kind::Big:
        switch (r_.below(5)) {
          case 0: return fmt::format("({} + {})", sub(Kind::Big), sub(Kind::Int));
          case 1: return fmt::format("({} - 1)", sub(Kind::Big));
          case 2: return fmt::format("CAST({} AS BIGINT)", sub(Kind::Int));
          case 3: return fmt::format("({} * 2)", sub(Kind::Big));
          default: return conditional(scope, Kind::Big, depth);
        }
      case Kind::Dbl:
        switch (r_.below(6)) {
          case 0: return fmt::format("({} + {})", sub(Kind::Dbl), sub(Kind::Dbl));
          case 1: return fmt::format("({} * {})", sub(Kind::Dbl), sub(Kind::Dbl));
          case 2: return fmt::format("CAST({} AS DOUBLE)", sub(Kind::Int));
          case 3: return fmt::format("round({}, 1)", sub(Kind::Dbl));
          // The divisor is written 4.0 so that this is never an integer division; as a power of
          // two it also adds no rounding of its own to ordinary values.
          case 4: return fmt::format("({} / 4.0)", sub(Kind::Dbl));
          default: return conditional(scope, Kind::Dbl, depth);
        }
      case Kind::Dec:
        switch (r_.below(3)) {
          case 0: return fmt::format("({} + {})", sub(Kind::Dec), sub(Kind::Dec));
          case 1: return fmt::format("({} * 2)", sub(Kind::Dec));
          default: return conditional(scope, Kind::Dec, depth);
        }
      case Kind::Str:
        switch (r_.below(9)) {
          case 0: return fmt::format("upper({})", sub(Kind::Str));
          case 1: return fmt::format("lower({})", sub(Kind::Str));
          // Positions count characters, not bytes: 'alpha' gives 'lph' and 'éclair' gives 'cla',
          // though é takes two bytes in UTF-8.
          case 2: return fmt::format("substr({}, 2, 3)", sub(Kind::Str));
          case 3: return fmt::format("({} || {})", sub(Kind::Str), sub(Kind::Str));
          case 4: return fmt::format("replace({}, 'a', 'o')", sub(Kind::Str));
          case 5: return fmt::format("trim({})", sub(Kind::Str));
          case 6: return fmt::format("CAST({} AS VARCHAR)", sub(Kind::Int));
          case 7: return fmt::format("left({}, 2)", sub(Kind::Str));
          default: return conditional(scope, Kind::Str, depth);
        }
      case Kind::Date:
        switch (r_.below(3)) {
          // A date plus an integer moves by days: DATE '2024-02-29' + 1 is 2024-03-01.
          case 0: return fmt::format("({} + {})", sub(Kind::Date), r_.pick(std::vector<std::string>{"1", "30", "-365"}));
          case 1: return fmt::format("CAST({} AS DATE)", r_.pick(std::vector<std::string>{"'2024-02-29'", "'1999-12-31'"}));
          default: return conditional(scope, Kind::Date, depth);
        }
      // Depth is passed on unchanged because predicate() adds the level for its own operands.
      case Kind::Bool: return predicate(scope, depth);
    }
    return literal(k);
  }

  // Every branch is of kind k, so the result is too and can stand wherever expr() was asked for
  // that kind.
  std::string conditional(const std::vector<Item>& scope, Kind k, int depth) {
    auto sub = [&] { return expr(scope, k, depth + 1); };
    switch (r_.below(4)) {
      case 0: return fmt::format("CASE WHEN {} THEN {} ELSE {} END", predicate(scope, depth + 1), sub(), sub());
      case 1: return fmt::format("coalesce({}, {})", sub(), sub());
      case 2: return fmt::format("nullif({}, {})", sub(), sub());
      // With no ELSE, a condition that is false or NULL gives NULL.
      default: return fmt::format("CASE WHEN {} THEN {} END", predicate(scope, depth + 1), sub());
    }
  }

  Kind comparable_kind() {
    // Int is listed twice and so comes up two times in seven. Bool is left out: predicate() would
    // otherwise compare conditions with each other.
    return r_.pick(std::vector<Kind>{Kind::Int, Kind::Int, Kind::Big, Kind::Dbl, Kind::Dec, Kind::Str, Kind::Date});
  }

  std::string predicate(const std::vector<Item>& scope, int depth = 0) {
    // Drawn once and shared by all operands, so both sides of a comparison, BETWEEN or IN have the
    // same kind.
    Kind k = comparable_kind();
    auto e = [&] { return expr(scope, k, depth + 1); };
    // Past depth 1 the AND, OR and NOT cases can't be drawn. Starting from 0, a predicate may hold
    // others at depth 1 and those at depth 2, where each is a single test over leaves at depth 3.
    switch (r_.below(depth > 1 ? 6 : 9)) {
      case 0: return fmt::format("{} {} {}", e(), r_.pick(std::vector<std::string>{"=", "<>", "<", "<=", ">", ">="}), e());
      case 1: return fmt::format("{} IS {}NULL", e(), r_.chance(50) ? "NOT " : "");
      case 2: return fmt::format("{} {}BETWEEN {} AND {}", e(), r_.chance(30) ? "NOT " : "", e(), e());
      // The literal may be NULL, which makes the three-valued cases: x NOT IN (1, NULL) is false
      // for 1 and NULL for anything else, never true.
      case 3: return fmt::format("{} {}IN ({}, {})", e(), r_.chance(30) ? "NOT " : "", e(), literal(k));
      // Ignores k and always tests strings. The patterns aim at the fixture's case and accent
      // variants: '_eta' finds both 'Beta' and 'beta', while '%A%' finds 'alpha' only under ILIKE.
      case 4: {
        std::string s = expr(scope, Kind::Str, depth + 1);
        return fmt::format("{} {} {}", s, r_.pick(std::vector<std::string>{"LIKE", "ILIKE", "NOT LIKE", "NOT ILIKE"}),
                           r_.pick(std::vector<std::string>{"'a%'", "'%A%'", "'_eta'", "'é%'", "'%'", "'ä%'"}));
      }
      // Never NULL, unlike = and <>: two NULLs count as not distinct, and a NULL beside a value as
      // distinct.
      case 5: return fmt::format("{} IS DISTINCT FROM {}", e(), e());
      case 6: return fmt::format("({} AND {})", predicate(scope, depth + 1), predicate(scope, depth + 1));
      case 7: return fmt::format("({} OR {})", predicate(scope, depth + 1), predicate(scope, depth + 1));
      default: return fmt::format("NOT ({})", predicate(scope, depth + 1));
    }
  }

  std::string select_list(const std::vector<Item>& scope, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) {
      Kind k = r_.pick(std::vector<Kind>{Kind::Int, Kind::Big, Kind::Dbl, Kind::Dec, Kind::Str, Kind::Date, Kind::Bool});
      out += (i ? ", " : "") + expr(scope, k);
    }
    return out;
  }

  // A FROM clause of one to three tables joined every way, and the items it brings.
  std::string from(std::vector<Item>& scope, int max_tables = 3) {
    std::vector<std::string> tables{"a", "b", "c"};
    std::string t0 = r_.pick(tables);
    // Aliases are q0, q1 and q2 by position, so the same table can be drawn twice without a clash.
    // Callers pass an empty scope and may count on q0 being there.
    scope.push_back(table_item(t0, "q0"));
    std::string out = t0 + " q0";
    // Gives 1 to max_tables tables; with max_tables 1 the loop below doesn't run.
    int n = 1 + static_cast<int>(r_.below(static_cast<size_t>(max_tables)));
    bool all_using = n > 1;  // every join merges k: an unqualified k names the merged column
    for (int i = 1; i < n; ++i) {
      std::string t = r_.pick(tables);
      std::string alias = fmt::format("q{}", i);
      Item it = table_item(t, alias);
      std::string kind = r_.pick(std::vector<std::string>{"JOIN", "LEFT JOIN", "RIGHT JOIN", "FULL JOIN", "CROSS JOIN",
                                                          "JOIN", "LEFT JOIN"});
      if (kind == "CROSS JOIN") {
        all_using = false;
        out += fmt::format(" CROSS JOIN {} {}", t, alias);
      } else if (r_.chance(25)) {
        // Every table has k. Each side's k stays reachable by its qualified name
        // (NULL where the side has no row), the merged k (COALESCE of the two in a
        // FULL join) by the bare name.
        out += fmt::format(" {} {} {} USING (k)", kind, t, alias);
      } else {
        all_using = false;
        // The ON condition may read the tables joined so far and the one being joined, but none
        // that come later, so it gets its own copy of the scope with the new item added.
        std::vector<Item> both = scope;
        both.push_back(it);
        // Picks any earlier table as the partner. The unnamed item for the merged k must not be in
        // scope yet, as its empty alias would give ".k = q1.k".
        std::string on = fmt::format("{}.k = {}.k", r_.pick(scope).alias, alias);
        if (r_.chance(40)) on += " AND " + predicate(both, 1);
        // Now and then the equality is dropped altogether, leaving a join that may have no equal
        // keys to hash on.
        if (r_.chance(10)) on = predicate(both, 1);
        out += fmt::format(" {} {} {} ON {}", kind, t, alias, on);
      }
      scope.push_back(it);
    }
    // Added after the loop, once it's known that no join was CROSS or ON; otherwise a bare k could
    // mean several columns. For "a q0 JOIN b q1 USING (k)" an Int can then be q0.id, q0.k, q1.id,
    // q1.k or k.
    if (all_using) scope.push_back({"", {{"k", Kind::Int}}});
    return out;
  }

  // The text starts with its own space, or is empty, so callers put it straight after the FROM
  // clause.
  std::string where(const std::vector<Item>& scope) { return r_.chance(60) ? " WHERE " + predicate(scope) : ""; }

  std::string plain() {
    std::vector<Item> scope;
    std::string f = from(scope, 1);
    return fmt::format("SELECT {} FROM {}{}", select_list(scope, 1 + static_cast<int>(r_.below(3))), f, where(scope));
  }

  std::string join_query() {
    std::vector<Item> scope;
    std::string f = from(scope, 3);
    return fmt::format("SELECT {} FROM {}{}", select_list(scope, 1 + static_cast<int>(r_.below(3))), f, where(scope));
  }

  // Joins of a and b by USING or NATURAL, every kind: the merged columns by their
  // bare names (COALESCE of the sides' in a FULL join), each side's by its qualified
  // name (NULL where the side has no row).
  std::string using_query() {
    std::vector<std::string> names = r_.pick(std::vector<std::vector<std::string>>{{"k"}, {"id"}, {"k", "s"}});
    bool natural = r_.chance(20);
    // The columns a and b have in common, which is what NATURAL joins them on. A table joined to
    // itself also matches on its remaining columns; those are read by qualified name only.
    if (natural) names = {"id", "k", "s", "n"};
    auto kind_of = [](const std::string& n) { return n == "s" ? Kind::Str : n == "n" ? Kind::Big : Kind::Int; };
    std::vector<Item> scope;
    std::string t0 = r_.pick(std::vector<std::string>{"a", "b"});
    scope.push_back(table_item(t0, "q0"));
    std::string f = t0 + " q0";
    std::string sel;
    // Every merged column is selected beside each side's own, so a row shows where they part. For
    // k over two tables the list starts "k, q0.k, q1.k, ", and the trailing comma leads into the
    // one random expression added at the end.
    for (const auto& n : names) sel += n + ", q0." + n + ", ";
    int n = 2 + static_cast<int>(r_.below(2));
    for (int i = 1; i < n; ++i) {
      std::string t = r_.pick(std::vector<std::string>{"a", "b"});
      std::string alias = fmt::format("q{}", i);
      std::string kind = r_.pick(std::vector<std::string>{"JOIN", "LEFT JOIN", "RIGHT JOIN", "FULL JOIN"});
      f += natural ? fmt::format(" NATURAL {} {} {}", kind, t, alias)
                   : fmt::format(" {} {} {} USING ({})", kind, t, alias, fmt::join(names, ", "));
      scope.push_back(table_item(t, alias));
      for (const auto& c : names) sel += alias + "." + c + ", ";
    }
    // Lets the random expression and the WHERE clause use the merged columns by bare name as well.
    Item merged{"", {}};
    for (const auto& c : names) merged.cols.emplace_back(c, kind_of(c));
    scope.push_back(merged);
    return fmt::format("SELECT {}{} FROM {}{}", sel, select_list(scope, 1), f, where(scope));
  }

  // Serves select lists and HAVING. Arguments of sum and avg are limited to numeric kinds, while
  // count, min and max take any comparable one.
  std::string aggregate_call(const std::vector<Item>& scope) {
    switch (r_.below(8)) {
      case 0: return "count(*)";
      case 1: return fmt::format("count({})", expr(scope, comparable_kind()));
      case 2: return fmt::format("sum({})", expr(scope, r_.pick(std::vector<Kind>{Kind::Int, Kind::Big, Kind::Dec})));
      case 3: return fmt::format("min({})", expr(scope, comparable_kind()));
      case 4: return fmt::format("max({})", expr(scope, comparable_kind()));
      case 5: return fmt::format("avg({})", expr(scope, r_.pick(std::vector<Kind>{Kind::Int, Kind::Dbl})));
      case 6: return fmt::format("count(DISTINCT {})", expr(scope, comparable_kind()));
      default: return fmt::format("sum({}) FILTER (WHERE {})", expr(scope, Kind::Int), predicate(scope, 1));
    }
  }

  std::string aggregate() {
    std::vector<Item> scope;
    std::string f = from(scope, 2);
    std::vector<std::string> keys;
    // Zero to two keys. With none there is no GROUP BY and the whole input is one group, which
    // gives a row even when no input row is left.
    size_t nk = r_.below(3);
    // Keys are expressions over columns: a number alone would be a select-list position.
    for (size_t i = 0; i < nk; ++i) {
      Kind k = comparable_kind();
      std::string c = column(scope, k);
      keys.push_back(c.empty() || r_.chance(50) ? expr(scope, k, 1) : c);
      // A key made of nothing but digits, dots and minus signs, such as -1, is replaced by a
      // column. "(1 + 2)" has brackets and spaces, so it stays, as does NULL.
      if (keys.back().find_first_not_of("0123456789.-") == std::string::npos) keys.back() = column(scope, Kind::Int);
    }
    std::string sel;
    // The same text goes into the select list and GROUP BY, which is how the engines recognise the
    // selected expression as a grouping key.
    for (const auto& k : keys) sel += k + ", ";
    sel += aggregate_call(scope);
    if (r_.chance(50)) sel += ", " + aggregate_call(scope);
    std::string q = fmt::format("SELECT {} FROM {}{}", sel, f, where(scope));
    if (!keys.empty()) q += " GROUP BY " + fmt::format("{}", fmt::join(keys, ", "));
    if (r_.chance(30)) q += fmt::format(" HAVING {} > {}", aggregate_call(scope), r_.pick(std::vector<std::string>{"0", "1", "2"}));
    return q;
  }

  std::string grouping_sets() {
    std::vector<Item> scope;
    std::string f = from(scope, 2);
    std::string g1 = column(scope, Kind::Int), g2 = column(scope, Kind::Str);
    if (g2.empty()) g2 = column(scope, Kind::Int);
    std::string form = r_.pick(std::vector<std::string>{
        fmt::format("ROLLUP ({}, {})", g1, g2), fmt::format("CUBE ({}, {})", g1, g2),
        fmt::format("GROUPING SETS (({}), ({}), ())", g1, g2), fmt::format("GROUPING SETS (({}, {}), ())", g1, g2)});
    // grouping(g1) tells a NULL in the data from one made by the grouping: with ROLLUP over q0.k,
    // the row of a whose k is NULL falls in a group with 0, while the grand total shows NULL with
    // 1.
    return fmt::format("SELECT {}, {}, {}, grouping({}) FROM {}{} GROUP BY {}", g1, g2, aggregate_call(scope), g1, f,
                       where(scope), form);
  }

  std::string window() {
    std::vector<Item> scope{table_item("a", "q0")};
    // The closing q0.id settles every tie, so lag, row_number and the frames have one right
    // answer. It also makes each row its own peer group.
    std::string order = fmt::format("{} {} NULLS {}, q0.id", expr(scope, comparable_kind(), 2),
                                    r_.chance(50) ? "ASC" : "DESC", r_.chance(50) ? "FIRST" : "LAST");
    std::string partition = r_.chance(50) ? fmt::format("PARTITION BY {} ", expr(scope, Kind::Int, 2)) : "";
    std::string frame;
    if (r_.chance(60)) {
      std::string units = r_.pick(std::vector<std::string>{"ROWS", "ROWS", "GROUPS"});
      // No start lies after any of the ends below, so each of the twelve pairs is a valid frame.
      std::string start = r_.pick(std::vector<std::string>{"UNBOUNDED PRECEDING", "1 PRECEDING", "2 PRECEDING", "CURRENT ROW"});
      std::string end = r_.pick(std::vector<std::string>{"CURRENT ROW", "1 FOLLOWING", "UNBOUNDED FOLLOWING"});
      frame = fmt::format(" {} BETWEEN {} AND {}", units, start, end);
      if (r_.chance(40))
        frame += " EXCLUDE " + r_.pick(std::vector<std::string>{"CURRENT ROW", "GROUP", "TIES", "NO OTHERS"});
    }
    std::string fn;
    bool framed = true;
    switch (r_.below(13)) {
      case 0: fn = "row_number()"; framed = false; break;
      case 1: fn = "rank()"; framed = false; break;
      case 2: fn = "dense_rank()"; framed = false; break;
      case 3: fn = fmt::format("lag({}, 1)", expr(scope, comparable_kind(), 2)); framed = false; break;
      case 4: fn = fmt::format("lead({})", expr(scope, comparable_kind(), 2)); framed = false; break;
      case 5: fn = fmt::format("first_value({})", expr(scope, comparable_kind(), 2)); break;
      case 6: fn = fmt::format("last_value({})", expr(scope, comparable_kind(), 2)); break;
      case 7: fn = fmt::format("nth_value({}, 2)", expr(scope, comparable_kind(), 2)); break;
      case 8: fn = fmt::format("sum({})", expr(scope, r_.pick(std::vector<Kind>{Kind::Int, Kind::Dbl, Kind::Dec}), 2)); break;
      case 9: fn = fmt::format("avg({})", expr(scope, Kind::Dbl, 2)); break;
      case 10: fn = "count(*)"; break;
      // A scalar subquery may give one row at most. In c, k = 2 has 'two' and 'deux', so the last
      // form needs its LIMIT 1, and its ORDER BY makes the choice 'deux' in both engines.
      case 11:
        // A subquery in the argument: uncorrelated or reading the row.
        fn = r_.pick(std::vector<std::string>{"sum((SELECT 1))", "max((SELECT count(*) FROM b s1))",
                                              "sum((SELECT max(s1.k) FROM c s1 WHERE s1.k <= q0.k))",
                                              "count((SELECT s1.t FROM c s1 WHERE s1.k = q0.id ORDER BY s1.t LIMIT 1))"});
        break;
      default: fn = fmt::format("min({})", expr(scope, comparable_kind(), 2)); break;
    }
    // Ranking functions, lag and lead work on the whole partition, so a frame drawn for them is
    // dropped.
    if (!framed) frame.clear();
    std::string w = fmt::format("{} OVER ({}ORDER BY {}{})", fn, partition, order, frame);
    if (r_.chance(20)) w = "-" + w;
    return fmt::format("SELECT q0.id, {} FROM a q0{}", w, where(scope));
  }

  std::string single_column(Kind k) {
    std::vector<Item> scope;
    std::string t = r_.pick(std::vector<std::string>{"a", "b"});
    scope.push_back(table_item(t, "q0"));
    return fmt::format("SELECT {} FROM {} q0{}", expr(scope, k, 1), t, where(scope));
  }

  std::string set_operation() {
    // Both arms are built for the same kind with one column each, as a set operation needs
    // matching column counts and types.
    Kind k = r_.pick(std::vector<Kind>{Kind::Int, Kind::Str, Kind::Big});
    std::string op = r_.pick(std::vector<std::string>{"UNION", "UNION ALL", "INTERSECT", "EXCEPT", "INTERSECT ALL", "EXCEPT ALL"});
    return fmt::format("{} {} {}", single_column(k), op, single_column(k));
  }

  std::string subquery_query() {
    std::vector<Item> scope;
    std::string f = from(scope, 1);
    std::vector<Item> inner{table_item(r_.pick(std::vector<std::string>{"b", "c"}), "s1")};
    // Read back from the column count, two meaning c, because an Item keeps its alias but not its
    // table name.
    std::string inner_table = inner[0].cols.size() == 2 ? "c" : "b";
    std::vector<Item> both = scope;
    both.push_back(inner[0]);
    // Ties the subquery to the outer row through q0.k or q0.id. Where that is NULL the equality
    // holds for no row, so the subquery is empty.
    std::string corr = r_.chance(60) ? fmt::format(" WHERE s1.k = {}", column(scope, Kind::Int)) : "";
    if (!corr.empty() && r_.chance(30)) corr += " AND " + predicate(both, 2);
    std::string outer = column(scope, Kind::Int);
    switch (r_.below(9)) {
      // The ORDER BY clauses make each LIMIT 1 definite. The c row picked is (NULL, 'none') and
      // the b row is id 1 with k 1, so outer + s1.k comes out NULL and s2.k - outer is 1 - outer.
      case 5:
        // Two levels deep, the innermost reading the outermost query.
        return fmt::format("SELECT {}, (SELECT (SELECT {} FROM b s2 ORDER BY s2.id LIMIT 1) FROM c s1 ORDER BY s1.k "
                           "NULLS FIRST, s1.t LIMIT 1) FROM {}{}",
                           select_list(scope, 1),
                           r_.pick(std::vector<std::string>{outer, outer + " + s1.k", "s2.k - " + outer}), f,
                           where(scope));
      // The first form doesn't read s1, so the count is all 5 rows of c or 0. In the last, an
      // outer value of 2 finds k 2 in b and so counts the two rows of c with that k.
      case 6:
        return fmt::format("SELECT {}, (SELECT count(*) FROM c s1 WHERE {}) FROM {}",
                           select_list(scope, 1),
                           r_.pick(std::vector<std::string>{
                               fmt::format("EXISTS (SELECT 1 FROM b s2 WHERE s2.k = {})", outer),
                               fmt::format("NOT EXISTS (SELECT 1 FROM b s2 WHERE s2.k = {} AND s2.id = s1.k)", outer),
                               fmt::format("s1.k IN (SELECT s2.k FROM b s2 WHERE s2.id = {})", outer)}),
                           f);
      case 7: {
        // An aggregate whose FILTER reads the outer row and holds a subquery reading
        // the aggregated rows: the aggregate is the middle query's.
        std::string inner = fmt::format(
            "(SELECT {} FILTER (WHERE {} {}IN (SELECT s3.k FROM c s3 WHERE s3.k = s1.id)) FROM b s1)",
            r_.pick(std::vector<std::string>{"min(1)", "count(*)", "sum(s1.k)"}), outer, r_.chance(50) ? "NOT " : "");
        if (r_.chance(50)) return fmt::format("SELECT {}, {} FROM {}", select_list(scope, 1), inner, f);
        return fmt::format("SELECT {} FROM {} WHERE {} <> {}", select_list(scope, 1), f, outer, inner);
      }
      // Ends in an error in both engines; run() then checks the engine's message against
      // kSameRefusals.
      case 8:
        // Refused alike: the inner aggregate is the outer query's, so is the outer one.
        return fmt::format("SELECT (SELECT sum(max({})) FROM b s1) FROM {}", outer, f);
      // An aggregate without GROUP BY gives exactly one row, so the subquery is a valid scalar
      // even when nothing matches: count(*) is then 0 and the others are NULL.
      case 0:
        return fmt::format("SELECT {}, (SELECT {} FROM {} s1{}) FROM {}{}", select_list(scope, 1),
                           r_.pick(std::vector<std::string>{"count(*)", "max(s1.k)", "min(s1.k) + 1", "sum(s1.k)"}),
                           inner_table, corr, f, where(scope));
      case 1:
        return fmt::format("SELECT {} FROM {} WHERE {}EXISTS (SELECT 1 FROM {} s1{})", select_list(scope, 1), f,
                           r_.chance(30) ? "NOT " : "", inner_table, corr);
      // Without corr the list holds the NULL k that b and c each have, so NOT IN is never true.
      // With corr, s1.k = ... has removed the NULLs.
      case 2:
        return fmt::format("SELECT {} FROM {} WHERE {} {}IN (SELECT s1.k FROM {} s1{})", select_list(scope, 1), f,
                           expr(scope, Kind::Int, 2), r_.chance(30) ? "NOT " : "", inner_table, corr);
      case 3:
        return fmt::format("SELECT {}, {} IN (SELECT s1.k FROM {} s1{}) FROM {}", select_list(scope, 1),
                           expr(scope, Kind::Int, 2), inner_table, corr, f);
      // Over an empty subquery ANY is false and ALL is true, which corr brings about for outer
      // rows without a match.
      default:
        return fmt::format("SELECT {} FROM {} WHERE {} {} {} (SELECT s1.k FROM {} s1{})", select_list(scope, 1), f,
                           expr(scope, Kind::Int, 2), r_.pick(std::vector<std::string>{"=", "<", ">="}),
                           r_.pick(std::vector<std::string>{"ANY", "ALL"}), inner_table, corr);
    }
  }

  std::string derived() {
    std::vector<Item> scope;
    std::string f = from(scope, 2);
    Kind k1 = comparable_kind(), k2 = comparable_kind();
    std::string inner = fmt::format("SELECT {} AS v1, {} AS v2 FROM {}{}", expr(scope, k1), expr(scope, k2), f, where(scope));
    // The outer query sees just v1 and v2, with the kinds they were built from, so expressions
    // over dt stay well typed.
    std::vector<Item> outer{{"dt", {{"v1", k1}, {"v2", k2}}}};
    if (r_.chance(50))
      return fmt::format("SELECT {} FROM ({}) dt{}", select_list(outer, 2), inner, where(outer));
    // v2 is computed in w but read by nobody, so leaving it out must not change the answer.
    return fmt::format("WITH w AS ({}) SELECT dt.v1, count(*) FROM w dt GROUP BY dt.v1", inner);
  }

  // Overflow edges and the like: each expression once over every row of a.
  std::string edges() {
    // Each expression stands alone because one bad row fails the whole query: q0.n + 1 overflows
    // at id 3, where n is 9223372036854775807, and -q0.n at id 5, the lowest BIGINT. When both
    // engines fail, run() counts it as agreement.
    return "SELECT q0.id, " + r_.pick(std::vector<std::string>{
                                  "q0.n + 1", "q0.n - 1", "-q0.n", "abs(q0.n)", "q0.n * 2", "sum(q0.n) OVER ()",
                                  "CAST(q0.n AS INT)", "CAST(q0.x AS BIGINT)", "q0.m * q0.m", "q0.k + 2147483647",
                                  "CAST(q0.s AS INT)", "q0.n % 7", "q0.m / 3", "q0.x / 0.0", "q0.d - DATE '2000-01-01'",
                                  "extract(month FROM q0.d)", "q0.n / q0.k"}) +
           " FROM a q0";
  }

  // What must not be computed or typed apart from DuckDB (and PostgreSQL): a value
  // whose cast fails ('alpha' to INT) where it cannot reach the answer (an unread
  // column of a derived table or LATERAL subquery, beside a NULL operand, against an
  // empty IN subquery, over an empty grouping); NULLIF of its first argument's type;
  // decimals through set operations; window clauses over GROUP BY expressions;
  // casts to fixed-size lists; unnest in a select list.
  std::string evaluation_edges() {
    std::vector<Item> scope{table_item("a", "q0")};
    std::string bad =
        r_.pick(std::vector<std::string>{"CAST(q0.s AS INT)", "abs(CAST(q0.s AS INT))", "CAST(q0.s AS BIGINT) + 1"});
    // The DATE cast is used in the first two cases only, where the value is unread and its type
    // doesn't matter. The cases that calculate or compare with integers take bad.
    std::string bad_any = r_.chance(30) ? "CAST(q0.s AS DATE)" : bad;
    switch (r_.below(10)) {
      case 0:
        return fmt::format("SELECT count(*), max(dt.v2) FROM (SELECT {} AS v1, {} AS v2 FROM a q0{}) dt", bad_any,
                           expr(scope, comparable_kind(), 1), where(scope));
      case 1:
        return fmt::format("SELECT q0.id, l.z FROM a q0, LATERAL (SELECT {} AS y, {} AS z) l", bad_any,
                           expr(scope, Kind::Int, 1));
      case 2:
        return fmt::format("SELECT q0.id, {} {} {} FROM a q0",
                           r_.pick(std::vector<std::string>{"CAST(NULL AS INT)", "CAST(NULL AS BIGINT) * 2"}),
                           r_.pick(std::vector<std::string>{"*", "+", "-", "<", "="}), bad);
      // No k in c exceeds 6, so both bounds leave the subquery empty. IN is then false for every
      // row and NOT IN true for all 8, whatever the left side would have been.
      case 3:
        return fmt::format("SELECT q0.id{} FROM a q0 WHERE {} {}IN (SELECT s1.k FROM c s1 WHERE s1.k > {})",
                           r_.chance(50) ? ", " + expr(scope, comparable_kind(), 1) : "", bad,
                           r_.chance(30) ? "NOT " : "", r_.pick(std::vector<std::string>{"100", "6"}));
      // 'zz' matches no row, so there is no group and nothing to evaluate. 'alpha' gives one group
      // of two rows: a non-NULL first argument keeps coalesce from reaching the cast, while NULL
      // makes it fail on 'x'.
      case 4:
        return fmt::format("SELECT coalesce({}, CAST('x' AS INT)), count(*) FROM a q0 WHERE q0.s = '{}' GROUP BY q0.s",
                           r_.pick(std::vector<std::string>{"1", "2147483647", "abs(-3)", "NULL"}),
                           r_.pick(std::vector<std::string>{"zz", "zz", "alpha"}));
      // The cast to VARCHAR makes the result's scale visible. For q0.m against 1.250, ids 1 and 7
      // (1.25) give NULL and id 6 gives 0.01 with its two decimals.
      case 5:
        return fmt::format("SELECT q0.id, CAST(nullif({}, {}) AS VARCHAR) FROM a q0",
                           r_.pick(std::vector<std::string>{"q0.m", "-0.5", "q0.m * 2"}),
                           r_.pick(std::vector<std::string>{"0.000", "1.250", "CAST(100 AS DECIMAL(20, 4))", "q0.k"}));
      // A type that holds both arms in full would need 37 digits before the point and 2 after, 39
      // in all, one more than the 38 a DuckDB decimal can have.
      case 6:
        return fmt::format(
            "SELECT v FROM (SELECT CAST(q0.k AS DECIMAL(10, 2)) AS v FROM a q0 {} SELECT CAST(q0.n AS "
            "DECIMAL(38, 1)) FROM a q0) t",
            r_.pick(std::vector<std::string>{"UNION", "UNION ALL", "EXCEPT", "INTERSECT"}));
      case 7: {
        std::string g = expr(scope, comparable_kind(), 1);
        // An expression without a column would be a constant, and a plain number in GROUP BY is a
        // position, so q0.k takes its place.
        if (g.find("q0.") == std::string::npos) g = "q0.k";
        std::string order =
            fmt::format("{} {} NULLS {}", g, r_.chance(50) ? "ASC" : "DESC", r_.chance(50) ? "FIRST" : "LAST");
        // The windows run over the groups, not the rows. For q0.k ascending with NULLS LAST the
        // counts 3, 2, 1, 1, 1 give running sums 3, 5, 6, 7, 8, and the NULL group, alone in its
        // partition, has rank 1.
        return fmt::format(
            "SELECT {0}, count(*), sum(count(*)) OVER (ORDER BY {1}), rank() OVER (PARTITION BY {0} "
            "IS NULL ORDER BY {1}) FROM a q0 GROUP BY {0}",
            g, order);
      }
      // A list casts to INT[2] only if it has two elements, and TRY_CAST turns the failure into
      // NULL, so the tests give false and true. The last column reads element 2, counted from 1,
      // which is q0.id.
      case 8:
        return fmt::format(
            "SELECT q0.id, TRY_CAST([q0.k, 1] AS INT[2]) IS NULL, TRY_CAST([q0.k] AS INT[2]) IS NULL, "
            "CAST([q0.k, q0.id] AS BIGINT[2])[2] FROM a q0");
      // Beside a longer list the shorter is filled up with NULL: [q0.k, q0.id, 3] with [q0.s]
      // gives three rows, the last two without s. The CASE has no ELSE, so it gives a NULL list
      // where k is 1 or NULL.
      default: {
        // unnest in the select list: rows multiply, calls side by side zip.
        auto list = [&] {
          return r_.pick(std::vector<std::string>{"[q0.k, q0.id]", "[q0.s]", "[q0.k, q0.id, 3]",
                                                  "CASE WHEN q0.k > 1 THEN [q0.id] END", "[q0.n, q0.k]"});
        };
        std::string second = r_.chance(50) ? ", unnest(" + list() + ")" : "";
        return fmt::format("SELECT q0.id, {}, unnest({}){} FROM a q0{}", expr(scope, comparable_kind(), 1), list(),
                           second, where(scope));
      }
    }
  }

  Rng r_;
};

// Differences the generator's queries may show by design, each with the reason:
// a query whose text holds the marker is compared only when both engines answer.
struct KnownDifference {
  const char* marker;
  const char* reason;
};

// The marker is matched as plain text, so it must be spelled exactly as edges() writes the
// expression.
inline const std::vector<KnownDifference> kKnownDifferences = {
    {"q0.n / q0.k", "integers divide to a truncated integer, as in PostgreSQL (DuckDB divides to a double)"},
};

// Refusals whose reason both engines must give: when DuckDB's error holds the text,
// the engine's must too.
inline const std::vector<std::string> kSameRefusals = {"aggregate function calls cannot be nested"};

// The queries of `seeds`, `per_seed` each, run in DuckDB and in the engine: every
// query DuckDB answers must be answered alike; the share DuckDB refuses must stay
// small (the generator is meant to write valid SQL).
inline void run(const std::vector<uint64_t>& seeds, size_t per_seed) {
  if (!duckdb_available()) GTEST_SKIP() << "node or @duckdb/node-api missing (npm ci in tests/interop)";
  std::vector<std::string> queries;
  for (uint64_t seed : seeds) {
    Generator g(seed);
    for (size_t i = 0; i < per_seed; ++i) queries.push_back(g.query());
  }
  // Answers are paired with queries by index, which is why the sizes must agree before the loop
  // reads expected[i].
  auto expected = run_duckdb(kSchema, queries);
  ASSERT_EQ(expected.size(), queries.size());
  ConfigOptions config;
  // Several partitions make the engine split and recombine its work, so joins, aggregates and
  // windows run through their partitioned paths on this tiny data.
  config.execution.target_partitions = 3;
  SessionContext ctx(config);
  for (const auto& s : kSchema) ctx.sql(s).collect();
  // Each query ends in one of compared, both_failed, refused_by_duckdb or overflow_unevaluated, or
  // is passed over as a known difference. failures counts on top of the first two.
  size_t compared = 0, refused_by_duckdb = 0, both_failed = 0, failures = 0, overflow_unevaluated = 0;
  for (size_t i = 0; i < queries.size(); ++i) {
    const auto& sql = queries[i];
    const KnownDifference* known = nullptr;
    for (const auto& k : kKnownDifferences)
      if (sql.find(k.marker) != std::string::npos) known = &k;
    std::vector<Row> got;
    std::optional<std::string> error;
    try {
      got = rows_of(ctx.sql(sql).collect());
    } catch (const std::exception& e) {
      error = e.what();
    }
    if (expected[i].error) {
      if (error) {
        ++both_failed;
        // An internal error is never the answer, nor another reason than DuckDB's.
        std::string diff = error->find("Internal error") != std::string::npos ? "engine failed: " + *error : "";
        for (const auto& r : kSameRefusals)
          if (expected[i].error->find(r) != std::string::npos && error->find(r) == std::string::npos)
            diff = "engine refused otherwise than with '" + r + "': " + *error;
        // The counter goes up for every failure, but just the first 25, counted together with the
        // row comparisons below, are printed. The total still shows in the final check.
        if (!diff.empty() && ++failures <= 25) ADD_FAILURE() << sql << "\n" << diff;
      } else {
        ++refused_by_duckdb;
      }
      continue;
    }
    // Placed after the refusal branch, so a marked query that DuckDB refuses is still checked
    // there. One that DuckDB answers leaves here and doesn't count as compared.
    if (known) continue;
    // Reached only when DuckDB gave an answer. Any other engine error falls through and is
    // reported as a failure.
    if (error && error->find("Arithmetic overflow") != std::string::npos) {
      // DuckDB leaves out expressions whose value cannot matter (x OR true, a CASE
      // branch of a constant NULL condition, filter terms after one that failed the
      // row); the engine evaluates them as written, and an overflow in them is an
      // error, as in PostgreSQL.
      ++overflow_unevaluated;
      continue;
    }
    ++compared;
    std::string diff = error ? "engine failed: " + *error : compare_rows(expected[i].rows, got, false);
    if (!diff.empty() && ++failures <= 25) ADD_FAILURE() << sql << "\n" << diff;
  }
  EXPECT_EQ(failures, 0u) << "of " << compared << " compared";
  // Both refusing (an overflow, a bad cast) counts as agreement; DuckDB refusing
  // what the engine answers is allowed (it is stricter in places) but rare.
  EXPECT_LE(refused_by_duckdb * 10, queries.size()) << "DuckDB refused " << refused_by_duckdb << " queries";
  // Guards against a run that passes by comparing little. Of 1000 queries at least 700 must reach
  // the comparison and at most 100 may be refused by DuckDB alone; shared failures, known
  // differences and tolerated overflows also use up the other 300.
  EXPECT_GE(compared * 10, queries.size() * 7) << compared << " of " << queries.size() << " compared";
  std::cout << fmt::format(
      "differential: {} queries, {} compared, {} failed in both, {} refused by DuckDB only, {} overflowing only in "
      "the engine\n",
      queries.size(), compared, both_failed, refused_by_duckdb, overflow_unevaluated);
}

}  // namespace engine::testing::differential

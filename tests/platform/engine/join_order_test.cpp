// Join order from estimated join sizes: the distinct counts of in-memory tables, the
// order the greedy reordering picks on a TPC-H-like join graph, and results that do
// not change with the order.

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <set>

#include "duckdb_oracle.h"
#include "platform/arrow/builder.h"
#include "platform/engine/catalog/catalog.h"
#include "platform/engine/optimizer/optimizer.h"
#include "platform/engine/session/session.h"

namespace engine {
// The file's own namespace: its helpers share a unit with other test files'.
namespace join_order_tests {
namespace {

using Column = std::vector<std::optional<int64_t>>;

// A table of Int64 columns, split into batches of `batch` rows over two partitions.
std::shared_ptr<MemTable> int_table(const std::vector<std::string>& names, const std::vector<Column>& cols,
                                    size_t batch = 1000) {
  std::vector<arrow::FieldPtr> fields;
  for (const auto& n : names) fields.push_back(arrow::field(n, arrow::int64(), true));
  auto schema = arrow::schema(fields);
  std::vector<std::vector<arrow::RecordBatchPtr>> parts(2);
  size_t rows = cols.empty() ? 0 : cols[0].size();
  for (size_t start = 0, k = 0; start < rows; start += batch, ++k) {
    size_t n = std::min(batch, rows - start);
    arrow::ArrayVector arrays;
    for (const auto& c : cols) {
      arrow::Int64Builder b;
      for (size_t i = start; i < start + n; ++i) {
        if (c[i])
          b.append(*c[i]);
        else
          b.append_null();
      }
      arrays.push_back(b.finish());
    }
    parts[k % 2].push_back(arrow::RecordBatch::make(schema, arrays, static_cast<int64_t>(n)));
  }
  return std::make_shared<MemTable>(schema, parts);
}

// ---- distinct counts ----------------------------------------------------------

TEST(DistinctCount, ExactForSmallTablesCloseForLargeOnes) {
  struct C {
    const char* what;
    size_t rows;
    size_t distinct;    // values cycle through 0..distinct-1 (scrambled)
    size_t null_every;  // every n-th row is null (0: none)
    double tolerance;   // relative
  };
  const C cases[] = {
      {"small, few values", 1000, 37, 0, 0},      {"small, unique", 5000, 5000, 0, 0},
      {"small, with nulls", 1000, 10, 2, 0},      {"all null", 100, 1, 1, 0},
      {"large, unique", 100000, 100000, 0, 0.03}, {"large, some values", 100000, 20000, 0, 0.03},
      {"large, few values", 100000, 25, 0, 0},    {"large, with nulls", 200000, 150000, 3, 0.03},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Column v(c.rows);
    std::set<int64_t> seen;
    for (size_t i = 0; i < c.rows; ++i) {
      if (c.null_every && i % c.null_every == 0) continue;
      auto x = static_cast<int64_t>((i % c.distinct) * 2654435761u % 4294967291u);
      v[i] = x;
      seen.insert(x);
    }
    auto t = int_table({"v", "k"}, {v, Column(c.rows, 7)});
    auto got = static_cast<double>(t->distinct_count(0));
    auto want = static_cast<double>(seen.size());
    if (c.tolerance == 0)
      EXPECT_EQ(got, want);
    else
      EXPECT_LE(std::abs(got - want), want * c.tolerance) << got << " vs " << want;
    EXPECT_EQ(t->distinct_count(1), 1u);
    auto st = t->statistics();
    ASSERT_TRUE(st && st->num_rows);
    EXPECT_EQ(*st->num_rows, c.rows);
    ASSERT_EQ(st->column_statistics.size(), 2u);
    EXPECT_EQ(st->column_statistics[0].distinct_count, t->distinct_count(0));
    EXPECT_EQ(st->column_statistics[1].distinct_count, 1u);
  }
}

TEST(DistinctCount, EmptyTablesAndInsertsRecount) {
  SessionContext ctx;
  ctx.sql("CREATE TABLE t (a BIGINT, b VARCHAR)").collect();
  ctx.sql("INSERT INTO t VALUES (1, 'x'), (2, 'x'), (2, NULL)").collect();
  auto t = std::dynamic_pointer_cast<const MemTable>(ctx.state()->table_provider("t"));
  ASSERT_TRUE(t);
  EXPECT_EQ(t->distinct_count(0), 2u);
  EXPECT_EQ(t->distinct_count(1), 1u);
  // The cached counts go with the content they were taken from.
  ctx.sql("INSERT INTO t VALUES (3, 'y'), (4, 'z')").collect();
  EXPECT_EQ(t->distinct_count(0), 4u);
  EXPECT_EQ(t->distinct_count(1), 3u);
  t->append(ctx.sql("SELECT CAST(9 AS BIGINT) AS a, 'q' AS b").collect(), true);
  EXPECT_EQ(t->distinct_count(0), 1u);
  EXPECT_EQ(t->statistics()->column_statistics[1].distinct_count, 1u);

  auto empty = int_table({"a"}, {Column{}});
  EXPECT_EQ(empty->distinct_count(0), 0u);
  EXPECT_EQ(empty->statistics()->num_rows, 0u);
}

// ---- join order -----------------------------------------------------------------

// TPC-H-like tables with its key distributions and proportions (customers times
// suppliers well above 25 times the line items): 5 regions, 25 nations, nation keys
// of suppliers and customers from all 25, unique customer, order and supplier keys.
void register_tpch_like(const SessionContext& ctx) {
  std::mt19937_64 rng(42);
  auto pick = [&](int64_t n) { return static_cast<int64_t>(rng() % static_cast<uint64_t>(n)); };
  const int64_t kSuppliers = 200, kCustomers = 3000, kOrders = 3000;
  ctx.sql("CREATE TABLE region (r_regionkey BIGINT, r_name VARCHAR)").collect();
  ctx.sql("INSERT INTO region VALUES (0, 'AFRICA'), (1, 'AMERICA'), (2, 'ASIA'), (3, 'EUROPE'), (4, 'MIDDLE EAST')")
      .collect();
  std::string nations = "INSERT INTO nation VALUES ";
  for (int i = 0; i < 25; ++i)
    nations += "(" + std::to_string(i) + ", 'N" + std::to_string(i) + "', " + std::to_string(i % 5) + "),";
  ctx.sql("CREATE TABLE nation (n_nationkey BIGINT, n_name VARCHAR, n_regionkey BIGINT)").collect();
  nations.pop_back();
  ctx.sql(nations).collect();
  Column s_key, s_nation;
  for (int64_t i = 0; i < kSuppliers; ++i) {
    s_key.push_back(i);
    s_nation.push_back(pick(25));
  }
  ctx.register_table("supplier", int_table({"s_suppkey", "s_nationkey"}, {s_key, s_nation}));
  Column c_key, c_nation;
  for (int64_t i = 0; i < kCustomers; ++i) {
    c_key.push_back(i);
    c_nation.push_back(pick(25));
  }
  ctx.register_table("customer", int_table({"c_custkey", "c_nationkey"}, {c_key, c_nation}));
  Column o_key, o_cust, o_year, l_order, l_supp, l_price;
  for (int64_t i = 0; i < kOrders; ++i) {
    o_key.push_back(i);
    o_cust.push_back(pick(kCustomers));
    o_year.push_back(1992 + pick(7));
    for (int k = 0; k < 4; ++k) {
      l_order.push_back(i);
      l_supp.push_back(pick(kSuppliers));
      l_price.push_back(1 + pick(1000));
    }
  }
  ctx.register_table("orders", int_table({"o_orderkey", "o_custkey", "o_year"}, {o_key, o_cust, o_year}));
  ctx.register_table("lineitem", int_table({"l_orderkey", "l_suppkey", "l_extendedprice"}, {l_order, l_supp, l_price}));
}

const char* const kQ5 =
    "SELECT n_name, sum(l_extendedprice) AS revenue FROM customer, orders, lineitem, supplier, nation, region "
    "WHERE c_custkey = o_custkey AND l_orderkey = o_orderkey AND l_suppkey = s_suppkey AND c_nationkey = "
    "s_nationkey AND s_nationkey = n_nationkey AND n_regionkey = r_regionkey AND r_name = 'ASIA' AND o_year = 1994 "
    "GROUP BY n_name ORDER BY n_name";

std::set<std::string> tables_under(const LogicalPlan& p) {
  std::set<std::string> out;
  if (p.kind == PlanKind::TableScan) out.insert(p.table_name);
  for (const auto& i : p.inputs) {
    auto s = tables_under(*i);
    out.insert(s.begin(), s.end());
  }
  return out;
}

// The table sets of every join, lowest first.
void join_sets(const LogicalPlan& p, std::vector<std::set<std::string>>& out) {
  for (const auto& i : p.inputs) join_sets(*i, out);
  if (p.kind == PlanKind::Join || p.kind == PlanKind::CrossJoin) out.push_back(tables_under(p));
}

LogicalPlanPtr optimized_plan(const SessionContext& ctx, const std::string& sql) {
  const auto& st = *ctx.state();
  return st.optimize(st.create_logical_plan(sql));
}

std::vector<OptimizerRulePtr> rules_without(const std::string& name) {
  std::vector<OptimizerRulePtr> out;
  for (const auto& r : default_optimizer_rules())
    if (r->name() != name) out.push_back(r);
  return out;
}

// The table sets of the joins of the optimized plan of `sql` over the TPC-H-like
// tables, and the plan's text.
struct Joins {
  std::vector<std::set<std::string>> sets;
  std::string text;
};

Joins optimized_joins(const char* sql) {
  SessionContext ctx;
  register_tpch_like(ctx);
  auto plan = optimized_plan(ctx, sql);
  Joins j;
  join_sets(*plan, j.sets);
  j.text = plan->display_indent();
  return j;
}

TEST(JoinOrder, Q5JoinsSuppliersAndCustomersOnlyThroughTheirOrders) {
  auto [joins, text] = optimized_joins(kQ5);
  ASSERT_EQ(joins.size(), 5u) << text;
  for (const auto& j : joins) {
    if (j.count("supplier") && j.count("customer")) {
      EXPECT_TRUE(j.count("lineitem") && j.count("orders")) << text;
    }
  }
  // The first join is of the smallest inputs: region and its nations.
  EXPECT_EQ(joins[0], (std::set<std::string>{"nation", "region"})) << text;
  EXPECT_EQ(text.find("Cross Join"), std::string::npos) << text;
}

// Two nations, each filtering one side: suppliers with their lines, customers with
// their orders.
const char* const kQ7 =
    "SELECT n1.n_name, n2.n_name, count(*), sum(l_extendedprice) FROM supplier, lineitem, orders, customer, nation n1, "
    "nation n2 WHERE s_suppkey = l_suppkey AND o_orderkey = l_orderkey AND c_custkey = o_custkey AND s_nationkey = "
    "n1.n_nationkey AND c_nationkey = n2.n_nationkey AND ((n1.n_name = 'N1' AND n2.n_name = 'N2') OR (n1.n_name = "
    "'N2' AND n2.n_name = 'N1')) GROUP BY n1.n_name, n2.n_name";

TEST(JoinOrder, Q7JoinsOrdersWithTheirCustomersBeforeTheirLines) {
  auto [joins, text] = optimized_joins(kQ7);
  ASSERT_EQ(joins.size(), 5u) << text;
  // Orders meet the customers of one nation, and the lines the suppliers of the
  // other, before lines and orders are joined: neither side's join output is the
  // table the other side's large input probes.
  for (const auto& side : {std::set<std::string>{"customer", "nation", "orders"},
                           std::set<std::string>{"lineitem", "nation", "supplier"}}) {
    EXPECT_NE(std::find(joins.begin(), joins.end(), side), joins.end()) << text;
  }
}

TEST(JoinOrder, ResultsDoNotDependOnTheOrder) {
  SessionContext with, without;
  for (auto* ctx : {&with, &without}) {
    register_tpch_like(*ctx);
    // Chains of equalities over keys with nulls and another type.
    ctx->sql("CREATE TABLE a (x BIGINT, i INT)").collect();
    ctx->sql("INSERT INTO a VALUES (1, 1), (2, 2), (NULL, 3), (3, NULL), (3, 3)").collect();
    ctx->sql("CREATE TABLE b (y BIGINT, j INT)").collect();
    ctx->sql("INSERT INTO b VALUES (1, 1), (3, 3), (NULL, NULL), (3, 2)").collect();
    ctx->sql("CREATE TABLE c (z BIGINT, k BIGINT)").collect();
    ctx->sql("INSERT INTO c VALUES (3, 3), (1, 2), (NULL, 1), (1, NULL), (3, 1)").collect();
  }
  without.state()->set_optimizer_rules(rules_without("join_reorder"));
  const char* const queries[] = {
      kQ5,
      kQ7,
      // Two like halves, each cut down by its own filter, that meet on one key.
      "SELECT count(*), sum(l1.l_extendedprice) FROM lineitem l1, orders o1, customer c1, lineitem l2, orders o2, "
      "customer c2 WHERE l1.l_orderkey = o1.o_orderkey AND o1.o_custkey = c1.c_custkey AND l2.l_orderkey = "
      "o2.o_orderkey AND o2.o_custkey = c2.c_custkey AND c1.c_nationkey = 3 AND c2.c_nationkey = 4 AND l1.l_suppkey = "
      "l2.l_suppkey",
      // The same graph without the region filter, and a chain with a non-equality.
      "SELECT n_name, count(*), sum(l_extendedprice) FROM customer, orders, lineitem, supplier, nation WHERE "
      "c_custkey = o_custkey AND l_orderkey = o_orderkey AND l_suppkey = s_suppkey AND c_nationkey = s_nationkey AND "
      "s_nationkey = n_nationkey GROUP BY n_name",
      "SELECT count(*), sum(o_year) FROM lineitem, orders, customer WHERE l_orderkey = o_orderkey AND o_custkey = "
      "c_custkey AND c_nationkey < l_suppkey % 25",
      // Expressions as keys: no distinct counts to go by.
      "SELECT count(*) FROM supplier, customer, nation WHERE s_nationkey + 0 = n_nationkey AND c_nationkey * 1 = "
      "n_nationkey AND c_custkey < 100",
      // Implied equalities: x = z through y, i = k across types.
      "SELECT x, y, z, i, j, k FROM a, b, c WHERE x = y AND y = z AND i = k",
      "SELECT x, z, i, j FROM c, a, b, nation WHERE x = y AND z = y AND i = j AND n_nationkey = z AND j = k",
  };
  for (const auto* q : queries) {
    SCOPED_TRACE(q);
    auto a = testing::rows_of(with.sql(q).collect());
    auto b = testing::rows_of(without.sql(q).collect());
    EXPECT_FALSE(a.empty());
    auto diff = testing::compare_rows(b, a, false);
    EXPECT_TRUE(diff.empty()) << diff;
  }
}

// Long chains of joins, a star on one key and a path through every input: planning
// them weighed each join within the chain as a chain of its own again, a power of
// the length more work (a star of 100 inputs took minutes).
TEST(JoinOrder, LongChainsArePlannedAndAnswered) {
  SessionContext ctx;
  const int kInputs = 150;
  std::string star = "SELECT count(*), sum(t.a) FROM (VALUES (1), (2), (3)) t(a)";
  std::string path = "SELECT count(*) FROM (VALUES (1), (2), (3)) t(a)";
  for (int i = 0; i < kInputs; ++i) {
    auto name = "t" + std::to_string(i);
    // Inputs of one to three rows, so the estimates differ and the order is weighed.
    std::string values = i % 3 == 0 ? "(1), (2)" : i % 3 == 1 ? "(2), (1), (4)" : "(1), (2), (5)";
    star += " JOIN (VALUES " + values + ") " + name + "(b) ON t.a = " + name + ".b";
    path += " JOIN (VALUES " + values + ") " + name + "(b) ON " +
            (i == 0 ? std::string("t.a") : "t" + std::to_string(i - 1) + ".b") + " = " + name + ".b";
  }
  for (const auto& [sql, want] :
       {std::pair{star, "SELECT 2::BIGINT, 3::BIGINT"}, std::pair{path, "SELECT 2::BIGINT"}}) {
    auto diff = testing::compare_rows(testing::rows_of(ctx.sql(want).collect()),
                                      testing::rows_of(ctx.sql(sql).collect()), false);
    EXPECT_TRUE(diff.empty()) << diff;
  }
}

}  // namespace
}  // namespace join_order_tests
}  // namespace engine

/*
 * Generates the tables in memory at small scale factors and checks them with GoogleTest, row by
 * row. The tests call tpch::generate, pick tables by name and walk their rows through small typed
 * accessors, so the expectations read like column names. Money is compared as whole cents, which
 * keeps those sums exact. The cross-table tests first load one table into a map or set and then
 * probe it with the rows of another, so the order of the passes matters.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>

#include "platform/arrow/array.h"
#include "platform/arrow/display.h"
#include "tpch_gen.h"

namespace {

using arrow::Int128;

// The result refers into the vector passed in, so that vector must outlive it. An unknown name
// throws, which fails the test that asked.
const tpch::Table& table(const std::vector<tpch::Table>& tables, const std::string& name) {
  for (const auto& t : tables) {
    if (t.name == name) return t;
  }
  throw std::runtime_error("no table " + name);
}

// Calls fn(batch, row) for every row of the table.
template <class Fn>
void each_row(const tpch::Table& t, Fn fn) {
  // Rows are visited in batch order, then row order. The checks for rising order keys and
  // consecutive line numbers depend on this.
  for (const auto& b : t.batches) {
    for (int64_t r = 0; r < b->num_rows(); ++r) fn(*b, r);
  }
}

int64_t i64(const arrow::RecordBatch& b, const char* col, int64_t r) {
  return b.column_by_name(col)->as<arrow::Int64Array>().value(r);
}
int32_t i32(const arrow::RecordBatch& b, const char* col, int64_t r) {
  return b.column_by_name(col)->as<arrow::Int32Array>().value(r);
}
// Returns the unscaled decimal: with two decimal places, 1.00 comes back as 100. DECIMAL(15,2) has
// at most 15 digits, so the narrowing to 64 bits loses nothing.
int64_t cents(const arrow::RecordBatch& b, const char* col, int64_t r) {
  return static_cast<int64_t>(b.column_by_name(col)->as<arrow::Decimal128Array>().value(r));
}
std::string str(const arrow::RecordBatch& b, const char* col, int64_t r) {
  return std::string(b.column_by_name(col)->as<arrow::StringArray>().value(r));
}

// Gives a day count, the unit Date32 columns hold, so dates can be compared and subtracted as
// plain integers.
int32_t day(int y, unsigned m, unsigned d) { return static_cast<int32_t>(arrow::days_from_civil(y, m, d)); }

TEST(TpchGen, CardinalitiesFollowTheScaleFactor) {
  // The braces fill GenOptions in order: scale, money_as_double, threads.
  auto tables = tpch::generate({0.01, false, 2});
  EXPECT_EQ(table(tables, "region").num_rows(), 5);
  EXPECT_EQ(table(tables, "nation").num_rows(), 25);
  EXPECT_EQ(table(tables, "supplier").num_rows(), 100);
  EXPECT_EQ(table(tables, "customer").num_rows(), 1500);
  EXPECT_EQ(table(tables, "orders").num_rows(), 15000);
  EXPECT_EQ(table(tables, "part").num_rows(), 2000);
  EXPECT_EQ(table(tables, "partsupp").num_rows(), 8000);
  // 1 to 7 lines an order, 4 on average.
  int64_t lines = table(tables, "lineitem").num_rows();
  // The line count is random, so it is held to a band of 5% around 4 per order: between 57,000 and
  // 63,000 for 15,000 orders.
  EXPECT_GT(lines, 15000 * 38 / 10);
  EXPECT_LT(lines, 15000 * 42 / 10);
  EXPECT_EQ(tpch::order_count(1), 1'500'000);
  EXPECT_EQ(tpch::customer_count(1), 150'000);
  EXPECT_EQ(tpch::supplier_count(1), 10'000);
}

TEST(TpchGen, SameRowsWhateverTheThreadCount) {
  auto one = tpch::generate({0.005, false, 1});
  auto many = tpch::generate({0.005, false, 5});
  ASSERT_EQ(one.size(), many.size());
  for (size_t t = 0; t < one.size(); ++t) {
    // Batch boundaries must match too, not just the rows, because the columns are compared batch
    // by batch. The assertion also keeps the index into the second run in range.
    ASSERT_EQ(one[t].batches.size(), many[t].batches.size()) << one[t].name;
    for (size_t b = 0; b < one[t].batches.size(); ++b) {
      for (int c = 0; c < one[t].batches[b]->num_columns(); ++c) {
        EXPECT_TRUE(one[t].batches[b]->column(c)->equals(*many[t].batches[b]->column(c)))
            << one[t].name << " batch " << b << " column " << c;
      }
    }
  }
}

TEST(TpchGen, NationsAndRegionsAreTpchs) {
  auto tables = tpch::generate({0.001, false, 1});
  std::map<int64_t, std::string> regions;
  each_row(table(tables, "region"), [&](const auto& b, int64_t r) { regions[i64(b, "r_regionkey", r)] = str(b, "r_name", r); });
  std::set<std::string> asia;
  each_row(table(tables, "nation"), [&](const auto& b, int64_t r) {
    if (regions.at(i64(b, "n_regionkey", r)) == "ASIA") asia.insert(str(b, "n_name", r));
  });
  EXPECT_EQ(asia, (std::set<std::string>{"CHINA", "INDIA", "INDONESIA", "JAPAN", "VIETNAM"}));
}

TEST(TpchGen, OrdersAndLinesKeepTpchsDomainsAndAgree) {
  const double sf = 0.01;
  auto tables = tpch::generate({sf, false, 3});
  const int32_t current = day(1995, 6, 17);
  struct Order {
    int32_t date;
    std::string status;
    int64_t total;
    // These start at zero when an order is stored with only its first three fields, and the
    // lineitem pass then adds to them.
    int64_t lines = 0, shipped = 0, sum = 0, last_line = 0;
  };
  std::map<int64_t, Order> orders;
  int64_t previous = 0;
  std::set<std::string> segments, priorities;
  each_row(table(tables, "customer"), [&](const auto& b, int64_t r) { segments.insert(str(b, "c_mktsegment", r)); });
  EXPECT_EQ(segments, (std::set<std::string>{"AUTOMOBILE", "BUILDING", "FURNITURE", "HOUSEHOLD", "MACHINERY"}));
  each_row(table(tables, "orders"), [&](const auto& b, int64_t r) {
    int64_t key = i64(b, "o_orderkey", r);
    // Starting from 0, a strict increase also proves that the keys are positive and unique.
    EXPECT_GT(key, previous);
    previous = key;
    int64_t cust = i64(b, "o_custkey", r);
    EXPECT_NE(cust % 3, 0);
    EXPECT_GE(cust, 1);
    EXPECT_LE(cust, tpch::customer_count(sf));
    int32_t date = b.column_by_name("o_orderdate")->template as<arrow::Date32Array>().value(r);
    EXPECT_GE(date, day(1992, 1, 1));
    EXPECT_LE(date, day(1998, 8, 2));
    priorities.insert(str(b, "o_orderpriority", r));
    orders[key] = {date, str(b, "o_orderstatus", r), cents(b, "o_totalprice", r)};
  });
  EXPECT_EQ(priorities.size(), 5u);
  // A repeated key would overwrite its map entry and leave the map smaller than the table.
  EXPECT_EQ(table(tables, "orders").num_rows(), static_cast<int64_t>(orders.size()));

  std::map<std::string, int64_t> flags;
  each_row(table(tables, "lineitem"), [&](const auto& b, int64_t r) {
    auto it = orders.find(i64(b, "l_orderkey", r));
    // A failed ASSERT here returns from the lambda only: the row is skipped before the end
    // iterator is dereferenced, and the walk goes on.
    ASSERT_NE(it, orders.end());
    Order& o = it->second;
    // The counter belongs to the order, so each order's lines must be numbered 1, 2, 3 and so on
    // in row order.
    EXPECT_EQ(i32(b, "l_linenumber", r), ++o.last_line);
    int64_t qty = cents(b, "l_quantity", r), price = cents(b, "l_extendedprice", r);
    int64_t disc = cents(b, "l_discount", r), tax = cents(b, "l_tax", r);
    // Quantities also carry two decimals, so 1 to 50 whole units appear as 100 to 5000.
    EXPECT_EQ(qty % 100, 0);
    EXPECT_GE(qty, 100);
    EXPECT_LE(qty, 5000);
    EXPECT_GE(disc, 0);
    EXPECT_LE(disc, 10);
    EXPECT_GE(tax, 0);
    EXPECT_LE(tax, 8);
    int64_t part = i64(b, "l_partkey", r);
    // Unit price in cents comes from the part key alone. Part 1234 gives 90000 + 123 + 23400 =
    // 113523, so a quantity of 2 costs 227046.
    EXPECT_EQ(price, qty / 100 * (90000 + (part / 10) % 20001 + 100 * (part % 1000)));
    int64_t supp = i64(b, "l_suppkey", r);
    EXPECT_GE(supp, 1);
    EXPECT_LE(supp, tpch::supplier_count(sf));
    auto date = [&](const char* col) { return b.column_by_name(col)->template as<arrow::Date32Array>().value(r); };
    int32_t ship = date("l_shipdate"), commit = date("l_commitdate"), receipt = date("l_receiptdate");
    EXPECT_GE(ship - o.date, 1);
    EXPECT_LE(ship - o.date, 121);
    EXPECT_GE(commit - o.date, 30);
    EXPECT_LE(commit - o.date, 90);
    EXPECT_GE(receipt - ship, 1);
    EXPECT_LE(receipt - ship, 30);
    std::string flag = str(b, "l_returnflag", r), status = str(b, "l_linestatus", r);
    // A line shipped on the cutoff day itself counts as "F".
    EXPECT_EQ(status, ship > current ? "O" : "F");
    if (receipt <= current) {
      EXPECT_TRUE(flag == "R" || flag == "A") << flag;
    } else {
      EXPECT_EQ(flag, "N");
    }
    ++flags[flag];
    ++o.lines;
    o.shipped += status == "F";
    // Rounds half up to a cent after the discount and again after the tax, per line. Price 113523
    // with discount 5 and tax 8 becomes 107847, then 116475.
    o.sum += ((price * (100 - disc) + 50) / 100 * (100 + tax) + 50) / 100;
  });
  EXPECT_GT(flags["R"], 0);
  EXPECT_GT(flags["A"], 0);
  EXPECT_GT(flags["N"], 0);
  for (const auto& [key, o] : orders) {
    // An order without lines would have shipped == lines at 0 and pass for "F", so this is checked
    // first.
    ASSERT_GE(o.lines, 1) << key;
    EXPECT_LE(o.lines, 7) << key;
    // "F" when all lines are shipped by the cutoff, "O" when none are, "P" for a mix.
    EXPECT_EQ(o.status, o.shipped == o.lines ? "F" : o.shipped == 0 ? "O" : "P") << key;
    EXPECT_EQ(o.total, o.sum) << key;
  }
}

// Queries join lineitem with partsupp on (part, supplier) and with part on the part:
// every line must find its partsupp row, and prices follow the part's retail price.
TEST(TpchGen, LinesComeFromPartsAndTheirSuppliers) {
  const double sf = 0.01;
  auto tables = tpch::generate({sf, false, 2});
  std::map<int64_t, int64_t> retail;
  std::set<std::string> types;
  each_row(table(tables, "part"), [&](const auto& b, int64_t r) {
    retail[i64(b, "p_partkey", r)] = cents(b, "p_retailprice", r);
    types.insert(str(b, "p_type", r));
    std::string name = str(b, "p_name", r);
    // Four spaces means a name of five words.
    EXPECT_EQ(std::count(name.begin(), name.end(), ' '), 4) << name;
    EXPECT_GE(i32(b, "p_size", r), 1);
    EXPECT_LE(i32(b, "p_size", r), 50);
  });
  EXPECT_EQ(static_cast<int64_t>(retail.size()), tpch::part_count(sf));
  EXPECT_EQ(types.size(), 150u);
  std::set<std::pair<int64_t, int64_t>> pairs;
  std::map<int64_t, int> per_part;
  each_row(table(tables, "partsupp"), [&](const auto& b, int64_t r) {
    int64_t part = i64(b, "ps_partkey", r), supp = i64(b, "ps_suppkey", r);
    // insert reports false for a pair already present, so a supplier listed twice for one part
    // fails here.
    EXPECT_TRUE(pairs.insert({part, supp}).second) << part << " " << supp;
    ++per_part[part];
    EXPECT_GE(supp, 1);
    EXPECT_LE(supp, tpch::supplier_count(sf));
  });
  for (const auto& [part, n] : per_part) EXPECT_EQ(n, 4) << part;
  each_row(table(tables, "lineitem"), [&](const auto& b, int64_t r) {
    int64_t part = i64(b, "l_partkey", r);
    EXPECT_TRUE(pairs.count({part, i64(b, "l_suppkey", r)})) << part;
    // The quantity is brought back to whole units before multiplying. A part missing from the part
    // table makes at() throw.
    EXPECT_EQ(cents(b, "l_extendedprice", r), cents(b, "l_quantity", r) / 100 * retail.at(part));
  });
}

TEST(TpchGen, DoubleMoneyHoldsTheDecimalValues) {
  auto dec = tpch::generate({0.002, false, 1});
  auto dbl = tpch::generate({0.002, true, 1});
  const auto& d = table(dec, "lineitem");
  const auto& f = table(dbl, "lineitem");
  ASSERT_EQ(d.batches.size(), f.batches.size());
  for (size_t b = 0; b < d.batches.size(); ++b) {
    for (const char* col : {"l_quantity", "l_extendedprice", "l_discount", "l_tax"}) {
      const auto& x = d.batches[b]->column_by_name(col)->as<arrow::Decimal128Array>();
      const auto& y = f.batches[b]->column_by_name(col)->as<arrow::Float64Array>();
      for (int64_t r = 0; r < x.length(); ++r) {
        // The comparison is exact, with no tolerance: 5 cents must be the very double that 5 /
        // 100.0 yields.
        EXPECT_EQ(static_cast<double>(static_cast<int64_t>(x.value(r))) / 100.0, y.value(r)) << col;
      }
    }
  }
}

}  // namespace

#pragma once

// A deterministic generator of the eight TPC-H tables (region, nation, supplier,
// customer, orders, lineitem, part, partsupp) at a given scale factor, as Arrow record batches.
//
// Cardinalities follow TPC-H: 5 regions, 25 nations, 10,000 x SF suppliers,
// 150,000 x SF customers, 1,500,000 x SF orders with 1 to 7 lines each (about
// 6,000,000 x SF lineitem rows), 200,000 x SF parts
// with four suppliers each in partsupp (the suppliers lineitem draws from). Value domains follow TPC-H's too (see README.md):
// order dates 1992-01-01 .. 1998-08-02, ship/commit/receipt dates derived from them,
// return flag and line status consistent with those dates against 1995-06-17,
// quantities 1-50, discounts 0.00-0.10, taxes 0.00-0.08, prices from the part key,
// sparse order keys, only two customers in three with orders, the five market
// segments and order priorities, nation and region names and keys as TPC-H defines.
// Text columns (addresses, comments) are drawn from a fixed pool of words; the rows
// are not dbgen's byte for byte.
//
// Every row is drawn from a random stream seeded by the table and the row (or, for
// orders and lineitem, the order), so the output depends only on the scale factor,
// never on the thread count.

#include <cstdint>
#include <string>
#include <vector>

#include "platform/arrow/record_batch.h"

namespace tpch {

struct GenOptions {
  double scale = 1.0;
  // Money columns (prices, balances, discounts, taxes, quantities) as DOUBLE instead
  // of DECIMAL(15,2).
  bool money_as_double = false;
  int threads = 1;
};

struct Table {
  std::string name;
  arrow::SchemaPtr schema;
  std::vector<arrow::RecordBatchPtr> batches;  // in key order
  int64_t num_rows() const;
};

// The eight tables, in the order region, nation, supplier, customer, orders, lineitem,
// part, partsupp.
std::vector<Table> generate(const GenOptions& options);

// Row counts at a scale factor (at least one row each).
int64_t supplier_count(double scale);
int64_t customer_count(double scale);
int64_t order_count(double scale);
int64_t part_count(double scale);

// The dbgen-style sparse order key of the i-th order (i from 0).
int64_t order_key(int64_t i);

}  // namespace tpch

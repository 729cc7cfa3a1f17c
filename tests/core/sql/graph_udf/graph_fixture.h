/*
 * Runs SQL over small edge tables and turns the Arrow answers into plain vectors and pairs that
 * tests can compare. A test creates a GraphSession, registers its rows with edges, queries with
 * column, and hands the resulting array to the reader that matches the aggregate's result type.
 * The table has to be registered before a query names it, and the context inside the session is
 * the only state carried between calls. The readers all go through row_values, which selects the
 * list held by one result row.
 */
#pragma once

// A session holding the database's own functions, edge tables registered as memory
// tables (whole, or one row per partition so that partial states are merged), and
// readers of the graph aggregates' result values.

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/sql/udf/registry.h"
#include "platform/arrow/array.h"
#include "platform/arrow/builder.h"
#include "platform/arrow/compute/selection.h"
#include "platform/arrow/record_batch.h"
#include "platform/base/error.h"
#include "platform/engine/catalog/catalog.h"
#include "platform/engine/session/session.h"

namespace vedirivire::core::sql::graph_test {

using NodeId = std::uint64_t;
using NodeScores = std::vector<std::pair<NodeId, double>>;
using Lists = std::vector<std::vector<NodeId>>;
using Pairs = std::vector<std::pair<NodeId, NodeId>>;

// The weight may be left out: {1, 2, 3} sets g to 1, s to 2 and d to 3, with w at 1.0.
struct EdgeRow {
  std::int64_t g;
  std::int64_t s;
  std::int64_t d;
  double w = 1.0;
};

class GraphSession {
 public:
  // Registration happens before any query can run, so the graph aggregates can be called by name
  // from the first statement.
  GraphSession() { udf::register_own_functions(ctx_); }

  // Table `name` (g, s, d, w); with `split` every row is its own partition.
  void edges(const std::string& name, const std::vector<EdgeRow>& rows, bool split = false) {
    auto schema = arrow::schema({std::make_shared<arrow::Field>("g", arrow::int64()),
                                 std::make_shared<arrow::Field>("s", arrow::int64()),
                                 std::make_shared<arrow::Field>("d", arrow::int64()),
                                 std::make_shared<arrow::Field>("w", arrow::float64())});
    // Copies the rows from index from up to but not including to. The arrays must be passed in the
    // order of the schema fields.
    auto batch_of = [&](std::size_t from, std::size_t to) {
      arrow::Int64Builder g, s, d;
      arrow::Float64Builder w;
      for (std::size_t i = from; i < to; ++i) {
        g.append(rows[i].g);
        s.append(rows[i].s);
        d.append(rows[i].d);
        w.append(rows[i].w);
      }
      return arrow::RecordBatch::make(schema, {g.finish(), s.finish(), d.finish(), w.finish()});
    };
    std::vector<std::vector<arrow::RecordBatchPtr>> partitions;
    // Three rows give three partitions when split and one otherwise. With no rows, split yields no
    // partition at all, while the whole form still yields one empty batch.
    if (split) {
      for (std::size_t i = 0; i < rows.size(); ++i) partitions.push_back({batch_of(i, i + 1)});
    } else {
      partitions.push_back({batch_of(0, rows.size())});
    }
    // Removing the old table first lets a test register the same name again with other rows.
    ctx_.deregister_table(name);
    ctx_.register_table(name, std::make_shared<engine::MemTable>(schema, partitions));
  }

  // Column 0 of the result, all batches joined.
  arrow::ArrayPtr column(const std::string& sql) const {
    auto batches = ctx_.sql(sql).collect();
    arrow::ArrayVector parts;
    for (const auto& b : batches) parts.push_back(b->column(0));
    // An answer without a single batch is reported as a test failure, with the query as its
    // message.
    EXPECT_FALSE(parts.empty()) << sql;
    return parts.size() == 1 ? parts[0] : arrow::compute::concat(parts);
  }

  std::string error(const std::string& sql) const {
    try {
      // column also collects the result, so errors raised while planning and while running are
      // both caught.
      column(sql);
    } catch (const base::Error& e) {
      return e.what();
    }
    return "no error";
  }

  const engine::SessionContext& ctx() const { return ctx_; }

 private:
  engine::SessionContext ctx_;
};

inline arrow::ArrayPtr row_values(const arrow::Array& list, std::int64_t row) {
  return list.as<arrow::ListArray>().value_slice(row);
}

// Row 0 is the default because an aggregate without GROUP BY answers with a single row.
inline std::vector<NodeId> u64s(const arrow::Array& list, std::int64_t row = 0) {
  auto v = row_values(list, row);
  std::vector<NodeId> out;
  for (std::int64_t i = 0; i < v->length(); ++i) out.push_back(v->as<arrow::UInt64Array>().value(i));
  return out;
}

// Expects a list of structs with an unsigned node id first and a floating-point score second.
inline NodeScores node_scores(const arrow::Array& list, std::int64_t row = 0) {
  auto v = row_values(list, row);
  const auto& st = v->as<arrow::StructArray>();
  auto nodes = st.field(0);
  auto scores = st.field(1);
  NodeScores out;
  for (std::int64_t i = 0; i < st.length(); ++i) {
    out.emplace_back(nodes->as<arrow::UInt64Array>().value(i), scores->as<arrow::Float64Array>().value(i));
  }
  return out;
}

// Like node_scores, but both struct fields must be unsigned integers.
inline Pairs pairs(const arrow::Array& list, std::int64_t row = 0) {
  auto v = row_values(list, row);
  const auto& st = v->as<arrow::StructArray>();
  Pairs out;
  for (std::int64_t i = 0; i < st.length(); ++i) {
    out.emplace_back(st.field(0)->as<arrow::UInt64Array>().value(i), st.field(1)->as<arrow::UInt64Array>().value(i));
  }
  return out;
}

// Inner lists as given, the outer list sorted (its order is not part of the result).
inline Lists sorted_lists(const arrow::Array& list, std::int64_t row = 0) {
  auto v = row_values(list, row);
  Lists out;
  // The selected row is itself an array of lists, so u64s reads its inner list i as if it were a
  // result row.
  for (std::int64_t i = 0; i < v->length(); ++i) out.push_back(u64s(*v, i));
  std::sort(out.begin(), out.end());
  return out;
}

// Keeps the outer order, for results whose order is to be checked as well.
inline Lists lists(const arrow::Array& list, std::int64_t row = 0) {
  auto v = row_values(list, row);
  Lists out;
  for (std::int64_t i = 0; i < v->length(); ++i) out.push_back(u64s(*v, i));
  return out;
}

}  // namespace vedirivire::core::sql::graph_test

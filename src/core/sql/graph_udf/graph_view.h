#pragma once

// What every graph aggregate shares: the edge columns collected per group
// (`GraphAccumulatorBase`), the readers of scalar arguments, the conversion of any
// column into u64 node ids, the backing modes of stored graphs and the loading of a
// stored graph, plus the function object all graph aggregates are built on.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/graph/graph_view.h"
#include "core/graph_algo/algorithm_graph.h"
#include "core/sql/udf/own_function.h"
#include "platform/arrow/array.h"
#include "platform/engine/common/cancel.h"
#include "platform/engine/common/scalar.h"
#include "platform/engine/functions/udf.h"

namespace engine {
class SessionState;
class DebugStruct;
}

namespace vedirivire::core::sql::graph_udf {

using graph_algo::AlgorithmGraph;
using graph_algo::AlgorithmGraphPtr;
using graph_algo::NodeId;

// How a stored graph is held (the graph views' own modes).
using GraphBackingMode = graph::graph_view::GraphBackingMode;
// Trimmed, ASCII-lower-cased: in-memory / out-of-core / cached in their spellings;
// every other text (the empty one included) is Auto.
inline GraphBackingMode parse_backing_mode(std::string_view text) {
  return graph::graph_view::parse_graph_backing_mode(text);
}
std::string_view backing_mode_name(GraphBackingMode mode);

// Loads the stored graph a `graph_uri` names, restricted (when seeds are given)
// to what the algorithm can reach from them within `hops`. Fails with a message
// the caller puts after "graph_view failed: ".
using StoredGraphLoader = std::function<AlgorithmGraphPtr(const std::string& graph_uri, GraphBackingMode mode,
                                                          const std::vector<NodeId>& seeds, std::uint32_t hops)>;
using StoredGraphLoaderPtr = std::shared_ptr<const StoredGraphLoader>;

// The loader of a session: `graph_uri` is a table's name ("t", "s.t" or "c.s.t") or
// a location that graph_scan::open_by_uri accepts (a table of the session, a table
// of the warehouse in a schema the catalog shows, an Iceberg REST catalog table
// when `remote_catalogs` holds true); any other location is refused, so SQL text
// cannot make the server open arbitrary storage. Holds the state weakly: the state
// holds the functions that hold the loader.
StoredGraphLoaderPtr session_graph_loader(std::weak_ptr<const engine::SessionState> state,
                                          std::shared_ptr<const std::atomic<bool>> remote_catalogs = nullptr);

// Any argument column as u64 node ids; nulls where a value does not convert.
arrow::ArrayPtr to_u64_column(const arrow::ArrayPtr& column);
// The node ids of the array's non-null elements; none when its elements are no
// node ids.
std::vector<NodeId> node_ids_of(const arrow::ArrayPtr& elements);

// Scalar arguments from one row; absent for a null row or a type the reader does
// not take.
std::optional<std::uint64_t> read_u64_arg(const arrow::Array& column, std::int64_t row);
std::optional<double> read_f64_arg(const arrow::Array& column, std::int64_t row);
std::optional<float> read_f32_arg(const arrow::Array& column, std::int64_t row);
std::vector<NodeId> read_u64_list_arg(const arrow::ArrayPtr& column, std::int64_t row);
// The same on row 0 of argument `pos`, absent when there is no such column or it
// has no rows.
std::optional<std::uint64_t> first_u64(const arrow::ArrayVector& args, std::size_t pos);
std::optional<double> first_f64(const arrow::ArrayVector& args, std::size_t pos);
std::optional<float> first_f32(const arrow::ArrayVector& args, std::size_t pos);
std::optional<bool> first_bool(const arrow::ArrayVector& args, std::size_t pos);

// A count given as a u64 argument, as the algorithms take it. Counts of 2^32 or
// more (a negative number read as unsigned) would run for billions of rounds;
// they are refused.
std::uint32_t checked_count(std::uint64_t value, std::string_view what);

// All values of UInt64 chunks in order.
std::vector<NodeId> concat_edge_chunks(const arrow::ArrayVector& chunks);

class GraphAccumulatorBase {
 public:
  explicit GraphAccumulatorBase(StoredGraphLoaderPtr loader = nullptr) : loader_(std::move(loader)) {}

  // Collects columns 0 and 1 as edges (rows with a null end dropped) and takes
  // `graph_uri` / `mode` from row 0 of their positions once.
  void update_batch(const arrow::ArrayVector& values, std::optional<std::size_t> uri_pos,
                    std::optional<std::size_t> mode_pos);
  void merge_batch(const arrow::ArrayVector& states, std::optional<std::size_t> uri_pos,
                   std::optional<std::size_t> mode_pos);
  std::vector<engine::ScalarValue> state() const;
  static arrow::FieldVector state_fields();
  static bool state_has_edges(const arrow::ArrayVector& states);

  // Collected edges in collection order (chunk pairs, rows within), stopping at
  // the end of the shorter chunk of a pair.
  template <class F>
  void for_each_edge(F&& f) const {
    std::uint64_t ordinal = 0;
    for (std::size_t c = 0; c < source_chunks_.size() && c < target_chunks_.size(); ++c) {
      if (source_chunks_[c]->type_id() != arrow::Type::UInt64 || target_chunks_[c]->type_id() != arrow::Type::UInt64) {
        return;
      }
      const auto& s = static_cast<const arrow::UInt64Array&>(*source_chunks_[c]);
      const auto& t = static_cast<const arrow::UInt64Array&>(*target_chunks_[c]);
      const std::int64_t n = std::min(s.length(), t.length());
      for (std::int64_t r = 0; r < n; ++r) f(ordinal++, s.value(r), t.value(r));
    }
  }
  std::vector<graph_algo::Edge> collected_edges() const;
  // Rows held in the source chunks.
  std::int64_t source_rows() const;

  // The stored graph when `graph_uri` is given (the empty text too, which the loader
  // refuses as a location), else the collected edges as an in-memory adjacency
  // (sorted lists, no repeats).
  AlgorithmGraphPtr build_graph(const std::vector<NodeId>& seeds, std::uint32_t hops) const;
  bool has_stored_graph() const { return graph_uri_.has_value(); }

  // Bytes of the collected arrays and texts (not the object itself).
  std::size_t dynamic_size() const;

  const std::optional<std::string>& graph_uri() const { return graph_uri_; }
  const std::optional<std::string>& mode() const { return mode_; }

  // GraphAccumulatorBase { source_chunks: [[1, 2], [3]], target_chunks: [...],
  // graph_uri: Some("t"), mode: None }: each chunk as the list of its ids.
  void fmt_debug(engine::DebugWriter& w) const;

 private:
  arrow::ArrayVector source_chunks_;
  arrow::ArrayVector target_chunks_;
  std::optional<std::string> graph_uri_;
  std::optional<std::string> mode_;
  StoredGraphLoaderPtr loader_;
};

// Result and state value helpers.
arrow::DataTypePtr u64_list_type();
arrow::DataTypePtr u64_list_list_type();
engine::ScalarValue u64_list_value(const std::vector<NodeId>& values);
engine::ScalarValue u64_list_list_value(const std::vector<std::vector<NodeId>>& lists);
engine::ScalarValue null_u64_list();
// List of Struct(node UInt64 not null, score Float64 not null).
arrow::DataTypePtr node_score_list_type();
engine::ScalarValue node_score_value(const std::vector<NodeId>& nodes, const std::vector<double>& scores);
// A list of (first, second) structs with the given two fields.
engine::ScalarValue pair_list_value(const arrow::DataTypePtr& list_type, const std::vector<NodeId>& first,
                                    const std::vector<double>* f64_second, const std::vector<NodeId>* u64_second);
std::optional<NodeId> state_u64(const arrow::ArrayVector& states, std::size_t pos);
std::optional<std::uint32_t> state_u32(const arrow::ArrayVector& states, std::size_t pos);

// A graph aggregate: name, full type path (equality and hash), fixed result type
// and state columns; accumulators come from the factory.
class GraphAggregateUDF : public udf::OwnAggregateUDF {
 public:
  using Factory = std::function<std::unique_ptr<engine::Accumulator>()>;
  GraphAggregateUDF(std::string name, std::string type_path, arrow::DataTypePtr return_type,
                    arrow::FieldVector state_fields, Factory factory,
                    engine::Signature signature = engine::Signature::variadic_any());

  arrow::DataTypePtr return_type(const std::vector<arrow::DataTypePtr>&) const override { return return_type_; }
  arrow::FieldVector state_fields(const std::string&, const std::vector<arrow::DataTypePtr>&,
                                  const arrow::DataTypePtr&) const override {
    return state_fields_;
  }
  std::unique_ptr<engine::Accumulator> accumulator(const engine::AccumulatorArgs&) const override {
    return factory_();
  }
  // Nodes are numbered and visited in the order the edges come in.
  bool wants_input_order() const override { return true; }
  // A call without arguments is refused while the query is planned.
  std::vector<arrow::DataTypePtr> coerce_types(const std::vector<arrow::DataTypePtr>& arg_types) const override;

 private:
  arrow::DataTypePtr return_type_;
  arrow::FieldVector state_fields_;
  Factory factory_;
};

// The full type path of a function type of module `module`.
std::string type_path(std::string_view module, std::string_view type);
// The base's state columns followed by `extra`.
arrow::FieldVector base_state_with(arrow::FieldVector extra);

// An accumulator built on the base whose only own part is its evaluation.
class BaseOnlyAccumulator : public engine::Accumulator {
 public:
  // `graph_uri` and `mode` at argument (and state) positions 2 and 3 when
  // `reads_stored_graph`; never otherwise.
  BaseOnlyAccumulator(std::string_view type_name, StoredGraphLoaderPtr loader, std::string_view arity_message,
                      bool reads_stored_graph)
      : base_(std::move(loader)),
        type_name_(type_name),
        arity_message_(arity_message),
        reads_stored_graph_(reads_stored_graph) {}
  void update_batch(const arrow::ArrayVector& values) override;
  void merge_batch(const arrow::ArrayVector& states) override;
  std::vector<engine::ScalarValue> state() override { return base_.state(); }
  std::size_t size() const override { return sizeof(*this) + base_.dynamic_size(); }
  // TypeName { base: ... }
  void fmt_debug(engine::DebugWriter& w) const override;

 protected:
  GraphAccumulatorBase base_;

 private:
  std::string_view type_name_;
  std::string_view arity_message_;
  bool reads_stored_graph_;
};

// Debug forms of accumulator fields: the base (as field `base`), optional
// numbers and texts (None / Some(x)).
void debug_base_field(engine::DebugStruct& s, const GraphAccumulatorBase& base);
std::string debug_opt_u64(const std::optional<std::uint64_t>& v);
std::string debug_opt_u32(const std::optional<std::uint32_t>& v);
std::string debug_opt_bool(const std::optional<bool>& v);
std::string debug_opt_text(const std::optional<std::string>& v);

// Fails with `message` when fewer than two (edge) columns are given.
void require_edge_columns(const arrow::ArrayVector& values, std::string_view message);

}  // namespace vedirivire::core::sql::graph_udf

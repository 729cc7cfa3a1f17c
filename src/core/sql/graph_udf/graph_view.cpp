/*
 * Gathers the edge rows of a graph aggregate and turns them, or a stored graph named in the
 * arguments, into a graph for the algorithms. GraphAccumulatorBase converts source and target
 * columns to UInt64 chunks in update_batch, passes them between partial aggregates through state
 * and merge_batch, and builds the graph in build_graph. An edge is a pair of equal positions, so
 * both chunk lists must stay in step. Readers of optional arguments give an empty result for types
 * they do not handle, while bad edge columns raise errors. The remaining helpers build list
 * results and debug text.
 */
#include "core/sql/graph_udf/graph_view.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <typeinfo>

#include "core/block_in_place.h"
#include "core/graph/table_graph.h"
#include "core/sql/graph_scan/graph_view_by_uri.h"
#include "core/sql/subscribe_table_function.h"
#include "platform/arrow/builder.h"
#include "platform/arrow/compute/cast.h"
#include "platform/arrow/compute/selection.h"
#include "platform/arrow/record_batch.h"
#include "platform/base/location.h"
#include "platform/base/log.h"
#include "platform/engine/common/debug_form.h"
#include "platform/engine/common/error.h"
#include "platform/engine/session/session.h"

namespace vedirivire::core::sql::graph_udf {

using engine::ScalarValue;

namespace {

// Strips spaces and the characters 9 to 13 (tab to carriage return) without consulting the locale.
// The result is a view into the caller's text, so it must not outlive it.
std::string_view trim(std::string_view v) {
  auto space = [](char c) { return c == ' ' || (c >= 9 && c <= 13); };
  while (!v.empty() && space(v.front())) v.remove_prefix(1);
  while (!v.empty() && space(v.back())) v.remove_suffix(1);
  return v;
}

// Reads a whole decimal number, with blanks around it and one leading plus allowed: " +42 " gives
// 42. Empty text, a minus sign or a second sign gives no value, because the first character left
// must be a digit.
std::optional<std::uint64_t> parse_u64(std::string_view text) {
  text = trim(text);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // Parsing must reach the end of the text, so "12abc" and "4.2" are refused rather than read as
  // 12 and 4. A number above 2^64 - 1 sets ec and is refused too.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// Works like parse_u64 but leaves the form of the number to from_chars, which does not accept a
// leading plus itself; hence the sign is removed first. Exponents are read, so "1e3" gives 1000.
std::optional<double> parse_f64(std::string_view text) {
  text = trim(text);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  double v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// NaN and negatives give 0, values of 2^64 and more the largest id, others are
// truncated toward zero.
std::uint64_t saturate_u64(double v) {
  if (std::isnan(v) || v <= 0) return 0;
  // The bound is exactly 2^64, which a double can hold, whereas the largest uint64 would round up
  // to it. Converting a double outside the target range is undefined in C++, so both ends are
  // settled before the cast: -0.5 gives 0 and 3.9 gives 3.
  if (v >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(v);
}

// T must be the column's real element type, since the downcast is unchecked. Nulls stay null here,
// so that update_batch can drop the whole edge rather than invent node 0.
template <class T>
arrow::ArrayPtr floats_to_u64(const arrow::Array& column) {
  const auto& a = static_cast<const arrow::PrimitiveArray<T>&>(column);
  arrow::UInt64Builder b;
  b.reserve(a.length());
  for (std::int64_t i = 0; i < a.length(); ++i) {
    if (a.is_null(i)) {
      b.append_null();
    } else {
      b.append(saturate_u64(static_cast<double>(a.value(i))));
    }
  }
  return b.finish();
}

// With first_non_null false only row 0 counts, and a null there gives no value; with true the scan
// goes on to the first non-null row. For [null, "a"] the results are nothing and "a". Columns of
// another type than Utf8 give no value.
std::optional<std::string> first_utf8(const arrow::Array& column, bool first_non_null) {
  if (column.type_id() != arrow::Type::Utf8) return std::nullopt;
  const auto& s = static_cast<const arrow::StringArray&>(column);
  for (std::int64_t i = 0; i < s.length(); ++i) {
    if (!s.is_null(i)) return std::string(s.value(i));
    if (!first_non_null) break;
  }
  return std::nullopt;
}

}  // namespace

// Auto leaves the switch and shares the last return, which also covers a value outside the
// enumerators and keeps the function from running off its end.
std::string_view backing_mode_name(GraphBackingMode mode) {
  switch (mode) {
    case GraphBackingMode::InMemory:
      return "InMemory";
    case GraphBackingMode::OutOfCore:
      return "OutOfCore";
    case GraphBackingMode::Cached:
      return "Cached";
    case GraphBackingMode::Auto:
      break;
  }
  return "Auto";
}

// Returns a loader that holds the session only weakly, so that a function keeping the loader does
// not keep the session state alive. Each call resolves the name afresh, and the remote catalogue
// flag is read at that moment, not when the loader is made.
StoredGraphLoaderPtr session_graph_loader(std::weak_ptr<const engine::SessionState> weak,
                                          std::shared_ptr<const std::atomic<bool>> remote_catalogs) {
  return std::make_shared<const StoredGraphLoader>(
      [weak, remote_catalogs](const std::string& uri, GraphBackingMode mode, const std::vector<NodeId>& seeds,
                              std::uint32_t hops) -> AlgorithmGraphPtr {
        base::log::event(base::log::Level::Debug, "zirodovodora::core::sql::graph_udf::graph_view",
                         "load_graph_view: resolving graph view",
                         {{"uri", uri},
                          {"mode", std::string(backing_mode_name(mode))},
                          {"seeds", std::to_string(seeds.size())},
                          {"hops", std::to_string(hops)}});
        // The locked pointer is held until the lambda returns, so the session state cannot
        // disappear while the graph is being loaded.
        auto state = weak.lock();
        if (!state) engine::exec_err("the session that registered this function has ended");
        // The empty text is a location like any other (and refused as one), not "no
        // stored graph": an aggregate given '' must not answer over its rows.
        const bool location = uri.empty() || base::has_scheme(uri) || uri.find('/') != std::string::npos ||
                              uri.find('\\') != std::string::npos;
        // Text with a scheme or a slash of either kind goes to the location loader. A bare name
        // such as edges falls through and is looked up as a table of the session.
        if (location) {
          // A null flag pointer counts as false, so a caller without the flag gets no remote
          // catalogues.
          const bool remote = remote_catalogs && remote_catalogs->load();
          return graph_scan::load_graph_view(*state, uri, mode, seeds, hops, remote);
        }
        return block_in_place([&] {
          table::Table table = graph_table_functions::resolve_table_handle(*state, uri);
          return graph::table_graph::build_graph_view(table, seeds, hops, mode, std::nullopt, std::nullopt);
        });
      });
}

// Brings an edge or id column to UInt64. A column already of that type is returned as the same
// array, without a copy; integers and text go through the library cast, floats through
// saturate_u64. Types not listed raise an error, unlike in read_u64_arg, where they may just give
// no value.
arrow::ArrayPtr to_u64_column(const arrow::ArrayPtr& column) {
  switch (column->type_id()) {
    case arrow::Type::UInt64:
      return column;
    case arrow::Type::Int8:
    case arrow::Type::Int16:
    case arrow::Type::Int32:
    case arrow::Type::Int64:
    case arrow::Type::UInt8:
    case arrow::Type::UInt16:
    case arrow::Type::UInt32:
    case arrow::Type::Utf8:
    case arrow::Type::LargeUtf8:
    case arrow::Type::Utf8View: {
      arrow::ArrayPtr out;
      try {
        out = arrow::compute::cast(*column, arrow::uint64());
      } catch (const base::Error& e) {
        // Cast failures are raised again as execution errors, so that the message says which
        // conversion was being tried.
        engine::exec_err("failed to cast to UInt64: {}", e.what());
      }
      if (!out || out->type_id() != arrow::Type::UInt64) engine::exec_err("downcast to UInt64Array failed");
      return out;
    }
    case arrow::Type::Float32:
      return floats_to_u64<float>(*column);
    case arrow::Type::Float64:
      return floats_to_u64<double>(*column);
    case arrow::Type::Decimal128:
      // Decimals take the floating-point path and so follow its rules: a fraction is cut off, 7.9
      // becoming 7, and a negative value becomes 0.
      return floats_to_u64<double>(*arrow::compute::cast(*column, arrow::float64()));
    default:
      engine::exec_err("Cannot coerce column of type {} to UInt64", column->type()->to_string());
  }
}

// Reads one cell as an unsigned number, with no value for a null cell or a row past the end. The
// row must not be negative, as only the upper end is checked.
std::optional<std::uint64_t> read_u64_arg(const arrow::Array& c, std::int64_t row) {
  if (row >= c.length() || c.is_null(row)) return std::nullopt;
  switch (c.type_id()) {
    case arrow::Type::UInt64:
      return c.as<arrow::UInt64Array>().value(row);
    case arrow::Type::Int64:
      // Negative integers wrap modulo 2^64, so -1 becomes 18446744073709551615, while a negative
      // float becomes 0. The wrapped value is large enough for checked_count to refuse it.
      return static_cast<std::uint64_t>(c.as<arrow::Int64Array>().value(row));
    case arrow::Type::UInt32:
      return c.as<arrow::UInt32Array>().value(row);
    case arrow::Type::UInt16:
      return c.as<arrow::UInt16Array>().value(row);
    case arrow::Type::UInt8:
      return c.as<arrow::UInt8Array>().value(row);
    case arrow::Type::Int32:
      return static_cast<std::uint64_t>(static_cast<std::int64_t>(c.as<arrow::Int32Array>().value(row)));
    case arrow::Type::Int16:
      return static_cast<std::uint64_t>(static_cast<std::int64_t>(c.as<arrow::Int16Array>().value(row)));
    case arrow::Type::Int8:
      return static_cast<std::uint64_t>(static_cast<std::int64_t>(c.as<arrow::Int8Array>().value(row)));
    case arrow::Type::Float64:
      return saturate_u64(c.as<arrow::Float64Array>().value(row));
    case arrow::Type::Float32:
      return saturate_u64(c.as<arrow::Float32Array>().value(row));
    case arrow::Type::Utf8:
      return parse_u64(c.as<arrow::StringArray>().value(row));
    case arrow::Type::LargeUtf8:
      return parse_u64(c.as<arrow::LargeStringArray>().value(row));
    default:
      break;
  }
  try {
    // Types without a case of their own, such as decimals, are cast here. Only the one row is
    // sliced out, so the cost does not grow with the column and other rows cannot make the cast
    // fail.
    auto cast = arrow::compute::cast(*c.slice(row, 1), arrow::uint64());
    if (cast->type_id() != arrow::Type::UInt64 || cast->is_null(0)) return std::nullopt;
    return cast->as<arrow::UInt64Array>().value(0);
  } catch (const base::Error&) {
    return std::nullopt;  // an unreadable parameter keeps its default
  }
}

// Reads one cell as a double, with no value for null, a row past the end, unreadable text or a
// type not listed. The 64-bit integers need an explicit cast because a double holds integers
// exactly only up to 2^53.
std::optional<double> read_f64_arg(const arrow::Array& c, std::int64_t row) {
  if (row >= c.length() || c.is_null(row)) return std::nullopt;
  switch (c.type_id()) {
    case arrow::Type::Float64:
      return c.as<arrow::Float64Array>().value(row);
    case arrow::Type::Float32:
      return c.as<arrow::Float32Array>().value(row);
    case arrow::Type::Int64:
      return static_cast<double>(c.as<arrow::Int64Array>().value(row));
    case arrow::Type::Int32:
      return c.as<arrow::Int32Array>().value(row);
    case arrow::Type::UInt64:
      return static_cast<double>(c.as<arrow::UInt64Array>().value(row));
    case arrow::Type::UInt32:
      return c.as<arrow::UInt32Array>().value(row);
    case arrow::Type::Utf8:
      return parse_f64(c.as<arrow::StringArray>().value(row));
    case arrow::Type::Decimal128:
      return arrow::compute::cast(*c.slice(row, 1), arrow::float64())->as<arrow::Float64Array>().value(0);
    default:
      return std::nullopt;
  }
}

// Follows read_f64_arg in what gives no value, but handles Float32 and text itself.
std::optional<float> read_f32_arg(const arrow::Array& c, std::int64_t row) {
  if (row >= c.length() || c.is_null(row)) return std::nullopt;
  if (c.type_id() == arrow::Type::Float32) return c.as<arrow::Float32Array>().value(row);
  if (c.type_id() == arrow::Type::Utf8) {
    auto t = trim(c.as<arrow::StringArray>().value(row));
    if (!t.empty() && t.front() == '+') t.remove_prefix(1);
    if (t.empty()) return std::nullopt;
    float v = 0;
    // Text is parsed straight into a float, so it is rounded once; going through a double would
    // round twice and could end on a neighbouring value.
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
    return v;
  }
  switch (c.type_id()) {
    case arrow::Type::Float64:
    case arrow::Type::Int64:
    case arrow::Type::Int32:
    case arrow::Type::UInt64:
    case arrow::Type::UInt32:
    case arrow::Type::Decimal128:
      // The listed types are left to read_f64_arg and then narrowed to float, which may lose
      // precision.
      if (auto d = read_f64_arg(c, row)) return static_cast<float>(*d);
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

// Reads a list cell as node ids. A column that is no list is treated as a list of one, so a plain
// 5 gives {5}; a null cell, a row past the end or an unreadable scalar gives an empty vector.
std::vector<NodeId> read_u64_list_arg(const arrow::ArrayPtr& column, std::int64_t row) {
  if (row >= column->length() || column->is_null(row)) return {};
  arrow::ArrayPtr elements;
  if (column->type_id() == arrow::Type::List) {
    elements = column->as<arrow::ListArray>().value_slice(row);
  } else if (column->type_id() == arrow::Type::FixedSizeList) {
    elements = column->as<arrow::FixedSizeListArray>().value_slice(row);
  } else {
    auto v = read_u64_arg(*column, row);
    return v ? std::vector<NodeId>{*v} : std::vector<NodeId>{};
  }
  return node_ids_of(elements);
}

// Null elements are skipped and the order and duplicates of the rest are kept: [3, null, 3] gives
// {3, 3}. The conversion covers the whole array at once, so a failure drops the full list, not
// just one element.
std::vector<NodeId> node_ids_of(const arrow::ArrayPtr& elements) {
  std::vector<NodeId> out;
  try {
    auto ids = to_u64_column(elements);
    const auto& u = ids->as<arrow::UInt64Array>();
    for (std::int64_t i = 0; i < u.length(); ++i) {
      if (u.is_valid(i)) out.push_back(u.value(i));
    }
  } catch (const base::Error&) {
    return {};  // elements that are no node ids give no seeds
  }
  return out;
}

namespace {
// Returns a borrowed pointer that is valid while args lives. Null means the argument was not
// passed or the batch has no rows, so callers that get a pointer may ask for row 0.
const arrow::Array* first_row_column(const arrow::ArrayVector& args, std::size_t pos) {
  if (pos >= args.size() || args[pos]->length() == 0) return nullptr;
  return args[pos].get();
}
}  // namespace

// Like its siblings below, reads a parameter from row 0 alone, on the footing that it is constant
// over the batch. An absent argument, an empty batch, a null and an unreadable value look the same
// to the caller.
std::optional<std::uint64_t> first_u64(const arrow::ArrayVector& args, std::size_t pos) {
  const auto* c = first_row_column(args, pos);
  return c ? read_u64_arg(*c, 0) : std::nullopt;
}
std::optional<double> first_f64(const arrow::ArrayVector& args, std::size_t pos) {
  const auto* c = first_row_column(args, pos);
  return c ? read_f64_arg(*c, 0) : std::nullopt;
}
std::optional<float> first_f32(const arrow::ArrayVector& args, std::size_t pos) {
  const auto* c = first_row_column(args, pos);
  return c ? read_f32_arg(*c, 0) : std::nullopt;
}
// Accepts Boolean columns only; numbers and text such as "true" are not converted and give no
// value.
std::optional<bool> first_bool(const arrow::ArrayVector& args, std::size_t pos) {
  const auto* c = first_row_column(args, pos);
  if (!c || c->type_id() != arrow::Type::Boolean || c->is_null(0)) return std::nullopt;
  return c->as<arrow::BooleanArray>().value(0);
}

// Narrows a count to 32 bits, raising an error instead of cutting off the high bits. The top value
// 4294967295 is still accepted.
std::uint32_t checked_count(std::uint64_t value, std::string_view what) {
  if (value > std::numeric_limits<std::uint32_t>::max()) {
    // Printing the value as signed undoes the wrap made by read_u64_arg: an argument of -1 arrives
    // as 2^64 - 1 and is reported as -1.
    engine::exec_err("{} must be between 0 and {}, got {}", what, std::numeric_limits<std::uint32_t>::max(),
                     static_cast<std::int64_t>(value));
  }
  return static_cast<std::uint32_t>(value);
}

// Copies the chunks into one vector in chunk order. Values are read without looking at nulls, so
// chunks must have none; update_batch sees to that for the rows it takes in.
std::vector<NodeId> concat_edge_chunks(const arrow::ArrayVector& chunks) {
  std::vector<NodeId> out;
  if (chunks.empty()) return out;
  arrow::ArrayPtr all;
  // A single chunk needs no concatenation, and its type is checked before the typed access below.
  if (chunks.size() == 1) {
    if (chunks[0]->type_id() != arrow::Type::UInt64) engine::exec_err("expected UInt64 edge chunk");
    all = chunks[0];
  } else {
    try {
      all = arrow::compute::concat(chunks);
    } catch (const base::Error& e) {
      engine::exec_err("edge state concat: {}", e.what());
    }
    if (all->type_id() != arrow::Type::UInt64) engine::exec_err("expected UInt64 edge concat");
  }
  auto values = all->as<arrow::UInt64Array>().values();
  return {values.begin(), values.end()};
}

// ---- GraphAccumulatorBase ----

void GraphAccumulatorBase::update_batch(const arrow::ArrayVector& values, std::optional<std::size_t> uri_pos,
                                        std::optional<std::size_t> mode_pos) {
  // A call without columns changes nothing, but a lone column is an error, because an edge needs
  // both ends.
  if (values.empty()) return;
  if (values.size() < 2) engine::exec_err("graph aggregates expect at least 2 arguments (source, target)");
  auto sources = to_u64_column(values[0]);
  auto targets = to_u64_column(values[1]);
  // The columns are rebuilt only when a null is present; otherwise the converted arrays are stored
  // as they are. A row is dropped when either end is null, so sources [1, null, 3] with targets
  // [2, 5, null] leave just the edge 1 to 2. Filtering each column by itself would pair the wrong
  // ends.
  if (sources->null_count() > 0 || targets->null_count() > 0) {
    arrow::UInt64Builder s, t;
    const auto& sa = sources->as<arrow::UInt64Array>();
    const auto& ta = targets->as<arrow::UInt64Array>();
    const std::int64_t n = std::min(sa.length(), ta.length());
    for (std::int64_t i = 0; i < n; ++i) {
      if (sa.is_valid(i) && ta.is_valid(i)) {
        s.append(sa.value(i));
        t.append(ta.value(i));
      }
    }
    sources = s.finish();
    targets = t.finish();
  }
  source_chunks_.push_back(std::move(sources));
  target_chunks_.push_back(std::move(targets));
  auto take = [&](std::optional<std::size_t> pos, std::optional<std::string>& field) {
    // The first text found wins and later batches cannot change it. A null in row 0 leaves the
    // field unset, so the next batch may still supply it.
    if (!pos || *pos >= values.size() || field) return;
    field = first_utf8(*values[*pos], false);
  };
  take(uri_pos, graph_uri_);
  take(mode_pos, mode_);
}

void GraphAccumulatorBase::merge_batch(const arrow::ArrayVector& states, std::optional<std::size_t> uri_pos,
                                       std::optional<std::size_t> mode_pos) {
  if (states.empty()) return;
  // Columns must come in the order state() writes them: sources, targets, graph_uri, mode. The
  // checks come before the unchecked downcasts below.
  if (states[0]->type_id() != arrow::Type::List) engine::exec_err("Expected ListArray for sources state");
  if (states.size() < 2 || states[1]->type_id() != arrow::Type::List) {
    engine::exec_err("Expected ListArray for targets state");
  }
  const auto& s = states[0]->as<arrow::ListArray>();
  const auto& t = states[1]->as<arrow::ListArray>();
  // Each row is the state of one partial aggregate. Its source and target slices are added in the
  // same turn, which keeps the two chunk lists in step.
  for (std::int64_t k = 0; k < s.length(); ++k) {
    if (s.is_valid(k)) {
      auto slice = s.value_slice(k);
      if (slice->type_id() == arrow::Type::UInt64) source_chunks_.push_back(std::move(slice));
    }
    if (k < t.length() && t.is_valid(k)) {
      auto slice = t.value_slice(k);
      if (slice->type_id() == arrow::Type::UInt64) target_chunks_.push_back(std::move(slice));
    }
  }
  auto take = [&](std::optional<std::size_t> pos, std::optional<std::string>& field) {
    if (!pos || *pos >= states.size() || field) return;
    // All rows are searched here, not just row 0, because the first partial aggregate may have
    // seen no text while a later one did.
    field = first_utf8(*states[*pos], true);
  };
  take(uri_pos, graph_uri_);
  take(mode_pos, mode_);
}

// Writes the collected edges as one list per column, followed by the two texts, which are null
// when unset. The order must match state_fields and the positions read in merge_batch.
std::vector<ScalarValue> GraphAccumulatorBase::state() const {
  auto list_of = [](const arrow::ArrayVector& chunks) {
    auto values = concat_edge_chunks(chunks);
    // List offsets are 32-bit, so one list cannot hold more than 2147483647 elements; a larger
    // state is refused before its offsets could overflow.
    if (values.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
      engine::exec_err("graph aggregate state of {} edges exceeds the list limit", values.size());
    }
    return u64_list_value(values);
  };
  return {list_of(source_chunks_), list_of(target_chunks_), ScalarValue::utf8(graph_uri_), ScalarValue::utf8(mode_)};
}

// These four fields take positions 0 to 3, so any extra state of a function starts at position 4;
// see base_state_with.
arrow::FieldVector GraphAccumulatorBase::state_fields() {
  return {std::make_shared<arrow::Field>("sources", u64_list_type()),
          std::make_shared<arrow::Field>("targets", u64_list_type()),
          std::make_shared<arrow::Field>("graph_uri", arrow::utf8()),
          std::make_shared<arrow::Field>("mode", arrow::utf8())};
}

// Looks at the source lists only, which is enough because both lists grow together. Null and empty
// lists do not count as edges.
bool GraphAccumulatorBase::state_has_edges(const arrow::ArrayVector& states) {
  if (states.empty() || states[0]->type_id() != arrow::Type::List) return false;
  const auto& s = states[0]->as<arrow::ListArray>();
  for (std::int64_t k = 0; k < s.length(); ++k) {
    if (s.is_valid(k) && s.value_length(k) > 0) return true;
  }
  return false;
}

std::vector<graph_algo::Edge> GraphAccumulatorBase::collected_edges() const {
  std::vector<graph_algo::Edge> out;
  // Reserving one slot per source row avoids repeated growth while the edges are copied.
  out.reserve(static_cast<std::size_t>(source_rows()));
  for_each_edge([&](std::uint64_t, NodeId s, NodeId t) { out.emplace_back(s, t); });
  return out;
}

// Counts rows after update_batch has dropped those with a null end, so it can be less than the
// number of input rows.
std::int64_t GraphAccumulatorBase::source_rows() const {
  std::int64_t n = 0;
  for (const auto& c : source_chunks_) n += c->length();
  return n;
}

// A stored graph takes precedence over the collected rows. Seeds and hops reach only the loader;
// the in-memory graph is built from all collected edges, whatever the seeds. The mode text is
// likewise parsed only for a stored graph, with "auto" when it is unset.
AlgorithmGraphPtr GraphAccumulatorBase::build_graph(const std::vector<NodeId>& seeds, std::uint32_t hops) const {
  if (has_stored_graph()) {
    GraphBackingMode mode = parse_backing_mode(mode_ ? *mode_ : "auto");
    if (!loader_) engine::exec_err("graph_view failed: stored graphs are not available outside a SQL session");
    try {
      return (*loader_)(*graph_uri_, mode, seeds, hops);
    } catch (const base::Error& e) {
      // The added prefix tells a failure of the stored graph apart from one in the algorithm.
      engine::exec_err("graph_view failed: {}", e.what());
    }
  }
  return std::make_unique<graph_algo::AdjacencyMapGraph>(collected_edges());
}

// Counts memory held outside the object itself. Strings are measured by capacity, since that is
// what they have allocated, not by length.
std::size_t GraphAccumulatorBase::dynamic_size() const {
  std::size_t n = 0;
  for (const auto& c : source_chunks_) n += static_cast<std::size_t>(c->memory_size());
  for (const auto& c : target_chunks_) n += static_cast<std::size_t>(c->memory_size());
  if (graph_uri_) n += graph_uri_->capacity();
  if (mode_) n += mode_->capacity();
  return n;
}

// ---- values ----

arrow::DataTypePtr u64_list_type() {
  // The type is created once, on first use, and callers share it; C++ makes the initialisation of
  // a local static thread-safe. The other type helpers do the same.
  static const auto type = arrow::list(arrow::uint64());
  return type;
}

arrow::DataTypePtr u64_list_list_type() {
  static const auto type = arrow::list(u64_list_type());
  return type;
}

// An empty vector gives an empty list, which differs from the null made by null_u64_list.
ScalarValue u64_list_value(const std::vector<NodeId>& values) {
  arrow::UInt64Builder b;
  b.append_values(values);
  return ScalarValue::list(u64_list_type(), b.finish());
}

// Node is field 0 and score field 1, the order in which pair_list_value fills them.
arrow::DataTypePtr node_score_list_type() {
  static const auto type = arrow::list(arrow::struct_({std::make_shared<arrow::Field>("node", arrow::uint64(), false),
                                                       std::make_shared<arrow::Field>("score", arrow::float64(), false)}));
  return type;
}

ScalarValue node_score_value(const std::vector<NodeId>& nodes, const std::vector<double>& scores) {
  return pair_list_value(node_score_list_type(), nodes, &scores, nullptr);
}

ScalarValue null_u64_list() { return ScalarValue::null_of(u64_list_type()); }

ScalarValue u64_list_list_value(const std::vector<std::vector<NodeId>>& lists) {
  arrow::ListBuilder b(std::make_unique<arrow::UInt64Builder>());
  // The child builder belongs to the list builder, so this pointer is valid only while b lives.
  auto* values = static_cast<arrow::UInt64Builder*>(b.value_builder());
  for (const auto& l : lists) {
    // Opens a new inner list before its values are added. The call is needed for empty lists too:
    // {{1, 2}, {}} becomes [[1, 2], []].
    b.append();
    values->append_values(l);
  }
  return ScalarValue::list(u64_list_list_type(), b.finish());
}

// Builds a list of two-field structs from parallel vectors. Pass exactly one of the two second
// vectors, of the type of the struct's second field and at least as long as first, because neither
// the builder casts nor the indexing is checked.
ScalarValue pair_list_value(const arrow::DataTypePtr& list_type, const std::vector<NodeId>& first,
                            const std::vector<double>* f64_second, const std::vector<NodeId>* u64_second) {
  const auto& element = list_type->value_field()->type();
  arrow::StructBuilder b(element);
  b.reserve(static_cast<std::int64_t>(first.size()));
  auto* nodes = static_cast<arrow::UInt64Builder*>(b.field_builder(0));
  for (std::size_t i = 0; i < first.size(); ++i) {
    // Each struct row needs one value in every child, or the fields would end with different
    // lengths.
    b.append();
    nodes->append(first[i]);
    if (f64_second) static_cast<arrow::Float64Builder*>(b.field_builder(1))->append((*f64_second)[i]);
    if (u64_second) static_cast<arrow::UInt64Builder*>(b.field_builder(1))->append((*u64_second)[i]);
  }
  return ScalarValue::list(list_type, b.finish());
}

// Reads row 0 only, with the conversions of read_u64_arg, while state_u32 takes the first non-null
// row and accepts no type but UInt32.
std::optional<NodeId> state_u64(const arrow::ArrayVector& states, std::size_t pos) {
  if (pos >= states.size() || states[pos]->length() == 0) return std::nullopt;
  return read_u64_arg(*states[pos], 0);
}

std::optional<std::uint32_t> state_u32(const arrow::ArrayVector& states, std::size_t pos) {
  if (pos >= states.size() || states[pos]->type_id() != arrow::Type::UInt32) return std::nullopt;
  const auto& a = states[pos]->as<arrow::UInt32Array>();
  for (std::int64_t i = 0; i < a.length(); ++i) {
    if (a.is_valid(i)) return a.value(i);
  }
  return std::nullopt;
}

// ---- debug forms ----

namespace {

// Prints each chunk as its own bracketed list, such as [1, null, 3], so that chunk borders stay
// visible. UInt64 values are printed directly; others go through a scalar.
std::string chunks_form(const arrow::ArrayVector& chunks) {
  return engine::debug_list(chunks, [](const arrow::ArrayPtr& chunk) {
    std::string s = "[";
    for (std::int64_t r = 0; r < chunk->length(); ++r) {
      if (r > 0) s += ", ";
      if (chunk->is_null(r)) {
        s += "null";
      } else if (chunk->type_id() == arrow::Type::UInt64) {
        s += std::to_string(static_cast<const arrow::UInt64Array&>(*chunk).value(r));
      } else {
        s += engine::ScalarValue::from_array(*chunk, r).to_string();
      }
    }
    return s + "]";
  });
}

}  // namespace

void GraphAccumulatorBase::fmt_debug(engine::DebugWriter& w) const {
  engine::DebugStruct(w, "GraphAccumulatorBase")
      .field("source_chunks", chunks_form(source_chunks_))
      .field("target_chunks", chunks_form(target_chunks_))
      .field("graph_uri", debug_opt_text(graph_uri_))
      .field("mode", debug_opt_text(mode_))
      .finish();
}

void debug_base_field(engine::DebugStruct& s, const GraphAccumulatorBase& base) {
  // The base is written through a callback, so it appears as a nested structure and not as quoted
  // text.
  s.field("base", [&](engine::DebugWriter& w) { base.fmt_debug(w); });
}

std::string debug_opt_u64(const std::optional<std::uint64_t>& v) {
  return engine::debug_optional(v, [](std::uint64_t x) { return std::to_string(x); });
}
std::string debug_opt_u32(const std::optional<std::uint32_t>& v) {
  return engine::debug_optional(v, [](std::uint32_t x) { return std::to_string(x); });
}
std::string debug_opt_bool(const std::optional<bool>& v) { return engine::debug_optional(v, engine::debug_bool); }
std::string debug_opt_text(const std::optional<std::string>& v) {
  return engine::debug_optional(v, [](const std::string& x) { return engine::debug_quoted(x); });
}

void BaseOnlyAccumulator::fmt_debug(engine::DebugWriter& w) const {
  engine::DebugStruct s(w, type_name_);
  debug_base_field(s, base_);
  s.finish();
}

// ---- function objects ----

GraphAggregateUDF::GraphAggregateUDF(std::string name, std::string type_path, arrow::DataTypePtr return_type,
                                     arrow::FieldVector state_fields, Factory factory, engine::Signature signature)
    : OwnAggregateUDF(std::move(name), std::move(type_path), std::move(signature)),
      return_type_(std::move(return_type)),
      state_fields_(std::move(state_fields)),
      factory_(std::move(factory)) {}

std::vector<arrow::DataTypePtr> GraphAggregateUDF::coerce_types(const std::vector<arrow::DataTypePtr>& arg_types) const {
  // A VariadicAny signature leaves the argument types as they are, so conversion falls to the
  // accumulator, for instance in to_u64_column. Other signatures have their arguments coerced by
  // the engine.
  if (signature().kind == engine::Signature::Kind::VariadicAny) {
    if (arg_types.empty()) engine::plan_err("{} expects at least one argument", name());
    return arg_types;
  }
  return engine::coerce_to_signature(name(), signature(), arg_types);
}

std::string type_path(std::string_view module, std::string_view type) {
  return fmt::format("zirodovodora::core::sql::graph_udf::{}::{}", module, type);
}

// Appends a function's own fields after the four shared ones, so the first extra field is read
// back at state position 4.
arrow::FieldVector base_state_with(arrow::FieldVector extra) {
  auto fields = GraphAccumulatorBase::state_fields();
  fields.insert(fields.end(), extra.begin(), extra.end());
  return fields;
}

// Lets a function report a missing edge column in its own words, before GraphAccumulatorBase would
// raise its general message.
void require_edge_columns(const arrow::ArrayVector& values, std::string_view message) {
  if (values.size() < 2) engine::exec_err("{}", message);
}

void BaseOnlyAccumulator::update_batch(const arrow::ArrayVector& values) {
  if (values.empty()) return;
  require_edge_columns(values, arity_message_);
  if (reads_stored_graph_) {
    // Arguments 2 and 3, after source and target, are the graph URI and the mode. Without stored
    // graphs no positions are passed, so both texts stay unset and any further arguments are
    // ignored by the base.
    base_.update_batch(values, 2, 3);
  } else {
    base_.update_batch(values, std::nullopt, std::nullopt);
  }
}

void BaseOnlyAccumulator::merge_batch(const arrow::ArrayVector& states) {
  if (reads_stored_graph_) {
    // The same numbers fit here because state() also places the URI at 2 and the mode at 3.
    // Changing the state order means changing these as well.
    base_.merge_batch(states, 2, 3);
  } else {
    base_.merge_batch(states, std::nullopt, std::nullopt);
  }
}

}  // namespace vedirivire::core::sql::graph_udf

/*
 * Runs a nearest-neighbour search in two stages. The scan gives each partition a stream that
 * searches its segments and, for a single query, lets partition 0 add the rows still in the write
 * buffer; each batch carries the scan's columns and then "distance". The merge collects those
 * candidates on its first pull, ranks them globally through merge_ranked, and serves the k rows
 * after the offset. If too few candidates arrive and a fallback plan is set, that plan's rows are
 * served instead. Stream state sits behind shared pointers, so a stream can outlive the call that
 * made it.
 */
#include "core/sql/physical_plan/vector_scan.h"

#include <algorithm>
#include <cmath>
#include <numeric>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/index/hnsw_ivf/hnsw_ivf.h"
#include "core/query/driver.h"
#include "core/reader/flat/flat_search.h"
#include "core/table/read/memory_search.h"
#include "core/table/read/read.h"
#include "platform/arrow/array.h"
#include "platform/arrow/builder.h"
#include "platform/arrow/compute/cast.h"
#include "platform/arrow/compute/selection.h"
#include "platform/base/error.h"
#include "platform/engine/common/error.h"

namespace vedirivire::core::sql {
namespace {

engine::PlanProperties properties_for(const arrow::SchemaPtr& schema, std::size_t partitions,
                                      engine::EmissionType emission) {
  return engine::PlanProperties(engine::EquivalenceProperties(schema), engine::Partitioning::unknown(partitions),
                                emission, engine::Boundedness::Bounded);
}

// One bad index discards the whole projection rather than that column. With three base columns,
// {2, 0} gives columns 2 and 0 in that order, while {0, 3} gives all three.
arrow::SchemaPtr projected(const arrow::SchemaPtr& base, const std::optional<std::vector<int>>& projection) {
  if (!projection) return base;
  const int n = base->num_fields();
  if (!std::all_of(projection->begin(), projection->end(), [n](int i) { return i >= 0 && i < n; })) return base;
  arrow::FieldVector fields;
  for (int i : *projection) fields.push_back(base->field(i));
  return arrow::schema(std::move(fields));
}

// The floats of row `i` of a vector column; nothing for a null or non-float row.
std::optional<std::vector<float>> row_vector(const arrow::Array& column, std::int64_t i) {
  // The value slice starts at the row's own offset, so sliced columns and lists of varying length
  // both work. Integer and other floating elements are cast to Float32, so distances are computed
  // on one element type.
  if (column.is_null(i)) return std::nullopt;
  arrow::ArrayPtr values;
  if (column.type()->id() == arrow::Type::FixedSizeList) {
    values = static_cast<const arrow::FixedSizeListArray&>(column).value_slice(i);
  } else if (column.type()->id() == arrow::Type::List) {
    values = static_cast<const arrow::ListArray&>(column).value_slice(i);
  } else if (column.type()->id() == arrow::Type::LargeList) {
    values = static_cast<const arrow::LargeListArray&>(column).value_slice(i);
  } else {
    return std::nullopt;
  }
  // One null element rejects the whole vector, since the slot under a null holds no defined number
  // to measure with.
  if (values->null_count() > 0) return std::nullopt;
  if (values->type()->id() != arrow::Type::Float32) {
    if (!arrow::is_floating(values->type()->id()) && !arrow::is_integer(values->type()->id())) return std::nullopt;
    values = arrow::compute::cast(values, arrow::float32());
  }
  // The floats are copied out because `values` may be a temporary made by the cast, and the span
  // would dangle once it is released.
  auto span = static_cast<const arrow::Float32Array&>(*values).values();
  return std::vector<float>(span.begin(), span.end());
}

// The unflushed rows nearest to the query (at most k), under `schema` (the scan's
// columns then "distance"), on the scale every search path reports.
std::vector<arrow::RecordBatchPtr> buffered_hits(const table::Table& table, const VectorSearchParams& params,
                                                 const engine::ExprPtr& filter,
                                                 const std::optional<std::vector<std::string>>& names,
                                                 const arrow::SchemaPtr& schema) {
  const auto* query = params.query.as_float32();
  if (!query) return {};
  // The columns of `rows` of `batch` under `schema`, then their distances.
  auto output = [&](const arrow::RecordBatch& batch, const std::vector<std::int64_t>& rows, arrow::ArrayPtr distances) {
    arrow::ArrayVector columns;
    // The last field of `schema` is "distance", so the loop stops one short of it. `names` runs
    // parallel to the remaining fields; without a projection the schema's own names are used.
    // Columns are looked up by name because the buffer's column order need not be the scan's.
    for (int f = 0; f + 1 < schema->num_fields(); ++f) {
      const auto& name = names ? (*names)[static_cast<std::size_t>(f)] : schema->field(f)->name();
      int index = batch.schema()->field_index(name);
      if (index < 0) engine::exec_err("Write buffer lacks column {}", name);
      auto column = arrow::compute::take_positions(*batch.column(index), rows);
      const auto& type = schema->field(f)->type();
      // Each column must have exactly the type the output schema declares, so one buffered in
      // another type is cast.
      columns.push_back(column->type()->equals(*type) ? column : arrow::compute::cast(column, type));
    }
    columns.push_back(std::move(distances));
    return arrow::RecordBatch::make(schema, std::move(columns), static_cast<std::int64_t>(rows.size()));
  };
  std::vector<arrow::RecordBatchPtr> out;
  // The in-memory index answers when it lines up with the buffer; else the buffered
  // rows are measured here.
  if (auto nearest = table::read::nearest_unflushed(table, params, filter)) {
    // Each hit becomes a one-row batch, which keeps the order of the hits even when neighbouring
    // hits come from different buffered batches.
    for (const auto& hit : nearest->hits) {
      arrow::Float32Builder distance;
      distance.append(hit.distance);
      out.push_back(output(*nearest->buffer[hit.batch], {hit.row}, distance.finish()));
    }
    return out;
  }
  for (const auto& batch : table::read::buffered_batches(table, filter, std::nullopt)) {
    int c = batch->schema()->field_index(params.column);
    if (c < 0) continue;
    std::vector<std::int64_t> rows;
    arrow::Float32Builder distances;
    for (std::int64_t i = 0; i < batch->num_rows(); ++i) {
      auto v = row_vector(*batch->column(c), i);
      // The length check has to come before the distance call: metric_distance is handed one
      // length for both pointers, so a query shorter than the row's vector would be read past its
      // end.
      if (!v || v->size() != query->size()) continue;
      rows.push_back(i);
      distances.append(reader::scan::metric_distance(params.metric, v->data(), query->data(), v->size()));
    }
    // Adding nothing for a batch without usable vectors saves building columns of zero rows.
    if (rows.empty()) continue;
    out.push_back(output(*batch, rows, distances.finish()));
  }
  // Only the k nearest can be among the answer.
  return merge_ranked(out, static_cast<std::size_t>(params.k), 0, false);
}

}  // namespace

VectorScanExec::VectorScanExec(table::Table table, Partitions partitions, std::optional<std::vector<int>> projection,
                               std::optional<std::string> filter, engine::ExprPtr filter_expr,
                               std::vector<VectorSearchParams> vector_params, std::optional<std::size_t> limit,
                               arrow::SchemaPtr base_schema)
    : table_(std::move(table)),
      partitions_(std::make_shared<const Partitions>(std::move(partitions))),
      projection_(std::move(projection)),
      filter_(std::move(filter)),
      filter_expr_(std::move(filter_expr)),
      vector_params_(std::move(vector_params)),
      limit_(limit),
      base_schema_(std::move(base_schema)) {
  // "distance" is appended after the projection, so it is the last output column. buffered_hits,
  // set_unread_column and the column restoring in execute all count on that position.
  auto fields = projected(base_schema_, projection_)->fields();
  fields.push_back(arrow::field("distance", arrow::float32(), false));
  schema_ = arrow::schema(std::move(fields));
  // At least one partition is reported even for a scan without segments. Its partition 0 then
  // still runs and can return unflushed rows.
  properties_ =
      properties_for(schema_, std::max<std::size_t>(1, partitions_->size()), engine::EmissionType::Incremental);
}

VectorScanExec::VectorScanExec(table::Table table, std::shared_ptr<const std::vector<metadata::ManifestEntry>> segments,
                               std::optional<std::vector<int>> projection, std::optional<std::string> filter,
                               engine::ExprPtr filter_expr, std::vector<VectorSearchParams> vector_params,
                               std::optional<std::size_t> limit, arrow::SchemaPtr base_schema)
    : VectorScanExec(std::move(table), Partitions{}, std::move(projection), std::move(filter), std::move(filter_expr),
                     std::move(vector_params), limit, std::move(base_schema)) {
  // The delegated constructor saw no partitions and reported max(1, 0) = 1, which is also the
  // count for one shared segment list, so the properties need no rebuilding here. A null or empty
  // list leaves `segments_` unset, and execute then works on an empty list.
  if (segments && !segments->empty()) segments_ = std::move(segments);
}

// Call this before execute, since a stream copies the schema and the unread position when it is
// made. The last column, "distance", cannot be chosen: with fields id, vec, distance, position 1
// is accepted (2 < 3) and position 2 is ignored (3 >= 3).
void VectorScanExec::set_unread_column(std::size_t position) {
  if (position + 1 >= static_cast<std::size_t>(schema_->num_fields())) return;
  unread_ = position;
  // Its nulls must be allowed.
  auto fields = schema_->fields();
  fields[position] = fields[position]->with_nullable(true);
  schema_ = arrow::schema(std::move(fields));
  // The properties were built from the old schema, so they are rebuilt to agree with the column
  // that is now nullable.
  properties_ =
      properties_for(schema_, std::max<std::size_t>(1, partition_count()), engine::EmissionType::Incremental);
}

// The scan is a leaf, so the children are ignored and the result is a plain copy. An empty
// partition list goes to the constructor so that the manifest entries are shared rather than
// copied.
engine::ExecutionPlanPtr VectorScanExec::with_new_children(std::vector<engine::ExecutionPlanPtr> /*children*/) const {
  auto copy = std::make_shared<VectorScanExec>(table_, Partitions{}, projection_, filter_, filter_expr_, vector_params_,
                                               limit_, base_schema_);
  // These assignments replace what the constructor derived from the empty list. Without them the
  // copy would report one partition whatever the real count, and would declare an unread column
  // with its original nullability although it is filled with nulls.
  copy->partitions_ = partitions_;
  copy->segments_ = segments_;
  copy->properties_ = properties_;
  copy->unread_ = unread_;
  copy->schema_ = schema_;
  return copy;
}

engine::SendableRecordBatchStream VectorScanExec::execute(std::size_t partition,
                                                          const engine::TaskContextPtr& /*context*/) const {
  const std::size_t n = partition_count();
  if (n > 0 && partition >= n) engine::internal_err("VectorScanExec invalid partition {} (count {})", partition, n);
  // This is static because the stream keeps a pointer to the chosen list after execute has
  // returned.
  static const std::vector<metadata::ManifestEntry> kNone;
  const auto& segments = segments_ ? *segments_ : n > 0 ? (*partitions_)[partition] : kNone;
  // Indexes are turned into names against the table's current schema. An index outside it fails
  // the query here, unlike in `projected`, which falls back to the whole base schema.
  std::optional<std::vector<std::string>> names;
  if (projection_) {
    auto current = table_.schema();
    names.emplace();
    for (int i : *projection_) {
      if (i < 0 || i >= current->num_fields()) {
        engine::exec_err("VectorScanExec projection index {} is outside the table's {} columns", i,
                         current->num_fields());
      }
      names->push_back(current->field(i)->name());
    }
  }
  // The columns the segments' rows are read with: all but an unread one, which is
  // put back as nulls in each batch they give.
  std::optional<std::vector<std::string>> read_names = names;
  std::optional<std::size_t> unread = unread_;
  // With names id, vec, title and unread position 1, the segments are read for id and title, and
  // `complete` puts a null vec back at position 1. The full `names` list is left alone because
  // buffered_hits uses it and returns real values for that column.
  if (unread) {
    if (!read_names) {
      read_names.emplace();
      for (int f = 0; f + 1 < schema_->num_fields(); ++f) read_names->push_back(schema_->field(f)->name());
    }
    if (*unread < read_names->size()) {
      read_names->erase(read_names->begin() + static_cast<std::ptrdiff_t>(*unread));
    } else {
      unread.reset();
      read_names = names;
    }
  }
  std::vector<query::SegmentSearchRequest> requests;
  const auto& config = table_.query_config();
  // Each index probes the share of its clusters one index over all the table's rows
  // would, as the table read's nearest rows do.
  std::optional<float> share;
  if (!filter_expr_) {
    // The totals cover the whole scan, not just this partition, so every partition works out the
    // same share. For partitions of 3 and 2 segments, count is 5 and rows is the sum over all
    // five. A lone segment or a filtered search leaves the share unset. `partitions_` is empty
    // when `segments_` is set, so nothing is counted twice.
    std::size_t count = 0;
    std::uint64_t rows = 0;
    auto add = [&](const std::vector<metadata::ManifestEntry>& p) {
      count += p.size();
      for (const auto& e : p) rows += static_cast<std::uint64_t>(std::max<std::int64_t>(0, e.record_count));
    };
    if (segments_) add(*segments_);
    for (const auto& p : *partitions_) add(p);
    if (count > 1) share = index::hnsw_ivf::segment_probe_share(rows);
  }
  // One request is built per parameter set, in order. They differ only in `params`: filter,
  // columns, limits and probe share are the same, so the rankings being fused describe the same
  // rows.
  for (const auto& p : vector_params_) {
    query::SegmentSearchRequest r;
    r.params = p;
    r.filter = filter_expr_;
    r.columns = read_names;
    r.limits.max_parallel_readers = config.max_parallel_readers;
    r.limits.rrf_k = config.rrf_k;
    r.limits.query_timeout_secs = config.query_timeout_secs;
    r.probe_share = share;
    requests.push_back(std::move(r));
  }
  // The progress of one stream. `pending` holds batches found but not yet returned, with
  // `pending_at` the next to hand out, and `next` is the first segment not yet searched. It is
  // held by shared pointer because the closure below is not mutable and could not change its own
  // copies.
  struct State {
    std::shared_ptr<const Partitions> partitions;  // keep `segments` alive
    std::shared_ptr<const std::vector<metadata::ManifestEntry>> shared;
    const std::vector<metadata::ManifestEntry>* segments = nullptr;
    bool read_buffer = false;
    std::size_t next = 0;
    std::vector<arrow::RecordBatchPtr> pending;
    std::size_t pending_at = 0;
  };
  auto state = std::make_shared<State>();
  state->partitions = partitions_;
  state->shared = segments_;
  state->segments = &segments;
  // Unflushed rows are searched (exactly) by partition 0, for a plain search.
  state->read_buffer = partition == 0 && vector_params_.size() == 1;
  // These members are copied for the closure so that it does not capture `this`; the stream then
  // does not need the plan node to stay alive.
  auto table = table_;
  auto schema = schema_;
  auto filter = filter_expr_;
  // A segment batch without the unread column gets it back as nulls.
  auto complete = [schema, unread](const arrow::RecordBatchPtr& batch) {
    // The column count tells the two sources apart. For an output of 4 fields, a segment batch
    // arrives with 3 columns and is completed, while a buffered batch already has 4 and passes
    // unchanged.
    if (!unread || batch->num_columns() + 1 != schema->num_fields()) return batch;
    auto columns = batch->columns();
    const auto at = static_cast<std::ptrdiff_t>(*unread);
    columns.insert(columns.begin() + at,
                   arrow::make_null_array(schema->field(static_cast<int>(*unread))->type(), batch->num_rows()));
    return arrow::RecordBatch::make(schema, std::move(columns), batch->num_rows());
  };
  return engine::make_stream(schema_, [state, table, schema, requests, names, read_names, filter,
                                       complete]() -> arrow::RecordBatchPtr {
    // Each pass drains the pending batches first, then searches more segments, then the write
    // buffer, and ends the stream only when nothing is left. It has to loop, because a search may
    // find no rows and returning null at that point would drop the remaining sources.
    while (true) {
      if (state->pending_at < state->pending.size()) {
        auto batch = complete(state->pending[state->pending_at++]);
        if (batch->num_columns() != schema->num_fields()) {
          engine::exec_err("Field count mismatch in Vector Search: Expected {} fields, got {}", schema->num_fields(),
                           batch->num_columns());
        }
        try {
          // The columns are wrapped again under the declared schema, so consumers see its names
          // and nullability whichever search path produced the batch.
          return arrow::RecordBatch::make(schema, batch->columns(), batch->num_rows());
        } catch (const base::Error& e) {
          engine::exec_err("Type mismatch in Vector Search: {}. Expected {} got {}", e.what(), schema->to_string(),
                           batch->schema()->to_string());
        }
      }
      if (state->next >= state->segments->size()) {
        if (!state->read_buffer) return nullptr;
        // The flag is cleared before the search, so the buffer is read once. It was set only for
        // exactly one parameter set, which is why `requests[0]` exists on the next line.
        state->read_buffer = false;
        state->pending = buffered_hits(table, requests[0].params, filter, names, schema);
        state->pending_at = 0;
        continue;
      }
      query::TableAccess access{table.store(), table.location(), table.schema()};
      std::vector<query::RankedBatch> ranked;
      if (requests.size() == 1) {
        // One query: the partition's segments searched together, so only the rows
        // among its k nearest are read.
        state->next = state->segments->size();
        try {
          // Segments that are the table's newest ones are searched through the
          // table's kept readers (their indexes, deletes and allowed rows worked out
          // once), all within one bound.
          if (auto rows = table::read::nearest_rows_of_segments(table, *state->segments, requests[0].params,
                                                                read_names, filter)) {
            state->pending.clear();
            state->pending_at = 0;
            // A filled optional means this road answered, even if its batch is null or has no
            // rows; the loop then moves on with nothing pending. Only an empty optional falls
            // through to the general segment search below.
            if (*rows && (*rows)->num_rows() > 0) state->pending.push_back(std::move(*rows));
            continue;
          }
          ranked = query::vector_search_segments(*state->segments, requests, access);
        } catch (const base::Error& e) {
          engine::exec_err("{}", e.what());
        }
      } else {
        // With several queries, one segment is searched per pass. This keeps the pending batches
        // to a single segment's and lets the error name the segment that failed.
        const auto& entry = (*state->segments)[state->next++];
        try {
          ranked = query::vector_search_segments({entry}, requests, access);
        } catch (const base::Error& e) {
          engine::exec_err("Vector search failed on segment {}: {}", entry.file_path, e.what());
        }
      }
      state->pending.clear();
      state->pending_at = 0;
      for (auto& r : ranked) {
        // Empty results are dropped here, so the stream does not emit batches without rows.
        if (r.batch && r.batch->num_rows() > 0) state->pending.push_back(std::move(r.batch));
      }
    }
  });
}

std::string VectorScanExec::fmt_as(engine::DisplayFormatType t) const {
  if (t == engine::DisplayFormatType::TreeRender) return {};
  std::vector<std::string> columns;
  for (const auto& p : vector_params_) columns.push_back(fmt::format("\"{}\"", p.column));
  // For two parameter sets on columns a and b over three partitions this gives: VectorScanExec:
  // columns=["a", "b"], partitions=3.
  return fmt::format("VectorScanExec: columns=[{}], partitions={}", fmt::join(columns, ", "), partition_count());
}

VectorMergeExec::VectorMergeExec(engine::ExecutionPlanPtr input, std::size_t k, std::size_t offset,
                                 arrow::SchemaPtr schema, bool larger_is_better)
    : input_(std::move(input)), k_(k), offset_(offset), schema_(std::move(schema)), larger_is_better_(larger_is_better) {
  // Emission is Final because no row can be ranked until the whole input has been collected.
  properties_ = properties_for(schema_, 1, engine::EmissionType::Final);
}

engine::ExecutionPlanPtr VectorMergeExec::with_new_children(std::vector<engine::ExecutionPlanPtr> children) const {
  if (children.size() != 1) engine::internal_err("VectorMergeExec requires exactly 1 child");
  auto merge = std::make_shared<VectorMergeExec>(children[0], k_, offset_, schema_, larger_is_better_);
  // The fallback is not among the children, so a rebuild has to carry it over by hand, and a
  // rewrite of the child leaves it as it was. Without this line a rewritten plan would return too
  // few rows where the fallback was meant to step in.
  merge->set_fallback(fallback_);
  return merge;
}

// For example, batch A with distances 0.1 and 0.4 and batch B with 0.2, at k = 3 and offset 0,
// rank as A0, B0, A1. They come back as three batches, because A's rows are not adjacent in the
// ranking. With k = 1 and offset 1, just B0 is returned.
std::vector<arrow::RecordBatchPtr> merge_ranked(const std::vector<arrow::RecordBatchPtr>& batches, std::size_t k,
                                                std::size_t offset, bool larger_is_better) {
  struct Item {
    arrow::RecordBatchPtr rows;  // without "distance"
    std::vector<float> distances;
  };
  std::vector<Item> items;
  for (const auto& b : batches) {
    if (b->num_rows() == 0) continue;
    int d = b->schema()->field_index("distance");
    if (d < 0) engine::exec_err("Missing distance column: no field named \"distance\" in {}", b->schema()->to_string());
    if (b->column(d)->type()->id() != arrow::Type::Float32) engine::exec_err("distance column is not Float32");
    const auto& column = static_cast<const arrow::Float32Array&>(*b->column(d));
    Item item;
    for (std::int64_t i = 0; i < b->num_rows(); ++i) item.distances.push_back(column.value(i));
    std::vector<int> rest;
    for (int c = 0; c < b->num_columns(); ++c)
      if (c != d) rest.push_back(c);
    // "distance" is taken out here, wherever it stood, so that it can be put back as the last
    // column.
    item.rows = b->project(rest);
    items.push_back(std::move(item));
  }
  struct Candidate {
    std::size_t item;
    std::int64_t row;
    float distance;
  };
  std::vector<Candidate> candidates;
  // Candidates are listed by batch and then by row; together with the stable sort, this is what
  // settles ties.
  for (std::size_t i = 0; i < items.size(); ++i) {
    for (std::size_t r = 0; r < items[i].distances.size(); ++r) {
      candidates.push_back({i, static_cast<std::int64_t>(r), items[i].distances[r]});
    }
  }
  std::stable_sort(candidates.begin(), candidates.end(), [larger_is_better](const Candidate& a, const Candidate& b) {
    // A plain comparison is false both ways for NaN, which would make NaN look equal to every
    // number and break the ordering std::stable_sort requires. Here a number comes before NaN, and
    // two NaNs count as equal.
    bool an = std::isnan(a.distance), bn = std::isnan(b.distance);
    if (an || bn) return !an && bn;
    return larger_is_better ? a.distance > b.distance : a.distance < b.distance;
  });
  // Returning early also keeps the erase below within range. The offset is skipped before the cut
  // to k, so 10 candidates with offset 4 and k = 3 leave ranks 5 to 7.
  if (offset >= candidates.size()) return {};
  candidates.erase(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(offset));
  if (candidates.size() > k) candidates.resize(k);
  std::vector<arrow::RecordBatchPtr> out;
  for (std::size_t i = 0; i < candidates.size();) {
    std::size_t j = i;
    std::vector<std::int64_t> rows;
    arrow::Float32Builder distances;
    // The first test compares the candidate with itself, so `j` moves at least one past `i` and
    // the outer loop always advances. Taking a whole run at once keeps the number of output
    // batches down.
    while (j < candidates.size() && candidates[j].item == candidates[i].item) {
      rows.push_back(candidates[j].row);
      distances.append(candidates[j].distance);
      ++j;
    }
    const auto& item = items[candidates[i].item];
    arrow::ArrayVector columns;
    for (const auto& c : item.rows->columns()) columns.push_back(arrow::compute::take_positions(*c, rows));
    columns.push_back(distances.finish());
    auto fields = item.rows->schema()->fields();
    fields.push_back(arrow::field("distance", arrow::float32(), false));
    out.push_back(arrow::RecordBatch::make(arrow::schema(std::move(fields)), std::move(columns),
                                           static_cast<std::int64_t>(rows.size())));
    i = j;
  }
  return out;
}

engine::SendableRecordBatchStream VectorMergeExec::execute(std::size_t partition,
                                                           const engine::TaskContextPtr& context) const {
  if (partition != 0) engine::internal_err("VectorMergeExec only supports partition 0");
  auto input = input_;
  auto schema = schema_;
  auto k = k_, offset = offset_;
  bool desc = larger_is_better_;
  auto fallback = fallback_;
  // An unset optional means the input has not been run yet, which differs from an empty list,
  // meaning it ran and found nothing.
  auto ranked = std::make_shared<std::optional<std::vector<arrow::RecordBatchPtr>>>();
  auto exact = std::make_shared<bool>(false);
  auto at = std::make_shared<std::size_t>(0);
  return engine::make_stream(schema_, [=]() -> arrow::RecordBatchPtr {
    if (!*ranked) {
      auto found = engine::collect(input, context);
      std::size_t rows = 0;
      for (const auto& b : found) rows += static_cast<std::size_t>(b->num_rows());
      // With k = 10 and offset = 5, finding 12 rows is short of 15 and the fallback runs. Its rows
      // are passed on as they come, without sorting, offset or limit being applied here, so the
      // fallback plan must already produce the final answer.
      if (fallback && rows < k + offset) {
        std::vector<arrow::RecordBatchPtr> all;
        for (auto& b : engine::collect(fallback, context)) {
          if (b->num_rows() > 0) all.push_back(std::move(b));
        }
        *ranked = std::move(all);
        *exact = true;
      } else {
        *ranked = merge_ranked(found, k, offset, desc);
      }
    }
    if (*at >= (*ranked)->size()) return nullptr;
    auto batch = (**ranked)[(*at)++];
    // merge_ranked puts "distance" last, so when the output schema does not ask for it, keeping
    // every column but the last removes it: 4 columns keep {0, 1, 2}. Fallback batches are left
    // alone, since they should already match the output schema.
    bool want_distance = !*exact && schema->field_index("distance") >= 0;
    if (!want_distance && !*exact) batch = batch->project([&] {
      std::vector<int> keep(static_cast<std::size_t>(batch->num_columns() - 1));
      std::iota(keep.begin(), keep.end(), 0);
      return keep;
    }());
    try {
      return arrow::RecordBatch::make(schema, batch->columns(), batch->num_rows());
    } catch (const base::Error& e) {
      engine::exec_err("Schema mismatch: {}", e.what());
    }
  });
}

std::string VectorMergeExec::fmt_as(engine::DisplayFormatType t) const {
  if (t == engine::DisplayFormatType::TreeRender) return {};
  return fmt::format("VectorMergeExec: k={}, offset={}", k_, offset_);
}

}  // namespace vedirivire::core::sql

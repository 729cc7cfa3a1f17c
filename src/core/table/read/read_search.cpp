// The read API's searches: the vector road of a read, the hybrid keyword and vector
// road, the scored searches and the turning of hits into rows.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include <fmt/format.h>

#include "core/cache/caches.h"
#include "core/index/analyzer/analyzer.h"
#include "core/index/hnsw_ivf/hnsw_ivf.h"
#include "core/index/inverted_file/prepared_index.h"
#include "core/index/parallel.h"
#include "core/planner/conditions.h"
#include "core/planner/walk/filter_walk.h"
#include "core/query/driver.h"
#include "core/reader/flat/flat_search.h"
#include "core/reader/scan/search.h"
#include "core/reader/scan/segment_batches.h"
#include "core/reader/scan/stream.h"
#include "core/table/read/memory_search.h"
#include "core/table/read/read_internal.h"
#include "platform/arrow/array.h"
#include "platform/arrow/builder.h"
#include "platform/arrow/compute/selection.h"
#include "platform/base/error.h"
#include "platform/base/log.h"
#include "platform/engine/logical/expr.h"
#include "platform/runtime/request_token.h"
#include "platform/runtime/runtime.h"
#include "telemetry/metrics.h"

namespace vedirivire::core::table::read {
namespace {

using detail::kTarget;

// Hits on unflushed rows name this segment, which no data file name can give.
const std::string kBufferSegment = std::string("\0write_buffer", 13);

std::mutex& keyword_lock() {
  static std::mutex m;
  return m;
}
SegmentKeywordSearch& keyword_search() {
  static SegmentKeywordSearch s;
  return s;
}

// Rows scoring below `floor` may be left out.
std::vector<std::pair<std::uint64_t, float>> scan_keyword_search(
    const reader::HybridReader& segment, const KeywordSearchParams& params, std::size_t limit,
    const engine::ExprPtr& filter, float floor = -std::numeric_limits<float>::infinity(),
    const reader::scan::KeywordStatistics* collection = nullptr) {
  reader::scan::KeywordSearch search;
  search.collection = collection;
  search.column = params.column;
  search.query = params.query;
  search.limit = limit;
  search.k1 = params.k1;
  search.b = params.b;
  search.analyzer = params.analyzer;
  search.filter = filter;
  search.floor = floor;
  std::vector<std::pair<std::uint64_t, float>> out;
  for (const auto& hit : reader::scan::keyword_search_index(segment, search)) out.emplace_back(hit.position, hit.score);
  return out;
}

// Row i of a list column as floats; false for a null row or a column of another kind.
bool row_vector(const arrow::Array& column, std::int64_t i, std::vector<float>& out) {
  if (column.is_null(i)) return false;
  std::int64_t offset = 0, length = 0;
  const arrow::Array* values = nullptr;
  switch (column.type_id()) {
    case arrow::Type::List: {
      const auto& list = static_cast<const arrow::ListArray&>(column);
      offset = list.value_offset(i);
      length = list.value_length(i);
      values = list.values().get();
      break;
    }
    case arrow::Type::LargeList: {
      const auto& list = static_cast<const arrow::LargeListArray&>(column);
      offset = list.value_offset(i);
      length = list.value_length(i);
      values = list.values().get();
      break;
    }
    case arrow::Type::FixedSizeList: {
      const auto& list = static_cast<const arrow::FixedSizeListArray&>(column);
      offset = list.value_offset(i);
      length = list.value_length(i);
      values = list.values().get();
      break;
    }
    default:
      return false;
  }
  if (length == 0) return false;
  out.resize(static_cast<std::size_t>(length));
  if (values->type_id() == arrow::Type::Float32) {
    const auto& v = static_cast<const arrow::Float32Array&>(*values);
    for (std::int64_t j = 0; j < length; ++j) out[static_cast<std::size_t>(j)] = v.value(offset + j);
  } else if (values->type_id() == arrow::Type::Float64) {
    const auto& v = static_cast<const arrow::Float64Array&>(*values);
    for (std::int64_t j = 0; j < length; ++j)
      out[static_cast<std::size_t>(j)] = static_cast<float>(v.value(offset + j));
  } else {
    return false;
  }
  return true;
}

// Nearest first; a NaN distance after every number; ties keep their order.
template <class T, class D>
void sort_by_distance(std::vector<T>& items, D distance) {
  std::stable_sort(items.begin(), items.end(), [&](const T& a, const T& b) {
    float x = distance(a), y = distance(b);
    if (std::isnan(x)) return false;
    if (std::isnan(y)) return true;
    return x < y;
  });
}

// The distance of every row of an unflushed batch that has a vector in the column,
// on the same scale as the segment searches.
void measure(const arrow::RecordBatch& batch, const VectorSearchParams& search,
             const std::function<void(std::int64_t, float)>& emit) {
  const auto* query = search.query.as_float32();
  if (!query) return;
  auto column = batch.column_by_name(search.column);
  if (!column) return;
  std::vector<float> row;
  for (std::int64_t i = 0; i < batch.num_rows(); ++i) {
    if (!row_vector(*column, i, row)) continue;
    if (row.size() != query->size()) base::fail("Vectors must have the same length");
    emit(i, reader::scan::metric_distance(search.metric, row.data(), query->data(), row.size()));
  }
}

struct RowRef {
  std::size_t batch = 0;
  std::int64_t row = 0;
  float distance = 0;
};

// The rows `refs` name, in that order, as one batch under `schema`.
arrow::RecordBatchPtr gather(const std::vector<arrow::RecordBatchPtr>& batches, const std::vector<RowRef>& refs,
                             const arrow::SchemaPtr& schema) {
  std::vector<arrow::RecordBatchPtr> rows;
  rows.reserve(refs.size());
  for (const auto& r : refs) rows.push_back(batches[r.batch]->slice(r.row, 1));
  return base::with_context("Failed to gather the rows of the nearest vectors",
                            [&] { return arrow::compute::concat_batches(schema, rows); });
}

std::vector<float> distances_of(const std::vector<RowRef>& refs) {
  std::vector<float> out;
  out.reserve(refs.size());
  for (const auto& r : refs) out.push_back(r.distance);
  return out;
}

// The batch without its last column (the "distance" a segment search appends).
arrow::RecordBatchPtr without_distance(const arrow::RecordBatchPtr& batch) {
  std::vector<int> keep;
  for (int i = 0; i + 1 < batch->num_columns(); ++i) keep.push_back(i);
  return batch->project(keep);
}

bool has_bm25(const metadata::SchemaField& field) {
  return std::any_of(field.indexes.begin(), field.indexes.end(), [](const metadata::IndexAlgorithm& a) {
    return std::holds_alternative<metadata::IndexAlgorithm::Bm25>(a.kind);
  });
}

bool score_only(const std::optional<std::vector<std::string>>& columns) {
  return columns && !columns->empty() && std::all_of(columns->begin(), columns->end(), [](const std::string& c) {
           return c == "score" || c == "_distance" || c == "distance";
         });
}

arrow::RecordBatchPtr score_batch(const std::vector<std::string>& names, const std::vector<float>& scores) {
  arrow::FieldVector fields;
  arrow::ArrayVector columns;
  for (const auto& name : names) {
    arrow::Float32Builder b;
    for (float s : scores) b.append(s);
    fields.push_back(arrow::field(name, arrow::float32(), false));
    columns.push_back(b.finish());
  }
  return arrow::RecordBatch::make(arrow::schema(std::move(fields)), std::move(columns),
                                  static_cast<std::int64_t>(scores.size()));
}

// Unflushed rows picked by their number in the buffer (ascending, each once, a later
// score replacing an earlier one), under `schema`, with "distance".
arrow::RecordBatchPtr pick_buffer_rows(const std::vector<arrow::RecordBatchPtr>& batches,
                                       const std::vector<std::pair<std::uint64_t, float>>& wanted,
                                       const arrow::SchemaPtr& schema) {
  std::map<std::uint64_t, float> by_row;
  for (const auto& [row, score] : wanted) by_row[row] = score;
  std::vector<RowRef> refs;
  std::uint64_t base = 0;
  auto it = by_row.begin();
  for (std::size_t b = 0; b < batches.size() && it != by_row.end(); ++b) {
    auto n = static_cast<std::uint64_t>(batches[b]->num_rows());
    while (it != by_row.end() && it->first < base + n) {
      refs.push_back(RowRef{b, static_cast<std::int64_t>(it->first - base), it->second});
      ++it;
    }
    base += n;
  }
  if (refs.empty()) return nullptr;
  std::vector<arrow::RecordBatchPtr> aligned;
  for (const auto& b : batches) aligned.push_back(detail::align(b, schema));
  return detail::with_distance(gather(aligned, refs, schema), distances_of(refs));
}

// Segments searched one after another by one task: a segment's search is short
// next to a task's start.
constexpr std::size_t kSegmentsPerTask = 8;
// Segments of at least this many rows on average (as a merge leaves them) are each a
// task's own: their searches are long enough to be searched side by side.
constexpr std::uint64_t kLargeSegmentRows = 50000;

// Runs work(0) .. work(count - 1), `per_task` to a task and at most `parallel` tasks at
// once (on this thread when one task does), and waits for all (past `timeout_secs`
// the wait fails as query::run_bounded's; `work` must then own what it touches).
// Each index's failure comes back at its place.
std::vector<std::exception_ptr> run_segments(std::size_t count, std::size_t parallel,
                                             std::optional<std::uint64_t> timeout_secs,
                                             std::function<void(std::size_t)> work,
                                             std::size_t per_task = kSegmentsPerTask) {
  // The runs under way in the process share its processors: calls in flight together
  // hand over about as many tasks as there are processors to take them (each
  // hand-over wakes a thread, and tasks beyond the processors only queue behind the
  // others); once the runs outnumber the processors each keeps to its own thread.
  static std::atomic<std::size_t> running{0};
  struct Running {
    Running() { running.fetch_add(1); }
    ~Running() { running.fetch_sub(1); }
  } counted;
  const std::size_t share = std::max<std::size_t>(1, rt::available_parallelism() / std::max<std::size_t>(1, running.load()));
  const std::size_t tasks = std::max<std::size_t>(
      1, std::min({std::max<std::size_t>(1, parallel), share, (count + per_task - 1) / std::max<std::size_t>(1, per_task)}));
  // Beside requests in flight that keep the processors busy the segments are
  // searched on this thread.
  if (tasks == 1 || rt::requests_crowd_the_processors()) {
    std::vector<std::exception_ptr> failures(count);
    for (std::size_t i = 0; i < count; ++i) {
      try {
        work(i);
      } catch (...) {
        failures[i] = std::current_exception();
      }
    }
    return failures;
  }
  if (timeout_secs) {
    auto failures = std::make_shared<std::vector<std::exception_ptr>>(count);
    auto group = [failures, work = std::move(work), count, tasks](std::size_t task) {
      for (std::size_t i = task; i < count; i += tasks) {
        try {
          work(i);
        } catch (...) {
          (*failures)[i] = std::current_exception();
        }
      }
    };
    auto errors = query::run_bounded(tasks, tasks, timeout_secs, group);
    for (std::size_t i = 0; i < count; ++i) {
      if (errors[i % tasks] && !(*failures)[i]) {
        (*failures)[i] = std::make_exception_ptr(base::Error(*errors[i % tasks]));
      }
    }
    return std::move(*failures);
  }
  // Without a time limit the calling thread takes indexes too, and every task takes
  // the next index not yet taken: a call does not wait for a hand-over to start, and
  // a task that starts after the indexes ran out ends without touching `work`, so
  // the call returns once every index has ended.
  struct Shared {
    std::function<void(std::size_t)> work;
    std::size_t count = 0;
    std::vector<std::exception_ptr> failures;
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> ended{0};
    std::mutex lock;
    std::condition_variable done;
  };
  auto shared = std::make_shared<Shared>();
  shared->work = std::move(work);
  shared->count = count;
  shared->failures.resize(count);
  auto drain = [](Shared& s) {
    for (std::size_t i = s.next.fetch_add(1); i < s.count; i = s.next.fetch_add(1)) {
      try {
        s.work(i);
      } catch (...) {
        s.failures[i] = std::current_exception();
      }
      if (s.ended.fetch_add(1) + 1 == s.count) {
        std::lock_guard l(s.lock);
        s.done.notify_all();
      }
    }
  };
  for (std::size_t t = 1; t < tasks; ++t) rt::spawn_blocking([shared, drain] { drain(*shared); });
  drain(*shared);
  if (shared->ended.load() < count) {
    // Waiting here must not take a pool worker from the indexes it waits for.
    rt::BlockingRegion blocking;
    std::unique_lock l(shared->lock);
    shared->done.wait(l, [&] { return shared->ended.load() == count; });
  }
  return std::move(shared->failures);
}

// Hits turned into rows: one batch per segment in order of first appearance, each row
// followed by "distance"; rows the filter rejects are left out.
std::vector<arrow::RecordBatchPtr> materialize(const Table& table, std::vector<ScoredResult> hits,
                                               const std::optional<std::vector<std::string>>& columns,
                                               const std::vector<arrow::RecordBatchPtr>* buffer,
                                               const engine::ExprPtr& filter,
                                               std::shared_ptr<const detail::SegmentView> view = nullptr) {
  std::vector<arrow::RecordBatchPtr> out;
  if (hits.empty()) return out;
  if (score_only(columns) && !filter) {
    std::vector<float> scores;
    for (const auto& h : hits) scores.push_back(h.score);
    out.push_back(score_batch(*columns, scores));
    return out;
  }
  std::vector<std::string> order;
  std::map<std::string, std::vector<std::pair<std::uint64_t, float>>> groups;
  for (auto& h : hits) {
    auto [it, added] = groups.try_emplace(h.segment);
    if (added) order.push_back(h.segment);
    it->second.emplace_back(h.row, h.score);
  }
  arrow::SchemaPtr schema = table.schema();
  const engine::ExprPtr unqualified = detail::unqualified(filter);
  // Only the asked-for columns are read, when the table has them all (a filter's
  // other columns are read beside them to judge the rows, and dropped).
  arrow::SchemaPtr projection = schema;
  if (columns && !columns->empty() && !score_only(columns) &&
      std::all_of(columns->begin(), columns->end(),
                  [&](const std::string& c) { return schema->field_index(c) >= 0; })) {
    projection = detail::output_schema(schema, columns);
  }
  // The segments' rows read at once; the batches are put together in hit order below.
  struct SegmentRows {
    const std::string* segment = nullptr;
    std::vector<arrow::RecordBatchPtr> parts;
  };
  std::vector<SegmentRows> reads;
  for (const auto& segment : order) {
    if (segment == kBufferSegment && buffer) continue;
    // The segments of the view the hits came from, or else the newest ones.
    if (!view) view = detail::segment_view(table);
    reads.push_back(SegmentRows{&segment, {}});
  }
  auto failures = run_segments(reads.size(), rt::available_parallelism(), std::nullopt, [&](std::size_t i) {
    const std::string& segment = *reads[i].segment;
    // The data file whose name is exactly the segment's, never one that merely
    // contains it ("seg-1" is not "seg-10").
    auto entry = view->find(segment);
    if (!entry) base::fail("Segment {} not found in manifest", segment);
    std::vector<reader::scan::Hit> wanted;
    for (const auto& [row, score] : groups.at(segment)) wanted.push_back(reader::scan::Hit{row, score});
    const auto& segment_reader = view->readers[*entry];
    for (auto& scored :
         reader::scan::read_segment_batches(std::move(wanted), segment_reader, projection, unqualified)) {
      reads[i].parts.push_back(std::move(scored.batch));
    }
  });
  std::vector<float> kept_scores;
  std::size_t next_read = 0;
  for (const auto& segment : order) {
    arrow::RecordBatchPtr rows;
    if (segment == kBufferSegment && buffer) {
      rows = pick_buffer_rows(*buffer, groups[segment], schema);
      if (rows && filter) rows = detail::filter_rows(rows, filter);
    } else {
      const std::size_t i = next_read++;
      if (failures[i]) std::rethrow_exception(failures[i]);
      auto& parts = reads[i].parts;
      if (parts.empty()) {
        if (filter) continue;
        base::fail("No rows found for specified IDs");
      }
      rows = parts.size() == 1 ? parts[0] : arrow::compute::concat_batches(parts[0]->schema(), parts);
    }
    if (!rows || rows->num_rows() == 0) continue;
    if (score_only(columns)) {
      const auto& d = static_cast<const arrow::Float32Array&>(*rows->column(rows->num_columns() - 1));
      for (std::int64_t i = 0; i < d.length(); ++i) kept_scores.push_back(d.value(i));
      continue;
    }
    if (columns && !columns->empty()) {
      // Every requested name present: those columns in that order, then "distance";
      // a name the rows lack (a score name among data columns) keeps all columns.
      std::vector<int> positions;
      for (const auto& name : *columns) {
        int i = rows->schema()->field_index(name);
        if (i >= 0 && i < rows->num_columns() - 1) positions.push_back(i);
      }
      if (positions.size() == columns->size()) {
        positions.push_back(rows->num_columns() - 1);
        rows = rows->project(positions);
      }
    }
    out.push_back(std::move(rows));
  }
  if (score_only(columns) && !kept_scores.empty()) out.push_back(score_batch(*columns, kept_scores));
  return out;
}

// One segment's nearest rows without a filter (as query::vector_search_entry_raw
// finds them), through the index records `order` ranks first, each index probing
// `share` of its clusters when given.
std::vector<reader::scan::Hit> nearest_in_segment(const reader::HybridReader& segment, const VectorSearchParams& params,
                                                  std::optional<float> share, const std::atomic<float>* bound,
                                                  reader::scan::IndexOrder order) {
  reader::scan::SegmentSearch search;
  search.query = params.query;
  search.column = params.column;
  search.k = static_cast<std::size_t>(params.k);
  search.metric = params.metric;
  if (params.ef_search) search.ef_search = static_cast<std::size_t>(*params.ef_search);
  search.use_mmap = params.use_mmap;
  search.order = order;
  search.probe_share = share;
  search.bound = bound;
  return reader::scan::nearest_hits(segment, search);
}

// The k nearest rows by position: of the segments and, when given, of the unflushed
// rows, all on one distance scale and restricted by the filter (null is false);
// equal distances in segment then row order. Without a filter each segment searches
// the index records `order` ranks first.
std::vector<ScoredResult> vector_hits(const Table& table, const VectorSearchParams& params,
                                      const std::shared_ptr<const detail::SegmentView>& view,
                                      const std::vector<arrow::RecordBatchPtr>* buffer, const engine::ExprPtr& filter,
                                      reader::scan::IndexOrder order = reader::scan::IndexOrder::PlainFirst) {
  std::vector<ScoredResult> hits;
  if (params.k == 0 || !params.query.as_float32()) return hits;
  const auto& entries = view->snapshot.entries;
  // Every segment searched, a bounded number at a time; a failure is reported for
  // the lowest failing segment once all have ended.
  std::uint64_t rows = 0;
  for (const auto& e : entries) rows += static_cast<std::uint64_t>(std::max<std::int64_t>(0, e.record_count));
  const std::uint64_t average = entries.empty() ? 10000 : rows / entries.size();
  const std::size_t parallel =
      query::max_concurrency(table.query_config().max_parallel_readers, average, query_dimension(params.query));
  // Of many segments each holds only its share of the table's nearest rows: each
  // index probes the share of its clusters that one index over all the rows would.
  // So does a filtered search whose allowed rows the index alone searches.
  std::optional<float> share;
  if (entries.size() > 1) share = index::hnsw_ivf::segment_probe_share(rows);
  auto found = std::make_shared<std::vector<std::vector<ScoredResult>>>(entries.size());
  // The k-th nearest distance among the rows the segments searched so far found
  // (distinct rows, each of one segment): only rows within it can be among the k
  // nearest of all, so the later searches leave farther ones out.
  struct Nearest {
    std::atomic<float> bound{std::numeric_limits<float>::infinity()};
    std::mutex lock;
    std::vector<float> heap;  // max-heap of the k least distances found
  };
  auto nearest = std::make_shared<Nearest>();
  auto failures =
      run_segments(entries.size(), parallel, table.query_config().query_timeout_secs,
                   [found, view, params, share, nearest, order, filter = detail::unqualified(filter)](std::size_t s) {
                     auto hits = filter ? query::vector_search_entry_raw(view->readers[s], params, filter, share,
                                                                         share ? &nearest->bound : nullptr)
                                        : nearest_in_segment(view->readers[s], params, share,
                                                             share ? &nearest->bound : nullptr, order);
                     // Equal distances in row order, as the merge of rows read in file order ranks them.
                     std::stable_sort(hits.begin(), hits.end(), [](const reader::scan::Hit& a, const reader::scan::Hit& b) {
                       if (std::isnan(a.distance) || std::isnan(b.distance)) return !std::isnan(a.distance) && std::isnan(b.distance);
                       return a.distance < b.distance || (a.distance == b.distance && a.position < b.position);
                     });
                     if (share && !hits.empty()) {
                       std::lock_guard l(nearest->lock);
                       auto& heap = nearest->heap;
                       for (const auto& h : hits) index::hnsw_ivf::keep_nearest(heap, params.k, h.distance);
                       if (heap.size() == params.k) nearest->bound.store(heap.front());
                     }
                     const std::string& key = view->keys[s];
                     (*found)[s].reserve(hits.size());
                     for (const auto& h : hits) {
                       (*found)[s].push_back(ScoredResult{key, h.position, h.distance});
                     }
                   },
                   average >= kLargeSegmentRows ? 1 : kSegmentsPerTask);
  std::size_t count = 0;
  for (const auto& f : *found) count += f.size();
  hits.reserve(count);
  for (std::size_t s = 0; s < entries.size(); ++s) {
    if (failures[s]) base::fail("Vector search raw failed on segment {}: {}", s, rt::exception_text(failures[s]));
    for (auto& h : (*found)[s]) hits.push_back(std::move(h));
  }
  if (buffer) {
    if (auto found = indexed_buffer_hits(table, *buffer, params, filter)) {
      std::vector<std::uint64_t> starts;
      std::uint64_t at = 0;
      for (const auto& b : *buffer) {
        starts.push_back(at);
        at += static_cast<std::uint64_t>(b->num_rows());
      }
      for (const auto& h : *found) {
        hits.push_back(ScoredResult{kBufferSegment, starts[h.batch] + static_cast<std::uint64_t>(h.row), h.distance});
      }
      buffer = nullptr;
    }
  }
  if (buffer) {
    std::uint64_t base = 0;
    for (const auto& b : *buffer) {
      auto batch = detail::align(b, table.schema());
      auto allowed = detail::filter_truth(*batch, filter);
      measure(*batch, params, [&](std::int64_t i, float d) {
        if (allowed[static_cast<std::size_t>(i)]) {
          hits.push_back(ScoredResult{kBufferSegment, base + static_cast<std::uint64_t>(i), d});
        }
      });
      base += static_cast<std::uint64_t>(b->num_rows());
    }
  }
  sort_by_distance(hits, [](const ScoredResult& h) { return h.score; });
  if (hits.size() > params.k) hits.resize(params.k);
  return hits;
}

// The collection statistics of the column for the query's terms over every segment
// of the view, from their keyword indexes; nothing when a segment has no fresh one
// (its search fails then) or the segments' analyzers differ.
std::optional<reader::scan::KeywordStatistics> view_keyword_statistics(const detail::SegmentView& view,
                                                                       const std::string& column,
                                                                       const std::string& query) {
  if (view.readers.empty()) return std::nullopt;
  reader::scan::KeywordStatistics statistics;
  try {
    for (const auto& segment : view.readers) {
      if (!reader::scan::add_keyword_statistics(segment, column, query, statistics)) return std::nullopt;
    }
  } catch (const base::Error&) {
    return std::nullopt;  // the segment's own search reports it
  }
  return statistics;
}

// The analyzer of the BM25 index the view's schema declares on the column (the one
// its builds use); nothing when it declares none.
std::optional<std::string> declared_column_analyzer(const detail::SegmentView& view, const std::string& column) {
  if (const metadata::Schema* schema = detail::current_schema(view.snapshot.manifest)) {
    for (const auto& field : schema->fields) {
      if (field.name != column) continue;
      for (const auto& index : field.indexes) {
        if (const auto* bm25 = std::get_if<metadata::IndexAlgorithm::Bm25>(&index.kind)) {
          return bm25->tokenizer.empty() ? "default" : bm25->tokenizer;
        }
      }
    }
  }
  return std::nullopt;
}

// The query terms' occurrences in the live rows of a segment without a fresh keyword
// index (one written since its build started), read from its data file: what its
// index would give the search.
struct ScannedKeywords {
  std::uint64_t documents = 0;
  std::uint64_t total_length = 0;
  std::vector<std::uint64_t> document_frequency;  // by term
  struct Row {
    std::uint32_t position = 0;
    std::uint32_t length = 0;
    std::vector<std::uint32_t> frequency;  // by term
  };
  std::vector<Row> rows;  // the rows holding a term, in position order
};

// The text of row r of a text column's values.
std::string_view text_at(const arrow::Array& values, std::int64_t r, std::string_view column) {
  if (values.type_id() == arrow::Type::Utf8) return static_cast<const arrow::StringArray&>(values).value(r);
  if (values.type_id() == arrow::Type::LargeUtf8) return static_cast<const arrow::LargeStringArray&>(values).value(r);
  base::fail("Column '{}' holds {} values, not text", column, values.type()->to_string());
}

ScannedKeywords scan_segment_keywords(const reader::HybridReader& segment, const arrow::FieldPtr& field,
                                      const index::analyzer::Analyzer& analyzer,
                                      const std::vector<std::string>& terms) {
  ScannedKeywords out;
  out.document_frequency.assign(terms.size(), 0);
  reader::scan::ScanOptions options;
  options.projection = arrow::schema({field->with_nullable(true)});
  auto stream = reader::scan::stream_row_groups(segment, std::move(options));
  struct Counter final : index::analyzer::TokenSink {
    const std::vector<std::string>* terms = nullptr;
    std::vector<std::uint32_t> frequency;
    std::uint32_t length = 0;
    bool any = false;
    void token(std::string_view t) override {
      ++length;
      auto it = std::lower_bound(terms->begin(), terms->end(), t);
      if (it == terms->end() || *it != t) return;
      ++frequency[static_cast<std::size_t>(it - terms->begin())];
      any = true;
    }
  } counter;
  counter.terms = &terms;
  while (true) {
    reader::scan::ScanBatch b = stream->next_with_positions();
    if (!b.batch) break;
    if (b.batch->num_columns() < 1) continue;
    const arrow::Array& values = *b.batch->column(0);
    out.documents += static_cast<std::uint64_t>(b.batch->num_rows());
    for (std::int64_t r = 0; r < b.batch->num_rows(); ++r) {
      if (values.is_null(r)) continue;
      const std::string_view text = text_at(values, r, field->name());
      counter.frequency.assign(terms.size(), 0);
      counter.length = 0;
      counter.any = false;
      analyzer.for_each_token(text, counter);
      out.total_length += counter.length;
      if (!counter.any) continue;
      for (std::size_t t = 0; t < terms.size(); ++t) out.document_frequency[t] += counter.frequency[t] > 0 ? 1 : 0;
      out.rows.push_back({static_cast<std::uint32_t>(b.positions[static_cast<std::size_t>(r)]), counter.length,
                          counter.frequency});
    }
  }
  return out;
}

// The best `limit` of a scanned segment's rows scored as its index would score them
// in `collection` (PreparedTextIndex::score's formula, terms summed in order).
std::vector<std::pair<std::uint64_t, float>> score_scanned_keywords(const ScannedKeywords& scanned,
                                                                    const std::vector<std::string>& terms,
                                                                    const reader::scan::KeywordStatistics& collection,
                                                                    const KeywordSearchParams& params,
                                                                    std::size_t limit) {
  using Scored = index::inverted_file::PreparedTextIndex::ScoredRow;
  const std::uint64_t n = collection.documents;
  float avgdl = 0;
  if (n > 0) avgdl = static_cast<float>(collection.total_length) / static_cast<float>(n);
  const float k1 = params.k1, b = params.b;
  const bool normalised = !(avgdl <= 0 || b <= 0);
  std::vector<float> idf(terms.size(), 0.0f);
  for (std::size_t t = 0; t < terms.size(); ++t) {
    std::uint64_t frequency = scanned.document_frequency[t];
    if (auto it = collection.document_frequency.find(terms[t]); it != collection.document_frequency.end()) {
      frequency = std::max<std::uint64_t>(it->second, 1);
    }
    const auto df = static_cast<float>(frequency);
    const float n_prime = std::max(static_cast<float>(n), df);
    float w = std::log(std::max(n_prime - df + 0.5f, 0.0f) / (df + 0.5f) + 1.0f);
    idf[t] = w > 0 ? w : 0;
  }
  std::vector<Scored> scored;
  scored.reserve(scanned.rows.size());
  for (const auto& row : scanned.rows) {
    float sum = 0.0f;
    const float norm = normalised ? 1.0f - b + b * static_cast<float>(row.length) / avgdl : 1.0f;
    for (std::size_t t = 0; t < terms.size(); ++t) {
      if (row.frequency[t] == 0) continue;
      const auto tff = static_cast<float>(row.frequency[t]);
      sum += tff * (k1 + 1) / (tff + k1 * norm) * idf[t];
    }
    scored.push_back({row.position, sum});
  }
  const std::size_t k = std::min(limit, scored.size());
  index::inverted_file::PreparedTextIndex::best_first(scored, k);
  std::vector<std::pair<std::uint64_t, float>> out;
  out.reserve(k);
  for (std::size_t i = 0; i < k; ++i) out.emplace_back(scored[i].row, scored[i].score);
  return out;
}

// The collection statistics of a view some of whose segments have no fresh keyword
// index yet (the column's keyword index declared), and those segments' scanned rows:
// the indexed segments' statistics from their indexes (all of one analyzer), the
// others' from their data files read with it (live rows only: the scan leaves
// deleted rows out). Nothing when every segment is indexed, or when the view cannot
// be scored so (no index declared on the column, indexes of different analyzers, no
// such column): the caller searches as before.
struct MixedKeywordView {
  reader::scan::KeywordStatistics collection;
  std::vector<std::string> terms;
  std::vector<std::optional<ScannedKeywords>> scanned;  // by segment; set for the unindexed
};

std::optional<MixedKeywordView> mixed_keyword_view(const detail::SegmentView& view, const KeywordSearchParams& params) {
  if (view.readers.empty() || !view.schema) return std::nullopt;
  auto field = view.schema->field_by_name(params.column);
  if (!field) return std::nullopt;
  // Only a column whose keyword index is declared has segments awaiting theirs.
  std::optional<std::string> declared = declared_column_analyzer(view, params.column);
  if (!declared) return std::nullopt;
  MixedKeywordView out;
  out.scanned.resize(view.readers.size());
  std::vector<std::size_t> unindexed;
  std::string analyzer_name;
  std::vector<reader::scan::KeywordStatistics> indexed(view.readers.size());
  try {
    for (std::size_t s = 0; s < view.readers.size(); ++s) {
      if (!reader::scan::add_keyword_statistics(view.readers[s], params.column, params.query, indexed[s])) {
        unindexed.push_back(s);
        continue;
      }
      if (analyzer_name.empty()) analyzer_name = indexed[s].analyzer;
      if (indexed[s].analyzer != analyzer_name) return std::nullopt;
    }
  } catch (const base::Error&) {
    return std::nullopt;
  }
  if (unindexed.empty()) return std::nullopt;
  if (params.analyzer) analyzer_name = *params.analyzer;
  if (analyzer_name.empty()) analyzer_name = *declared;
  auto analyzer = index::analyzer::find_analyzer(analyzer_name);
  if (!analyzer) return std::nullopt;
  out.terms = analyzer->tokenize(params.query);
  std::sort(out.terms.begin(), out.terms.end());
  out.terms.erase(std::unique(out.terms.begin(), out.terms.end()), out.terms.end());
  auto failures = run_segments(unindexed.size(), rt::available_parallelism(), std::nullopt, [&](std::size_t i) {
    out.scanned[unindexed[i]] = scan_segment_keywords(view.readers[unindexed[i]], field, *analyzer, out.terms);
  });
  for (const auto& f : failures) {
    if (f) std::rethrow_exception(f);
  }
  out.collection.analyzer = analyzer_name;
  for (const auto& term : out.terms) out.collection.document_frequency[term] = 0;
  for (std::size_t s = 0; s < view.readers.size(); ++s) {
    if (out.scanned[s]) {
      const ScannedKeywords& k = *out.scanned[s];
      out.collection.documents += k.documents;
      out.collection.total_length += k.total_length;
      for (std::size_t t = 0; t < out.terms.size(); ++t) {
        out.collection.document_frequency[out.terms[t]] += k.document_frequency[t];
      }
      continue;
    }
    out.collection.documents += indexed[s].documents;
    out.collection.total_length += indexed[s].total_length;
    for (const auto& [term, df] : indexed[s].document_frequency) out.collection.document_frequency[term] += df;
  }
  return out;
}

// With `table_best` only the hits that may be among the best `per_segment` of the
// whole table are kept: a hit scoring below `per_segment` hits already found cannot
// be, and is dropped before its result is made.
std::vector<ScoredResult> keyword_hits(const KeywordSearchParams& params, const detail::SegmentView& view,
                                       const engine::ExprPtr& filter, std::size_t per_segment = 1000,
                                       bool table_best = false) {
  SegmentKeywordSearch searcher;
  {
    std::lock_guard l(keyword_lock());
    searcher = keyword_search();
  }
  const bool own_search = !searcher;
  // Every segment is scored with the statistics of them all, so that a row's score
  // does not depend on the segment it lies in.
  std::optional<reader::scan::KeywordStatistics> collection;
  if (own_search) collection = view_keyword_statistics(view, params.column, params.query);
  // Segments whose index is still being built are read from their data files, their
  // rows scored as their index will score them.
  std::optional<MixedKeywordView> mixed;
  if (own_search && !collection && !filter) {
    mixed = mixed_keyword_view(view, params);
    if (mixed) collection = mixed->collection;
  }
  const reader::scan::KeywordStatistics* statistics = collection ? &*collection : nullptr;
  if (!searcher) {
    searcher = [statistics](const reader::HybridReader& segment, const KeywordSearchParams& p, std::size_t limit,
                            const engine::ExprPtr& f) {
      return scan_keyword_search(segment, p, limit, f, -std::numeric_limits<float>::infinity(), statistics);
    };
  }
  const engine::ExprPtr unqualified = detail::unqualified(filter);
  // The best scores found so far (a min-heap of at most `per_segment`; NaN never
  // enters it), and its least once full: a later segment's rows below it are not
  // wanted, so its search may leave them out.
  std::mutex best_mutex;
  std::vector<float> best;
  std::atomic<float> floor{-std::numeric_limits<float>::infinity()};
  auto may_rank = [&](float score) {
    if (per_segment == 0) return false;
    if (best.size() < per_segment) {
      if (!std::isnan(score)) {
        best.push_back(score);
        std::push_heap(best.begin(), best.end(), std::greater<>());
        if (best.size() == per_segment) floor.store(best.front(), std::memory_order_relaxed);
      }
      return true;
    }
    if (!(score >= best.front())) return false;
    if (score > best.front()) {
      std::pop_heap(best.begin(), best.end(), std::greater<>());
      best.back() = score;
      std::push_heap(best.begin(), best.end(), std::greater<>());
      floor.store(best.front(), std::memory_order_relaxed);
    }
    return true;
  };
  // The segments searched at once, their hits taken in segment order; the first
  // failing segment's error is the search's.
  std::vector<std::vector<ScoredResult>> found(view.readers.size());
  auto failures = run_segments(view.readers.size(), rt::available_parallelism(), std::nullopt, [&](std::size_t s) {
    const std::string& key = view.keys[s];
    // Deleted rows are left out by the segment search, before its cut, so they never
    // crowd out live ones.
    std::vector<std::pair<std::uint64_t, float>> segment_hits;
    if (mixed && mixed->scanned[s]) {
      segment_hits = score_scanned_keywords(*mixed->scanned[s], mixed->terms, *statistics, params, per_segment);
    } else if (own_search && table_best) {
      segment_hits = scan_keyword_search(view.readers[s], params, per_segment, unqualified,
                                         floor.load(std::memory_order_relaxed), statistics);
    } else {
      segment_hits = searcher(view.readers[s], params, per_segment, unqualified);
    }
    if (table_best) {
      std::lock_guard lock(best_mutex);
      std::erase_if(segment_hits, [&](const std::pair<std::uint64_t, float>& hit) { return !may_rank(hit.second); });
    }
    found[s].reserve(segment_hits.size());
    for (const auto& [row, score] : segment_hits) found[s].push_back(ScoredResult{key, row, score});
  });
  std::vector<ScoredResult> hits;
  for (std::size_t s = 0; s < found.size(); ++s) {
    if (failures[s]) std::rethrow_exception(failures[s]);
    hits.insert(hits.end(), std::make_move_iterator(found[s].begin()), std::make_move_iterator(found[s].end()));
  }
  std::stable_sort(hits.begin(), hits.end(), [](const ScoredResult& a, const ScoredResult& b) {
    if (std::isnan(a.score)) return false;
    if (std::isnan(b.score)) return true;
    return a.score > b.score;
  });
  return hits;
}

}  // namespace

void set_segment_keyword_search(SegmentKeywordSearch search) {
  std::lock_guard l(keyword_lock());
  keyword_search() = std::move(search);
}

namespace {
// Records a successful search's duration, manifest loading included.
void observe_latency(std::chrono::steady_clock::time_point start) {
  std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  telemetry::metrics::search_latency_seconds().observe(std::max(elapsed.count(), 0.0));
}
}  // namespace

std::vector<ScoredResult> execute_vector_search_as_scored(const Table& table, VectorSearchParams params) {
  base::log::Span span(kTarget, "execute_vector_search_as_scored", {{"params", params.debug()}});
  auto start = std::chrono::steady_clock::now();
  auto hits = vector_hits(table, params, detail::segment_view(table), nullptr, nullptr);
  observe_latency(start);
  return hits;
}

std::vector<ScoredResult> execute_keyword_search_as_scored(const Table& table, KeywordSearchParams params) {
  base::log::Span span(kTarget, "execute_keyword_search_as_scored", {{"params", params.debug()}});
  auto start = std::chrono::steady_clock::now();
  auto hits = keyword_hits(params, *detail::segment_view(table), nullptr);
  observe_latency(start);
  return hits;
}

std::optional<reader::scan::KeywordStatistics> indexed_keyword_statistics(const Table& table,
                                                                          const std::string& column,
                                                                          const std::string& query) {
  for (const auto& batch : buffered_batches(table, nullptr, std::vector<std::string>{column})) {
    if (batch->num_rows() > 0) return std::nullopt;  // rows in no index yet
  }
  return view_keyword_statistics(*detail::segment_view(table), column, query);
}

std::string column_analyzer(const Table& table, const std::string& column) {
  const metadata::Schema* schema = detail::current_schema(detail::segment_view(table)->snapshot.manifest);
  if (schema) {
    for (const auto& field : schema->fields) {
      if (field.name != column) continue;
      for (const auto& index : field.indexes) {
        if (const auto* bm25 = std::get_if<metadata::IndexAlgorithm::Bm25>(&index.kind)) {
          return bm25->tokenizer.empty() ? "default" : bm25->tokenizer;
        }
      }
    }
  }
  return "analyzer:english";
}

reader::scan::KeywordStatistics scanned_keyword_statistics(const Table& table, const std::string& column,
                                                           const std::string& query) {
  reader::scan::KeywordStatistics out;
  out.analyzer = column_analyzer(table, column);
  auto analyzer = index::analyzer::find_analyzer(out.analyzer);
  if (!analyzer) base::fail("Unknown analyzer '{}'", out.analyzer);
  std::vector<std::string> terms = analyzer->tokenize(query);
  std::sort(terms.begin(), terms.end());
  terms.erase(std::unique(terms.begin(), terms.end()), terms.end());
  for (const auto& term : terms) out.document_frequency[term] = 0;
  // Counts a text's tokens and marks the query terms it holds.
  struct Counter final : index::analyzer::TokenSink {
    std::map<std::string, std::uint64_t>* frequency = nullptr;
    std::vector<const std::string*> met;
    std::uint64_t length = 0;
    void token(std::string_view t) override {
      ++length;
      auto it = frequency->find(std::string(t));
      if (it == frequency->end()) return;
      if (std::find(met.begin(), met.end(), &it->first) == met.end()) met.push_back(&it->first);
    }
  } counter;
  counter.frequency = &out.document_frequency;
  for (const auto& batch : read_batches(table, std::nullopt, std::nullopt, std::vector<std::string>{column})) {
    if (batch->num_columns() < 1) continue;
    const arrow::Array& values = *batch->column(0);
    out.documents += static_cast<std::uint64_t>(batch->num_rows());
    for (std::int64_t r = 0; r < batch->num_rows(); ++r) {
      if (values.is_null(r)) continue;
      const std::string_view text = text_at(values, r, column);
      counter.length = 0;
      counter.met.clear();
      analyzer->for_each_token(text, counter);
      out.total_length += counter.length;
      for (const std::string* term : counter.met) ++out.document_frequency[*term];
    }
  }
  return out;
}

namespace {
// One view: the segments of a version and the unflushed rows beside it, taken again
// while a flush moves rows between them.
void consistent_view(const Table& table, std::shared_ptr<const detail::SegmentView>& view,
                     std::vector<arrow::RecordBatchPtr>& buffer) {
  for (int attempt = 0;; ++attempt) {
    view = detail::segment_view(table);
    buffer = detail::buffer_snapshot(table);
    if (attempt == 4 || detail::latest_version(table) == view->snapshot.version) break;
  }
}
}  // namespace

std::vector<arrow::RecordBatchPtr> nearest_rows(const Table& table, const VectorSearchParams& params,
                                                const std::optional<std::vector<std::string>>& columns) {
  base::log::Span span(kTarget, "nearest_rows", {{"params", params.debug()}});
  auto start = std::chrono::steady_clock::now();
  std::shared_ptr<const detail::SegmentView> view;
  std::vector<arrow::RecordBatchPtr> buffer;
  consistent_view(table, view, buffer);
  auto hits = vector_hits(table, params, view, &buffer, nullptr);
  auto rows = materialize(table, std::move(hits), columns, &buffer, nullptr, view);
  observe_latency(start);
  return rows;
}

SearchSnapshot::SearchSnapshot(const Table& table) : table_(&table) { consistent_view(table, view_, buffer_); }

std::vector<ScoredResult> SearchSnapshot::keyword_hits(const KeywordSearchParams& params,
                                                       std::size_t per_segment_limit) const {
  base::log::Span span(kTarget, "keyword_hits", {{"params", params.debug()}});
  auto start = std::chrono::steady_clock::now();
  auto hits = read::keyword_hits(params, *view_, nullptr, per_segment_limit, /*table_best=*/true);
  observe_latency(start);
  return hits;
}

std::vector<ScoredResult> SearchSnapshot::nearest_hits(const VectorSearchParams& params) const {
  base::log::Span span(kTarget, "nearest_hits", {{"params", params.debug()}});
  auto start = std::chrono::steady_clock::now();
  auto hits = vector_hits(*table_, params, view_, &buffer_, nullptr);
  observe_latency(start);
  return hits;
}

namespace {
// A segment's integer column by row position, as one version of its table sees it.
struct PositionedColumn {
  std::vector<std::int64_t> values;  // by row position; a deleted row's is 0
  std::vector<bool> present;         // by row position: live and not null

  std::uint64_t bytes() const { return 8 * values.size() + present.size() / 8 + 64; }
};
using PositionedPtr = std::shared_ptr<const PositionedColumn>;

// The columns read whole for SearchSnapshot::integer_column, weighed by what they
// hold within the small-object cache's bound, by table, version, segment and column.
::cache::Cache<std::string, PositionedPtr>& positioned_columns() {
  static auto& cache = *new ::cache::Cache<std::string, PositionedPtr>(cache::cache_options<PositionedPtr>(
      cache::CacheId::SmallObject, [](const PositionedPtr& c) -> std::uint64_t { return c ? c->bytes() : 0; }));
  return cache;
}
}  // namespace

std::optional<std::vector<std::int64_t>> SearchSnapshot::integer_column(const std::vector<ScoredResult>& hits,
                                                                        const std::string& column) const {
  auto field = view_->schema->field_by_name(column);
  if (!field || field->type()->id() != arrow::Type::Int64) return std::nullopt;
  // One segment's whole column by row position, read once for the view's version
  // while the cache holds it.
  auto positioned = [&](std::size_t s) -> PositionedPtr {
    const std::string key = fmt::format("{}\n{}\n{}\n{}", table_->location(), view_->snapshot.version, view_->keys[s],
                                        column);
    if (auto cached = positioned_columns().get(key)) return *cached;
    auto read = std::make_shared<PositionedColumn>();
    reader::scan::ScanOptions options;
    options.projection = arrow::schema({field->with_nullable(true)});
    auto stream = reader::scan::stream_row_groups(view_->readers[s], std::move(options));
    while (true) {
      auto b = stream->next_with_positions();
      if (!b.batch) break;
      const auto& values = static_cast<const arrow::Int64Array&>(*b.batch->column(0));
      for (std::size_t i = 0; i < b.positions.size(); ++i) {
        const auto p = static_cast<std::size_t>(b.positions[i]);
        if (p >= read->values.size()) {
          read->values.resize(p + 1, 0);
          read->present.resize(p + 1, false);
        }
        const auto row = static_cast<std::int64_t>(i);
        if (values.is_null(row)) continue;
        read->values[p] = values.value(row);
        read->present[p] = true;
      }
    }
    PositionedPtr done = std::move(read);
    positioned_columns().insert(key, done);
    return done;
  };
  std::vector<std::int64_t> out;
  out.reserve(hits.size());
  std::map<std::size_t, PositionedPtr> seen;
  for (const auto& h : hits) {
    auto segment = view_->find(h.segment);
    if (!segment) return std::nullopt;
    auto& values = seen[*segment];
    if (!values) values = positioned(*segment);
    if (h.row >= values->values.size() || !values->present[static_cast<std::size_t>(h.row)]) return std::nullopt;
    out.push_back(values->values[static_cast<std::size_t>(h.row)]);
  }
  return out;
}

namespace {
// The rows of `hits` in the hits' order (see SearchSnapshot::rows), read from `view`
// and, when given, the unflushed rows `buffer`.
arrow::RecordBatchPtr rows_in_hit_order(const Table& table, const std::shared_ptr<const detail::SegmentView>& view,
                                        const std::vector<arrow::RecordBatchPtr>* buffer,
                                        const std::vector<ScoredResult>& hits,
                                        const std::optional<std::vector<std::string>>& columns,
                                        std::vector<std::size_t>& kept) {
  kept.clear();
  // Each hit's number stands in for its score while the rows are read (exact as a
  // float below 2^24), so every row read is known by its hit.
  constexpr std::size_t kExact = std::size_t{1} << 24;
  if (hits.empty()) return nullptr;
  if (hits.size() > kExact) base::fail("Too many hits to read at once: {}", hits.size());
  std::vector<ScoredResult> numbered = hits;
  for (std::size_t i = 0; i < numbered.size(); ++i) numbered[i].score = static_cast<float>(i);
  std::optional<std::vector<std::string>> wanted = columns;
  // Score names alone would give scores without rows.
  if (score_only(wanted)) wanted.reset();
  auto batches = materialize(table, std::move(numbered), wanted, buffer, nullptr, view);
  std::vector<RowRef> refs;
  std::vector<bool> seen(hits.size(), false);
  for (std::size_t b = 0; b < batches.size(); ++b) {
    const auto& numbers = static_cast<const arrow::Float32Array&>(*batches[b]->column(batches[b]->num_columns() - 1));
    for (std::int64_t r = 0; r < numbers.length(); ++r) {
      auto hit = static_cast<std::size_t>(numbers.value(r));
      if (hit >= hits.size() || seen[hit]) continue;
      seen[hit] = true;
      refs.push_back(RowRef{b, r, static_cast<float>(hit)});
    }
    batches[b] = without_distance(batches[b]);
  }
  if (refs.empty()) return nullptr;
  std::sort(refs.begin(), refs.end(), [](const RowRef& a, const RowRef& b) { return a.distance < b.distance; });
  std::vector<float> scores;
  for (auto& r : refs) {
    auto hit = static_cast<std::size_t>(r.distance);
    kept.push_back(hit);
    scores.push_back(hits[hit].score);
  }
  return detail::with_distance(gather(batches, refs, batches[refs.front().batch]->schema()), scores);
}

// Whether the search of `entry` reads what the search of `held` reads: the same data
// file, rows, deletes and index records.
bool same_segment(const metadata::ManifestEntry& entry, const metadata::ManifestEntry& held) {
  return entry.file_path == held.file_path && entry.record_count == held.record_count &&
         entry.file_size_bytes == held.file_size_bytes && entry.file_checksum == held.file_checksum &&
         entry.delete_files == held.delete_files && entry.index_files == held.index_files;
}
}  // namespace

arrow::RecordBatchPtr SearchSnapshot::rows(const std::vector<ScoredResult>& hits,
                                           const std::optional<std::vector<std::string>>& columns,
                                           std::vector<std::size_t>& kept) const {
  return rows_in_hit_order(*table_, view_, &buffer_, hits, columns, kept);
}

std::shared_ptr<const std::vector<metadata::ManifestEntry>> kept_newest_entries(const Table& table) {
  auto kept = kept_newest_segments(table);
  return kept ? kept->entries : nullptr;
}

std::optional<KeptSegments> kept_newest_segments(const Table& table) {
  auto kept = detail::held_view(table, table.cells().segment_view.get());
  // Version 0 (no version at all) is left to the manifest's own reading.
  if (!kept || kept->snapshot.version == 0 || kept->snapshot.version != detail::latest_version(table)) {
    return std::nullopt;
  }
  KeptSegments out;
  out.entries = std::shared_ptr<const std::vector<metadata::ManifestEntry>>(kept, &kept->snapshot.entries);
  if (kept->schema == table.schema()) {
    out.readers = std::shared_ptr<const std::vector<reader::HybridReader>>(kept, &kept->readers);
  }
  return out;
}

std::optional<arrow::RecordBatchPtr> nearest_rows_of_segments(const Table& table,
                                                              const std::vector<metadata::ManifestEntry>& entries,
                                                              const VectorSearchParams& params,
                                                              const std::optional<std::vector<std::string>>& columns,
                                                              const engine::ExprPtr& filter) {
  if (!params.query.as_float32()) return std::nullopt;
  // A score's name among the columns would read as a call for scores alone.
  if (columns && std::any_of(columns->begin(), columns->end(), [](const std::string& c) {
        return c == "score" || c == "_distance" || c == "distance";
      })) {
    return std::nullopt;
  }
  auto view = detail::segment_view(table);
  const auto& held = view->snapshot.entries;
  // The view's own list (a statement planned on the kept segments) needs no comparing.
  const bool same_list = &entries == &held;
  if (held.size() != entries.size()) return std::nullopt;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (!same_list && !same_segment(entries[i], held[i])) return std::nullopt;
    // Rows an equality delete removes drop out only when read: the caller's search
    // reads further candidates in their place.
    for (const auto& d : entries[i].delete_files) {
      if (std::holds_alternative<metadata::DeleteContent::Equality>(d.content.kind)) return std::nullopt;
    }
  }
  auto hits = vector_hits(table, params, view, nullptr, filter, reader::scan::IndexOrder::QuantizedFirst);
  std::vector<std::size_t> kept;
  return rows_in_hit_order(table, view, nullptr, hits, columns, kept);
}

std::vector<arrow::RecordBatchPtr> materialize_scored_results(const Table& table, std::vector<ScoredResult> hits,
                                                              const std::optional<std::vector<std::string>>& columns) {
  return materialize(table, std::move(hits), columns, nullptr, nullptr);
}

namespace detail {

ScanStreamPtr vector_read(const Table& table, const std::vector<metadata::ManifestEntry>& segments,
                          const std::vector<arrow::RecordBatchPtr>& buffer, const engine::ExprPtr& filter,
                          const std::vector<VectorSearchParams>& searches,
                          const std::optional<std::vector<std::string>>& columns, const QueryConfig& config) {
  if (searches.empty()) return batches_stream({});
  arrow::SchemaPtr schema = table.schema();
  const query::TableAccess access{table.store(), table.location(), schema};

  // The unflushed rows of the read's view, under the table's schema and filtered
  // like the segments' rows, so flushed and unflushed rows compete in one ranking;
  // made only when the in-memory index cannot answer.
  std::optional<std::vector<arrow::RecordBatchPtr>> unflushed;
  auto filtered_buffer = [&]() -> const std::vector<arrow::RecordBatchPtr>& {
    if (!unflushed) {
      unflushed.emplace();
      for (const auto& b : buffer) {
        auto batch = filtering_unflushed([&] { return filter_rows(align(b, schema), filter); });
        if (batch->num_rows() > 0) unflushed->push_back(std::move(batch));
      }
    }
    return *unflushed;
  };

  std::vector<std::vector<query::RankedBatch>> per_search;
  std::size_t limit = 0;
  for (const auto& search : searches) {
    limit = std::max<std::size_t>(limit, search.k);
    query::SegmentSearchRequest request;
    request.params = search;
    request.filter = unqualified(filter);
    request.limits = query::SearchLimits{config.max_parallel_readers, config.rrf_k, config.query_timeout_secs};
    std::vector<arrow::RecordBatchPtr> rows;  // the candidates' batches, without "distance"
    std::vector<RowRef> refs;
    if (search.k > 0 && search.query.as_float32()) {
      for (const auto& ranked : query::vector_search_segments_tail(segments, request, access)) {
        const auto& d = static_cast<const arrow::Float32Array&>(*ranked.batch->column_by_name("distance"));
        rows.push_back(without_distance(ranked.batch));
        for (std::int64_t i = 0; i < d.length(); ++i) refs.push_back(RowRef{rows.size() - 1, i, d.value(i)});
      }
      std::optional<std::vector<BufferHit>> indexed;
      if (!buffer.empty()) {
        indexed = filtering_unflushed([&] { return indexed_buffer_hits(table, buffer, search, filter); });
      }
      if (indexed) {
        const std::size_t first = rows.size();
        for (const auto& b : buffer) rows.push_back(align(b, schema));
        for (const auto& h : *indexed) refs.push_back(RowRef{first + h.batch, h.row, h.distance});
      } else {
        for (const auto& batch : filtered_buffer()) {
          rows.push_back(batch);
          measure(*batch, search, [&](std::int64_t i, float d) { refs.push_back(RowRef{rows.size() - 1, i, d}); });
        }
      }
      sort_by_distance(refs, [](const RowRef& r) { return r.distance; });
      if (refs.size() > search.k) refs.resize(search.k);
    }
    std::vector<query::RankedBatch> ranked;
    if (!refs.empty()) {
      auto batch = gather(rows, refs, rows[refs.front().batch]->schema());
      ranked.push_back(query::RankedBatch{"", with_distance(batch, distances_of(refs))});
    }
    per_search.push_back(std::move(ranked));
  }

  // Several queries: one ranking by reciprocal rank over the rows they found, each
  // query's rows taken in the order of its own distances.
  std::vector<query::RankedBatch> result = per_search.size() == 1
                                               ? std::move(per_search.front())
                                               : query::fuse_ranked(per_search, config.rrf_k.value_or(60.0f), limit);
  std::vector<arrow::RecordBatchPtr> out;
  for (auto& r : result) {
    const auto& scores = static_cast<const arrow::Float32Array&>(*r.batch->column_by_name("distance"));
    std::vector<float> d;
    for (std::int64_t i = 0; i < scores.length(); ++i) d.push_back(scores.value(i));
    out.push_back(with_distance(project(without_distance(r.batch), columns), d));
  }
  return batches_stream(std::move(out));
}

std::optional<ScanStreamPtr> hybrid_read(const Table& table, const std::shared_ptr<const SegmentView>& view,
                                         const std::vector<arrow::RecordBatchPtr>& buffer,
                                         const std::optional<std::string>& filter_str, const engine::ExprPtr& filter,
                                         const std::vector<VectorSearchParams>& searches,
                                         const std::optional<std::vector<std::string>>& columns,
                                         const QueryConfig& config) {
  std::set<std::string> names;
  planner::collect_filter_columns(*filter, names);
  if (names.size() != 1) return std::nullopt;
  const metadata::Schema* schema = current_schema(view->snapshot.manifest);
  if (!schema) return std::nullopt;
  const std::string& column = *names.begin();
  bool indexed = std::any_of(schema->fields.begin(), schema->fields.end(),
                             [&](const metadata::SchemaField& f) { return f.name == column && has_bm25(f); });
  if (!indexed) return std::nullopt;
  base::log::info(kTarget, "Smart Trigger: Executing Hybrid Search (RRF) for column '{}'", column);

  auto words = planner::query_words(filter, column);
  KeywordSearchParams keyword;
  keyword.column = column;
  if (words.empty()) {
    keyword.query = filter_str.value_or("");
  } else {
    for (std::size_t i = 0; i < words.size(); ++i) keyword.query += (i ? " " : "") + words[i];
  }
  const std::size_t limit = searches.empty() ? 10 : searches.front().k;
  const float k = config.rrf_k.value_or(60.0f);

  // Both searches run at once over the read's one view; the vector side also ranks
  // the unflushed rows, and the filter decides which rows may come back.
  std::vector<rt::JoinHandle<std::vector<ScoredResult>>> tasks;
  if (!searches.empty()) {
    tasks.push_back(rt::spawn_blocking([&table, &view, &buffer, &filter, params = searches.front()] {
      return vector_hits(table, params, view, &buffer, filter);
    }));
  }
  tasks.push_back(rt::spawn_blocking([&view, &filter, keyword] { return keyword_hits(keyword, *view, filter); }));
  std::vector<std::vector<ScoredResult>> lists;
  for (auto& task : tasks) {
    // A failed side is left out; the other side's hits still count.
    try {
      lists.push_back(task.join());
    } catch (...) {
      auto error = std::current_exception();
      if (rt::is_panic(error)) {
        base::log::error("zirodovodora::core::search", "Search task panicked: {}", rt::exception_text(error));
      } else {
        base::log::error("zirodovodora::core::search", "Search path failed: {}", rt::exception_text(error));
      }
    }
  }
  std::vector<ScoredResult> hits;
  if (lists.size() == 1) {
    hits = std::move(lists.front());
    if (hits.size() > limit) hits.resize(limit);
  } else if (lists.size() > 1) {
    hits = search::reciprocal_rank_fusion(k, std::move(lists), limit);
  }
  return batches_stream(materialize(table, std::move(hits), columns, &buffer, filter, view));
}

}  // namespace detail
}  // namespace vedirivire::core::table::read

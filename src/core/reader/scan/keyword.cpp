// BM25 keyword search of one segment through its inverted index, with the index
// files' location, loading and caches.

#include <roaring/roaring.hh>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "core/cache/caches.h"
#include "core/cache/counted_cache.h"
#include "core/index/analyzer/analyzer.h"
#include "core/index/inverted_file/inverted_file.h"
#include "core/index/inverted_file/prepared_index.h"
#include "core/metadata/index_file.h"
#include "core/reader/hybrid_reader.h"
#include "core/reader/scan/internal.h"
#include "core/reader/scan/search.h"
#include "core/reader/scan/stream.h"
#include "platform/arrow/array.h"
#include "platform/base/error.h"
#include "platform/base/log.h"
#include "platform/engine/logical/expr.h"
#include "platform/object_store/object_store.h"
#include "platform/parquet/reader.h"
#include "telemetry/metrics.h"

namespace vedirivire::core::reader::scan {
namespace {

// A segment's text index made ready for scoring, with its documents' lengths, so
// that a query looks its terms up instead of decoding the files again.
using KeywordIndex = index::inverted_file::PreparedTextIndex;
using KeywordIndexPtr = std::shared_ptr<const KeywordIndex>;

// Weighed by what the prepared index holds, so the cache keeps as many segments as
// its bound allows.
::cache::Cache<std::string, KeywordIndexPtr>& inverted_index_cache() {
  static ::cache::Cache<std::string, KeywordIndexPtr>& c =
      *new ::cache::Cache<std::string, KeywordIndexPtr>(cache::cache_options<KeywordIndexPtr>(
          cache::CacheId::InvertedIndex, [](const KeywordIndexPtr& v) -> std::uint64_t { return v ? v->bytes() : 0; }));
  [[maybe_unused]] static const bool registered = (cache::register_index_cache(c), true);
  return c;
}

std::string read_object(const HybridReader& reader, const std::string& path, std::optional<std::int64_t> offset,
                        std::optional<std::int64_t> length) {
  if (!detail::index_path_is_safe(path)) base::fail("Index path {} leaves the table's storage", path);
  auto location = object_store::Path::parse(path);
  std::string bytes;
  if (offset && length && *offset >= 0 && *length >= 0) {
    auto start = static_cast<std::uint64_t>(*offset);
    bytes = std::string(reader.store->get_range(location, start, start + static_cast<std::uint64_t>(*length)).view());
  } else {
    bytes = std::string(reader.store->get(location).bytes().view());
  }
  telemetry::metrics::io_bytes_read_total().inc_by(bytes.size());
  return bytes;
}

std::vector<arrow::RecordBatchPtr> decode_parquet(std::string bytes, std::optional<std::string>* analyzer) {
  auto source = std::make_shared<parquet::InMemorySource>(arrow::Buffer::copy_of(std::string_view(bytes)));
  auto builder = parquet::RecordBatchReaderBuilder::open(source);
  if (analyzer) *analyzer = builder.metadata().key_value("analyzer");
  auto reader = builder.build();
  std::vector<arrow::RecordBatchPtr> out;
  while (auto b = reader->next()) out.push_back(std::move(b));
  return out;
}

// Row id to token count of the segment's length file, ascending by row (a row
// listed twice keeps its last count); empty when the segment has no readable one.
std::vector<std::pair<std::uint32_t, std::uint32_t>> load_doc_lengths(const HybridReader& reader,
                                                                      const std::string& column,
                                                                      const std::string& index_path) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
  std::string bytes;
  try {
    const metadata::IndexFile* found = nullptr;
    for (const auto& f : reader.index_files) {
      if (f.column_name == column && f.algorithm == "doclen" && reader.is_index_fresh(f)) {
        found = &f;
        break;
      }
    }
    if (found) {
      bytes = read_object(reader, index_file_path(reader, found->file_path), found->blob_offset, found->blob_length);
    } else {
      auto lengths = doclen_path(index_path);
      if (!lengths) return out;
      bytes = read_object(reader, *lengths, std::nullopt, std::nullopt);
    }
  } catch (const base::Error&) {
    // Lengths only normalise scores; without them every document counts as average.
    return out;
  }
  std::vector<arrow::RecordBatchPtr> batches;
  try {
    batches = decode_parquet(std::move(bytes), nullptr);
  } catch (const base::Error&) {
    return out;  // as above: a malformed length file leaves scores unnormalised
  }
  for (const auto& b : batches) {
    if (b->num_columns() < 2 || b->column(0)->type_id() != arrow::Type::UInt32 ||
        b->column(1)->type_id() != arrow::Type::UInt32) {
      continue;
    }
    const auto& ids = static_cast<const arrow::UInt32Array&>(*b->column(0));
    const auto& counts = static_cast<const arrow::UInt32Array&>(*b->column(1));
    for (std::int64_t i = 0; i < b->num_rows(); ++i) out.emplace_back(ids.value(i), counts.value(i));
  }
  // Stable, so that of a row listed twice the later count is the one kept.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::size_t kept = 0;
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (kept > 0 && out[kept - 1].first == out[i].first) {
      out[kept - 1] = out[i];
    } else {
      out[kept++] = out[i];
    }
  }
  out.resize(kept);
  out.shrink_to_fit();
  return out;
}

// The object path of a keyword index record and its key in the process cache.
struct KeywordPlace {
  std::string resolved;
  std::string key;
};
KeywordPlace keyword_place(const HybridReader& reader, const metadata::IndexFile& index) {
  KeywordPlace place;
  place.resolved = index_file_path(reader, index.file_path);
  place.key = reader.table_location + "/" + place.resolved;
  if (index.blob_offset) place.key += fmt::format(":{}", *index.blob_offset);
  return place;
}

// The segment's prepared text index with its document lengths, from the process
// cache or loaded into it (concurrent searches of a missing segment share a load).
KeywordIndexPtr load_keyword_index(const HybridReader& reader, const metadata::IndexFile& index,
                                   const std::string& column, const KeywordPlace& place) {
  const std::string& resolved = place.resolved;
  const std::string& key = place.key;
  if (auto hit = cache::CountedCache::get(inverted_index_cache(), key, "inverted_index"); hit && *hit) return *hit;
  return inverted_index_cache().get_or_load(key, [&]() -> KeywordIndexPtr {
    auto parsed = index::inverted_file::InvertedIndex::parse(
        read_object(reader, resolved, index.blob_offset, index.blob_length), /*key_lookup=*/false);
    auto prepared = KeywordIndex::prepare(*parsed);
    parsed.reset();  // the decoded file goes before the lengths are read
    prepared->set_lengths(load_doc_lengths(reader, column, resolved));
    return prepared;
  });
}

KeywordIndexPtr load_keyword_index(const HybridReader& reader, const metadata::IndexFile& index,
                                   const std::string& column) {
  return load_keyword_index(reader, index, column, keyword_place(reader, index));
}

// The keyword index record a search of a column takes (the first fresh one) and
// where it lies: worked out once per reader, not at every search of the segment.
struct KeywordChoice {
  // The records it was made from (a copy of the reader with other records makes its own).
  const metadata::IndexFile* records = nullptr;
  std::size_t count = 0;
  std::optional<metadata::IndexFile> chosen;  // none: the column has no fresh one
  KeywordPlace place;
  // The prepared index the cache last gave for it, and when (steady milliseconds):
  // within a second of that the searches of this reader take it from here, without
  // the cache's lock, while it is alive; the cache still sees an access a second, so
  // it is neither idle nor least recently used, and what it evicts is not kept here.
  mutable std::atomic<std::weak_ptr<const KeywordIndex>> held;
  mutable std::atomic<std::int64_t> taken_ms{std::numeric_limits<std::int64_t>::min() / 2};
};

std::int64_t steady_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The chosen record's prepared index: the one the choice holds when it took it
// from the cache within the last second, else from the cache.
KeywordIndexPtr chosen_index(const HybridReader& reader, const KeywordChoice& choice, const std::string& column) {
  const std::int64_t now = steady_ms();
  if (now - choice.taken_ms.load(std::memory_order_relaxed) < 1000) {
    if (KeywordIndexPtr kept = choice.held.load(std::memory_order_acquire).lock()) return kept;
  }
  KeywordIndexPtr index = load_keyword_index(reader, *choice.chosen, column, choice.place);
  choice.held.store(index, std::memory_order_release);
  choice.taken_ms.store(now, std::memory_order_relaxed);
  return index;
}

std::shared_ptr<const KeywordChoice> keyword_choice(const HybridReader& reader, const std::string& column) {
  auto make = [&] {
    auto choice = std::make_shared<KeywordChoice>();
    choice->records = reader.index_files.data();
    choice->count = reader.index_files.size();
    for (const auto& f : reader.index_files) {
      if (f.column_name == column && reader.is_index_fresh(f) && is_keyword_index(f)) {
        choice->chosen = f;
        break;
      }
    }
    if (choice->chosen) choice->place = keyword_place(reader, *choice->chosen);
    return choice;
  };
  const auto* kept = static_cast<const KeywordChoice*>(reader.memo("k:" + column, [&] { return make(); }));
  // The reader's own: held without a reference count.
  if (kept->records == reader.index_files.data() && kept->count == reader.index_files.size()) {
    return std::shared_ptr<const KeywordChoice>(std::shared_ptr<const void>(), kept);
  }
  return make();
}

// ---- Analyzers: the terms of a text, from the registry the index build uses.

std::vector<std::string> analyze(const std::string& analyzer, const std::string& text) {
  auto found = index::analyzer::find_analyzer(analyzer);
  if (!found) base::fail("Unknown analyzer '{}'", analyzer);
  return found->tokenize(text);
}

// The distinct terms of a query, ascending. A search of many segments asks for the
// same query's terms once per segment: the thread's last answer is kept.
std::vector<std::string> query_terms(const std::string& analyzer, const std::string& query) {
  struct Last {
    std::string analyzer, query;
    std::vector<std::string> terms;
    bool set = false;
  };
  thread_local Last last;
  if (last.set && last.analyzer == analyzer && last.query == query) return last.terms;
  std::vector<std::string> terms = analyze(analyzer, query);
  std::sort(terms.begin(), terms.end());
  terms.erase(std::unique(terms.begin(), terms.end()), terms.end());
  last.set = false;
  last.analyzer = analyzer;
  last.query = query;
  last.terms = terms;
  last.set = true;
  return terms;
}

std::string debug_index_files(const std::vector<metadata::IndexFile>& files) {
  auto q = [](const std::string& s) { return "\"" + s + "\""; };
  auto opt_s = [&](const std::optional<std::string>& s) { return s ? "Some(" + q(*s) + ")" : std::string("None"); };
  auto opt_i = [](const std::optional<std::int64_t>& v) {
    return v ? fmt::format("Some({})", *v) : std::string("None");
  };
  std::string out = "[";
  for (std::size_t i = 0; i < files.size(); ++i) {
    const auto& f = files[i];
    if (i) out += ", ";
    out += fmt::format(
        "IndexFile {{ format_version: {}, index_id: {}, index_category: {}, algorithm: {}, column_name: {}, "
        "source_snapshot_id: {}, source_data_checksum: {}, source_record_count: {}, index_checksum: {}, "
        "file_path: {}, blob_type: {}, blob_offset: {}, blob_length: {}, compression: {} }}",
        f.format_version, q(f.index_id), q(f.index_category), q(f.algorithm), q(f.column_name), f.source_snapshot_id,
        q(f.source_data_checksum), f.source_record_count, opt_s(f.index_checksum), q(f.file_path), opt_s(f.blob_type),
        opt_i(f.blob_offset), opt_i(f.blob_length), q(f.compression));
  }
  return out + "]";
}


// The positions of `candidates` that are live (no delete of any kind) and satisfy
// `filter`.
::Roaring qualifying(const HybridReader& reader, const ::Roaring& candidates, const engine::ExprPtr& filter) {
  auto deletes = detail::segment_deletes(reader);
  ::Roaring out = candidates;
  if (deletes->positions) out -= *deletes->positions;
  if (!filter && !deletes->equality_keep) return out;
  if (out.isEmpty()) return out;
  ScanOptions options;
  options.projection = arrow::schema({});
  options.selection = std::make_shared<::Roaring>(out);
  options.filter = filter;
  auto stream = stream_row_groups(reader, std::move(options));
  ::Roaring kept;
  while (true) {
    ScanBatch b = stream->next_with_positions();
    if (!b.batch) break;
    for (std::uint64_t p : b.positions) kept.add(static_cast<std::uint32_t>(p));
  }
  return kept;
}

// The rows below `rows` that the segment's deletes remove: its deleted positions and
// the rows its equality deletes match. The latter take a scan of the columns those
// compare, made once per loaded deletes (a reader loads them once) and kept while
// they are. Null when nothing is removed.
std::shared_ptr<const RowBitmap> removed_rows(const HybridReader& reader, std::uint64_t rows) {
  auto deletes = detail::segment_deletes(reader);
  if (!deletes) return nullptr;
  const bool positions = deletes->positions && !deletes->positions->isEmpty();
  if (!deletes->equality_keep) return positions ? deletes->positions : nullptr;
  struct Known {
    std::weak_ptr<const SegmentDeletes> deletes;
    std::uint64_t rows = 0;
    std::shared_ptr<const RowBitmap> removed;
  };
  static std::mutex lock;
  static std::map<const SegmentDeletes*, Known> known;
  {
    std::lock_guard guard(lock);
    auto it = known.find(deletes.get());
    if (it != known.end() && it->second.deletes.lock() == deletes && it->second.rows == rows) return it->second.removed;
  }
  ::Roaring all;
  all.addRange(0, rows);
  auto removed = std::make_shared<RowBitmap>(all - qualifying(reader, all, nullptr));
  std::shared_ptr<const RowBitmap> out;
  if (!removed->isEmpty()) out = removed;
  std::lock_guard guard(lock);
  std::erase_if(known, [](const auto& item) { return item.second.deletes.expired(); });
  known[deletes.get()] = Known{deletes, rows, out};
  return out;
}

}  // namespace

bool is_keyword_index(const metadata::IndexFile& f) {
  if (f.algorithm == "bm25" || f.algorithm == "inverted") return true;
  return (f.index_category == "bm25" || f.index_category == "lexical" || f.index_category == "inverted") &&
         f.algorithm != "doclen";
}

bool keyword_index_cache_is_full() {
  const auto& c = inverted_index_cache();
  return c.weighted_size() >= c.max_capacity();
}

void load_inverted_index_cached(const HybridReader& reader, const metadata::IndexFile& index) {
  load_keyword_index(reader, index, index.column_name);
}

std::vector<KeywordHit> keyword_search_index(const HybridReader& reader, const KeywordSearch& search) {
  base::log::debug(detail::kTarget, "keyword_search_index: Segment {} searching for inverted index on column '{}'",
                   reader.segment_id, search.column);
  auto choice = keyword_choice(reader, search.column);
  if (!choice->chosen) {
    base::fail("No keyword/inverted index found for column '{}' in segment {} (Available: {})", search.column,
               reader.segment_id, debug_index_files(reader.index_files));
  }
  KeywordIndexPtr index = chosen_index(reader, *choice, search.column);
  std::string analyzer_name = search.analyzer ? *search.analyzer : index->analyzer().value_or("analyzer:english");
  std::vector<std::string> terms = query_terms(analyzer_name, search.query);
  if (terms.empty() || search.limit == 0) return {};
  if (!index->text()) base::fail("Expected StringArray in inverted index keys");

  KeywordIndex::Bm25 settings;
  settings.k1 = search.k1;
  settings.b = search.b;
  if (reader.index_context.record_count && *reader.index_context.record_count > 0) {
    settings.documents = static_cast<std::uint64_t>(*reader.index_context.record_count);
  }
  KeywordIndex::Collection collection;
  if (search.collection && search.collection->documents > 0) {
    collection.documents = search.collection->documents;
    collection.total_length = search.collection->total_length;
    collection.document_frequency = &search.collection->document_frequency;
    settings.collection = &collection;
  }
  // Per thread, so that a search of many segments allocates nothing per segment.
  thread_local std::vector<KeywordIndex::ScoredRow> hits;
  hits.clear();
  std::vector<KeywordHit> out;
  auto deletes = detail::segment_deletes(reader);
  if (!search.filter && !deletes->equality_keep) {
    // Only deleted positions to leave out: the best `limit` straight from the index,
    // skipping what cannot reach them.
    const RowBitmap* deleted = deletes->positions && !deletes->positions->isEmpty() ? deletes->positions.get() : nullptr;
    std::function<bool(std::uint32_t)> removed;
    if (deleted) removed = [deleted](std::uint32_t row) { return deleted->contains(row); };
    index->best(terms, settings, search.limit, hits, search.floor, removed);
    out.reserve(hits.size());
    for (const auto& h : hits) out.push_back({h.row, h.score});
    return out;
  }
  index->score(terms, settings, hits, search.floor);
  if (std::isfinite(search.floor)) {
    std::erase_if(hits, [floor = search.floor](const KeywordIndex::ScoredRow& h) { return !(h.score >= floor); });
  }
  if (hits.empty()) return out;
  // Deleted rows and rows failing the filter drop out before the cut; candidates are
  // checked in growing chunks (each put in order only when reached) until `limit`
  // qualify or none are left. The hits leave the per-thread list: checking the
  // filter may search again on this thread.
  std::vector<KeywordIndex::ScoredRow> pending;
  pending.swap(hits);
  std::size_t next = 0, chunk = std::max<std::size_t>(search.limit * 2, 64);
  while (out.size() < search.limit && next < pending.size()) {
    std::size_t end = std::min(pending.size(), next + chunk);
    std::partial_sort(pending.begin() + static_cast<std::ptrdiff_t>(next),
                      pending.begin() + static_cast<std::ptrdiff_t>(end), pending.end(),
                      KeywordIndex::ranks_before);
    ::Roaring candidates;
    for (std::size_t i = next; i < end; ++i) candidates.add(pending[i].row);
    ::Roaring live = qualifying(reader, candidates, search.filter);
    for (std::size_t i = next; i < end && out.size() < search.limit; ++i) {
      if (live.contains(pending[i].row)) out.push_back({pending[i].row, pending[i].score});
    }
    next = end;
    chunk *= 2;
  }
  return out;
}

bool add_keyword_statistics(const HybridReader& reader, const std::string& column, const std::string& query,
                            KeywordStatistics& into) {
  auto choice = keyword_choice(reader, column);
  if (!choice->chosen) return false;
  KeywordIndexPtr index = chosen_index(reader, *choice, column);
  std::string analyzer = index->analyzer().value_or("analyzer:english");
  if (into.analyzer.empty()) into.analyzer = analyzer;
  if (into.analyzer != analyzer) return false;  // texts split another way: no common statistics
  std::uint64_t n = reader.index_context.record_count && *reader.index_context.record_count > 0
                        ? static_cast<std::uint64_t>(*reader.index_context.record_count)
                        : index->length_count();
  std::vector<std::string> terms = query_terms(analyzer, query);
  if (!index->text() && !terms.empty()) return false;
  // Deleted rows (by position or by an equality delete) are no documents of the
  // collection any more.
  std::shared_ptr<const RowBitmap> deleted = removed_rows(reader, n);
  std::uint64_t total = index->total_length();
  if (deleted) {
    std::uint64_t gone = 0;
    for (std::uint32_t row : *deleted) {
      if (row >= n) break;
      ++gone;
      total -= std::min<std::uint64_t>(total, index->length_of(row));
    }
    n -= std::min(n, gone);
  }
  into.documents += n;
  into.total_length += total;
  for (const std::string& term : terms) {
    std::uint64_t& df = into.document_frequency[term];
    auto found = index->find(term);
    if (!found) continue;
    if (!deleted) {
      df += found->count;
      continue;
    }
    index->for_each_posting(*found, [&](std::uint32_t row, std::uint32_t) { df += deleted->contains(row) ? 0 : 1; });
  }
  return true;
}

std::vector<std::string> analyze_text(const std::string& analyzer, std::string_view text) {
  auto found = index::analyzer::find_analyzer(analyzer);
  if (!found) base::fail("Unknown analyzer '{}'", analyzer);
  return found->tokenize(text);
}

}  // namespace vedirivire::core::reader::scan

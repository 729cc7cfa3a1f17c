// BM25 keyword search of one segment through its inverted index, with the index
// files' location, loading and caches.

#include <roaring/roaring.hh>

#include <algorithm>
#include <cmath>
#include <map>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "core/cache/caches.h"
#include "core/cache/counted_cache.h"
#include "core/index/analyzer/analyzer.h"
#include "core/index/inverted_file/inverted_file.h"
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

// A decoded inverted index with the analyzer it was built with, kept together so a
// query is always analysed the way the index was.
struct InvertedIndex {
  std::vector<arrow::RecordBatchPtr> batches;
  std::optional<std::string> analyzer;
};
using InvertedIndexPtr = std::shared_ptr<const InvertedIndex>;

::cache::Cache<std::string, InvertedIndexPtr>& inverted_index_cache() {
  static ::cache::Cache<std::string, InvertedIndexPtr>& c = *new ::cache::Cache<std::string, InvertedIndexPtr>(cache::cache_options<InvertedIndexPtr>(
      cache::CacheId::InvertedIndex, [](const InvertedIndexPtr& v) -> std::uint64_t {
        std::uint64_t bytes = 0;
        if (v) {
          for (const auto& b : v->batches) bytes += static_cast<std::uint64_t>(b->memory_size());
        }
        return bytes;
      }));
  [[maybe_unused]] static const bool registered = (cache::register_index_cache(c), true);
  return c;
}

std::string resolve_index_path(const HybridReader& reader, const std::string& file_path) {
  std::string dir;
  if (reader.data_file_path) {
    std::string data = segment_file_path(reader, "parquet");
    auto slash = data.rfind('/');
    if (slash != std::string::npos) dir = data.substr(0, slash);
  }
  if (dir.empty() || file_path.find('/') != std::string::npos) return file_path;
  return dir + "/" + file_path;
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

InvertedIndexPtr load_inverted_index(const HybridReader& reader, const metadata::IndexFile& index,
                                     std::string* resolved) {
  *resolved = resolve_index_path(reader, index.file_path);
  std::string key = reader.table_location + "/" + *resolved;
  if (index.blob_offset) key += ":" + std::to_string(*index.blob_offset);
  if (auto hit = cache::CountedCache::get(inverted_index_cache(), key, "inverted_index"); hit && *hit) return *hit;
  auto value = std::make_shared<InvertedIndex>();
  auto parsed = index::inverted_file::InvertedIndex::parse(
      read_object(reader, *resolved, index.blob_offset, index.blob_length));
  value->batches = parsed->batches();
  value->analyzer = parsed->analyzer();
  inverted_index_cache().insert(key, value);
  return value;
}

// Row id to token count; empty when the segment has no readable length file (scores
// are then not length-normalised).
std::unordered_map<std::uint32_t, std::uint32_t> load_doc_lengths(const HybridReader& reader,
                                                                  const std::string& column,
                                                                  const std::string& index_path) {
  std::unordered_map<std::uint32_t, std::uint32_t> out;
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
      bytes = read_object(reader, resolve_index_path(reader, found->file_path), found->blob_offset, found->blob_length);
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
    for (std::int64_t i = 0; i < b->num_rows(); ++i) out[ids.value(i)] = counts.value(i);
  }
  return out;
}

// ---- Analyzers: the terms of a text, from the registry the index build uses.

std::vector<std::string> analyze(const std::string& analyzer, const std::string& text) {
  auto found = index::analyzer::find_analyzer(analyzer);
  if (!found) base::fail("Unknown analyzer '{}'", analyzer);
  return found->tokenize(text);
}

std::string debug_index_files(const std::vector<metadata::IndexFile>& files) {
  auto q = [](const std::string& s) { return "\"" + s + "\""; };
  auto opt_s = [&](const std::optional<std::string>& s) { return s ? "Some(" + q(*s) + ")" : std::string("None"); };
  auto opt_i = [](const std::optional<std::int64_t>& v) { return v ? fmt::format("Some({})", *v) : std::string("None"); };
  std::string out = "[";
  for (std::size_t i = 0; i < files.size(); ++i) {
    const auto& f = files[i];
    if (i) out += ", ";
    out += fmt::format(
        "IndexFile {{ format_version: {}, index_id: {}, index_category: {}, algorithm: {}, column_name: {}, "
        "source_snapshot_id: {}, source_data_checksum: {}, source_record_count: {}, index_checksum: {}, "
        "file_path: {}, blob_type: {}, blob_offset: {}, blob_length: {}, compression: {} }}",
        f.format_version, q(f.index_id), q(f.index_category), q(f.algorithm), q(f.column_name), f.source_snapshot_id,
        q(f.source_data_checksum), f.source_record_count, opt_s(f.index_checksum), q(f.file_path),
        opt_s(f.blob_type), opt_i(f.blob_offset), opt_i(f.blob_length), q(f.compression));
  }
  return out + "]";
}

bool is_keyword_index(const metadata::IndexFile& f) {
  if (f.algorithm == "bm25" || f.algorithm == "inverted") return true;
  return (f.index_category == "bm25" || f.index_category == "lexical" || f.index_category == "inverted") &&
         f.algorithm != "doclen";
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

}  // namespace

void load_inverted_index_cached(const HybridReader& reader, const metadata::IndexFile& index) {
  std::string resolved;
  load_inverted_index(reader, index, &resolved);
}

std::vector<KeywordHit> keyword_search_index(const HybridReader& reader, const KeywordSearch& search) {
  base::log::info(detail::kTarget, "keyword_search_index: Segment {} searching for inverted index on column '{}'",
                  reader.segment_id, search.column);
  base::log::info(detail::kTarget, "  Available index files: {}", debug_index_files(reader.index_files));
  const metadata::IndexFile* chosen = nullptr;
  for (const auto& f : reader.index_files) {
    if (f.column_name != search.column) continue;
    if (!reader.is_index_fresh(f)) continue;
    if (is_keyword_index(f)) {
      chosen = &f;
      break;
    }
  }
  if (!chosen) {
    base::fail("No keyword/inverted index found for column '{}' in segment {} (Available: {})", search.column,
               reader.segment_id, debug_index_files(reader.index_files));
  }
  std::string resolved;
  InvertedIndexPtr index = load_inverted_index(reader, *chosen, &resolved);
  std::string analyzer_name = search.analyzer ? *search.analyzer : index->analyzer.value_or("analyzer:english");
  std::vector<std::string> terms = analyze(analyzer_name, search.query);
  std::sort(terms.begin(), terms.end());
  terms.erase(std::unique(terms.begin(), terms.end()), terms.end());
  if (terms.empty() || search.limit == 0) return {};

  auto lengths = load_doc_lengths(reader, search.column, resolved);
  std::uint64_t n = reader.index_context.record_count && *reader.index_context.record_count > 0
                        ? static_cast<std::uint64_t>(*reader.index_context.record_count)
                        : lengths.size();
  float avgdl = 0;
  if (n > 0) {
    std::uint64_t total = 0;
    for (auto& [id, len] : lengths) total += len;
    avgdl = static_cast<float>(total) / static_cast<float>(n);
  }
  std::unordered_map<std::uint32_t, float> scores;
  for (const std::string& term : terms) {
    std::map<std::uint32_t, std::uint32_t> freq;
    for (const auto& batch : index->batches) {
      if (batch->num_columns() < 2 || batch->column(0)->type_id() != arrow::Type::Utf8) {
        base::fail("Expected StringArray in inverted index keys");
      }
      if (batch->column(1)->type_id() != arrow::Type::List) base::fail("Expected ListArray in inverted index row_ids");
      const auto& keys = static_cast<const arrow::StringArray&>(*batch->column(0));
      const auto& row_ids = static_cast<const arrow::ListArray&>(*batch->column(1));
      const arrow::ListArray* positions = nullptr;
      if (batch->num_columns() >= 3 && batch->column(2)->type_id() == arrow::Type::List) {
        positions = static_cast<const arrow::ListArray*>(batch->column(2).get());
      }
      if (row_ids.value_type()->id() != arrow::Type::UInt32) base::fail("Invalid cast");
      const auto& ids = static_cast<const arrow::UInt32Array&>(*row_ids.values());
      for (std::int64_t i = 0; i < keys.length(); ++i) {
        if (keys.is_null(i) || keys.value(i) != term || row_ids.is_null(i)) continue;
        std::uint32_t running = 0;
        std::int64_t begin = row_ids.value_offset(i), len = row_ids.value_length(i);
        const arrow::ListArray* element_positions = nullptr;
        std::int64_t pbegin = 0;
        if (positions && !positions->is_null(i)) {
          if (positions->value_type()->id() != arrow::Type::List) base::fail("Invalid cast");
          element_positions = static_cast<const arrow::ListArray*>(positions->values().get());
          pbegin = positions->value_offset(i);
          if (positions->value_length(i) < len) base::fail("Inverted index positions do not match its row ids");
        }
        for (std::int64_t j = 0; j < len; ++j) {
          running += ids.value(begin + j);
          std::uint32_t tf = element_positions ? static_cast<std::uint32_t>(element_positions->value_length(pbegin + j)) : 1;
          freq[running] += tf;
        }
      }
    }
    const auto df = static_cast<float>(freq.size());
    if (freq.empty()) continue;
    const float n_prime = std::max(static_cast<float>(n), df);
    float idf = std::log(std::max(n_prime - df + 0.5f, 0.0f) / (df + 0.5f) + 1.0f);
    if (!(idf > 0)) idf = 0;
    for (auto [row, tf] : freq) {
      float dl = 0;
      if (auto it = lengths.find(row); it != lengths.end()) dl = static_cast<float>(it->second);
      float norm = (avgdl <= 0 || search.b <= 0) ? 1.0f : 1.0f - search.b + search.b * dl / avgdl;
      float tff = static_cast<float>(tf);
      scores[row] += tff * (search.k1 + 1) / (tff + search.k1 * norm) * idf;
    }
  }
  std::vector<KeywordHit> hits;
  hits.reserve(scores.size());
  for (auto [row, score] : scores) hits.push_back({row, score});
  // Highest score first; ties by position so the answer does not depend on hashing.
  std::sort(hits.begin(), hits.end(), [](const KeywordHit& a, const KeywordHit& b) {
    return a.score > b.score || (a.score == b.score && a.position < b.position);
  });
  // Deleted rows and rows failing the filter drop out before the cut; candidates are
  // checked in growing chunks until `limit` qualify or none are left.
  std::vector<KeywordHit> out;
  std::size_t next = 0, chunk = std::max<std::size_t>(search.limit * 2, 64);
  while (out.size() < search.limit && next < hits.size()) {
    std::size_t end = std::min(hits.size(), next + chunk);
    ::Roaring candidates;
    for (std::size_t i = next; i < end; ++i) candidates.add(static_cast<std::uint32_t>(hits[i].position));
    ::Roaring live = qualifying(reader, candidates, search.filter);
    for (std::size_t i = next; i < end && out.size() < search.limit; ++i) {
      if (live.contains(static_cast<std::uint32_t>(hits[i].position))) out.push_back(hits[i]);
    }
    next = end;
    chunk *= 2;
  }
  return out;
}

bool add_keyword_statistics(const HybridReader& reader, const std::string& column, const std::string& query,
                            KeywordStatistics& into) {
  const metadata::IndexFile* chosen = nullptr;
  for (const auto& f : reader.index_files) {
    if (f.column_name == column && reader.is_index_fresh(f) && is_keyword_index(f)) {
      chosen = &f;
      break;
    }
  }
  if (!chosen) return false;
  std::string resolved;
  InvertedIndexPtr index = load_inverted_index(reader, *chosen, &resolved);
  std::string analyzer = index->analyzer.value_or("analyzer:english");
  if (into.analyzer.empty()) into.analyzer = analyzer;
  if (into.analyzer != analyzer) return false;  // texts split another way: no common statistics
  auto lengths = load_doc_lengths(reader, column, resolved);
  std::uint64_t n = reader.index_context.record_count && *reader.index_context.record_count > 0
                        ? static_cast<std::uint64_t>(*reader.index_context.record_count)
                        : lengths.size();
  into.documents += n;
  for (auto& [id, len] : lengths) into.total_length += len;
  std::vector<std::string> terms = analyze(analyzer, query);
  std::sort(terms.begin(), terms.end());
  terms.erase(std::unique(terms.begin(), terms.end()), terms.end());
  for (const std::string& term : terms) {
    std::uint64_t& df = into.document_frequency[term];
    for (const auto& batch : index->batches) {
      if (batch->num_columns() < 2 || batch->column(0)->type_id() != arrow::Type::Utf8 ||
          batch->column(1)->type_id() != arrow::Type::List) {
        return false;
      }
      const auto& keys = static_cast<const arrow::StringArray&>(*batch->column(0));
      const auto& row_ids = static_cast<const arrow::ListArray&>(*batch->column(1));
      for (std::int64_t i = 0; i < keys.length(); ++i) {
        if (keys.is_null(i) || keys.value(i) != term || row_ids.is_null(i)) continue;
        df += static_cast<std::uint64_t>(row_ids.value_length(i));
      }
    }
  }
  return true;
}

std::vector<std::string> analyze_text(const std::string& analyzer, std::string_view text) {
  auto found = index::analyzer::find_analyzer(analyzer);
  if (!found) base::fail("Unknown analyzer '{}'", analyzer);
  return found->tokenize(text);
}

}  // namespace vedirivire::core::reader::scan

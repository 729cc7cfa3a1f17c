#include "core/segment/finish.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <unordered_map>

#include <fmt/format.h>

#include "core/puffin/puffin.h"
#include "platform/arrow/builder.h"
#include "platform/base/error.h"
#include "platform/base/location.h"
#include "platform/base/log.h"
#include "platform/object_store/object_store.h"
#include "platform/parquet/writer.h"
#include "platform/runtime/runtime.h"

namespace vedirivire::core::segment {
namespace {

namespace fs = std::filesystem;
using metadata::IndexAlgorithm;
constexpr std::string_view kTarget = "zirodovodora::core::segment";

std::string read_whole(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in)
    throw base::Error::from(base::IoError::from_errno(errno ? errno : ENOENT))
        .add_context(fmt::format("Failed to read index file {}", p.string()));
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw base::Error(fmt::format("Failed to read index file {}", p.string()));
  return bytes;
}

void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);  // a leftover local file costs space only
}

std::string to_text(std::string_view s) {
  std::string out(s);
  return out;
}

// The inverse of file_name_part: "%XX" back to its byte; other text unchanged.
std::string decode_name_part(std::string_view part) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < part.size(); ++i) {
    if (part[i] == '%' && i + 2 < part.size() && hex(part[i + 1]) >= 0 && hex(part[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex(part[i + 1]) * 16 + hex(part[i + 2])));
      i += 2;
    } else {
      out.push_back(part[i]);
    }
  }
  return out;
}

std::vector<std::uint8_t> parquet_bytes(const arrow::RecordBatchPtr& batch, std::optional<std::string> analyzer) {
  parquet::WriterProperties props;
  if (analyzer) props.key_value_metadata.push_back({"analyzer", *analyzer});
  return parquet::write_to_buffer({batch}, batch->schema(), std::move(props));
}

std::string_view view_of(const std::vector<std::uint8_t>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// A buffer of `n` values of T, for the caller to fill.
template <class T>
std::pair<arrow::BufferPtr, T*> value_buffer(std::size_t n) {
  auto buffer = arrow::Buffer::allocate_for_overwrite(static_cast<std::int64_t>(n * sizeof(T)));
  return {buffer, reinterpret_cast<T*>(buffer->mutable_data())};
}

arrow::ArrayPtr uint32_array(arrow::BufferPtr values, std::size_t n) {
  return arrow::make_array(arrow::ArrayData::make(arrow::uint32(), static_cast<std::int64_t>(n), {nullptr, std::move(values)}, 0));
}

// The document lengths of a text index: row ids and their token counts.
arrow::RecordBatchPtr doc_length_batch(const std::vector<std::pair<std::uint32_t, std::uint32_t>>& rows) {
  auto [ids, id_values] = value_buffer<std::uint32_t>(rows.size());
  auto [lens, len_values] = value_buffer<std::uint32_t>(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    id_values[i] = rows[i].first;
    len_values[i] = rows[i].second;
  }
  auto schema = arrow::schema(
      {arrow::field("row_id", arrow::uint32(), false), arrow::field("token_count", arrow::uint32(), false)});
  return arrow::RecordBatch::make(schema, {uint32_array(ids, rows.size()), uint32_array(lens, rows.size())});
}

// The text index of a column and its document lengths.
struct TextIndexBatches {
  arrow::RecordBatchPtr index;
  arrow::RecordBatchPtr lengths;  // when asked for
};

// The text index: per token (in token order) its rows, ascending and gap-encoded,
// and per row its positions; and, when asked for, the rows holding tokens in row
// order with their numbers of tokens (counted in an array by row where the rows are
// dense: a segment's rows are numbered from 0). The arrays are filled in place,
// their sizes counted first; a token's postings are sorted where they are not in order.
TextIndexBatches text_index_batches(const std::string& column, TokenMap& tokens, bool lengths) {
  std::size_t key_bytes = 0, rows = 0, positions = 0;
  std::uint32_t last = 0;
  for (auto& [token, postings] : tokens) {
    if (!std::is_sorted(postings.begin(), postings.end())) std::sort(postings.begin(), postings.end());
    key_bytes += token.size();
    positions += postings.size();
    for (std::size_t i = 0; i < postings.size(); ++i) {
      if (i == 0 || postings[i].first != postings[i - 1].first) ++rows;
    }
    if (!postings.empty()) last = std::max(last, postings.back().first);
  }
  if (key_bytes > INT32_MAX || rows > INT32_MAX || positions > INT32_MAX) {
    base::fail("Inverted index of column '{}' exceeds the 32-bit offsets of its payload", column);
  }
  const bool by_row = lengths && positions > 0 && last <= 4 * static_cast<std::uint64_t>(positions) + 1024;
  std::vector<std::uint32_t> row_counts(by_row ? static_cast<std::size_t>(last) + 1 : 0, 0);
  std::unordered_map<std::uint32_t, std::uint32_t> sparse_counts;
  const std::size_t keys = tokens.size();
  auto [key_offsets, key_offset_values] = value_buffer<std::int32_t>(keys + 1);
  auto key_data = arrow::Buffer::allocate_for_overwrite(static_cast<std::int64_t>(key_bytes));
  auto [row_offsets, row_offset_values] = value_buffer<std::int32_t>(keys + 1);
  auto [row_gaps, row_gap_values] = value_buffer<std::uint32_t>(rows);
  auto [list_offsets, list_offset_values] = value_buffer<std::int32_t>(rows + 1);
  auto [position_data, position_values] = value_buffer<std::uint32_t>(positions);
  char* key_chars = reinterpret_cast<char*>(key_data->mutable_data());
  std::size_t k = 0, key_at = 0, row_at = 0, position_at = 0;
  key_offset_values[0] = 0;
  row_offset_values[0] = 0;
  for (const auto& [token, postings] : tokens) {
    if (!token.empty()) std::memcpy(key_chars + key_at, token.data(), token.size());
    key_at += token.size();
    std::uint32_t previous = 0;
    for (std::size_t i = 0; i < postings.size(); ++i) {
      const std::uint32_t row = postings[i].first;
      if (i == 0 || row != postings[i - 1].first) {
        list_offset_values[row_at] = static_cast<std::int32_t>(position_at);
        row_gap_values[row_at++] = row - previous;
        previous = row;
      }
      position_values[position_at++] = postings[i].second;
      if (by_row) {
        ++row_counts[row];
      } else if (lengths) {
        ++sparse_counts[row];
      }
    }
    ++k;
    key_offset_values[k] = static_cast<std::int32_t>(key_at);
    row_offset_values[k] = static_cast<std::int32_t>(row_at);
  }
  list_offset_values[rows] = static_cast<std::int32_t>(positions);
  const auto n = static_cast<std::int64_t>(keys);
  auto key_array = arrow::make_array(arrow::ArrayData::make(arrow::utf8(), n, {nullptr, key_offsets, key_data}, 0));
  auto row_type = arrow::list(arrow::uint32());
  auto row_array = arrow::make_array(
      arrow::ArrayData::make(row_type, n, {nullptr, row_offsets}, {uint32_array(row_gaps, rows)->data()}, 0));
  auto inner = arrow::ArrayData::make(row_type, static_cast<std::int64_t>(rows), {nullptr, list_offsets},
                                      {uint32_array(position_data, positions)->data()}, 0);
  auto position_array =
      arrow::make_array(arrow::ArrayData::make(arrow::list(row_type), n, {nullptr, row_offsets}, {inner}, 0));
  auto schema = arrow::schema({arrow::field("key", arrow::utf8(), false),
                               arrow::field("row_ids", arrow::list(arrow::uint32()), false),
                               arrow::field("positions", arrow::list(arrow::list(arrow::uint32())), false)});
  TextIndexBatches out;
  out.index = arrow::RecordBatch::make(schema, {key_array, row_array, position_array});
  if (lengths) {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> counted;
    if (by_row) {
      for (std::size_t r = 0; r < row_counts.size(); ++r) {
        if (row_counts[r] > 0) counted.emplace_back(static_cast<std::uint32_t>(r), row_counts[r]);
      }
    } else {
      counted.assign(sparse_counts.begin(), sparse_counts.end());
      std::sort(counted.begin(), counted.end());
    }
    out.lengths = doc_length_batch(counted);
  }
  return out;
}

// Pass 1: in-memory inverted indexes of analysed text columns.
void finish_inverted(SegmentIndexBuilder& b, puffin::PuffinWriter& writer) {
  auto maps = b.inverted_builders.take();
  for (auto& entry : maps) {
    const auto& column = entry.first;
    auto& tokens = entry.second;
    base::log::info(kTarget, "Finishing Inverted Index for column '{}' ({} unique tokens)", column, tokens.size());
    std::optional<std::string> analyzer = b.index_metadata.with([&](auto& md) -> std::optional<std::string> {
      auto it = md.find(column);
      return it == md.end() ? std::nullopt : std::optional<std::string>(it->second);
    });
    TextIndexBatches batches = text_index_batches(column, tokens, analyzer.has_value());
    TokenMap().swap(tokens);  // the arrays hold it all now
    if (analyzer) {
      writer.add_blob("lexical", "doclen", column, "org.apache.iceberg.lexical.doclen",
                      view_of(parquet_bytes(batches.lengths, {})), {}, {});
      base::log::info(kTarget, "  BM25 doc-length packed into Puffin bundle for column '{}' (analyzer: {})", column,
                      *analyzer);
    }
    std::unordered_map<std::string, std::string> props;
    if (analyzer) props["analyzer"] = *analyzer;
    writer.add_blob("lexical", "inverted", column, "org.apache.iceberg.lexical.bm25",
                    view_of(parquet_bytes(batches.index, analyzer)), {}, std::move(props));
    base::log::info(kTarget, "  Inverted Index packed into Puffin bundle for column '{}'", column);
  }
}

struct VectorKind {
  std::string label;
  std::optional<std::string> metric;  // nullopt: not a vector kind, L2 unparsed
};

VectorKind vector_kind(const IndexAlgorithm& a) {
  return std::visit(
      [](const auto& k) -> VectorKind {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, IndexAlgorithm::Hnsw>) return {"hnsw", k.metric};
        if constexpr (std::is_same_v<K, IndexAlgorithm::HnswPq>) return {"pq", k.metric};
        if constexpr (std::is_same_v<K, IndexAlgorithm::HnswTq4>) return {"tq4", k.metric};
        if constexpr (std::is_same_v<K, IndexAlgorithm::HnswTq8>) return {"tq8", k.metric};
        return {"idx", std::nullopt};
      },
      a.kind);
}

std::optional<std::string> vector_blob_type(const std::string& name, const std::string& label) {
  if (name.find(".cluster_") != std::string::npos && name.ends_with(".hnsw.graph")) {
    return "org.apache.iceberg.vector.cluster-graph";
  }
  if (name.ends_with(".hnsw.graph")) {
    if (label == "tq8") return "org.apache.iceberg.vector.hnsw-tq8";
    if (label == "tq4") return "org.apache.iceberg.vector.hnsw-tq4";
    if (label == "pq") return "org.apache.iceberg.vector.hnsw-pq";
    return "org.apache.iceberg.vector.hnsw";
  }
  if (name.find(".centroids.parquet") != std::string::npos) return "org.apache.iceberg.vector.centroids";
  if (name.find(".mapping.parquet") != std::string::npos) return "org.apache.iceberg.vector.cluster-mapping";
  return std::nullopt;
}

// Where the vector indexes' files go as they are made: into the bundle, once the text
// indexes before them are packed (the bundle keeps its order), one file at a time, so
// a large index never has all its files' bytes held beside the bundle's. With more than
// one processor, the first few MiB of files of an index built from memory that come
// before the text indexes are packed are held until then rather than waited for: a
// small segment's vector build goes on beside the text packing instead of after it.
class VectorBlobs {
 public:
  VectorBlobs(puffin::PuffinWriter& writer, bool hold) : writer_(writer), hold_(hold) {}

  // The text indexes are packed (`packed`), or failed: then no vector file is added.
  // Files held meanwhile go into the bundle first, in the order they came; a failure
  // to add them refuses the rest and is kept for failure().
  void open(bool packed) {
    std::lock_guard lock(mutex_);
    state_ = packed ? State::Open : State::Refused;
    try {
      if (packed) {
        for (const auto& f : held_) {
          writer_.add_blob("vector", f.label, f.column, f.type, f.bytes, {}, {{"filename", f.name}});
        }
      }
    } catch (...) {
      failure_ = std::current_exception();
      state_ = State::Refused;
    }
    held_.clear();
    changed_.notify_all();
  }

  // The failure of adding the held files, if any.
  std::exception_ptr failure() const { return failure_; }

  // Adds one file (held, or waiting until open); throws when the text indexes failed.
  // Files of an index built in memory (`may_hold`) may be held.
  void add(const std::string& label, const std::string& column, const std::string& type,
           const std::string& file_name, std::string_view bytes, bool may_hold) {
    std::unique_lock lock(mutex_);
    if (state_ == State::Waiting && hold_ && may_hold && held_bytes_ + bytes.size() <= kMaxHeldBytes) {
      held_.push_back({label, column, type, file_name, std::string(bytes)});
      held_bytes_ += bytes.size();
      return;
    }
    changed_.wait(lock, [&] { return state_ != State::Waiting; });
    if (state_ == State::Refused) base::fail("the text indexes of the bundle failed");
    writer_.add_blob("vector", label, column, type, bytes, {}, {{"filename", file_name}});
  }

 private:
  struct Held {
    std::string label, column, type, name, bytes;
  };
  enum class State { Waiting, Open, Refused };
  static constexpr std::size_t kMaxHeldBytes = std::size_t{4} << 20;
  puffin::PuffinWriter& writer_;
  const bool hold_;
  std::size_t held_bytes_ = 0;
  std::mutex mutex_;
  std::condition_variable changed_;
  State state_ = State::Waiting;
  std::vector<Held> held_;
  std::exception_ptr failure_;
};

// Pass 2: vector indexes from the temporary vector files and the records in memory,
// their files added to `blobs` in the order they are packed.
void build_vectors(SegmentIndexBuilder& b, const IndexBuilders& hooks, VectorBlobs& blobs) {
  struct Records {
    std::string file;                    // the temporary vector file, or
    std::optional<VectorRecords> records;  // its bytes in memory
  };
  std::map<std::string, Records> columns;
  for (auto& [column, tmp] : b.vector_temp_files.take()) columns[column].file = std::move(tmp);
  for (auto& [column, bytes] : b.vector_records.take()) columns[column].records = std::move(bytes);
  for (const auto& [column, source] : columns) {
    const bool in_memory = source.records.has_value();
    const std::string& tmp = source.file;
    base::log::info(kTarget, "Finishing Vector Index for column '{}' from {}", column,
                    in_memory ? "records in memory" : "out-of-core file");
    std::vector<IndexAlgorithm> configs;
    if (auto it = b.column_index_specs.find(column); it != b.column_index_specs.end()) {
      configs = it->second.algorithms;
    } else if (auto jt = b.index_config.find(column); jt != b.index_config.end()) {
      configs = jt->second;
    }
    if (configs.empty()) configs.push_back(metadata::default_hnsw_params());
    if (in_memory ? !hooks.build_vector_index_in_memory : !hooks.build_vector_index) {
      base::fail("No vector index builder is available for column '{}'", column);
    }
    for (std::size_t i = 0; i < configs.size(); ++i) {
      const IndexAlgorithm& config = configs[i];
      VectorKind kind = vector_kind(config);
      VectorMetric metric = VectorMetric::L2;
      if (kind.metric) {
        try {
          metric = parse_vector_metric(*kind.metric);
        } catch (const base::Error&) {
          base::detail::rethrow_with_context(fmt::format("Invalid vector metric for {}: {}", column, *kind.metric));
        }
      }
      auto index = in_memory ? hooks.build_vector_index_in_memory(
                                   std::string_view(source.records->data(), source.records->size()), metric, config)
                             : hooks.build_vector_index(tmp, metric, config);
      std::string name = configs.size() == 1 ? fmt::format("{}.{}", column, kind.label)
                                             : fmt::format("{}.{}.{}", column, kind.label, i);
      std::string base_name = fmt::format("{}.{}", b.segment_id, name);
      auto record = [&] { b.index_metadata.with([&](auto& md) { md[base_name] = std::string(config.type_tag()); }); };
      // Packed straight from memory where the index can give its files' bytes. A
      // failure of the bundle's own write is its own; the index's is a failed save.
      std::exception_ptr add_failure;
      bool streamed = false;
      try {
        streamed = index->write_files([&](std::string_view suffix, std::string_view bytes) {
          std::string file_name = file_name_part(base_name) + std::string(suffix);
          auto type = vector_blob_type(file_name, kind.label);
          if (!type) return;
          try {
            blobs.add(kind.label, column, *type, file_name, bytes, in_memory);
          } catch (...) {
            add_failure = std::current_exception();
            throw;
          }
        });
      } catch (const std::exception& e) {
        if (add_failure) std::rethrow_exception(add_failure);
        throw base::Error("HNSW-IVF save failed: " + std::string(e.what()));
      }
      if (streamed) {
        record();
        continue;
      }
      fs::path parent = in_memory ? fs::path(b.local_directory()) : fs::path(tmp).parent_path();
      if (parent.empty()) base::fail("temporary vector file has no parent directory");
      std::string save_base = (parent / file_name_part(base_name)).string();
      std::vector<std::string> saved = hnsw_ivf_save_error([&] { return index->save(save_base); });
      record();
      for (const auto& path : saved) {
        std::string file_name = fs::path(path).filename().string();
        if (file_name.empty()) base::fail("saved index file has no file name");
        auto type = vector_blob_type(file_name, kind.label);
        if (!type) continue;  // not an index artefact: left where it is
        blobs.add(kind.label, column, *type, file_name, read_whole(path), false);
        remove_quietly(path);
      }
    }
    if (!in_memory) remove_quietly(tmp);
  }
}

// Pass 3: CSR graphs from the temporary edge files.
void finish_graphs(SegmentIndexBuilder& b, puffin::PuffinWriter& writer, const IndexBuilders& hooks) {
  auto files = b.graph_temp_files.take();
  for (const auto& [graph, tmp] : files) {
    base::log::info(kTarget, "Finishing Graph Index for virtual column '{}' from tmp file", graph);
    fs::path parent = fs::path(tmp).parent_path();
    if (parent.empty()) base::fail("temporary graph file has no parent directory");
    std::string base_name = fmt::format("{}.{}", b.segment_id, graph);
    std::string output_base = (parent / file_name_part(base_name)).string();
    std::vector<std::string> outputs = graph_build_error([&] {
      if (!hooks.build_csr_graph) base::fail("no graph index builder is available");
      return hooks.build_csr_graph(tmp, output_base);
    });
    for (const auto& path : outputs) {
      std::string file_name = fs::path(path).filename().string();
      if (file_name.empty()) base::fail("saved index file has no file name");
      std::string bytes = read_whole(path);
      std::string type = file_name.ends_with(".csr.offsets") ? "org.apache.iceberg.graph.csr.offsets"
                         : file_name.ends_with(".csr.edges") ? "org.apache.iceberg.graph.csr.edges"
                                                             : "org.apache.iceberg.graph.csr.dict";
      writer.add_blob("graph_v2", "csr_graph", graph, type, bytes, {}, {{"filename", file_name}});
      remove_quietly(path);
    }
    b.index_metadata.with([&](auto& md) { md[base_name] = "csr_graph"; });
    remove_quietly(tmp);
  }
}

// Passes 4 and 5: sidecar files written by the per-type builders.
void finish_sidecars(SegmentIndexBuilder& b, puffin::PuffinWriter& writer, std::string_view suffix,
                     std::string_view category, std::string_view algorithm, std::string_view blob_type) {
  std::vector<std::string> paths = b.generated_files.with([&](const std::vector<std::string>& files) {
    std::vector<std::string> out;
    for (const auto& f : files) {
      if (f.ends_with(suffix)) out.push_back(f);
    }
    return out;
  });
  for (const auto& path : paths) {
    std::string bytes = read_whole(path);
    writer.add_blob(category, algorithm, sidecar_column(path, b.segment_id, suffix), blob_type, bytes, {}, {});
    remove_quietly(path);
    b.generated_files.with([&](auto& files) { std::erase(files, path); });
  }
}

}  // namespace

std::string file_name_part(std::string_view name) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : name) {
    auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.') {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

std::string bundle_path(const SegmentIndexBuilder& b) {
  std::string dir;
  if (b.output_path) {
    auto slash = b.output_path->rfind('/');
    dir = slash == std::string::npos ? "" : b.output_path->substr(0, slash + 1);
  } else if (!b.location.empty()) {
    dir = b.location.starts_with("file://") ? b.location.substr(7) : b.location;
    while (!dir.empty() && dir.back() == '/') dir.pop_back();
    dir.push_back('/');
  }
  return dir + b.segment_id + ".puffin";
}

std::string sidecar_column(const std::string& path, const std::string& segment_id, std::string_view suffix) {
  auto slash = path.rfind('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name.ends_with(suffix)) name.resize(name.size() - suffix.size());
  if (name.starts_with(segment_id + ".")) {
    name = name.substr(segment_id.size() + 1);
  } else if (auto dot = name.find('.'); dot != std::string::npos) {
    name = name.substr(dot + 1);
  }
  return decode_name_part(name);
}

std::string object_path_text(const std::string& target) { return to_text(base::Location(target).path()); }

std::vector<std::string> hnsw_ivf_save_error(const std::function<std::vector<std::string>()>& save) {
  try {
    return save();
  } catch (const std::exception& e) {
    throw base::Error("HNSW-IVF save failed: " + std::string(e.what()));
  }
}

std::vector<std::string> graph_build_error(const std::function<std::vector<std::string>()>& build) {
  try {
    return build();
  } catch (const std::exception& e) {
    throw base::Error("Graph build failed: " + std::string(e.what()));
  }
}

void finish_indexes(SegmentIndexBuilder& b) {
  if (!b.store) base::fail("No store configured for finishing indexes");
  const std::string path = bundle_path(b);
  std::string checksum = b.data_checksum.get().value_or(b.source_data_checksum.value_or(""));
  puffin::PuffinWriter writer(path, b.source_snapshot_id.value_or(0), checksum,
                              static_cast<std::int64_t>(b.source_record_count.load()));
  IndexBuilders hooks = index_builders();
  // Vectors in memory go into the bundle's graphs with their links and row numbers,
  // about half as much again: room for them at once (larger builds go through files).
  std::size_t in_memory = 0;
  b.vector_records.with([&](const auto& records) {
    for (const auto& [column, bytes] : records) in_memory += bytes.size();
  });
  writer.reserve(in_memory + in_memory / 2);
  // The vector indexes, the longest part, are built while the text indexes are
  // packed; the bundle keeps its order (text, vectors, graphs, sidecars).
  VectorBlobs blobs(writer, rt::available_parallelism() > 1);
  auto vectors = rt::spawn_blocking([&b, &hooks, &blobs] { build_vectors(b, hooks, blobs); });
  try {
    finish_inverted(b, writer);
  } catch (...) {
    blobs.open(false);
    try {
      vectors.join();
    } catch (...) {
      // The text index's failure is the one reported.
    }
    throw;
  }
  blobs.open(true);
  if (blobs.failure()) {
    try {
      vectors.join();
    } catch (...) {
      // The held files' failure is the one reported.
    }
    std::rethrow_exception(blobs.failure());
  }
  vectors.join();
  finish_graphs(b, writer, hooks);
  finish_sidecars(b, writer, ".inv.parquet", "lexical", "inverted", "org.apache.iceberg.lexical.bm25");
  finish_sidecars(b, writer, ".jsonpath.parquet", "json_path", "json_path", "org.apache.iceberg.json.path");
  auto finished = std::move(writer).finish();
  auto& bytes = finished.first;
  auto& files = finished.second;
  b.generated_files.with([&](auto& list) { list.push_back(path); });
  b.index_files.with([&](auto& list) { list = std::move(files); });
  if (b.hold_bundle) {
    b.held_bundle = HeldBundle{object_path_text(path), std::move(bytes)};
    base::log::info(kTarget, "  Puffin compound index bundle finished: {}", path);
    return;
  }
  b.offered_bundle = store_bundle(b.store, HeldBundle{object_path_text(path), std::move(bytes)}, b.offer_bundle);
  base::log::info(kTarget, "  Puffin compound index bundle written to storage: {}", path);
}

cache::WrittenObject store_bundle(const std::shared_ptr<object_store::ObjectStore>& store, HeldBundle bundle,
                                  bool offer) {
  // Named only by the commit that attaches it, whose version file syncs its entry.
  object_store::PutOptions options;
  options.defer_entry_sync = true;
  object_store::Bytes bytes = std::move(bundle.bytes);
  store->put_opts(object_store::Path::parse(bundle.path), bytes, options);
  if (!offer) return {};
  return cache::offer_written(store, bundle.path, std::move(bytes));
}

}  // namespace vedirivire::core::segment

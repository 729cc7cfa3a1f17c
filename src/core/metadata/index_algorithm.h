#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vedirivire::core::metadata {

// The kinds of index configuration; their member defaults are the values the JSON
// form takes for missing keys.
namespace index_kind {
struct Hnsw {
  std::string metric = "l2";
  std::uint64_t complexity = 16;
  std::uint64_t quality = 200;
  std::optional<std::string> build_device;
  std::optional<std::string> search_device;
  bool operator==(const Hnsw&) const = default;
};
struct HnswPq {
  std::string metric = "l2";
  std::uint64_t complexity = 16;
  std::uint64_t quality = 200;
  std::uint64_t compression = 8;
  bool operator==(const HnswPq&) const = default;
};
struct HnswTq4 {
  std::string metric = "l2";
  std::uint64_t complexity = 16;
  std::uint64_t quality = 200;
  bool operator==(const HnswTq4&) const = default;
};
struct HnswTq8 {
  std::string metric = "l2";
  std::uint64_t complexity = 16;
  std::uint64_t quality = 200;
  bool operator==(const HnswTq8&) const = default;
};
struct Bm25 {
  float k1 = 0.0f;
  float b = 0.0f;
  std::string tokenizer;
  bool operator==(const Bm25&) const = default;
};
struct Bloom {
  float fpr = 0.0f;
  bool operator==(const Bloom&) const = default;
};
struct Bitmap {
  bool operator==(const Bitmap&) const = default;
};
struct CompositeBitmap {
  std::vector<std::string> columns;
  bool operator==(const CompositeBitmap&) const = default;
};
struct CsrGraph {
  std::string src_column = "src";
  std::string dst_column = "dst";
  bool operator==(const CsrGraph&) const = default;
};
struct JsonPath {
  std::vector<std::string> paths;
  bool operator==(const JsonPath&) const = default;
};
}  // namespace index_kind

// The configuration of one index on one column.
struct IndexAlgorithm {
  using Hnsw = index_kind::Hnsw;
  using HnswPq = index_kind::HnswPq;
  using HnswTq4 = index_kind::HnswTq4;
  using HnswTq8 = index_kind::HnswTq8;
  using Bm25 = index_kind::Bm25;
  using Bloom = index_kind::Bloom;
  using Bitmap = index_kind::Bitmap;
  using CompositeBitmap = index_kind::CompositeBitmap;
  using CsrGraph = index_kind::CsrGraph;
  using JsonPath = index_kind::JsonPath;
  using Kind = std::variant<Hnsw, HnswPq, HnswTq4, HnswTq8, Bm25, Bloom, Bitmap, CompositeBitmap, CsrGraph, JsonPath>;

  Kind kind;

  // The "type" tag of the kind: "hnsw", "hnsw_pq", ..., "json_path".
  std::string_view type_tag() const;
  // The default configuration a kind name stands for ("vector", "lexical", "graph", ...);
  // none for an unknown or empty name. Letter case and surrounding blanks are ignored.
  static std::optional<IndexAlgorithm> from_kind_name(std::string_view name);

  // The values a stored configuration takes for an absent metric ("l2") and absent
  // edge columns ("src", "dst"); each call gives a new text.
  static std::string default_metric() { return "l2"; }
  static std::string default_src_column() { return "src"; }
  static std::string default_dst_column() { return "dst"; }

  bool operator==(const IndexAlgorithm&) const = default;
};

// The index of a vector column that no configuration names: HNSW, metric "l2",
// complexity 16, quality 200, no devices. A new value on every call.
inline IndexAlgorithm default_hnsw_params() {
  IndexAlgorithm::Hnsw hnsw;
  hnsw.metric = IndexAlgorithm::default_metric();
  hnsw.complexity = 16;
  hnsw.quality = 200;
  return IndexAlgorithm{std::move(hnsw)};
}

}  // namespace vedirivire::core::metadata

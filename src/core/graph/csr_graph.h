#pragma once

// The CSR graph index of one segment of an edge table: three little-endian arrays
// (offsets: u64 per node plus one; edges: 16-byte entries of target node index, row
// and padding; dict: the ascending u64 node ids), their build from the segment's
// temporary edge file, their in-place read side, and the neighbourhood expansion
// over the segments of a table.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace arrow {
class Array;
class RecordBatch;
}  // namespace arrow
namespace vedirivire::core::segment {
class SegmentIndexBuilder;
}

namespace vedirivire::core::graph::csr_graph {

using NodeId = std::uint64_t;

// The blob types and loose-file suffixes of the three arrays.
inline constexpr std::string_view kOffsetsBlobType = "org.apache.iceberg.graph.csr.offsets";
inline constexpr std::string_view kEdgesBlobType = "org.apache.iceberg.graph.csr.edges";
inline constexpr std::string_view kDictBlobType = "org.apache.iceberg.graph.csr.dict";
inline constexpr std::string_view kOffsetsSuffix = ".graph_v2.csr.offsets";
inline constexpr std::string_view kEdgesSuffix = ".graph_v2.csr.edges";
inline constexpr std::string_view kDictSuffix = ".graph_v2.csr.dict";
inline constexpr std::string_view kIndexCategory = "graph_v2";
inline constexpr std::string_view kAlgorithm = "csr_graph";
// Name part of the temporary edge file: "<stem>.<encoded column>.tmp.graph.bin".
inline constexpr std::string_view kEdgeFileSuffix = ".tmp.graph.bin";
inline constexpr std::size_t kSpooledEdgeBytes = 20;

// An immutable byte range with shared ownership: a memory map or owned bytes. The
// start is 8-byte aligned (owned bytes are copied into aligned storage if needed).
class CsrBuffer {
 public:
  CsrBuffer();
  // Owned bytes, moved in (copied only when their start is not 8-byte aligned).
  static CsrBuffer from_bytes(std::string bytes);
  // Any shared owner of `size` bytes at `data` (for instance a memory map).
  static CsrBuffer from_shared(std::shared_ptr<const void> owner, const std::uint8_t* data, std::size_t size);

  const std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }

 private:
  std::shared_ptr<const void> owner_;
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

// One edge entry as stored (16 bytes, little-endian on the platforms we build for).
struct CsrEdge {
  std::uint64_t target;  // node index into the same segment's dict
  std::uint32_t row;     // the edge's row in its segment
  std::uint32_t padding;
};
static_assert(sizeof(CsrEdge) == 16);

// One segment's CSR graph over three shared buffers.
class CsrGraph {
 public:
  CsrGraph() = default;
  CsrGraph(CsrBuffer offsets, CsrBuffer edges, CsrBuffer dict);
  // Takes three owned byte vectors without copying them.
  static CsrGraph from_bytes(std::string offsets, std::string edges, std::string dict);

  // Checks the invariants of a well-formed index: whole entries, offsets of dict
  // length + 1 entries (2 for an empty dict) starting at 0, non-decreasing, ending at
  // the edge count; every target below the dict length; dict strictly ascending.
  // Throws "invalid CSR graph: ..." naming the broken rule.
  void validate() const;

  std::uint64_t num_nodes() const { return num_nodes_; }
  std::uint64_t num_edges() const { return num_edges_; }
  const CsrBuffer& offsets_buffer() const { return offsets_; }
  const CsrBuffer& edges_buffer() const { return edges_; }
  const CsrBuffer& dict_buffer() const { return dict_; }
  std::uint64_t byte_size() const { return offsets_.size() + edges_.size() + dict_.size(); }

  std::optional<std::uint64_t> node_index(NodeId id) const;
  NodeId node_id(std::uint64_t index) const;
  // The entries of a node index, cut at the stored edges; empty when out of range.
  const CsrEdge* edge_range(std::uint64_t index, std::size_t& count) const;
  std::uint64_t degree(NodeId id) const;
  std::vector<NodeId> neighbors(NodeId id) const;
  void append_neighbors(NodeId id, std::vector<NodeId>& out) const;
  std::vector<NodeId> source_nodes() const;

  // A copy without the edge entries whose row `is_deleted` reports (dict kept).
  template <class IsDeleted>
  CsrGraph without_rows(IsDeleted&& is_deleted) const;

 private:
  std::uint64_t dict_len() const { return dict_.size() / 8; }
  std::uint64_t offsets_len() const { return offsets_.size() / 8; }
  std::uint64_t offset_at(std::uint64_t i) const;

  CsrBuffer offsets_, edges_, dict_;
  std::uint64_t num_nodes_ = 0;
  std::uint64_t num_edges_ = 0;
};

// The segment graphs of one edge table, in segment order; never merged.
struct CsrSegments {
  std::vector<CsrGraph> graphs;

  std::vector<NodeId> neighbors(NodeId id) const;
  std::uint64_t degree(NodeId id) const;
  void append_neighbors(NodeId id, std::vector<NodeId>& out) const;
  std::shared_ptr<const std::vector<NodeId>> shared_neighbors(NodeId id) const;
  std::vector<std::pair<NodeId, float>> weighted_neighbors(NodeId id) const;
  std::vector<NodeId> nodes() const;
  std::uint64_t edge_count() const;
  std::vector<std::pair<NodeId, NodeId>> edges() const;
};

// --- Node ids ------------------------------------------------------------------

// SipHash-1-3 with a zero key of `text` followed by one 0xFF byte.
std::uint64_t hash_node_text(std::string_view text);
// The node id of a cell, the one id mapping of every road: integer columns (8 to 64
// bits, signed values sign-extended and taken as bits) give their value; Boolean,
// float, timestamp, date and text columns give the hash of the cell's text form;
// null cells and cells of other types give no node.
std::optional<NodeId> node_id_of_cell(const arrow::Array& column, std::int64_t row);
// One optional id per row of `column`.
std::vector<std::optional<NodeId>> node_ids_of_column(const arrow::Array& column);

// --- Build ---------------------------------------------------------------------

// One configured CSR graph index: its name and the batch's source and target columns.
struct CsrIndexEntry {
  std::string column_name;
  std::string src_column;
  std::string dst_column;
};

// Appends the batch's edges (rows numbered from `row_offset`, modulo 2^32) to the
// segment's temporary edge file of the index and records its path in the builder's
// graph temp files. The first spool of a build truncates the file, so nothing of an
// earlier failed build is read back. Fails with "Missing src_col" / "Missing dst_col"
// or "Failed to open graph temp file".
void spool_edges(const arrow::RecordBatch& batch, segment::SegmentIndexBuilder& builder, std::uint64_t row_offset,
                 const CsrIndexEntry& entry);

// Reads the temporary edge file and writes `base` + the three suffixes (offsets,
// edges, dict); returns the three paths in that order.
std::vector<std::string> build_from_edge_file(const std::string& edge_file, const std::string& base);

// Registers the CSR build as the segment index builder of edge tables (the edge
// spooling and the CSR build entries of segment::IndexBuilders); other entries kept.
void register_index_builder();

// --- Expansion -----------------------------------------------------------------

// Breadth-first from `seeds` over `forward` (and `reverse`, when given and not
// `directed`) up to `hops` levels; nodes whose summed degree exceeds `max_degree`
// are not expanded; stops adding once `limit` ids are visited. The visited ids,
// seeds included, ascending.
std::vector<NodeId> expand_neighborhood(const CsrSegments& forward, const CsrSegments* reverse,
                                        const std::vector<NodeId>& seeds, std::uint32_t hops, bool directed,
                                        std::optional<std::uint64_t> max_degree, std::optional<std::uint64_t> limit);

// --- Template body ---------------------------------------------------------------

template <class IsDeleted>
CsrGraph CsrGraph::without_rows(IsDeleted&& is_deleted) const {
  std::string offsets(offsets_.size(), '\0');
  std::string edges;
  edges.reserve(edges_.size());
  auto* out_offsets = reinterpret_cast<std::uint64_t*>(offsets.data());
  std::uint64_t kept = 0;
  std::uint64_t n = offsets_len();
  for (std::uint64_t i = 0; i < n; ++i) {
    out_offsets[i] = kept;
    if (i + 1 >= n) break;
    std::size_t count = 0;
    const CsrEdge* run = edge_range(i, count);
    for (std::size_t k = 0; k < count; ++k) {
      if (is_deleted(run[k].row)) continue;
      edges.append(reinterpret_cast<const char*>(&run[k]), sizeof(CsrEdge));
      ++kept;
    }
  }
  std::string dict(reinterpret_cast<const char*>(dict_.data()), dict_.size());
  return from_bytes(std::move(offsets), std::move(edges), std::move(dict));
}

}  // namespace vedirivire::core::graph::csr_graph

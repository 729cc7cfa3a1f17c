/*
 * Stores directed graphs as compressed sparse rows and answers neighbour queries on them.
 * spool_edges() appends edge records to a temporary file batch by batch, and
 * build_from_edge_file() then turns that file into offsets, edges and a dict of sorted node ids;
 * register_index_builder() hooks both into the segment builder. A CsrGraph reads these three
 * parts: the dict maps an id to an index, the offsets map the index to a run of edges, and the
 * dict maps each target back to an id. CsrSegments joins the answers of several graphs, and
 * expand_neighborhood() walks them breadth first.
 */
#include "core/graph/csr_graph.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <unordered_set>

#include <fmt/format.h>

#include "core/segment/cell_text.h"
#include "core/segment/finish.h"
#include "core/segment/index_builder.h"
#include "platform/arrow/array.h"
#include "platform/arrow/record_batch.h"
#include "platform/base/error.h"

// Numbers are written and read by copying their bytes, with no byte swap on either side, so a
// big-endian build has to stop here.
static_assert(std::endian::native == std::endian::little, "CSR arrays are read in place as little-endian");

namespace vedirivire::core::graph::csr_graph {
namespace {

namespace fs = std::filesystem;

// Copying needs no alignment. The caller guarantees 8 readable bytes at p.
std::uint64_t load_u64(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

// The error number is an argument so that callers can pass EIO when errno is 0, or the value of a
// std::error_code.
[[noreturn]] void fail_io(int err, const std::string& context) {
  throw base::Error::from(base::IoError::from_errno(err)).add_context(context);
}

}  // namespace

// --- CsrBuffer -------------------------------------------------------------------

CsrBuffer::CsrBuffer() = default;

// Gives a buffer that starts on an 8-byte boundary, which edge_range() needs to read CsrEdge
// records in place. Aligned bytes are kept without a copy; others are copied into 64-bit words.
CsrBuffer CsrBuffer::from_bytes(std::string bytes) {
  CsrBuffer b;
  if (reinterpret_cast<std::uintptr_t>(bytes.data()) % 8 == 0) {
    auto owned = std::make_shared<const std::string>(std::move(bytes));
    // The string is moved into the shared object; for short strings that moves the
    // bytes, so the alignment is checked again on the final location.
    if (reinterpret_cast<std::uintptr_t>(owned->data()) % 8 == 0) {
      b.data_ = reinterpret_cast<const std::uint8_t*>(owned->data());
      b.size_ = owned->size();
      b.owner_ = owned;
      return b;
    }
    bytes = *owned;
  }
  // The element type provides the alignment. The word count is rounded up: 13 bytes take (13 + 7)
  // / 8 = 2 words, while size_ stays 13.
  auto words = std::make_shared<std::vector<std::uint64_t>>((bytes.size() + 7) / 8);
  // An empty vector's data pointer may be null, which memcpy must not be given even for zero
  // bytes.
  if (!bytes.empty()) std::memcpy(words->data(), bytes.data(), bytes.size());
  b.data_ = reinterpret_cast<const std::uint8_t*>(words->data());
  b.size_ = bytes.size();
  b.owner_ = std::shared_ptr<const void>(words, words.get());
  return b;
}

// Uses the memory in place and holds owner to keep it alive. Misaligned data is copied instead,
// and owner is then not kept.
CsrBuffer CsrBuffer::from_shared(std::shared_ptr<const void> owner, const std::uint8_t* data, std::size_t size) {
  if (size > 0 && reinterpret_cast<std::uintptr_t>(data) % 8 != 0) {
    return from_bytes(std::string(reinterpret_cast<const char*>(data), size));
  }
  CsrBuffer b;
  b.owner_ = std::move(owner);
  b.data_ = data;
  b.size_ = size;
  return b;
}

// --- CsrGraph --------------------------------------------------------------------

CsrGraph::CsrGraph(CsrBuffer offsets, CsrBuffer edges, CsrBuffer dict)
    : offsets_(std::move(offsets)), edges_(std::move(edges)), dict_(std::move(dict)) {
  // n nodes have n + 1 offsets, so 4 entries mean 3 nodes. The empty graph has 2 entries, which
  // makes num_nodes_ 1 although its dict is empty; lookups therefore check dict_len() too. Odd
  // lengths are rounded down here, and validate() is a separate call.
  std::uint64_t entries = offsets_.size() / 8;
  num_nodes_ = entries == 0 ? 0 : entries - 1;
  num_edges_ = edges_.size() / 16;
}

CsrGraph CsrGraph::from_bytes(std::string offsets, std::string edges, std::string dict) {
  return CsrGraph(CsrBuffer::from_bytes(std::move(offsets)), CsrBuffer::from_bytes(std::move(edges)),
                  CsrBuffer::from_bytes(std::move(dict)));
}

// Checks the rules the queries rely on. Lengths come first, because the later loops use them to
// stay inside the buffers.
void CsrGraph::validate() const {
  if (offsets_.size() % 8 != 0)
    base::fail("invalid CSR graph: offsets length {} is not a multiple of 8", offsets_.size());
  if (edges_.size() % 16 != 0) base::fail("invalid CSR graph: edges length {} is not a multiple of 16", edges_.size());
  if (dict_.size() % 8 != 0) base::fail("invalid CSR graph: dict length {} is not a multiple of 8", dict_.size());
  std::uint64_t n = dict_len();
  // build_from_edge_file() writes two zero offsets for an empty graph. Either way at least 2
  // entries exist after this check, so reading the first and the last one is in range.
  std::uint64_t expected = n == 0 ? 2 : n + 1;
  if (offsets_len() != expected) {
    base::fail("invalid CSR graph: {} offsets for {} dict entries", offsets_len(), n);
  }
  if (offset_at(0) != 0) base::fail("invalid CSR graph: offsets do not start at 0");
  for (std::uint64_t i = 1; i < offsets_len(); ++i) {
    if (offset_at(i) < offset_at(i - 1)) base::fail("invalid CSR graph: offsets decrease at entry {}", i);
  }
  // With the start at 0 and no decrease, this puts each node's run inside the edge array.
  if (offset_at(offsets_len() - 1) != num_edges_) {
    base::fail("invalid CSR graph: offsets end at {} but there are {} edges", offset_at(offsets_len() - 1), num_edges_);
  }
  const auto* edges = reinterpret_cast<const CsrEdge*>(edges_.data());
  for (std::uint64_t e = 0; e < num_edges_; ++e) {
    // A target is a position in the dict, not a node id.
    if (edges[e].target >= n)
      base::fail("invalid CSR graph: edge {} targets node index {} of {}", e, edges[e].target, n);
  }
  // node_index() halves its range and so needs sorted ids; equal entries are refused too, as an id
  // must have one index.
  for (std::uint64_t i = 1; i < n; ++i) {
    if (load_u64(dict_.data() + 8 * i) <= load_u64(dict_.data() + 8 * (i - 1))) {
      base::fail("invalid CSR graph: dict is not strictly ascending at entry {}", i);
    }
  }
}

std::uint64_t CsrGraph::offset_at(std::uint64_t i) const { return load_u64(offsets_.data() + 8 * i); }

// Searches for the last entry not greater than id. With dict {10, 20, 30} and id 20, entry 1 is
// 20, so base becomes 1 and size 2; entry 2 is 30, so base stays and size becomes 1. Entry 1
// matches and gives 1. Id 25 ends at the same entry and gives nothing.
std::optional<std::uint64_t> CsrGraph::node_index(NodeId id) const {
  std::uint64_t size = dict_len();
  if (size == 0) return std::nullopt;
  const std::uint8_t* d = dict_.data();
  std::uint64_t base = 0;
  while (size > 1) {
    std::uint64_t half = size / 2;
    // base moves onto the compared entry and not past it, since that entry may be the match.
    if (!(load_u64(d + 8 * (base + half)) > id)) base += half;
    size -= half;
  }
  if (load_u64(d + 8 * base) == id && base < num_nodes_) return base;
  return std::nullopt;
}

// An index out of range gives 0, which can also be a real id, so callers compare the index with
// dict_len() beforehand.
NodeId CsrGraph::node_id(std::uint64_t index) const {
  if (index >= dict_len()) return 0;
  return load_u64(dict_.data() + 8 * index);
}

// Returns a pointer into the edge buffer, valid as long as that buffer is, and the run's length in
// count; null with count 0 means no edges or no such index. With offsets {0, 2, 2, 3}, index 0 has
// edges 0 and 1, index 1 none and index 2 edge 2.
const CsrEdge* CsrGraph::edge_range(std::uint64_t index, std::size_t& count) const {
  count = 0;
  if (index >= num_nodes_ || index + 1 >= offsets_len()) return nullptr;
  std::uint64_t start = offset_at(index);
  std::uint64_t end = std::min(offset_at(index + 1), num_edges_);
  if (end <= start) return nullptr;
  count = static_cast<std::size_t>(end - start);
  return reinterpret_cast<const CsrEdge*>(edges_.data()) + start;
}

std::uint64_t CsrGraph::degree(NodeId id) const {
  auto i = node_index(id);
  if (!i) return 0;
  if (*i + 1 >= offsets_len()) return 0;
  std::uint64_t a = offset_at(*i), b = offset_at(*i + 1);
  // The comparison keeps a decreasing pair of offsets from wrapping to a huge unsigned count.
  return b > a ? b - a : 0;
}

std::vector<NodeId> CsrGraph::neighbors(NodeId id) const {
  std::vector<NodeId> out;
  append_neighbors(id, out);
  return out;
}

// Appends without clearing, so that CsrSegments can collect several graphs in one vector. An
// unknown id adds nothing, and parallel edges repeat their target.
void CsrGraph::append_neighbors(NodeId id, std::vector<NodeId>& out) const {
  auto i = node_index(id);
  if (!i) return;
  std::size_t count = 0;
  const CsrEdge* run = edge_range(*i, count);
  out.reserve(out.size() + count);
  for (std::size_t k = 0; k < count; ++k) {
    // Targets past the dict are skipped; validated graphs have none.
    if (run[k].target < dict_len()) out.push_back(node_id(run[k].target));
  }
}

// Lists nodes with outgoing edges; a node that occurs only as a target is in the dict but not in
// this result.
std::vector<NodeId> CsrGraph::source_nodes() const {
  std::vector<NodeId> out;
  std::uint64_t n = std::min(num_nodes_, dict_len());
  for (std::uint64_t i = 0; i < n; ++i) {
    std::size_t count = 0;
    edge_range(i, count);
    if (count > 0) out.push_back(node_id(i));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// --- CsrSegments -----------------------------------------------------------------

std::vector<NodeId> CsrSegments::neighbors(NodeId id) const {
  std::vector<NodeId> out;
  append_neighbors(id, out);
  return out;
}

// Each graph has its own dict, so the id is looked up anew in each one. An edge present in two
// graphs counts twice, just as append_neighbors() lists it twice.
std::uint64_t CsrSegments::degree(NodeId id) const {
  std::uint64_t sum = 0;
  for (const auto& g : graphs) sum += g.degree(id);
  return sum;
}

void CsrSegments::append_neighbors(NodeId id, std::vector<NodeId>& out) const {
  for (const auto& g : graphs) g.append_neighbors(id, out);
}

std::shared_ptr<const std::vector<NodeId>> CsrSegments::shared_neighbors(NodeId id) const {
  return std::make_shared<const std::vector<NodeId>>(neighbors(id));
}

// The edge records hold a target and a row but no weight, so each neighbour gets 1.0.
std::vector<std::pair<NodeId, float>> CsrSegments::weighted_neighbors(NodeId id) const {
  std::vector<std::pair<NodeId, float>> out;
  for (NodeId n : neighbors(id)) out.emplace_back(n, 1.0f);
  return out;
}

std::vector<NodeId> CsrSegments::nodes() const {
  std::vector<NodeId> out;
  for (const auto& g : graphs) {
    auto s = g.source_nodes();
    out.insert(out.end(), s.begin(), s.end());
  }
  // A node can have edges in several graphs, and std::unique drops only adjacent duplicates, so
  // sorting must come first.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::uint64_t CsrSegments::edge_count() const {
  std::uint64_t sum = 0;
  for (const auto& g : graphs) sum += g.num_edges();
  return sum;
}

// Sources ascend; the targets of one source follow the order of the graphs and of their edge
// arrays, duplicates included.
std::vector<std::pair<NodeId, NodeId>> CsrSegments::edges() const {
  std::vector<std::pair<NodeId, NodeId>> out;
  std::vector<NodeId> targets;
  for (NodeId id : nodes()) {
    targets.clear();
    append_neighbors(id, targets);
    for (NodeId t : targets) out.emplace_back(id, t);
  }
  return out;
}

// --- Node ids --------------------------------------------------------------------

namespace {

// The state of SipHash. Ids made from text end up in the dict files, so any change to the start
// values or rounds would keep new lookups from matching files already built.
struct SipState {
  std::uint64_t v0 = 0x736f6d6570736575ULL, v1 = 0x646f72616e646f6dULL, v2 = 0x6c7967656e657261ULL,
                v3 = 0x7465646279746573ULL;
  void round() {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }
  // One round per 64-bit word, the 1 in SipHash-1-3.
  void block(std::uint64_t m) {
    v3 ^= m;
    round();
    v0 ^= m;
  }
};

}  // namespace

// "abc" has total 4 and no whole block; its last word holds the bytes 61 62 63 FF from the low end
// and the length 4 in the top byte. Seven bytes of text fill one block with the 0xFF, and the last
// word then holds only the length 8.
std::uint64_t hash_node_text(std::string_view text) {
  // SipHash-1-3, key (0, 0), over the text's bytes and one 0xFF byte.
  SipState s;
  std::size_t total = text.size() + 1;
  std::size_t whole = total / 8;
  auto byte_at = [&](std::size_t i) -> std::uint8_t {
    return i < text.size() ? static_cast<std::uint8_t>(text[i]) : 0xFF;
  };
  for (std::size_t b = 0; b < whole; ++b) {
    std::uint64_t m = 0;
    for (int k = 0; k < 8; ++k) m |= static_cast<std::uint64_t>(byte_at(b * 8 + k)) << (8 * k);
    s.block(m);
  }
  // Only the low 8 bits of the length are kept, so 260 is recorded as 4. At most 7 bytes remain
  // for the loop below, which never reach the top byte.
  std::uint64_t last = static_cast<std::uint64_t>(total & 0xFF) << 56;
  for (std::size_t i = whole * 8; i < total; ++i)
    last |= static_cast<std::uint64_t>(byte_at(i)) << (8 * (i - whole * 8));
  s.block(last);
  s.v2 ^= 0xFF;
  for (int r = 0; r < 3; ++r) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

// An integer is its own id. Signed values are widened first, so -1 gives 2^64 - 1 from an Int8 and
// an Int64 column alike, and key columns of different widths still match.
std::optional<NodeId> node_id_of_cell(const arrow::Array& a, std::int64_t row) {
  if (a.is_null(row)) return std::nullopt;
  switch (a.type_id()) {
    case arrow::Type::Int8:
      return static_cast<NodeId>(static_cast<std::int64_t>(a.as<arrow::Int8Array>().value(row)));
    case arrow::Type::Int16:
      return static_cast<NodeId>(static_cast<std::int64_t>(a.as<arrow::Int16Array>().value(row)));
    case arrow::Type::Int32:
      return static_cast<NodeId>(static_cast<std::int64_t>(a.as<arrow::Int32Array>().value(row)));
    case arrow::Type::Int64:
      return static_cast<NodeId>(a.as<arrow::Int64Array>().value(row));
    case arrow::Type::UInt8:
      return a.as<arrow::UInt8Array>().value(row);
    case arrow::Type::UInt16:
      return a.as<arrow::UInt16Array>().value(row);
    case arrow::Type::UInt32:
      return a.as<arrow::UInt32Array>().value(row);
    case arrow::Type::UInt64:
      return a.as<arrow::UInt64Array>().value(row);
    // Other types are hashed by their text. A text cell "5" is not parsed as 5, so it does not
    // name the same node as the integer 5.
    default: {
      auto text = segment::cell_text(a, row);
      if (!text) return std::nullopt;
      return hash_node_text(*text);
    }
  }
}

// Null cells stay as empty entries, so position i still belongs to row i.
std::vector<std::optional<NodeId>> node_ids_of_column(const arrow::Array& column) {
  std::vector<std::optional<NodeId>> out;
  out.reserve(static_cast<std::size_t>(column.length()));
  for (std::int64_t i = 0; i < column.length(); ++i) out.push_back(node_id_of_cell(column, i));
  return out;
}

// --- Build -----------------------------------------------------------------------

namespace {

void put_u64(std::string& out, std::uint64_t v) {
  char b[8];
  std::memcpy(b, &v, 8);
  out.append(b, 8);
}
void put_u32(std::string& out, std::uint32_t v) {
  char b[4];
  std::memcpy(b, &v, 4);
  out.append(b, 4);
}

void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) fail_io(errno ? errno : EIO, fmt::format("Failed to write {}", path));
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closing flushes the buffer, so a write error such as a full disk may show only now; the stream
  // is tested again afterwards.
  out.close();
  if (!out) fail_io(errno ? errno : EIO, fmt::format("Failed to write {}", path));
}

// The directory of a segment's temporary edge files. Remote locations share one
// staging directory per segment build (the builder's own), so every batch of the
// segment reaches the same file.
std::string spool_directory(segment::SegmentIndexBuilder& builder) {
  static std::mutex directory_mutex;
  std::lock_guard guard(directory_mutex);
  return builder.local_directory();
}

}  // namespace

// Adds one batch to the edge file of one graph. With row_offset 1000, row 3 of the batch is stored
// as row 1003.
void spool_edges(const arrow::RecordBatch& batch, segment::SegmentIndexBuilder& builder, std::uint64_t row_offset,
                 const CsrIndexEntry& entry) {
  std::string dir = spool_directory(builder);
  if (!dir.empty()) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) fail_io(ec.value(), fmt::format("Failed to create directory {}", dir));
  }
  auto src = batch.column_by_name(entry.src_column);
  if (!src) base::fail("Missing src_col");
  auto dst = batch.column_by_name(entry.dst_column);
  if (!dst) base::fail("Missing dst_col");

  std::string records;
  // Each edge takes 8 + 8 + 4 = 20 bytes, the layout that build_from_edge_file() reads back.
  records.reserve(static_cast<std::size_t>(batch.num_rows()) * kSpooledEdgeBytes);
  for (std::int64_t i = 0; i < batch.num_rows(); ++i) {
    auto s = node_id_of_cell(*src, i);
    // An edge needs both ends. A skipped row still counts in i, so the numbers of later rows do
    // not shift.
    if (!s) continue;
    auto t = node_id_of_cell(*dst, i);
    if (!t) continue;
    put_u64(records, *s);
    put_u64(records, *t);
    put_u32(records, static_cast<std::uint32_t>(row_offset + static_cast<std::uint64_t>(i)));
  }
  // Without edges no file is made or registered, so the next batch that has some still counts as
  // the first.
  if (records.empty()) return;

  std::string name =
      segment::file_name_part(builder.segment_id + "." + entry.column_name) + std::string(kEdgeFileSuffix);
  std::string path = dir.empty() ? name : (fs::path(dir) / name).string();
  // The first spool of this build starts the file afresh: a file left by an earlier
  // build that failed before finishing must not add its edges to this one.
  bool first = builder.graph_temp_files.with([&](auto& files) { return files.find(entry.column_name) == files.end(); });
  std::ofstream out(path, std::ios::binary | (first ? std::ios::trunc : std::ios::app));
  if (!out) {
    throw base::Error::from(base::IoError::from_errno(errno ? errno : EIO))
        .add_context("Failed to open graph temp file");
  }
  out.write(records.data(), static_cast<std::streamsize>(records.size()));
  out.flush();
  if (!out) fail_io(errno ? errno : EIO, fmt::format("Failed to write {}", path));
  // Registered only after a successful write: if the first one fails, the next call truncates the
  // file and does not append to a partial one.
  builder.graph_temp_files.with([&](auto& files) { files[entry.column_name] = path; });
}

std::vector<std::string> build_from_edge_file(const std::string& edge_file, const std::string& base) {
  std::ifstream in(edge_file, std::ios::binary);
  if (!in) fail_io(errno ? errno : ENOENT, fmt::format("Failed to open {}", edge_file));
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) fail_io(EIO, fmt::format("Failed to read {}", edge_file));

  struct Record {
    std::uint64_t src, dst;
    std::uint32_t row;
  };
  std::size_t count = bytes.size() / kSpooledEdgeBytes;
  std::vector<Record> records(count);
  std::vector<NodeId> ids;
  ids.reserve(count * 2);
  for (std::size_t i = 0; i < count; ++i) {
    // The second record starts at byte 20, which is no multiple of 8, so the fields are copied out
    // and not read through a typed pointer.
    const char* p = bytes.data() + i * kSpooledEdgeBytes;
    std::memcpy(&records[i].src, p, 8);
    std::memcpy(&records[i].dst, p + 8, 8);
    std::memcpy(&records[i].row, p + 16, 4);
    ids.push_back(records[i].src);
    ids.push_back(records[i].dst);
  }
  // Everything needed is in records and ids now; the raw bytes are released before the output
  // buffers are built.
  bytes.clear();
  bytes.shrink_to_fit();
  // Sources and targets share one dict, so a node that is only a target gets an index as well.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  // Each end of each record is in ids, so lower_bound finds the id itself and never just a
  // neighbour.
  auto index_of = [&](NodeId id) {
    return static_cast<std::uint64_t>(std::lower_bound(ids.begin(), ids.end(), id) - ids.begin());
  };
  for (auto& r : records) {
    r.src = index_of(r.src);
    r.dst = index_of(r.dst);
  }
  // Groups the edges by source. std::sort is not stable, so the order within one source is
  // unspecified.
  std::sort(records.begin(), records.end(), [](const Record& a, const Record& b) { return a.src < b.src; });

  std::uint64_t n = ids.size();
  // offsets[i] is the position of node i's first edge. Sources 0, 0, 2 among 3 nodes give {0, 2,
  // 2, 3}: at p = 2 the source rises to 2, so entries 1 and 2 become 2, and the closing loop sets
  // entry 3 to 3. Node 1 gets the empty run from 2 to 2.
  std::vector<std::uint64_t> offsets(n == 0 ? 2 : n + 1, 0);
  {
    std::uint64_t u = 0;
    for (std::size_t p = 0; p < records.size(); ++p) {
      std::uint64_t s = records[p].src;
      if (s > u) {
        for (std::uint64_t k = u + 1; k <= s; ++k) offsets[k] = p;
        u = s;
      }
    }
    for (std::uint64_t k = u + 1; k < offsets.size(); ++k) offsets[k] = records.size();
  }

  std::string offsets_bytes, edges_bytes, dict_bytes;
  offsets_bytes.reserve(offsets.size() * 8);
  for (auto o : offsets) put_u64(offsets_bytes, o);
  edges_bytes.reserve(records.size() * 16);
  for (const auto& r : records) {
    put_u64(edges_bytes, r.dst);
    put_u32(edges_bytes, r.row);
    // Fills the record up to the 16 bytes by which CsrGraph divides the edge buffer's size.
    put_u32(edges_bytes, 0);
  }
  dict_bytes.reserve(n * 8);
  for (auto id : ids) put_u64(dict_bytes, id);

  // The order matches the parameters of CsrGraph::from_bytes().
  std::vector<std::string> paths = {base + std::string(kOffsetsSuffix), base + std::string(kEdgesSuffix),
                                    base + std::string(kDictSuffix)};
  write_file(paths[0], offsets_bytes);
  write_file(paths[1], edges_bytes);
  write_file(paths[2], dict_bytes);
  return paths;
}

void register_index_builder() {
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  // Starts from the current set and replaces two entries, so the other builders stay registered.
  // The lock keeps two calls of this function from interleaving.
  segment::IndexBuilders builders = segment::index_builders();
  builders.spool_edges = [](segment::SegmentIndexBuilder& b, const std::string& graph, const std::string& src,
                            const std::string& dst, const arrow::RecordBatch& batch, std::uint64_t row_offset) {
    spool_edges(batch, b, row_offset, CsrIndexEntry{graph, src, dst});
  };
  builders.build_csr_graph = [](const std::string& edge_file, const std::string& base) {
    return build_from_edge_file(edge_file, base);
  };
  segment::set_index_builders(std::move(builders));
}

// --- Expansion -------------------------------------------------------------------

std::vector<NodeId> expand_neighborhood(const CsrSegments& forward, const CsrSegments* reverse,
                                        const std::vector<NodeId>& seeds, std::uint32_t hops, bool directed,
                                        std::optional<std::uint64_t> max_degree, std::optional<std::uint64_t> limit) {
  // Without a reverse index, or when directed is set, only outgoing edges are followed.
  const CsrSegments* back = (reverse != nullptr && !directed) ? reverse : nullptr;
  // Seeds count as visited at once: they are in the result even with 0 hops and count toward the
  // limit, yet none is dropped if they already exceed it.
  std::unordered_set<NodeId> visited(seeds.begin(), seeds.end());
  // Seeds in their given order (first occurrences), so a limit cuts reproducibly.
  std::vector<NodeId> frontier;
  {
    std::unordered_set<NodeId> seen;
    for (NodeId s : seeds)
      if (seen.insert(s).second) frontier.push_back(s);
  }
  auto full = [&] { return limit && visited.size() >= *limit; };
  std::vector<NodeId> list;
  for (std::uint32_t level = 0; level < hops; ++level) {
    if (frontier.empty()) break;
    std::vector<NodeId> next;
    for (NodeId u : frontier) {
      if (full()) break;
      // A node above max_degree stays in the result but is not expanded. With edges 1 to 2 and 1
      // to 3 and max_degree 1, seed 1 has degree 2 and the result is {1}.
      if (max_degree) {
        std::uint64_t d = forward.degree(u);
        if (back) d += back->degree(u);
        if (d > *max_degree) continue;
      }
      for (const CsrSegments* segs : {&forward, back}) {
        if (segs == nullptr) continue;
        list.clear();
        segs->append_neighbors(u, list);
        for (NodeId v : list) {
          if (full()) break;
          // A node joins the next frontier only when first seen, so cycles do not expand it again.
          if (visited.insert(v).second) next.push_back(v);
        }
      }
    }
    // Once the limit is reached, the following level adds nothing and the walk ends here.
    if (next.empty()) break;
    frontier = std::move(next);
  }
  std::vector<NodeId> out(visited.begin(), visited.end());
  // The set has no defined iteration order; sorting makes the result ascending.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace vedirivire::core::graph::csr_graph

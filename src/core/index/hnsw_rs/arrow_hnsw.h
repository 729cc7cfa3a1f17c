#pragma once

// The read-only HNSW graph decoded in place from a graph file (arrow_ipc.h): its
// columns stay in the file's buffer (normally a memory map). Every neighbour id,
// offset range, row length and id column is validated once at load, so the search
// never reads outside the arrays.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "core/index/hnsw_rs/dist.h"
#include "core/index/hnsw_rs/hnsw.h"

class Roaring;

namespace arrow {
class Buffer;
class Array;
}  // namespace arrow

namespace vedirivire::core::index::hnsw_rs {

class ArrowHnsw {
 public:
  // Decodes a graph file searched with `kind`. Float kinds read rows as 32-bit floats
  // (a misaligned vector column is copied into aligned memory); code kinds as bytes;
  // PqSdc needs the index's encoder (SDC table built). A file that is not a valid
  // graph file fails with a message ("IPC file too small", "No batches in IPC file",
  // "Neighbor index 7 of row 3 is out of range", ...).
  static std::shared_ptr<const ArrowHnsw> load(std::shared_ptr<arrow::Buffer> file, DistanceKind kind,
                                               std::shared_ptr<const metadata::PqEncoder> encoder = nullptr);
  // The same over a read-only memory map kept alive by the graph.
  static std::shared_ptr<const ArrowHnsw> load_mapped(std::shared_ptr<const void> owner, const std::uint8_t* data,
                                                      std::size_t size, DistanceKind kind,
                                                      std::shared_ptr<const metadata::PqEncoder> encoder = nullptr);

  ~ArrowHnsw();

  DistanceKind kind() const;
  std::size_t rows() const;
  // Elements per row: floats for the float kinds, bytes for the code kinds.
  std::size_t dim() const;
  std::uint64_t entry_point() const;
  std::uint8_t max_layer() const;
  std::uint64_t data_id(std::size_t row) const;
  // Row numbers of the row's neighbours on `layer` (empty when it has no such list).
  std::span<const std::uint32_t> neighbours(std::size_t row, std::size_t layer) const;
  // The stored vector of a row of a float graph (fails for a code graph).
  std::span<const float> vector_f32(std::size_t row) const;
  // Every row's vector of a float graph, back to back (row r at r * dim()); empty for
  // a code graph.
  std::span<const float> vectors_f32() const;
  // Every row's data id, in row order.
  std::span<const std::uint64_t> data_ids() const;
  // Asks the processor to fetch the graph's own fields ahead of a search of it.
  void prefetch() const;

  // The k nearest rows to `query`, nearest first (max(ef, k) candidates on layer 0).
  // With `allowed`, only rows whose data id's low 32 bits it holds are hits. A query
  // of another length than the rows fails.
  std::vector<SearchHit> search_f32(std::span<const float> query, std::size_t k, std::size_t ef,
                                    const Roaring* allowed = nullptr) const;
  std::vector<SearchHit> search_u8(std::span<const std::uint8_t> query, std::size_t k, std::size_t ef,
                                   const Roaring* allowed = nullptr) const;

  struct State;

 private:
  explicit ArrowHnsw(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace vedirivire::core::index::hnsw_rs

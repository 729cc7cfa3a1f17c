// libFuzzer target: arbitrary bytes as an HNSW graph file. Loading must either fail
// with an error or give a graph whose searches stay inside its arrays.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/index/hnsw_rs/arrow_hnsw.h"
#include "core/index/hnsw_rs/arrow_ipc.h"
#include "core/index/hnsw_rs/hnsw.h"
#include "platform/arrow/buffer.h"
#include "platform/base/error.h"

using vedirivire::core::index::hnsw_rs::ArrowHnsw;
using vedirivire::core::index::hnsw_rs::DistanceKind;

namespace {

// A valid graph file that the input damages: most inputs then get past the file's
// framing and reach the checks of the columns and links. Its level draws are seeded,
// so that the file, and with it what an input finds, is the same at every run.
const std::vector<std::uint8_t>& valid_file() {
  static const std::vector<std::uint8_t> bytes = [] {
    using namespace vedirivire::core::index::hnsw_rs;
    seed_level_draws(65);
    Hnsw<DistL2> g(4, 24, 16, 20);
    for (int i = 0; i < 24; ++i) g.insert(std::vector<float>{static_cast<float>(i % 5), static_cast<float>(i / 5)}, i);
    return arrow_ipc::write_graph(g);
  }();
  return bytes;
}

void load_and_search(const std::uint8_t* data, std::size_t size) {
  for (DistanceKind kind : {DistanceKind::L2, DistanceKind::Jaccard, DistanceKind::L2u8, DistanceKind::L2u4}) {
    try {
      auto graph = ArrowHnsw::load(arrow::Buffer::copy_of(std::span<const std::uint8_t>(data, size)), kind);
      bool floats = kind == DistanceKind::L2 || kind == DistanceKind::Jaccard;
      if (floats) {
        std::vector<float> q(graph->dim(), 0.5f);
        graph->search_f32(q, 5, 10);
      } else {
        std::vector<std::uint8_t> q(graph->dim(), 7);
        graph->search_u8(q, 5, 10);
      }
      for (std::size_t r = 0; r < graph->rows() && r < 8; ++r) graph->neighbours(r, 0);
    } catch (const base::Error&) {
      // A damaged file is refused with an error: the expected outcome.
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  load_and_search(data, size);
  // The input as (position, xor) pairs applied to the valid file.
  std::vector<std::uint8_t> damaged = valid_file();
  for (std::size_t i = 0; i + 2 < size && !damaged.empty(); i += 3) {
    std::size_t at = (static_cast<std::size_t>(data[i]) << 8 | data[i + 1]) % damaged.size();
    damaged[at] ^= data[i + 2];
  }
  load_and_search(damaged.data(), damaged.size());
  return 0;
}

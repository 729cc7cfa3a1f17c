// libFuzzer target: arbitrary bytes as the three CSR arrays of a segment. Validation
// must either reject them with an error or accept a graph whose reads stay inside its
// buffers; an accepted graph is walked whole.

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/graph/csr_graph.h"
#include "platform/base/error.h"

using vedirivire::core::graph::csr_graph::CsrGraph;
using vedirivire::core::graph::csr_graph::CsrSegments;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  // The first two bytes split the rest into offsets, edges and dict.
  std::size_t rest = size - 2;
  std::size_t a = rest == 0 ? 0 : data[0] % (rest + 1);
  std::size_t b = rest - a == 0 ? 0 : data[1] % (rest - a + 1);
  const char* p = reinterpret_cast<const char*>(data + 2);
  CsrGraph g = CsrGraph::from_bytes(std::string(p, a), std::string(p + a, b), std::string(p + a + b, rest - a - b));
  // Unvalidated reads stay inside the buffers too.
  for (std::uint64_t id = 0; id < 4; ++id) (void)g.neighbors(id);
  (void)g.source_nodes();
  try {
    g.validate();
  } catch (const base::Error&) {
    return 0;
  }
  CsrSegments segs{{g, g}};
  for (const auto& [s, t] : segs.edges()) (void)segs.degree(s + t);
  return 0;
}

// The text index of one segment on its own, phase by phase: the tokens of a text
// column gathered by the inverted index build, the segment finishing that writes the
// text index and document lengths into the bundle, and the load a search (or the
// cache warming after a build) makes of them: the index decoded, prepared for
// scoring, the lengths decoded.
//
//   vv_text_segment_bench [--rows N] [--rounds N] [--corpus records|mixed] [--out FILE]
//
// "records": the rows of the records benchmark (12 words from a vocabulary of 2,000,
// then a word of the row's own); "mixed": words of mixed case, stop words, digits,
// punctuation and non-ASCII letters. Each round builds the same segment again; every
// round is printed, then the median. The bundle's FNV-1a hash is printed so that two
// builds of the code can be checked for the same bytes (--out writes the bundle).
//
// Times are the process's CPU milliseconds. Run under `taskset -c 0` for one
// processor (the CPU pool follows the affinity).

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "core/index/build_inverted/build_inverted.h"
#include "core/index/inverted_file/inverted_file.h"
#include "core/index/inverted_file/prepared_index.h"
#include "core/puffin/puffin.h"
#include "core/segment/finish.h"
#include "core/segment/index_builder.h"
#include "platform/arrow/builder.h"
#include "platform/base/log.h"
#include "platform/base/temp_dir.h"
#include "platform/object_store/memory.h"
#include "platform/runtime/runtime.h"

namespace {

using namespace vedirivire::core;
// The process's CPU time (every thread's), which a busy machine disturbs less than
// the time on the clock.
struct Clock {
  using time_point = double;
  static double now() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
  }
};

double ms_since(Clock::time_point start) { return Clock::now() - start; }

std::string option(int argc, char** argv, const char* name, std::string fallback) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], name) == 0) return argv[i + 1];
  }
  return fallback;
}

std::vector<std::string> make_rows(std::size_t rows, bool mixed) {
  std::mt19937 rng(11);
  std::uniform_int_distribution<int> word(0, 1999);
  std::vector<std::string> out;
  out.reserve(rows);
  static const char* const kExtra[] = {"The", "and", "ÉCOLE", "straße", "Ωμέγα", "naïve", "x-ray", "U.S.A.",
                                       "日本語", "İstanbul", "ΣΊΣΥΦΟΣ", "2026-12-19", "café,", "of", "KAFKA's"};
  for (std::size_t r = 0; r < rows; ++r) {
    std::string text;
    for (int w = 0; w < 12; ++w) {
      if (mixed && w % 3 == 1) {
        text += kExtra[static_cast<std::size_t>(word(rng)) % std::size(kExtra)];
        text += w % 2 ? "  " : "\t";
        continue;
      }
      text.push_back(mixed && w % 4 == 0 ? 'W' : 'w');
      text.append(std::to_string(word(rng)));
      text.push_back(' ');
    }
    text.append("uniq");
    text.append(std::to_string(r));
    out.push_back(std::move(text));
  }
  return out;
}

std::uint64_t fnv1a(std::string_view bytes) {
  std::uint64_t h = 1469598103934665603ull;
  for (unsigned char c : bytes) h = (h ^ c) * 1099511628211ull;
  return h;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t rows = std::stoul(option(argc, argv, "--rows", "10000"));
  const std::size_t rounds = std::stoul(option(argc, argv, "--rounds", "20"));
  const std::string corpus = option(argc, argv, "--corpus", "records");
  const std::string out_path = option(argc, argv, "--out", "");
  base::log::set_level(base::log::Level::Warn);
  index::build_inverted::register_all_index_builders();
  const auto texts = make_rows(rows, corpus == "mixed");
  arrow::StringBuilder column;
  for (const auto& t : texts) column.append(t);
  auto array = column.finish();

  std::vector<double> build_ms, finish_ms, load_ms;
  std::uint64_t hash = 0;
  std::size_t bundle_bytes = 0;
  for (std::size_t round = 0; round < rounds; ++round) {
    auto tmp = base::TempDir::create("text-segment-bench-");
    segment::SegmentDescriptor d;
    d.location = tmp.path().string();
    d.segment_id = std::string(1, 'S');
    d.hold_bundle = true;
    segment::SegmentIndexBuilder b(d);
    b.store = object_store::InMemory::make();
    b.column_index_specs["text"].algorithms = {metadata::IndexAlgorithm{metadata::IndexAlgorithm::Bm25{}}};
    auto start = Clock::now();
    index::build_inverted::build_inverted_index(b, "text", array, 0, d.location);
    build_ms.push_back(ms_since(start));
    start = Clock::now();
    segment::finish_indexes(b);
    finish_ms.push_back(ms_since(start));
    const std::string_view bytes = b.held_bundle->bytes.view();
    const std::uint64_t h = fnv1a(bytes);
    if (round > 0 && h != hash) {
      std::fprintf(stderr, "round %zu made other bytes than the first\n", round);
      return 1;
    }
    hash = h;
    bundle_bytes = bytes.size();
    if (round == 0 && !out_path.empty()) std::ofstream(out_path, std::ios::binary) << bytes;

    auto reader = puffin::PuffinReader::open(std::string(bytes));
    auto files = b.index_files.get();
    std::string inverted_blob, lengths_blob;
    for (std::size_t i = 0; i < files.size(); ++i) {
      if (files[i].algorithm == "inverted") inverted_blob = reader.read_blob(i);
      if (files[i].algorithm == "doclen") lengths_blob = reader.read_blob(i);
    }
    start = Clock::now();
    auto parsed = index::inverted_file::InvertedIndex::parse(inverted_blob, /*key_lookup=*/false);
    auto prepared = index::inverted_file::PreparedTextIndex::prepare(*parsed);
    parsed.reset();
    auto lengths = index::inverted_file::parse_doc_lengths(lengths_blob);
    load_ms.push_back(ms_since(start));
    if (!prepared->find("uniq1") || lengths.size() != rows) {
      std::fprintf(stderr, "the loaded index misses rows\n");
      return 1;
    }
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  std::printf("%zu processors, corpus %s, %zu rows: bundle %zu bytes, fnv1a %016llx\n", rt::available_parallelism(),
              corpus.c_str(), rows, bundle_bytes, static_cast<unsigned long long>(hash));
  std::printf("CPU ms: round  build  finish  load\n");
  for (std::size_t r = 0; r < rounds; ++r) {
    std::printf("%13zu  %5.2f  %6.2f  %4.2f\n", r, build_ms[r], finish_ms[r], load_ms[r]);
  }
  std::printf("median: build %.2f  finish %.2f  load %.2f  (build+finish %.2f)\n", median(build_ms), median(finish_ms),
              median(load_ms), median(build_ms) + median(finish_ms));
  return 0;
}

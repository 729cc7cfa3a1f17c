// Size and load time of the prepared text indexes of a table's segments, as the
// keyword search keeps them in the process cache.
//
//   vv_prepared_index_bench <directory of segment bundles (*.puffin)> [--limit N]
//                           [--queries N]
//
// For each bundle's text index: the time to decode the Parquet blob, to prepare it
// and to take its lengths, the bytes the cache weighs, and the bytes the former
// representation (a hash map of terms, 32-bit rows and frequencies, the lengths as
// pairs and again by row) was weighed at. Then, on one thread, two-term queries as
// bench/vector/hybrid_bench.mjs draws them (a word of rank 20-220 and one of rank
// 300-3300 of its vocabulary) scored in every segment and cut to the best 30, and the
// same best 30 taken by the search by block bounds.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "core/index/analyzer/analyzer.h"
#include "core/index/inverted_file/inverted_file.h"
#include "core/index/inverted_file/prepared_index.h"
#include "core/puffin/puffin.h"
#include "platform/arrow/array.h"

using namespace vedirivire::core;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

std::string read_whole(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The weight the former prepared index gave itself.
std::uint64_t former_bytes(const index::inverted_file::InvertedIndex& parsed, std::uint64_t postings,
                           std::uint64_t lengths, std::uint64_t last_row) {
  std::uint64_t b = 160 + postings * 8 + lengths * 8;
  if (lengths > 0 && last_row <= 4 * lengths + 1024) b += (last_row + 1) * 4;
  for (const auto& batch : parsed.batches()) {
    const auto& keys = static_cast<const arrow::StringArray&>(*batch->column(0));
    for (std::int64_t i = 0; i < keys.length(); ++i) b += std::max<std::size_t>(keys.value(i).size(), 15) + 24 + 48;
  }
  return b;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <directory of *.puffin> [--limit N]\n", argv[0]);
    return 2;
  }
  std::size_t limit = SIZE_MAX, queries = 200;
  bool heap = false;  // --heap: the cut by a partial heap sort, for comparison
  for (int i = 2; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--limit") == 0) limit = std::stoul(argv[i + 1]);
    if (std::strcmp(argv[i], "--queries") == 0) queries = std::stoul(argv[i + 1]);
  }
  for (int i = 2; i < argc; ++i) heap = heap || std::strcmp(argv[i], "--heap") == 0;
  std::vector<std::shared_ptr<const index::inverted_file::PreparedTextIndex>> kept;
  std::vector<std::filesystem::path> bundles;
  for (const auto& e : std::filesystem::recursive_directory_iterator(argv[1])) {
    if (e.path().extension() == ".puffin") bundles.push_back(e.path());
  }
  std::sort(bundles.begin(), bundles.end());
  if (bundles.size() > limit) bundles.resize(limit);
  double decode_ms = 0, prepare_ms = 0, lengths_ms = 0;
  std::uint64_t bytes = 0, former = 0, postings = 0, terms = 0, segments = 0;
  for (const auto& path : bundles) {
    auto reader = puffin::PuffinReader::open(read_whole(path));
    const auto& blobs = reader.footer().blobs;
    // The text index is the one recording an analyzer; the other key files are typed.
    std::string inverted, doclen;
    for (std::size_t i = 0; i < blobs.size(); ++i) {
      if (blobs[i].type == "org.apache.iceberg.lexical.bm25" && blobs[i].properties.count("analyzer")) {
        inverted = reader.read_blob(i);
      }
      if (blobs[i].type == "org.apache.iceberg.lexical.doclen") doclen = reader.read_blob(i);
    }
    if (inverted.empty()) continue;
    auto t = Clock::now();
    auto parsed = index::inverted_file::InvertedIndex::parse(inverted, false);
    decode_ms += ms_since(t);
    if (!parsed->analyzer()) continue;
    t = Clock::now();
    auto prepared = index::inverted_file::PreparedTextIndex::prepare(*parsed);
    prepare_ms += ms_since(t);
    t = Clock::now();
    std::vector<std::pair<std::uint32_t, std::uint32_t>> lengths;
    if (!doclen.empty()) {
      auto map = index::inverted_file::parse_doc_lengths(doclen);
      lengths.assign(map.begin(), map.end());
      std::sort(lengths.begin(), lengths.end());
    }
    prepared->set_lengths(lengths);
    lengths_ms += ms_since(t);
    bytes += prepared->bytes();
    former += former_bytes(*parsed, prepared->posting_count(), lengths.size(),
                           lengths.empty() ? 0 : lengths.back().first);
    postings += prepared->posting_count();
    terms += prepared->term_count();
    ++segments;
    kept.push_back(prepared);
  }
  if (segments == 0) {
    std::fprintf(stderr, "no text index in %s\n", argv[1]);
    return 1;
  }
  const double n = static_cast<double>(segments);
  std::printf("%llu segments: %.0f terms and %.0f postings a segment\n", static_cast<unsigned long long>(segments),
              static_cast<double>(terms) / n, static_cast<double>(postings) / n);
  std::printf("weighed a segment: %.0f KiB (former representation %.0f KiB); all: %.1f MiB (former %.1f MiB)\n",
              static_cast<double>(bytes) / n / 1024, static_cast<double>(former) / n / 1024,
              static_cast<double>(bytes) / 1048576, static_cast<double>(former) / 1048576);
  std::printf("load a segment: decode %.2f ms, prepare %.2f ms, lengths %.2f ms\n", decode_ms / n, prepare_ms / n,
              lengths_ms / n);

  // The bench's words: rank i is i + 1 in base 26 (digits a..z, lowest first) and "x".
  auto word = [](std::size_t i) {
    std::string w;
    for (std::size_t k = i + 1; k > 0; k /= 26) w += static_cast<char>('a' + k % 26);
    return w + "x";
  };
  auto text_analyzer = index::analyzer::find_analyzer(kept.front()->analyzer().value_or("analyzer:english"));
  std::mt19937 rng(42);
  std::vector<std::vector<std::string>> query_terms;
  for (std::size_t q = 0; q < queries; ++q) {
    auto t = text_analyzer->tokenize(word(20 + rng() % 200) + " " + word(300 + rng() % 3000));
    std::sort(t.begin(), t.end());
    t.erase(std::unique(t.begin(), t.end()), t.end());
    query_terms.push_back(std::move(t));
  }
  std::vector<index::inverted_file::PreparedTextIndex::ScoredRow> hits;
  double score_ms = 0, cut_ms = 0;
  std::uint64_t scored = 0;
  for (const auto& t : query_terms) {
    for (const auto& segment : kept) {
      auto at = Clock::now();
      hits.clear();
      segment->score(t, {1.2f, 0.75f, 0}, hits);
      score_ms += ms_since(at);
      at = Clock::now();
      if (heap) {
        const std::size_t k = std::min<std::size_t>(30, hits.size());
        std::partial_sort(hits.begin(), hits.begin() + static_cast<std::ptrdiff_t>(k), hits.end(),
                          index::inverted_file::PreparedTextIndex::ranks_before);
      } else {
        index::inverted_file::PreparedTextIndex::best_first(hits, 30);
      }
      cut_ms += ms_since(at);
      scored += hits.size();
    }
  }
  // The same best 30 of each segment through the search by block bounds.
  double best_ms = 0;
  for (const auto& t : query_terms) {
    for (const auto& segment : kept) {
      auto at = Clock::now();
      segment->best(t, {1.2f, 0.75f, 0}, 30, hits);
      best_ms += ms_since(at);
    }
  }
  const double per_query = static_cast<double>(query_terms.size());
  std::printf("a query over the %llu segments, one thread: score %.3f ms, best 30 %.3f ms (%.0f rows scored); "
              "best 30 by block bounds %.3f ms\n",
              static_cast<unsigned long long>(segments), score_ms / per_query, cut_ms / per_query,
              static_cast<double>(scored) / per_query, best_ms / per_query);
  return 0;
}

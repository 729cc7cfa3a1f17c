#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace vedirivire::core::reader::scan {

// The corpus statistics BM25 weighs terms by, summed over segments: documents,
// their total length in tokens, and how many documents hold each query term, all as
// the analyzer splits texts.
struct KeywordStatistics {
  std::string analyzer;
  std::uint64_t documents = 0;
  std::uint64_t total_length = 0;
  std::map<std::string, std::uint64_t> document_frequency;
};

}  // namespace vedirivire::core::reader::scan

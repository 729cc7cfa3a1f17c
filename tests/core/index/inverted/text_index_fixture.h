#pragma once

// Text index files for tests: written key by key in the layout the writers use, or
// built from documents by the index build and the segment finishing.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace text_index_fixture {

// One key of a text index file: its rows as listed (gap-encoded when written, so a
// row below the one before wraps as in a damaged file) and each row's number of
// positions.
struct Key {
  std::string term;
  std::vector<std::uint32_t> rows;
  std::vector<std::uint32_t> frequencies;
};

// The Parquet bytes of a text index of `keys`: "key", "row_ids" and, when asked,
// "positions", in row groups of `group_keys` keys, recording `analyzer`.
std::string index_file(const std::vector<Key>& keys, bool with_positions = true,
                       std::optional<std::string> analyzer = "standard", std::size_t group_keys = 1u << 20);

// The Parquet bytes of a document-length file of (row, token count) pairs.
std::string lengths_file(const std::vector<std::pair<std::uint32_t, std::uint32_t>>& lengths);

// The text index and document-length blobs of column "body" after indexing `docs`
// (row i = document i) under `analyzer` in batches of `batch` rows and finishing the
// segment.
struct Finished {
  std::string index;
  std::string lengths;
};
Finished finish_documents(const std::vector<std::string>& docs, const std::string& analyzer, std::size_t batch);

}  // namespace text_index_fixture

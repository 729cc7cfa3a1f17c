#pragma once

// Pieces of the index-assisted reads shared between their source files.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/reader/hybrid_reader.h"
#include "platform/arrow/record_batch.h"
#include "platform/json/json.h"

namespace parquet {
struct SchemaElement;
enum class Type : std::int32_t;
}  // namespace parquet
namespace vedirivire::core::metadata {
struct IndexFile;
}
namespace vedirivire::core::index::inverted_file {
class InvertedIndex;
}

namespace vedirivire::core::reader::filter::detail {

inline constexpr const char* kTarget = "zirodovodora::core::reader::filter";

// A decoded inverted index (the index files' one reader) with the analyzer its keys
// were made by, cached together so an index is never matched under an analyzer it
// was not built with.
using InvertedIndexPtr = std::shared_ptr<const index::inverted_file::InvertedIndex>;

// "<table location>/<path>" and ":<blob offset>" when the index is a blob.
std::string index_cache_key(const std::string& table_location, const std::string& path,
                            std::optional<std::int64_t> blob_offset);

// The bytes of an index object: the blob range when both blob fields are set, else
// the whole object. Counts the bytes read. Throws the store's error.
std::string read_index_bytes(const HybridReader& reader, const std::string& path,
                             std::optional<std::int64_t> blob_offset, std::optional<std::int64_t> blob_length);

// The decoded inverted index of `index` through the inverted-index and byte caches.
// Null when the index object does not exist (a whole-object read that the store
// answers not found). Throws on other read failures and on undecodable bytes.
InvertedIndexPtr load_inverted_index(const HybridReader& reader, const metadata::IndexFile& index);

// The scalar bitmap index of `column`: the registered file, else the segment's
// "<column>.idx" file. Null when it cannot be read; throws when it does not decode.
std::shared_ptr<const RowBitmap> load_scalar_bitmap(const HybridReader& reader, const std::string& column,
                                                    const metadata::IndexFile* registered);

// The index files a predicate on `column` is answered from: the first fresh inverted
// index of the column (of any analyzer; not a document-length record) and the first
// fresh scalar bitmap; null where the segment has none. The inverted one is asked first.
struct PredicateIndexes {
  const metadata::IndexFile* inverted = nullptr;
  const metadata::IndexFile* scalar = nullptr;
};
PredicateIndexes predicate_indexes(const HybridReader& segment, const std::string& column);

// Whether the cache of decoded inverted indexes holds as much as its bound.
bool inverted_index_cache_is_full();

// The segment's deleted row positions (position deletes and deletion vectors); the
// load failing is an error.
std::shared_ptr<const RowBitmap> deleted_positions(const HybridReader& reader);

// The exact value order of two JSON scalars: -1, 0, 1, or nothing when they cannot
// be ordered (different kinds, NaN, null).
std::optional<int> compare_scalars(const ::json::Value& a, const ::json::Value& b);

// The bloom-filter check of one segment; nothing when its data file has no leaf
// column of that name.
std::optional<bool> bloom_probe(const HybridReader& segment, const std::string& column, const ::json::Value& value);

// The plain-encoded bytes a Parquet column of this schema element and physical type
// stores for `value`: integers narrowed only when in range (unsigned kinds by their
// bits), decimals scaled, timestamps (given in microseconds) in the file's unit,
// dates as days (or "YYYY-MM-DD"), floats only when exact, texts as their bytes.
// Nothing when the column cannot hold the value exactly or the kind is not handled.
std::optional<std::string> stored_form(const parquet::SchemaElement& element, parquet::Type physical,
                                       const ::json::Value& value);

}  // namespace vedirivire::core::reader::filter::detail

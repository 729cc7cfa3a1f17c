#pragma once

// How log records are checked. A log file is an Arrow IPC stream: a schema message
// holding the table's fields (no schema metadata), then records, each made of its
// dictionary messages (when it has dictionary columns) and its record batch message
// with its body, then, once the writer finishes the file, the end-of-stream marker.
// The schema message and every record batch message carry "vedirivire:crc32c" in the
// custom_metadata of their Message: 8 lowercase hexadecimal digits of the CRC-32C of
// the bytes as written with those 8 digits read as "00000000" (the placeholder they
// were computed over) — the schema message's own bytes for the schema message; the
// record's dictionary messages, record batch message and body for a record. A reader
// checks a record where it lies, without serializing anything again, and each record
// on its own: one changed record names its number within the file. The record batch
// message's custom_metadata also holds the batch's own metadata (its transaction
// tags), which replay gives back as the batch's schema metadata. Each record carries
// every dictionary it needs, so a record stands alone when later ones are cut off.
//
// Files written before: one record a file, "vedirivire:crc32c" in the schema
// metadata, over the file's schema message without that key followed by the record's
// bytes; and older files without a checksum, read unchecked.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/arrow/record_batch.h"
#include "platform/base/error.h"

namespace vedirivire::core::wal {

inline constexpr std::string_view kCrc32cKey = "vedirivire:crc32c";
inline constexpr std::string_view kCrc32cPlaceholder = "00000000";

// The checked schema message that starts a log file of `fields` (its schema metadata
// is left out), with `extra` beside the checksum in its custom_metadata.
std::vector<std::uint8_t> checked_schema_message(const arrow::SchemaPtr& fields, arrow::KeyValueMetadata extra = {});
// `batch` as a checked record of a log file whose schema holds its fields.
std::vector<std::uint8_t> checked_record(const arrow::RecordBatch& batch);

// The CRC-32C of `bytes` with the 8 bytes at `value_offset` read as the placeholder.
std::uint32_t checksum_with_placeholder(std::span<const std::uint8_t> bytes, std::size_t value_offset);

// A stored checksum's value: nullopt unless 8 lowercase hexadecimal digits.
std::optional<std::uint32_t> parse_checksum(std::string_view text);

// ---- The one-record files written before.

// The checksum `schema` carries in its metadata: nullopt without the key; a value
// that is not 8 hex digits is kept as text in `malformed`.
struct StoredChecksum {
  std::optional<std::uint32_t> value;
  std::string malformed;
};
std::optional<StoredChecksum> stored_checksum(const arrow::Schema& schema);

// The checksum of a record read back under `schema` (the key is left out of it).
std::uint32_t record_checksum(const arrow::SchemaPtr& schema, std::span<const std::uint8_t> record);

// `schema` without the checksum key.
arrow::SchemaPtr without_checksum(const arrow::SchemaPtr& schema);

std::string checksum_text(std::uint32_t crc);

// A log record whose bytes changed after it was written (not the torn end of the
// newest file): replay refuses the log.
class LogRecordDamage final : public base::ErrorValue {
 public:
  // The record named for damage of the file as a whole.
  static constexpr std::size_t kWholeFile = static_cast<std::size_t>(-1);

  LogRecordDamage(std::string file, std::size_t record, std::string reason)
      : file_(std::move(file)), record_(record), reason_(std::move(reason)) {}
  const std::string& file() const { return file_; }
  // 1 for the first record of the file; 0 for the file's schema message; kWholeFile
  // for the file as a whole.
  std::size_t record() const { return record_; }
  // "record 2 <reason>", "schema message <reason>", or "<reason>" (the whole file)
  std::string reason() const;
  // "<file>: record 2 <reason>"
  std::string display() const override;

 private:
  std::string file_;
  std::size_t record_;
  std::string reason_;
};

}  // namespace vedirivire::core::wal

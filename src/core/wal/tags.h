#pragma once

// The transaction id and sequence number that every logged batch carries in its
// schema metadata ("vedirivire:tx_id", "vedirivire:seq"), and the number of batches
// of its transaction ("vedirivire:tx_batches"). A transaction is replayed only when
// all its batches are in the log; batches logged without a count (older logs)
// replay on their own.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/arrow/record_batch.h"

namespace vedirivire::core::wal {

inline constexpr std::string_view kTxIdKey = "vedirivire:tx_id";
inline constexpr std::string_view kSeqKey = "vedirivire:seq";
inline constexpr std::string_view kTxBatchesKey = "vedirivire:tx_batches";

// A UUID as 16 bytes.
struct Uuid {
  std::array<std::uint8_t, 16> bytes{};

  static Uuid new_v4();
  // 32 hex digits, the hyphenated 8-4-4-4-12 form, that form in braces, or
  // "urn:uuid:" and the hyphenated form; hex digits of either case.
  static std::optional<Uuid> parse(std::string_view text);
  // Hyphenated lower case, 36 characters.
  std::string to_string() const;

  friend bool operator==(const Uuid&, const Uuid&) = default;
  friend auto operator<=>(const Uuid&, const Uuid&) = default;
};

// A new batch (columns shared) whose schema metadata carries the two tags; other
// metadata stays. Fails (Arrow's error) for a batch without columns.
arrow::RecordBatchPtr tag_batch(const arrow::RecordBatchPtr& batch, const Uuid& tx_id, std::uint64_t seq);
// The same, also recording that the transaction has `tx_batches` batches.
arrow::RecordBatchPtr tag_batch(const arrow::RecordBatchPtr& batch, const Uuid& tx_id, std::uint64_t seq,
                                std::uint64_t tx_batches);

// The number of batches of the batch's transaction, when recorded and well formed.
std::optional<std::uint64_t> batch_tx_batches(const arrow::RecordBatch& batch);

// The tags of a batch, when both are present and well formed.
std::optional<std::pair<Uuid, std::uint64_t>> batch_tx_info(const arrow::RecordBatch& batch);

// An unsigned decimal: an optional "+", then digits only, at most 2^64 - 1.
std::optional<std::uint64_t> parse_u64(std::string_view text);

}  // namespace vedirivire::core::wal

#pragma once

// The transaction id and sequence number that every logged batch carries in its
// schema metadata ("vedirivire:tx_id", "vedirivire:seq"), and how replay learns that
// a transaction is whole. A write that knows its batches in advance records their
// number on each ("vedirivire:tx_batches"). A streamed write does not know it: its
// batches say so ("vedirivire:tx_streamed") and it ends with an end record, a batch
// without rows whose "vedirivire:tx_end" is the number of batches before it (or
// "abort" for a write given up after its end). A transaction is replayed only when
// all its batches are in the log and, when streamed, its end record too; batches
// logged without either (older logs) replay on their own.

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/arrow/record_batch.h"

namespace vedirivire::core::wal {

inline constexpr std::string_view kTxIdKey = "vedirivire:tx_id";
inline constexpr std::string_view kSeqKey = "vedirivire:seq";
inline constexpr std::string_view kTxBatchesKey = "vedirivire:tx_batches";
inline constexpr std::string_view kTxStreamedKey = "vedirivire:tx_streamed";
inline constexpr std::string_view kTxEndKey = "vedirivire:tx_end";
inline constexpr std::string_view kTxAbortValue = "abort";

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

// A batch of a streamed transaction: tagged, and marked as one whose batch count
// comes with the transaction's end record.
arrow::RecordBatchPtr tag_streamed_batch(const arrow::RecordBatchPtr& batch, const Uuid& tx_id, std::uint64_t seq);
// The end record of a streamed transaction of `batches` batches (its sequence number
// is `batches`), or with `aborted` the record that gives it up (`batches` + 1): no
// rows, the columns of `schema` (at least one).
arrow::RecordBatchPtr end_record(const arrow::SchemaPtr& schema, const Uuid& tx_id, std::uint64_t batches,
                                 bool aborted = false);

// What an end record says.
struct TxEnd {
  std::uint64_t batches = 0;
  bool aborted = false;
};
// The end record's content, when the batch is one.
std::optional<TxEnd> batch_tx_end(const arrow::RecordBatch& batch);
// Whether the batch belongs to a streamed transaction.
bool batch_is_streamed(const arrow::RecordBatch& batch);

// The number of batches of the batch's transaction, when recorded and well formed.
std::optional<std::uint64_t> batch_tx_batches(const arrow::RecordBatch& batch);

// The tags of a batch, when both are present and well formed.
std::optional<std::pair<Uuid, std::uint64_t>> batch_tx_info(const arrow::RecordBatch& batch);

// The transactions of `batches` (in log order) that replay must leave out: a
// counted transaction missing a batch; a streamed one without its end record, given
// up by it, or missing a batch before it.
std::set<Uuid> incomplete_transactions(const std::vector<arrow::RecordBatchPtr>& batches);

// An unsigned decimal: an optional "+", then digits only, at most 2^64 - 1.
std::optional<std::uint64_t> parse_u64(std::string_view text);

}  // namespace vedirivire::core::wal

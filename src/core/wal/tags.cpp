#include "core/wal/tags.h"

#include "platform/arrow/error.h"
#include "platform/base/random.h"

namespace vedirivire::core::wal {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

Uuid Uuid::new_v4() {
  Uuid u;
  base::os_random_bytes(u.bytes.data(), u.bytes.size());
  u.bytes[6] = static_cast<std::uint8_t>((u.bytes[6] & 0x0F) | 0x40);
  u.bytes[8] = static_cast<std::uint8_t>((u.bytes[8] & 0x3F) | 0x80);
  return u;
}

std::optional<Uuid> Uuid::parse(std::string_view text) {
  if (text.size() == 45 && (text.starts_with("urn:uuid:") || text.starts_with("URN:UUID:"))) {
    text.remove_prefix(9);
  } else if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
    text = text.substr(1, 36);
  }
  std::string_view digits;
  std::string packed;
  if (text.size() == 36) {
    for (std::size_t i = 0; i < 36; ++i) {
      bool dash = i == 8 || i == 13 || i == 18 || i == 23;
      if (dash) {
        if (text[i] != '-') return std::nullopt;
      } else {
        packed.push_back(text[i]);
      }
    }
    digits = packed;
  } else if (text.size() == 32) {
    digits = text;
  } else {
    return std::nullopt;
  }
  Uuid u;
  for (std::size_t i = 0; i < 16; ++i) {
    int hi = hex_value(digits[2 * i]);
    int lo = hex_value(digits[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    u.bytes[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return u;
}

std::string Uuid::to_string() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[bytes[i] >> 4]);
    out.push_back(kHex[bytes[i] & 0xF]);
  }
  return out;
}

std::optional<std::uint64_t> parse_u64(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    auto d = static_cast<std::uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

arrow::RecordBatchPtr tag_batch(const arrow::RecordBatchPtr& batch, const Uuid& tx_id, std::uint64_t seq) {
  // The row count comes from the columns, so a batch without columns is refused.
  if (batch->num_columns() == 0) arrow::fail_invalid("cannot derive the row count of a record batch without columns");
  arrow::KeyValueMetadata md = batch->schema()->metadata();
  md[std::string(kTxIdKey)] = tx_id.to_string();
  md[std::string(kSeqKey)] = std::to_string(seq);
  auto schema = std::make_shared<const arrow::Schema>(batch->schema()->fields(), std::move(md));
  return arrow::RecordBatch::make(std::move(schema), batch->columns());
}

arrow::RecordBatchPtr tag_batch(const arrow::RecordBatchPtr& batch, const Uuid& tx_id, std::uint64_t seq,
                                std::uint64_t tx_batches) {
  if (batch->num_columns() == 0) arrow::fail_invalid("cannot derive the row count of a record batch without columns");
  arrow::KeyValueMetadata md = batch->schema()->metadata();
  md[std::string(kTxIdKey)] = tx_id.to_string();
  md[std::string(kSeqKey)] = std::to_string(seq);
  md[std::string(kTxBatchesKey)] = std::to_string(tx_batches);
  auto schema = std::make_shared<const arrow::Schema>(batch->schema()->fields(), std::move(md));
  return arrow::RecordBatch::make(std::move(schema), batch->columns());
}

std::optional<std::uint64_t> batch_tx_batches(const arrow::RecordBatch& batch) {
  const auto& md = batch.schema()->metadata();
  auto it = md.find(std::string(kTxBatchesKey));
  if (it == md.end()) return std::nullopt;
  return parse_u64(it->second);
}

std::optional<std::pair<Uuid, std::uint64_t>> batch_tx_info(const arrow::RecordBatch& batch) {
  const auto& md = batch.schema()->metadata();
  if (md.empty()) return std::nullopt;
  auto tx = md.find(std::string(kTxIdKey));
  if (tx == md.end()) return std::nullopt;
  auto seq = md.find(std::string(kSeqKey));
  if (seq == md.end()) return std::nullopt;
  auto id = Uuid::parse(tx->second);
  if (!id) return std::nullopt;
  auto n = parse_u64(seq->second);
  if (!n) return std::nullopt;
  return std::make_pair(*id, *n);
}

}  // namespace vedirivire::core::wal

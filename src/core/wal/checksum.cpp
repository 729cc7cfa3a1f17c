#include "core/wal/checksum.h"

#include <cstring>

#include <fmt/format.h>

#include "platform/arrow/error.h"
#include "platform/arrow/ipc/reader.h"
#include "platform/arrow/ipc/writer.h"
#include "platform/base/crc32c.h"

namespace vedirivire::core::wal {
namespace {

arrow::ipc::IpcWriteOptions log_options() {
  arrow::ipc::IpcWriteOptions o;
  o.alignment = 64;
  return o;
}

// The schema message alone: a finished stream without batches, less its 8-byte
// end-of-stream marker.
std::vector<std::uint8_t> schema_message(const arrow::SchemaPtr& schema) {
  arrow::ipc::BufferOutputSink sink;
  arrow::ipc::StreamWriter writer(sink, schema, log_options());
  writer.finish();
  std::vector<std::uint8_t> bytes = sink.take();
  bytes.resize(bytes.size() - 8);
  return bytes;
}

// Writes the checksum of `bytes` (which hold the placeholder) over the placeholder of
// the message starting at `message`.
void seal_checksum(std::vector<std::uint8_t>& bytes, std::size_t message) {
  std::span<const std::uint8_t> all(bytes);
  auto at = arrow::ipc::message_metadata_value(all.subspan(message), kCrc32cKey);
  if (!at || at->second != static_cast<int64_t>(kCrc32cPlaceholder.size())) {
    arrow::fail_ipc("log message written without its checksum placeholder");
  }
  const std::string text = checksum_text(base::crc32c(all));
  std::memcpy(bytes.data() + message + static_cast<std::size_t>(at->first), text.data(), text.size());
}

arrow::KeyValueMetadata with_placeholder(arrow::KeyValueMetadata md) {
  md[std::string(kCrc32cKey)] = std::string(kCrc32cPlaceholder);
  return md;
}

}  // namespace

std::string checksum_text(std::uint32_t crc) { return fmt::format("{:08x}", crc); }

std::vector<std::uint8_t> checked_schema_message(const arrow::SchemaPtr& fields, arrow::KeyValueMetadata extra) {
  arrow::ipc::BufferOutputSink sink;
  arrow::ipc::StreamWriter writer(sink, fields->with_metadata({}), log_options());
  writer.begin(with_placeholder(std::move(extra)));
  std::vector<std::uint8_t> bytes = sink.take();
  seal_checksum(bytes, 0);
  return bytes;
}

std::vector<std::uint8_t> checked_record(const arrow::RecordBatch& batch) {
  arrow::ipc::BufferOutputSink sink;
  arrow::ipc::StreamWriter writer(sink, batch.schema()->with_metadata({}), log_options());
  writer.begin({});
  const auto head = static_cast<std::size_t>(sink.position());
  writer.write(batch, with_placeholder(batch.schema()->metadata()));
  const auto message = static_cast<std::size_t>(writer.last_batch_offset()) - head;
  std::vector<std::uint8_t> bytes = sink.take();
  bytes.erase(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(head));
  seal_checksum(bytes, message);
  return bytes;
}

std::uint32_t checksum_with_placeholder(std::span<const std::uint8_t> bytes, std::size_t value_offset) {
  const std::size_t n = kCrc32cPlaceholder.size();
  std::uint32_t crc = base::crc32c(bytes.subspan(0, value_offset));
  crc = base::crc32c_extend(
      crc, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(kCrc32cPlaceholder.data()), n));
  return base::crc32c_extend(crc, bytes.subspan(value_offset + n));
}

std::optional<std::uint32_t> parse_checksum(std::string_view text) {
  if (text.size() != 8) return std::nullopt;
  std::uint32_t v = 0;
  for (char c : text) {
    int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (d < 0) return std::nullopt;
    v = (v << 4) | static_cast<std::uint32_t>(d);
  }
  return v;
}

arrow::SchemaPtr without_checksum(const arrow::SchemaPtr& schema) {
  const auto& md = schema->metadata();
  if (md.find(std::string(kCrc32cKey)) == md.end()) return schema;
  arrow::KeyValueMetadata rest = md;
  rest.erase(std::string(kCrc32cKey));
  return schema->with_metadata(std::move(rest));
}

std::uint32_t record_checksum(const arrow::SchemaPtr& schema, std::span<const std::uint8_t> record) {
  std::vector<std::uint8_t> head = schema_message(without_checksum(schema));
  return base::crc32c_extend(base::crc32c(head), record);
}

std::optional<StoredChecksum> stored_checksum(const arrow::Schema& schema) {
  const auto& md = schema.metadata();
  auto it = md.find(std::string(kCrc32cKey));
  if (it == md.end()) return std::nullopt;
  StoredChecksum out;
  out.value = parse_checksum(it->second);
  if (!out.value) out.malformed = it->second;
  return out;
}

std::string LogRecordDamage::reason() const {
  if (record_ == kWholeFile) return reason_;
  if (record_ == 0) return fmt::format("schema message {}", reason_);
  return fmt::format("record {} {}", record_, reason_);
}

std::string LogRecordDamage::display() const { return fmt::format("{}: {}", file_, reason()); }

}  // namespace vedirivire::core::wal

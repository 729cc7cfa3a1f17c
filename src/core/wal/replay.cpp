#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "core/wal/checksum.h"
#include "core/wal/wal.h"
#include "platform/arrow/buffer.h"
#include "platform/arrow/compute/selection.h"
#include "platform/arrow/error.h"
#include "platform/arrow/ipc/reader.h"
#include "platform/arrow/ipc/writer.h"
#include "platform/base/error.h"
#include "platform/base/log.h"

namespace vedirivire::core::wal {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kTarget = "zirodovodora::core::wal";

// The rows of each transaction in a compacted batch, in order:
// "<tx_id>/<seq>/<rows>" joined by ";", with "-" for an untagged batch.
constexpr std::string_view kSegmentsKey = "vedirivire:tx_segments";
// The batch counts of the compacted transactions that recorded one:
// "<tx_id>/<batches>" joined by ";".
constexpr std::string_view kTxCountsKey = "vedirivire:tx_counts";
// The streamed transactions of a compacted batch: "<tx_id>" joined by ";".
constexpr std::string_view kTxStreamedListKey = "vedirivire:tx_streamed_list";
// Its end records: "<tx_id>/<seq>/<end value>" joined by ";".
constexpr std::string_view kTxEndsKey = "vedirivire:tx_ends";

std::set<Uuid> parse_ids(std::string_view text) {
  std::set<Uuid> out;
  while (!text.empty()) {
    auto end = text.find(';');
    if (auto id = Uuid::parse(text.substr(0, end))) out.insert(*id);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
  }
  return out;
}

std::map<std::pair<Uuid, std::uint64_t>, std::string> parse_ends(std::string_view text) {
  std::map<std::pair<Uuid, std::uint64_t>, std::string> out;
  while (!text.empty()) {
    auto end = text.find(';');
    std::string_view item = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    auto a = item.find('/');
    auto b = item.find('/', a == std::string_view::npos ? a : a + 1);
    if (b == std::string_view::npos) continue;
    auto id = Uuid::parse(item.substr(0, a));
    auto seq = parse_u64(item.substr(a + 1, b - a - 1));
    if (id && seq) out[{*id, *seq}] = std::string(item.substr(b + 1));
  }
  return out;
}

std::map<Uuid, std::uint64_t> parse_counts(std::string_view text) {
  std::map<Uuid, std::uint64_t> out;
  while (!text.empty()) {
    auto end = text.find(';');
    std::string_view item = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    auto slash = item.find('/');
    if (slash == std::string_view::npos) continue;
    auto id = Uuid::parse(item.substr(0, slash));
    auto n = parse_u64(item.substr(slash + 1));
    if (id && n) out[*id] = *n;
  }
  return out;
}

[[noreturn]] void fail_io(int code) { throw base::Error::from(base::IoError::from_errno(code)); }

arrow::BufferPtr read_file(const fs::path& p) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) fail_io(errno);
  std::string bytes;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      fail_io(e);
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return arrow::Buffer::copy_of(std::string_view(bytes));
}

bool is_torn(const base::Error& e) {
  const auto* a = e.find<arrow::ArrowError>();
  return a != nullptr && a->kind() == arrow::ArrowError::Kind::IpcTruncated;
}

struct Segment {
  std::optional<std::pair<Uuid, std::uint64_t>> tag;
  int64_t rows = 0;
};

std::optional<std::vector<Segment>> parse_segments(std::string_view text) {
  std::vector<Segment> out;
  while (!text.empty()) {
    auto end = text.find(';');
    std::string_view item = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    auto a = item.find('/');
    auto b = item.rfind('/');
    if (a == std::string_view::npos || a == b) return std::nullopt;
    Segment s;
    auto rows = parse_u64(item.substr(b + 1));
    if (!rows) return std::nullopt;
    s.rows = static_cast<int64_t>(*rows);
    std::string_view tx = item.substr(0, a);
    std::string_view seq = item.substr(a + 1, b - a - 1);
    if (tx != "-") {
      auto id = Uuid::parse(tx);
      auto n = parse_u64(seq);
      if (!id || !n) return std::nullopt;
      s.tag = std::make_pair(*id, *n);
    }
    out.push_back(s);
  }
  return out;
}

// A compacted batch back as one batch per logged batch, each with its own tags.
void expand(const arrow::RecordBatchPtr& batch, std::vector<arrow::RecordBatchPtr>& out) {
  const auto& md = batch->schema()->metadata();
  auto it = md.find(std::string(kSegmentsKey));
  if (it == md.end()) {
    out.push_back(batch);
    return;
  }
  auto segments = parse_segments(it->second);
  int64_t total = 0;
  if (segments) {
    for (const auto& s : *segments) total += s.rows;
  }
  if (!segments || total != batch->num_rows()) {
    base::fail("WAL compacted batch has a malformed transaction list ({} rows)", batch->num_rows());
  }
  std::map<Uuid, std::uint64_t> counts;
  if (auto c = md.find(std::string(kTxCountsKey)); c != md.end()) counts = parse_counts(c->second);
  std::set<Uuid> streamed;
  if (auto c = md.find(std::string(kTxStreamedListKey)); c != md.end()) streamed = parse_ids(c->second);
  std::map<std::pair<Uuid, std::uint64_t>, std::string> ends;
  if (auto c = md.find(std::string(kTxEndsKey)); c != md.end()) ends = parse_ends(c->second);
  arrow::KeyValueMetadata base_md = md;
  base_md.erase(std::string(kSegmentsKey));
  base_md.erase(std::string(kTxCountsKey));
  base_md.erase(std::string(kTxStreamedListKey));
  base_md.erase(std::string(kTxEndsKey));
  int64_t offset = 0;
  for (const auto& s : *segments) {
    arrow::KeyValueMetadata m = base_md;
    if (s.tag) {
      m[std::string(kTxIdKey)] = s.tag->first.to_string();
      m[std::string(kSeqKey)] = std::to_string(s.tag->second);
      if (auto c = counts.find(s.tag->first); c != counts.end())
        m[std::string(kTxBatchesKey)] = std::to_string(c->second);
      if (streamed.count(s.tag->first)) m.insert_or_assign(std::string(kTxStreamedKey), std::string(1, '1'));
      if (auto e = ends.find(*s.tag); e != ends.end() && s.rows == 0) m[std::string(kTxEndKey)] = e->second;
    }
    out.push_back(batch->slice(offset, s.rows)->with_metadata(std::move(m)));
    offset += s.rows;
  }
}

}  // namespace

WalContents Wal::read_all() const {
  WalContents out;
  std::error_code ec;
  if (!fs::exists(dir_, ec) || ec) return out;
  std::vector<fs::path> files = list_log_files();
  std::sort(files.begin(), files.end());
  for (std::size_t f = 0; f < files.size(); ++f) {
    const fs::path& p = files[f];
    // Only the newest file can end in a record a crash tore while it was written;
    // every record of an older file was complete before the next file was started.
    const bool newest = f + 1 == files.size();
    arrow::BufferPtr data = read_file(p);
    if (data->size() == 0) continue;
    std::unique_ptr<arrow::ipc::StreamReader> reader;
    try {
      reader = arrow::ipc::StreamReader::open(data);
    } catch (const base::Error& e) {
      if (!is_torn(e))
        throw base::Error::from(LogRecordDamage(p.string(), 0, fmt::format("cannot be decoded ({})", e.what())));
      // A crash while the file was being started: nothing of it was acknowledged.
      base::log::warn(kTarget, "WAL: Dropping torn log file {} ({})", p.string(), e.what());
      continue;
    }
    // A file of several checked records carries the checksum of its schema message;
    // a file of the form before, one record with its checksum in the schema metadata.
    const auto& head_md = reader->schema_message_metadata();
    const auto head_crc = head_md.find(std::string(kCrc32cKey));
    const bool per_record = head_crc != head_md.end();
    const std::optional<StoredChecksum> stored = per_record ? std::nullopt : stored_checksum(*reader->schema());
    const bool checked = per_record || stored.has_value();
    // What follows the last message read: nothing, or at most the end-of-stream marker.
    auto at_end = [&] { return data->size() - reader->position() <= 8; };
    if (per_record) {
      std::string problem;
      auto head = data->span().subspan(0, static_cast<std::size_t>(reader->position()));
      auto value = arrow::ipc::message_metadata_value(head, kCrc32cKey);
      std::optional<std::uint32_t> want = parse_checksum(head_crc->second);
      if (!want || !value) {
        problem = fmt::format("carries a malformed checksum '{}'", head_crc->second);
      } else if (std::uint32_t crc = checksum_with_placeholder(head, static_cast<std::size_t>(value->first));
                 crc != *want) {
        problem = fmt::format("fails its checksum (CRC-32C {} recorded, {} computed)", checksum_text(*want),
                              checksum_text(crc));
      }
      if (!problem.empty()) {
        if (newest && at_end()) {
          // Nothing was appended after it: no record of the file was acknowledged.
          base::log::warn(kTarget, "WAL: Dropping torn log file {} (schema message {})", p.string(), problem);
          continue;
        }
        throw base::Error::from(LogRecordDamage(p.string(), 0, std::move(problem)));
      }
    }
    std::size_t read = 0;
    try {
      for (;;) {
        const int64_t start = reader->position();
        arrow::RecordBatchPtr batch;
        std::string problem;
        try {
          batch = reader->next();
        } catch (const base::Error& e) {
          if (is_torn(e) || !checked) throw;
          problem = fmt::format("cannot be decoded ({})", e.what());
        }
        if (!batch && problem.empty()) break;
        arrow::KeyValueMetadata record_md;
        if (batch) record_md = reader->batch_message_metadata();
        const auto record_crc = record_md.find(std::string(kCrc32cKey));
        if (problem.empty() && per_record) {
          auto bytes = data->span().subspan(static_cast<std::size_t>(start),
                                            static_cast<std::size_t>(reader->position() - start));
          if (record_crc == record_md.end()) {
            problem = "carries no checksum";
          } else {
            auto message = static_cast<std::size_t>(reader->batch_message_offset() - start);
            auto value = arrow::ipc::message_metadata_value(bytes.subspan(message), kCrc32cKey);
            std::optional<std::uint32_t> want = parse_checksum(record_crc->second);
            if (!want || !value) {
              problem = fmt::format("carries a malformed checksum '{}'", record_crc->second);
            } else if (std::uint32_t crc =
                           checksum_with_placeholder(bytes, message + static_cast<std::size_t>(value->first));
                       crc != *want) {
              problem = fmt::format("fails its checksum (CRC-32C {} recorded, {} computed)", checksum_text(*want),
                                    checksum_text(crc));
            }
          }
        } else if (problem.empty() && stored) {
          if (!stored->value) {
            problem = fmt::format("carries a malformed checksum '{}'", stored->malformed);
          } else {
            auto bytes = data->span().subspan(static_cast<std::size_t>(start),
                                              static_cast<std::size_t>(reader->position() - start));
            std::uint32_t crc = record_checksum(reader->schema(), bytes);
            if (crc != *stored->value) {
              problem = fmt::format("fails its checksum (CRC-32C {} recorded, {} computed)",
                                    checksum_text(*stored->value), checksum_text(crc));
            }
          }
        } else if (problem.empty() && record_crc != record_md.end()) {
          // Only the writer of checked files puts a checksum beside a record: its
          // file's schema message lost its own.
          problem = "is checked but its file's schema message carries no checksum";
        }
        if (!problem.empty()) {
          if (newest && (!batch || at_end())) {
            base::log::warn(kTarget, "WAL: Dropping torn last record of {} after {} complete records (record {} {})",
                            p.string(), read, read + 1, problem);
            break;
          }
          throw base::Error::from(LogRecordDamage(p.string(), read + 1, std::move(problem)));
        }
        if (per_record) {
          // The record's own metadata is its batch's schema metadata.
          arrow::KeyValueMetadata md = batch->schema()->metadata();
          record_md.erase(record_crc);
          for (auto& [k, v] : record_md) md.insert_or_assign(k, std::move(v));
          batch = batch->with_metadata(std::move(md));
        } else if (stored) {
          batch = batch->with_metadata(without_checksum(batch->schema())->metadata());
        }
        expand(batch, out.batches);
        ++read;
      }
    } catch (const base::Error& e) {
      if (!is_torn(e)) throw;
      // A crash during an append leaves a partial last record; the records before it
      // are complete and were the only ones that could have been acknowledged.
      base::log::warn(kTarget, "WAL: Dropping torn tail of {} after {} complete records ({})", p.string(), read,
                      e.what());
    }
  }
  for (const auto& p : list_log_files()) out.paths.push_back(p.string());
  return out;
}

void Wal::compact() {
  // Drain the writer and close its file: queued records are then on disk and read
  // below, and later appends go to a new file rather than one removed here.
  flush(/*close=*/true);
  WalContents contents = read_all();
  auto& batches = contents.batches;
  if (batches.size() < 2) return;

  const arrow::SchemaPtr& first = batches.front()->schema();
  std::string segments;
  std::map<Uuid, std::uint64_t> counts;
  std::set<Uuid> streamed;
  std::string ends;
  arrow::RecordBatchPtr merged;
  try {
    for (const auto& b : batches) {
      if (b->num_columns() != first->num_fields()) arrow::fail_invalid("column count differs");
      for (int i = 0; i < b->num_columns(); ++i) {
        if (!b->column(i)->type()->equals(*first->field(i)->type())) arrow::fail_invalid("column type differs");
      }
      if (!segments.empty()) segments.push_back(';');
      auto tag = batch_tx_info(*b);
      segments += tag ? fmt::format("{}/{}/{}", tag->first.to_string(), tag->second, b->num_rows())
                      : fmt::format("-/-/{}", b->num_rows());
      if (auto n = batch_tx_batches(*b); tag && n) counts[tag->first] = *n;
      if (tag && batch_is_streamed(*b)) streamed.insert(tag->first);
      if (auto it = b->schema()->metadata().find(std::string(kTxEndKey)); tag && it != b->schema()->metadata().end()) {
        if (!ends.empty()) ends.push_back(';');
        ends += fmt::format("{}/{}/{}", tag->first.to_string(), tag->second, it->second);
      }
    }
    arrow::KeyValueMetadata md = first->metadata();
    md.erase(std::string(kTxIdKey));
    md.erase(std::string(kSeqKey));
    md.erase(std::string(kTxBatchesKey));
    md.erase(std::string(kTxStreamedKey));
    md.erase(std::string(kTxEndKey));
    md[std::string(kSegmentsKey)] = segments;
    if (!streamed.empty()) {
      std::string text;
      for (const auto& id : streamed) {
        if (!text.empty()) text.push_back(';');
        text += id.to_string();
      }
      md[std::string(kTxStreamedListKey)] = text;
    }
    if (!ends.empty()) md[std::string(kTxEndsKey)] = ends;
    if (!counts.empty()) {
      std::string text;
      for (const auto& [id, n] : counts) {
        if (!text.empty()) text.push_back(';');
        text += fmt::format("{}/{}", id.to_string(), n);
      }
      md[std::string(kTxCountsKey)] = text;
    }
    auto schema = first->with_metadata(std::move(md));
    auto concatenated = arrow::compute::concat_batches(schema, batches);
    // Validates the rows against the first schema's nullability.
    merged = arrow::RecordBatch::make(schema, concatenated->columns(), concatenated->num_rows());
  } catch (const base::Error&) {
    base::detail::rethrow_with_context("Failed to concatenate batches during WAL compaction");
  }

  fs::path tmp = path_;
  tmp.replace_extension(".arrow.tmp");
  {
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
      try {
        fail_io(errno);
      } catch (const base::Error&) {
        base::detail::rethrow_with_context("Failed to create temp WAL file");
      }
    }
    std::vector<std::uint8_t> bytes;
    try {
      // Checked like every record the writer logs, and finished.
      bytes = checked_schema_message(merged->schema());
      std::vector<std::uint8_t> record = checked_record(*merged);
      bytes.insert(bytes.end(), record.begin(), record.end());
      const std::uint8_t eos[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0};
      bytes.insert(bytes.end(), eos, eos + 8);
    } catch (...) {
      ::close(fd);
      throw;
    }
    std::size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        int e = errno;
        ::close(fd);
        fail_io(e);
      }
      done += static_cast<std::size_t>(n);
    }
    // The compacted file must be durable before the files it replaces go.
    int rc = ::fsync(fd);
    int e = errno;
    ::close(fd);
    if (rc != 0) fail_io(e);
  }
  std::error_code ec;
  fs::rename(tmp, path_, ec);
  if (ec) {
    try {
      fail_io(ec.value());
    } catch (const base::Error&) {
      base::detail::rethrow_with_context("Failed to replace WAL file");
    }
  }
  if (int dfd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);  // best effort: the rename is already visible to this process
    ::close(dfd);
  }
  for (const auto& p : list_log_files()) {
    if (p == path_) continue;
    base::log::debug(kTarget, "WAL: Removing stale log file: {}", p.string());
    fs::remove(p, ec);
    if (ec) fail_io(ec.value());
  }
  base::log::info(kTarget, "WAL: Compacted {} batches into 1 batch", batches.size());
}

}  // namespace vedirivire::core::wal

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <tuple>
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

namespace {

// Whether `data` ends exactly at `offset` with the end-of-stream marker.
bool eos_at(std::span<const std::uint8_t> data, std::size_t offset) {
  static constexpr std::uint8_t kEos[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0};
  return data.size() == offset + 8 && std::memcmp(data.data() + offset, kEos, 8) == 0;
}

// What is wrong with the checked record the reader read last, which starts at `start`
// of `data` (the buffer the reader reads); empty when it is sound.
std::string record_problem(const arrow::ipc::StreamReader& reader, std::span<const std::uint8_t> data,
                           int64_t start) {
  const auto& record_md = reader.batch_message_metadata();
  const auto record_crc = record_md.find(std::string(kCrc32cKey));
  if (record_crc == record_md.end()) return "carries no checksum";
  auto bytes =
      data.subspan(static_cast<std::size_t>(start), static_cast<std::size_t>(reader.position() - start));
  auto message = static_cast<std::size_t>(reader.batch_message_offset() - start);
  auto value = arrow::ipc::message_metadata_value(bytes.subspan(message), kCrc32cKey);
  std::optional<std::uint32_t> want = parse_checksum(record_crc->second);
  if (!want || !value) return fmt::format("carries a malformed checksum '{}'", record_crc->second);
  std::uint32_t crc = checksum_with_placeholder(bytes, message + static_cast<std::size_t>(value->first));
  if (crc != *want) {
    return fmt::format("fails its checksum (CRC-32C {} recorded, {} computed)", checksum_text(*want),
                       checksum_text(crc));
  }
  return {};
}

// Where the first sound checked record after `from` of a checked file starts (the
// file's schema message being its first `head` bytes), if one does: a record is
// looked for at each 8-byte boundary, as every message of the file starts at one.
std::optional<int64_t> sound_record_after(std::span<const std::uint8_t> data, std::size_t head, std::size_t from) {
  auto u32 = [&](std::size_t at) {
    std::uint32_t v;
    std::memcpy(&v, data.data() + at, 4);
    return v;
  };
  for (std::size_t p = from + 8 - from % 8; p + 8 <= data.size(); p += 8) {
    if (u32(p) != 0xFFFFFFFFu) continue;
    const auto length = static_cast<std::int32_t>(u32(p + 4));
    if (length <= 0 || length % 8 != 0 || p + 8 + static_cast<std::size_t>(length) > data.size()) continue;
    try {
      arrow::ipc::message_metadata_value(data.subspan(p), kCrc32cKey);
      std::string joined(reinterpret_cast<const char*>(data.data()), head);
      joined.append(reinterpret_cast<const char*>(data.data() + p), data.size() - p);
      arrow::BufferPtr buffer = arrow::Buffer::copy_of(std::string_view(joined));
      auto reader = arrow::ipc::StreamReader::open(buffer);
      if (!reader->next()) continue;
      if (record_problem(*reader, buffer->span(), static_cast<int64_t>(head)).empty()) {
        return static_cast<int64_t>(p);
      }
    } catch (const base::Error&) {
      // Not a record here.
    }
  }
  return std::nullopt;
}

// "<file name>/<count>", as a schema message names the file before it.
std::optional<std::pair<std::string, std::uint64_t>> parse_follows(std::string_view text) {
  auto slash = text.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto n = parse_u64(text.substr(slash + 1));
  if (!n) return std::nullopt;
  return std::make_pair(std::string(text.substr(0, slash)), *n);
}

// The key replay takes each logged batch of a transaction once by: its id, sequence
// number, and whether it is an end record (an abort shares a batch's number).
using BatchKey = std::tuple<Uuid, std::uint64_t, int>;
std::optional<BatchKey> batch_key(const arrow::RecordBatch& batch) {
  auto info = batch_tx_info(batch);
  if (!info) return std::nullopt;
  auto end = batch_tx_end(batch);
  return BatchKey{info->first, info->second, !end ? 0 : end->aborted ? 2 : 1};
}

}  // namespace

WalContents Wal::read_all() const { return read_files(nullptr); }

WalContents Wal::read_files(const std::vector<fs::path>* only) const {
  WalContents out;
  std::error_code ec;
  if (!fs::exists(dir_, ec) || ec) return out;
  std::vector<fs::path> files = only ? *only : list_log_files();
  if (files.empty()) return out;
  std::sort(files.begin(), files.end());

  // First the files' own records of what came before them: a file its writer wrote
  // before another names it with its record count.
  std::vector<arrow::BufferPtr> contents;
  std::map<std::string, std::pair<std::uint64_t, std::string>> named;  // file name: count, and by which file
  std::vector<std::optional<std::uint64_t>> whole(files.size());
  const std::string own_table = table();
  for (std::size_t f = 0; f < files.size(); ++f) {
    contents.push_back(read_file(files[f]));
    if (contents.back()->size() == 0) continue;
    std::optional<std::string> recorded_table;
    try {
      auto reader = arrow::ipc::StreamReader::open(contents.back());
      const auto& md = reader->schema_message_metadata();
      if (auto it = md.find(std::string(kTableKey)); it != md.end()) recorded_table = it->second;
      if (auto it = md.find(std::string(kFollowsKey)); it != md.end()) {
        if (auto follows = parse_follows(it->second); follows && follows->first != files[f].filename().string()) {
          named[follows->first] = {follows->second, files[f].filename().string()};
        }
      }
      if (auto it = md.find(std::string(kRecordsKey)); it != md.end()) whole[f] = parse_u64(it->second);
    } catch (const base::Error&) {
      // Read again below, where what is wrong with it is decided.
    }
    // A file another table's log wrote (copied or moved here) holds none of this
    // table's writes: replaying it would add that table's rows to this one.
    if (recorded_table && names_another_table(*recorded_table, own_table)) {
      throw base::Error::from(LogRecordDamage(files[f].string(), LogRecordDamage::kWholeFile,
                                              fmt::format("it belongs to another table: {} (this table is {})",
                                                          *recorded_table, own_table)));
    }
  }

  // The newest file holding anything: the only one a crash can have left torn, as a
  // writer starts a file only once the one before is whole and synced, and the
  // process opening the log cuts a torn tail off before its writer starts the next.
  std::size_t last = files.size();
  for (std::size_t f = files.size(); f-- > 0;) {
    if (contents[f]->size() > 0) {
      last = f;
      break;
    }
  }
  std::map<BatchKey, std::string> taken;  // where each batch was read first
  std::map<std::pair<std::string, std::string>, std::size_t> repeated;
  std::optional<std::pair<std::string, std::uint64_t>> newest;
  for (std::size_t f = 0; f < files.size(); ++f) {
    const fs::path& p = files[f];
    const std::string name = p.filename().string();
    arrow::BufferPtr data = contents[f];
    contents[f].reset();
    if (data->size() == 0) continue;
    const auto successor = named.find(name);
    // A file is sealed when it is not the newest, a later file names it, it was
    // written whole, or it ends with its end-of-stream marker: nothing of it was being
    // appended when a crash came, so a bad or missing record there is damage. Only
    // the end of a file not sealed can be torn.
    const bool named_later = successor != named.end();
    const bool written_whole = whole[f].has_value();
    // Files of the earlier forms (one record each, or unchecked) keep the rule they
    // were written under.
    const bool older = f != last;
    auto damage = [&](std::size_t record, std::string problem) {
      return base::Error::from(LogRecordDamage(p.string(), record, std::move(problem)));
    };
    std::unique_ptr<arrow::ipc::StreamReader> reader;
    try {
      reader = arrow::ipc::StreamReader::open(data);
    } catch (const base::Error& e) {
      if (!is_torn(e) || named_later) throw damage(0, fmt::format("cannot be decoded ({})", e.what()));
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
    const auto head_size = static_cast<std::size_t>(reader->position());
    if (per_record) {
      std::string problem;
      auto head = data->span().subspan(0, head_size);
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
        if (!named_later && !written_whole && data->size() - head_size == 0) {
          // Nothing was appended after it: no record of the file was acknowledged.
          base::log::warn(kTarget, "WAL: Dropping torn log file {} (schema message {})", p.string(), problem);
          continue;
        }
        throw damage(0, std::move(problem));
      }
    }
    std::vector<arrow::RecordBatchPtr> records;
    std::size_t read = 0;
    for (;;) {
      const int64_t start = reader->position();
      arrow::RecordBatchPtr batch;
      std::string problem;
      bool cut_short = false;
      try {
        batch = reader->next();
      } catch (const base::Error& e) {
        cut_short = is_torn(e);
        if (!is_torn(e) && !checked) {
          base::fail("{}: record {} cannot be decoded ({})", p.string(), read + 1, e.what());
        }
        problem = is_torn(e) ? fmt::format("is cut short ({})", e.what())
                             : fmt::format("cannot be decoded ({})", e.what());
      }
      if (!batch && problem.empty()) break;
      arrow::KeyValueMetadata record_md;
      if (batch) record_md = reader->batch_message_metadata();
      const auto record_crc = record_md.find(std::string(kCrc32cKey));
      if (problem.empty() && per_record) {
        problem = record_problem(*reader, data->span(), start);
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
        const auto at = static_cast<std::size_t>(start);
        // A record read whole and followed by the end marker was not being written.
        const bool ended = batch && eos_at(data->span(), static_cast<std::size_t>(reader->position()));
        if (!per_record) {
          // The earlier forms' rule: a cut end anywhere, a bad last record of the newest
          // file, are torn.
          const bool at_end = data->size() - reader->position() <= 8;
          if (!cut_short && !(f == last && (!batch || at_end))) throw damage(read + 1, std::move(problem));
        } else if (older || named_later || written_whole || ended) {
          throw damage(read + 1, fmt::format("{} (it starts at byte {})", problem, start));
        }
        if (per_record) {
          if (auto next = sound_record_after(data->span(), head_size, at)) {
            throw damage(read + 1,
                         fmt::format("{} (it starts at byte {}, and a sound record follows at byte {})", problem,
                                     start, *next));
          }
        }
        // A crash during an append leaves a partial last record; the records before it
        // are complete and were the only ones that could have been acknowledged. The
        // torn bytes are cut off, as a file this log's writer follows is sealed.
        base::log::warn(kTarget, "WAL: Dropping torn tail of {} after {} complete records (record {} {})", p.string(),
                        read, read + 1, problem);
        if (int fd = ::open(p.c_str(), O_WRONLY | O_CLOEXEC); fd >= 0) {
          if (::ftruncate(fd, start) != 0 || ::fsync(fd) != 0) {
            base::log::warn(kTarget, "WAL: could not cut the torn tail off {}: {}", p.string(), std::strerror(errno));
          }
          ::close(fd);
        }
        break;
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
      records.push_back(std::move(batch));
      ++read;
    }
    // A cut at a record boundary: fewer records than the file was known to hold.
    const std::optional<std::uint64_t> known = named_later ? std::optional(successor->second.first) : whole[f];
    if (known && read < *known) {
      throw damage(read + 1, named_later ? fmt::format("is missing: the file ends after {} records (at byte {}), and "
                                                       "{} records that it held {}",
                                                       read, data->size(), successor->second.second, *known)
                                         : fmt::format("is missing: the file ends after {} records (at byte {}) of the "
                                                       "{} it was written with",
                                                       read, data->size(), *known));
    }
    for (const auto& record : records) {
      std::vector<arrow::RecordBatchPtr> expanded;
      expand(record, expanded);
      for (auto& batch : expanded) {
        if (auto key = batch_key(*batch)) {
          auto [it, first] = taken.emplace(*key, name);
          if (!first) {
            ++repeated[{name, it->second}];
            continue;
          }
        }
        out.batches.push_back(std::move(batch));
      }
    }
    newest = std::make_pair(name, static_cast<std::uint64_t>(read));
  }
  for (const auto& [files_pair, count] : repeated) {
    base::log::warn(kTarget,
                    "WAL: Skipping {} record(s) of {} whose transaction batches were already replayed from {} (a log "
                    "file copied or a record repeated): each is replayed once",
                    count, (dir_ / files_pair.first).string(), (dir_ / files_pair.second).string());
  }
  {
    std::lock_guard lock(own_->mutex);
    for (const auto& p : files) own_->files.insert(p);
    // The writer's first file names the newest file read, unless it closed one since.
    if (newest && !own_->follows) own_->follows = newest;
  }
  for (const auto& p : files) out.paths.push_back(p.string());
  return out;
}

void Wal::compact() {
  // Drain the writer and close its file: queued records are then on disk and read
  // below, and later appends go to a new file rather than one removed here.
  flush(/*close=*/true);
  const std::vector<fs::path> own = own_log_files();
  WalContents contents = read_files(&own);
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
      // Written whole: a record missing or damaged in it is never a torn tail.
      arrow::KeyValueMetadata head;
      head[std::string(kRecordsKey)] = std::string(1, '1');
      if (std::string table_identity = table(); !table_identity.empty()) {
        head[std::string(kTableKey)] = std::move(table_identity);
      }
      bytes = checked_schema_message(merged->schema(), std::move(head));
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
  {
    std::lock_guard lock(own_->mutex);
    own_->files.insert(path_);
  }
  for (const auto& p : own) {
    if (p == path_) continue;
    base::log::debug(kTarget, "WAL: Removing stale log file: {}", p.string());
    fs::remove(p, ec);
    if (ec) fail_io(ec.value());
    std::lock_guard lock(own_->mutex);
    own_->files.erase(p);
  }
  base::log::info(kTarget, "WAL: Compacted {} batches into 1 batch", batches.size());
}

}  // namespace vedirivire::core::wal

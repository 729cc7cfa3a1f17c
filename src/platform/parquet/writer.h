#pragma once

// Writes Arrow record batches as a Parquet file.
//
//   auto out = std::make_shared<parquet::BufferOutputStream>();
//   parquet::FileWriter w(out, batch->schema(), parquet::WriterProperties{});
//   w.write(*batch);
//   parquet::FileMetaData md = w.close();

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/arrow/record_batch.h"
#include "platform/parquet/metadata.h"

namespace parquet {

enum class StatisticsLevel { None, Chunk, Page };

struct BloomFilterProperties {
  double fpp = 0.05;
  uint64_t ndv = 1'000'000;
};

// Settings of one column (addressed by its dotted leaf path, or a top-level name
// applying to every leaf beneath it).
struct ColumnProperties {
  std::optional<bool> dictionary;
  std::optional<CompressionCodec> compression;
  std::optional<int> compression_level;
  std::optional<StatisticsLevel> statistics;
  std::optional<BloomFilterProperties> bloom_filter;
};

struct WriterProperties {
  CompressionCodec compression = CompressionCodec::Uncompressed;
  std::optional<int> compression_level;
  bool dictionary = true;
  // A column chunk whose dictionary would exceed this is written PLAIN.
  int64_t dictionary_page_size_limit = 1024 * 1024;
  StatisticsLevel statistics = StatisticsLevel::Page;
  int64_t max_row_group_rows = 1024 * 1024;
  int64_t data_page_size_limit = 1024 * 1024;
  int64_t data_page_row_limit = 20'000;
  // Byte-array minima and maxima longer than this are truncated (then inexact).
  size_t statistics_truncate_length = 64;
  // Page index (column and offset indexes).
  bool write_page_index = true;
  std::string created_by = "zirodovodora-mcp parquet version 0.12.0";
  std::vector<KeyValue> key_value_metadata;
  // Store the Arrow schema under "ARROW:schema" so Arrow types survive a round trip.
  bool store_arrow_schema = true;
  std::map<std::string, ColumnProperties> columns;

  WriterProperties& set_bloom_filter(const std::string& column, double fpp, uint64_t ndv) {
    columns[column].bloom_filter = BloomFilterProperties{fpp, ndv};
    return *this;
  }
};

// Where a writer's bytes go.
class OutputStream {
 public:
  virtual ~OutputStream() = default;
  virtual void write(const uint8_t* data, size_t n) = 0;
  virtual int64_t position() const = 0;
  virtual void close() {}
  // Runs of pieces, one after the other, as write() of each piece in order would
  // put them; a file may write the runs side by side at their places.
  virtual void write_runs(const std::vector<std::vector<std::span<const uint8_t>>>& runs);
};

class BufferOutputStream final : public OutputStream {
 public:
  void write(const uint8_t* data, size_t n) override { bytes_.insert(bytes_.end(), data, data + n); }
  int64_t position() const override { return static_cast<int64_t>(bytes_.size()); }
  const std::vector<uint8_t>& bytes() const { return bytes_; }
  std::vector<uint8_t> take() { return std::move(bytes_); }

 private:
  std::vector<uint8_t> bytes_;
};

class FileOutputStream final : public OutputStream {
 public:
  // Creates or truncates the file.
  explicit FileOutputStream(const std::string& path);
  ~FileOutputStream() override;
  void write(const uint8_t* data, size_t n) override;
  int64_t position() const override { return position_; }
  // Large runs are written on several threads, each at its place in the file.
  void write_runs(const std::vector<std::vector<std::span<const uint8_t>>>& runs) override;
  // Flushes and closes; errors are reported here rather than lost in the destructor.
  void close() override;

 private:
  std::string path_;
  int fd_ = -1;
  int64_t position_ = 0;  // bytes written, the buffer's included
  std::vector<uint8_t> buffer_;
  void flush();
  // Writes every piece, in order, from `offset` in the file.
  void write_at(std::span<const std::span<const uint8_t>> pieces, int64_t offset);
};

class FileWriter {
 public:
  FileWriter(std::shared_ptr<OutputStream> out, arrow::SchemaPtr schema, WriterProperties props = {});
  ~FileWriter();
  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;

  // Adds rows; row groups are cut at max_row_group_rows.
  void write(const arrow::RecordBatch& batch);
  // Ends the current row group (if it has rows).
  void flush();
  // Writes the remaining rows, the bloom filters, the page index and the footer, and
  // closes the stream. Returns the footer written.
  FileMetaData close();

  const arrow::SchemaPtr& schema() const;
  int64_t rows_written() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

namespace detail {
// Whether top-level columns of plain values are written straight from their arrays,
// lists of plain values gathered without the walk per value and dictionaries of 4- or
// 8-byte values made in a table of numbers (the default); when off, every column
// takes the general road. Tests compare both.
bool direct_pages_enabled();
void set_direct_pages(bool on);
}  // namespace detail

// Writes batches (of one schema) into a Parquet file held in memory.
std::vector<uint8_t> write_to_buffer(const std::vector<arrow::RecordBatchPtr>& batches, const arrow::SchemaPtr& schema,
                                     WriterProperties props = {});

}  // namespace parquet

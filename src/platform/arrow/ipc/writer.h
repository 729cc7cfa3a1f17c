#pragma once

// Arrow IPC writers: the stream format (schema message, dictionary and record batch
// messages, end-of-stream marker) and the file format (magic, the same messages,
// then a footer indexing the batches). Buffers may be compressed per buffer with
// LZ4 frames or Zstandard.
//
//   std::vector<uint8_t> bytes = arrow::ipc::write_file(schema, batches);
//   arrow::ipc::BufferOutputSink sink;
//   arrow::ipc::StreamWriter w(sink, schema);  w.write(*batch);  w.finish();

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/arrow/record_batch.h"

namespace arrow::ipc {

enum class Compression { None, Lz4Frame, Zstd };

struct IpcWriteOptions {
  Compression compression = Compression::None;
  // Body buffers start at multiples of this (8 is the format's minimum).
  int alignment = 8;
};

class OutputSink {
 public:
  virtual ~OutputSink() = default;
  virtual void write(const void* data, int64_t size) = 0;
  virtual int64_t position() const = 0;
};

class BufferOutputSink final : public OutputSink {
 public:
  void write(const void* data, int64_t size) override;
  int64_t position() const override { return static_cast<int64_t>(bytes_.size()); }
  std::vector<uint8_t>& bytes() { return bytes_; }
  std::vector<uint8_t> take() { return std::move(bytes_); }

 private:
  std::vector<uint8_t> bytes_;
};

// Writes to a file created (or truncated) at `path`; close() flushes and reports errors.
class FileOutputSink final : public OutputSink {
 public:
  explicit FileOutputSink(const std::string& path);
  ~FileOutputSink() override;
  void write(const void* data, int64_t size) override;
  int64_t position() const override { return position_; }
  void close();

 private:
  int fd_ = -1;
  int64_t position_ = 0;
  std::string path_;
};

class StreamWriter {
 public:
  StreamWriter(OutputSink& sink, SchemaPtr schema, IpcWriteOptions options = {});
  ~StreamWriter();
  // Writes the batch (after any dictionaries it needs); its schema must match.
  void write(const RecordBatch& batch);
  // The same, the record batch message carrying `message_metadata` as its
  // custom_metadata.
  void write(const RecordBatch& batch, const KeyValueMetadata& message_metadata);
  // Writes the schema message now (else the first write does), carrying
  // `message_metadata` as its custom_metadata; only before any write.
  void begin(const KeyValueMetadata& message_metadata);
  // The sink position where the last batch's record batch message starts (after its
  // dictionaries); -1 before the first batch.
  int64_t last_batch_offset() const;
  // Writes the end-of-stream marker.
  void finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

class FileWriter {
 public:
  FileWriter(OutputSink& sink, SchemaPtr schema, IpcWriteOptions options = {}, KeyValueMetadata footer_metadata = {});
  ~FileWriter();
  void write(const RecordBatch& batch);
  // Writes the end-of-stream marker, the footer and the closing magic.
  void finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

std::vector<uint8_t> write_stream(const SchemaPtr& schema, const std::vector<RecordBatchPtr>& batches,
                                  const IpcWriteOptions& options = {});
std::vector<uint8_t> write_file(const SchemaPtr& schema, const std::vector<RecordBatchPtr>& batches,
                                const IpcWriteOptions& options = {});

}  // namespace arrow::ipc

#pragma once

// Arrow IPC readers over one in-memory buffer (for example a memory map): the arrays
// they return point into that buffer and keep it alive, without copying, except
// for compressed buffers (decompressed) and buffers that are not 8-byte aligned
// (copied). Every size and offset in the input is checked; malformed input is an
// ArrowError of kind Ipc naming the problem, and input that ends inside a message
// is kind IpcTruncated. A stream reader yields every complete batch before a torn
// tail and reports the tail on the next call.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/arrow/buffer.h"
#include "platform/arrow/record_batch.h"

namespace arrow::ipc {

class StreamReader {
 public:
  // Reads the schema message at the start of `data`.
  static std::unique_ptr<StreamReader> open(BufferPtr data);
  ~StreamReader();
  const SchemaPtr& schema() const;
  // The next batch, null at the end of the stream.
  RecordBatchPtr next();
  // The offset just past the last message read (the schema message after open):
  // a batch of next() is made of the messages between two positions.
  int64_t position() const;
  // The custom_metadata of the schema message, and of the record batch message of
  // the batch next() returned last (empty before the first), which starts at
  // batch_message_offset() (-1 before the first).
  const KeyValueMetadata& schema_message_metadata() const;
  const KeyValueMetadata& batch_message_metadata() const;
  int64_t batch_message_offset() const;
  std::vector<RecordBatchPtr> read_all();

 private:
  StreamReader();
  struct State;
  std::unique_ptr<State> state_;
};

class FileReader {
 public:
  static std::unique_ptr<FileReader> open(BufferPtr data);
  // Memory-maps the file; the batches keep the map alive.
  static std::unique_ptr<FileReader> open_file(const std::string& path);
  ~FileReader();
  const SchemaPtr& schema() const;
  int num_record_batches() const;
  RecordBatchPtr read_record_batch(int i) const;
  std::vector<RecordBatchPtr> read_all() const;
  // The footer's key-value metadata.
  const KeyValueMetadata& metadata() const;

 private:
  FileReader();
  struct State;
  std::unique_ptr<State> state_;
};

// ---- Lower-level pieces, for callers that walk a file's footer themselves.

// A message's place in a file: offset of its start, length of its metadata
// (prefix and padding included) and of its body.
struct Block {
  int64_t offset;
  int32_t metadata_length;
  int64_t body_length;
};

struct Footer {
  SchemaPtr schema;  // null when the footer holds none
  // Ids of the schema's dictionary-encoded fields, in pre-order.
  std::vector<int64_t> dictionary_ids;
  std::vector<Block> dictionaries;
  std::vector<Block> record_batches;
  KeyValueMetadata metadata;
};

// Verifies and reads the footer table (the bytes before the footer length and the
// closing magic). A footer that fails verification is an Ipc error.
Footer read_footer(std::span<const uint8_t> bytes);

// Decodes encapsulated messages against a schema: dictionary batches are kept for
// the record batches that follow. The arrays refer into the message buffers.
class MessageDecoder {
 public:
  // `dictionary_ids` as in Footer; empty means 0, 1, 2, ... in pre-order.
  explicit MessageDecoder(SchemaPtr schema, std::vector<int64_t> dictionary_ids = {});
  ~MessageDecoder();
  // One message holding a dictionary batch (a file's dictionary block).
  void read_dictionary(BufferPtr message);
  // One message; null when it holds no record batch.
  RecordBatchPtr read_record_batch(BufferPtr message);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Where the value of `key` in the custom_metadata of the encapsulated message at the
// start of `message` lies: its offset from the message's start and its length in
// bytes; nullopt without that key. A malformed message is an Ipc error.
std::optional<std::pair<int64_t, int64_t>> message_metadata_value(std::span<const uint8_t> message,
                                                                  std::string_view key);

std::vector<RecordBatchPtr> read_stream(BufferPtr data);
std::vector<RecordBatchPtr> read_file(BufferPtr data);
// A read-only memory map of a whole file as a buffer.
BufferPtr map_file(const std::string& path);

}  // namespace arrow::ipc

/*
 * Turns record batches into Arrow IPC messages and pushes them to an OutputSink in order: schema,
 * dictionaries, then the batch that refers to them. WriterCore holds that order and the state both
 * writers share; StreamWriter and FileWriter wrap it, and FileWriter adds a leading magic and a
 * footer built from the recorded message positions. For each batch a BodyWriter first walks the
 * arrays and lays out the body without writing, because the header that precedes the body has to
 * state its nodes, buffer offsets and length. Callers must end with finish(): the destructors
 * write nothing.
 */
#include "platform/arrow/ipc/writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/arrow/error.h"
#include "platform/arrow/ipc/metadata.h"
#include "platform/compression/compression.h"

namespace arrow::ipc {

using internal::DictionaryField;
namespace fb = arrow::flatbuf;

// Appending can move the storage, so pointers taken earlier from bytes() do not survive a write.
void BufferOutputSink::write(const void* data, int64_t size) {
  auto* p = static_cast<const uint8_t*>(data);
  bytes_.insert(bytes_.end(), p, p + size);
}

FileOutputSink::FileOutputSink(const std::string& path) : path_(path) {
  fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd_ < 0) {
    throw base::Error::from(base::IoError::from_errno(errno)).add_context(fmt::format("Failed to create '{}'", path));
  }
}

// An error from this close is dropped; a caller that needs to know calls close() first, which
// leaves fd_ at -1 so nothing happens here.
FileOutputSink::~FileOutputSink() {
  if (fd_ >= 0) ::close(fd_);
}

// Loops because write(2) may accept fewer bytes than asked: with 100 bytes and a first call taking
// 60, the second sends the other 40. position_ grows by what was accepted, so it stays right even
// when a later call throws.
void FileOutputSink::write(const void* data, int64_t size) {
  auto* p = static_cast<const uint8_t*>(data);
  while (size > 0) {
    ssize_t n = ::write(fd_, p, static_cast<size_t>(size));
    if (n < 0) {
      // A signal arrived before any byte was written; p and size are unchanged, so the same call
      // is repeated.
      if (errno == EINTR) continue;
      throw base::Error::from(base::IoError::from_errno(errno)).add_context(fmt::format("Failed to write '{}'", path_));
    }
    p += n;
    size -= n;
    position_ += n;
  }
}

void FileOutputSink::close() {
  if (fd_ < 0) return;
  int fd = fd_;
  // Cleared before the result is known, so that after a failed close neither the destructor nor a
  // second close() touches a descriptor number that may already belong to someone else.
  fd_ = -1;
  if (::close(fd) != 0) {
    throw base::Error::from(base::IoError::from_errno(errno)).add_context(fmt::format("Failed to close '{}'", path_));
  }
}

namespace {

constexpr uint32_t kContinuation = 0xFFFFFFFF;
// Source of all padding. 64 zero bytes are enough because alignment is at most 64, which makes the
// largest gap 63.
constexpr uint8_t kPadding[64] = {};

// The buffers and nodes of one record batch body.
class BodyWriter {
 public:
  // Keeps a reference to the options, which must outlive this object.
  explicit BodyWriter(const IpcWriteOptions& opt) : opt_(opt) {}

  // Walks an array depth first, parents before children, adding one node per array and its buffers
  // in format order. A reader matches nodes and buffers to the schema by position alone, so an
  // absent buffer still gets an entry of length 0. Slices are resolved here: only the range from
  // d.offset over d.length is written.
  void visit(const ArrayData& d) {
    const DataType& t = *d.type;
    nodes_.emplace_back(d.length, d.null_count);
    switch (t.id()) {
      case Type::Null:
        // A null array has a node but no buffers at all, not even a validity entry.
        return;
      case Type::Boolean:
        add_validity(d);
        add_bits(d.buffers[1], d.offset, d.length);
        return;
      case Type::Utf8:
      case Type::Binary:
        return add_binary<int32_t>(d);
      case Type::LargeUtf8:
      case Type::LargeBinary:
        return add_binary<int64_t>(d);
      case Type::List:
      case Type::Map:
        return add_list<int32_t>(d);
      case Type::LargeList:
        return add_list<int64_t>(d);
      case Type::FixedSizeList: {
        add_validity(d);
        int64_t size = t.list_size();
        // A child holds list_size values per parent slot: with size 3, offset 2 and length 4, the
        // child slice starts at 6 and is 12 long.
        visit(*d.children[0]->slice(d.offset * size, d.length * size));
        return;
      }
      case Type::Struct:
        add_validity(d);
        for (auto& c : d.children) visit(*c->slice(d.offset, d.length));
        return;
      case Type::Dictionary: {
        add_validity(d);
        // Only the indices go into this body; the values they point to travel in a dictionary
        // message of their own.
        int w = t.index_type()->byte_size();
        add_slice(d.buffers[1], d.offset * w, d.length * w);
        return;
      }
      case Type::Utf8View:
      case Type::BinaryView:
      case Type::ListView:
      case Type::LargeListView:
      case Type::RunEndEncoded:
        fail_not_implemented("writing {} to IPC", t.to_string());
      default: {
        // Fixed-width types: validity and one buffer of values, so offsets scale by the byte
        // width. Width 4, offset 10 and length 5 give 20 bytes from byte 40.
        add_validity(d);
        int w = t.byte_size();
        add_slice(d.buffers[1], d.offset * w, d.length * w);
      }
    }
  }

  const std::vector<fb::FieldNode>& nodes() const { return nodes_; }
  const std::vector<fb::Buffer>& buffers() const { return metas_; }
  int64_t body_length() const { return size_; }

  // Replays the pieces at the offsets already promised in metas_, filling the gaps with zeros. The
  // total written equals body_length(), trailing padding included.
  void write_to(OutputSink& sink) const {
    int64_t pos = 0;
    for (size_t i = 0; i < pieces_.size(); ++i) {
      const Piece& p = pieces_[i];
      int64_t start = metas_[i].offset();
      if (start > pos) sink.write(kPadding, start - pos);
      const uint8_t* data = p.owned.empty() ? p.data : p.owned.data();
      int64_t n = p.owned.empty() ? p.size : static_cast<int64_t>(p.owned.size());
      if (n > 0) sink.write(data, n);
      pos = start + n;
    }
    if (size_ > pos) sink.write(kPadding, size_ - pos);
  }

 private:
  // One buffer of the body: either a view (data and size, with keep holding the source buffer,
  // since visit() makes temporary slices) or bytes made here in owned. A non-empty owned wins over
  // data.
  struct Piece {
    const uint8_t* data = nullptr;
    int64_t size = 0;
    BufferPtr keep;
    std::vector<uint8_t> owned;
  };

  // Compresses the piece if asked, then assigns its place. The recorded length excludes padding.
  // With alignment 64, a first buffer of 10 bytes gets offset 0 and length 10, size_ becomes 16,
  // and the next buffer starts at 64. metas_ and pieces_ grow together, and write_to() relies on
  // equal indices.
  void add_piece(Piece p) {
    // Empty buffers stay at length 0, without the 8-byte prefix.
    if (opt_.compression != Compression::None && (p.size > 0 || !p.owned.empty())) {
      const uint8_t* data = p.owned.empty() ? p.data : p.owned.data();
      int64_t n = p.owned.empty() ? p.size : static_cast<int64_t>(p.owned.size());
      auto codec = opt_.compression == Compression::Zstd ? compression::Codec::Zstd : compression::Codec::Lz4Frame;
      auto packed = compression::compress(codec, std::span<const uint8_t>(data, static_cast<size_t>(n)));
      // The first 8 bytes are reserved for the uncompressed length. 100 bytes packed to 40 become
      // 48 with prefix 100; packed to 120 they are stored raw as 108 with prefix -1.
      std::vector<uint8_t> out(8);
      int64_t prefix = n;
      if (static_cast<int64_t>(packed.size()) >= n) {
        // Not worth it: stored as is, marked by the length -1.
        prefix = -1;
        out.insert(out.end(), data, data + n);
      } else {
        out.insert(out.end(), packed.begin(), packed.end());
      }
      std::memcpy(out.data(), &prefix, 8);
      // Reset only after the copy above, because data may point into p.owned. It also releases the
      // source buffer, no longer needed.
      p = Piece{};
      p.owned = std::move(out);
    }
    int64_t n = p.owned.empty() ? p.size : static_cast<int64_t>(p.owned.size());
    int64_t start = bit_util::round_up(size_, opt_.alignment);
    metas_.emplace_back(start, n);
    size_ = bit_util::round_up(start + n, 8);
    pieces_.push_back(std::move(p));
  }

  void add_slice(const BufferPtr& b, int64_t offset, int64_t length) {
    Piece p;
    if (b && length > 0) {
      p.data = b->data() + offset;
      p.size = length;
      p.keep = b;
    }
    add_piece(std::move(p));
  }

  void add_bits(const BufferPtr& b, int64_t bit_offset, int64_t length) {
    if (!b || length == 0) return add_piece(Piece{});
    // A slice starting on a byte boundary can be referenced in place: bit offset 16 and length 10
    // give 2 bytes from byte 2. Any other start needs the bits shifted into a new buffer, since
    // the format has no bit offset.
    if (bit_offset % 8 == 0) return add_slice(b, bit_offset / 8, bit_util::bytes_for_bits(length));
    Piece p;
    p.owned.assign(static_cast<size_t>(bit_util::bytes_for_bits(length)), 0);
    bit_util::copy_bits(b->data(), bit_offset, length, p.owned.data(), 0);
    add_piece(std::move(p));
  }

  void add_validity(const ArrayData& d) {
    // With no nulls the bitmap may be left out, but its entry must remain to keep later buffers in
    // position.
    if (d.null_count == 0 || d.validity() == nullptr) return add_piece(Piece{});
    add_bits(d.buffers[0], d.offset, d.length);
  }

  // Adds the offsets buffer, rebased to start at 0, and returns the original first and last
  // offsets so the caller can cut the matching child range. Offsets 5, 7, 10 are written as 0, 2,
  // 5, and the caller takes 5 values from position 5.
  template <class OffsetT>
  std::pair<OffsetT, OffsetT> add_offsets(const ArrayData& d) {
    static const OffsetT kZero = 0;
    const OffsetT* o = d.buffers[1] ? d.buffers[1]->data_as<OffsetT>() + d.offset : &kZero;
    // An empty array may have no offsets buffer; pointing at a zero yields one offset of 0 and an
    // empty child range.
    if (d.length == 0) o = &kZero;
    OffsetT first = o[0], last = o[d.length];
    if (first == 0 && d.length > 0) {
      // Already starting at 0, so the original offsets are referenced without a copy. There is one
      // more offset than there are elements.
      add_slice(d.buffers[1], d.offset * static_cast<int64_t>(sizeof(OffsetT)),
                (d.length + 1) * static_cast<int64_t>(sizeof(OffsetT)));
    } else {
      Piece p;
      p.owned.resize(static_cast<size_t>(d.length + 1) * sizeof(OffsetT));
      auto* out = reinterpret_cast<OffsetT*>(p.owned.data());
      for (int64_t i = 0; i <= d.length; ++i) out[i] = o[i] - first;
      add_piece(std::move(p));
    }
    return {first, last};
  }

  template <class OffsetT>
  void add_binary(const ArrayData& d) {
    add_validity(d);
    auto [first, last] = add_offsets<OffsetT>(d);
    add_slice(d.buffers.size() > 2 ? d.buffers[2] : nullptr, first, last - first);
  }

  template <class OffsetT>
  void add_list(const ArrayData& d) {
    add_validity(d);
    auto [first, last] = add_offsets<OffsetT>(d);
    visit(*d.children[0]->slice(first, last - first));
  }

  const IpcWriteOptions& opt_;
  std::vector<fb::FieldNode> nodes_;
  std::vector<fb::Buffer> metas_;
  std::vector<Piece> pieces_;
  int64_t size_ = 0;
};

struct Written {
  int64_t offset;
  int32_t metadata_length;
  int64_t body_length;
};

// Writes one encapsulated message: continuation, length, metadata padded to 8 bytes, body.
Written write_message(OutputSink& sink, flatbuffers::FlatBufferBuilder& fbb, const BodyWriter* body) {
  Written w;
  w.offset = sink.position();
  int64_t fb_size = fbb.GetSize();
  int64_t padded = bit_util::round_up(fb_size + 8, 8) - 8;
  int32_t len = static_cast<int32_t>(padded);
  sink.write(&kContinuation, 4);
  sink.write(&len, 4);
  sink.write(fbb.GetBufferPointer(), fb_size);
  if (padded > fb_size) sink.write(kPadding, padded - fb_size);
  w.metadata_length = static_cast<int32_t>(padded + 8);
  w.body_length = 0;
  if (body) {
    body->write_to(sink);
    w.body_length = body->body_length();
  }
  return w;
}

flatbuffers::Offset<fb::RecordBatch> batch_header(flatbuffers::FlatBufferBuilder& fbb, int64_t length,
                                                  const BodyWriter& body, const IpcWriteOptions& opt) {
  auto nodes = fbb.CreateVectorOfStructs(body.nodes());
  auto bufs = fbb.CreateVectorOfStructs(body.buffers());
  // Stays a null offset without compression, which leaves the field out of the table.
  flatbuffers::Offset<fb::BodyCompression> comp;
  if (opt.compression != Compression::None) {
    comp = fb::CreateBodyCompression(
        fbb, opt.compression == Compression::Zstd ? fb::CompressionType_ZSTD : fb::CompressionType_LZ4_FRAME);
  }
  return fb::CreateRecordBatch(fbb, length, nodes, bufs, comp);
}

// Appends one entry per dictionary-encoded field in pre-order; the index in out becomes the
// dictionary id. It walks the type rather than the data and pushes null where there is no array,
// so ids are the same for every batch of a schema.
void collect_dictionaries(const DataType& t, const ArrayData* d, std::vector<ArrayDataPtr>& out) {
  if (t.id() == Type::Dictionary) {
    out.push_back(d ? d->dictionary : nullptr);
    return;
  }
  for (size_t k = 0; k < t.fields().size(); ++k) {
    collect_dictionaries(*t.fields()[k]->type(), d && k < d->children.size() ? d->children[k].get() : nullptr, out);
  }
}

// State shared by the stream and file writers.
struct WriterCore {
  // Held by reference: the sink must outlive the writer.
  OutputSink& sink;
  SchemaPtr schema;
  IpcWriteOptions options;
  bool file_format;
  // Null until a dictionary of that id is written, then the values a reader currently holds for
  // it.
  std::vector<ArrayDataPtr> written_dicts;  // by id (pre-order position)
  std::vector<Written> dict_blocks;
  std::vector<Written> batch_blocks;
  bool schema_written = false;
  bool finished = false;

  WriterCore(OutputSink& s, SchemaPtr sc, IpcWriteOptions o, bool file)
      : sink(s), schema(std::move(sc)), options(o), file_format(file) {
    // The last test rejects values that are not powers of two: 48 & 47 is 32, not 0.
    if (options.alignment < 8 || options.alignment > 64 || (options.alignment & (options.alignment - 1)) != 0) {
      fail_invalid("IPC alignment must be 8, 16, 32 or 64, got {}", options.alignment);
    }
  }

  void write_schema(const KeyValueMetadata& message_metadata = {}) {
    flatbuffers::FlatBufferBuilder fbb;
    auto s = internal::write_schema(fbb, *schema);
    // Nested flatbuffer tables have to be complete before their parent is started, hence metadata
    // before CreateMessage.
    auto md = message_metadata.empty() ? 0 : internal::write_metadata(fbb, message_metadata);
    fbb.Finish(fb::CreateMessage(fbb, fb::MetadataVersion_V5, fb::MessageHeader_Schema, s.Union(), 0, md));
    write_message(sink, fbb, nullptr);
    schema_written = true;
  }

  // Checks the batch before writing anything, then emits the schema if still due, new or changed
  // dictionaries, and the batch itself. Column types are compared with the schema, names are not.
  void write_batch(const RecordBatch& batch, const KeyValueMetadata& message_metadata = {}) {
    if (finished) fail_invalid("IPC writer already finished");
    if (batch.num_columns() != schema->num_fields()) {
      fail_invalid("batch of {} columns written to an IPC writer of {} fields", batch.num_columns(),
                   schema->num_fields());
    }
    for (int i = 0; i < batch.num_columns(); ++i) {
      if (!batch.column(i)->type()->equals(*schema->field(i)->type())) {
        fail_invalid("batch column '{}' has type {}, the IPC writer's schema {}", schema->field(i)->name(),
                     batch.column(i)->type()->to_string(), schema->field(i)->type()->to_string());
      }
    }
    if (!schema_written) write_schema();
    std::vector<ArrayDataPtr> dicts;
    for (int i = 0; i < batch.num_columns(); ++i) {
      collect_dictionaries(*schema->field(i)->type(), batch.column(i)->data().get(), dicts);
    }
    if (written_dicts.size() < dicts.size()) written_dicts.resize(dicts.size());
    for (size_t id = 0; id < dicts.size(); ++id) {
      // Batches sharing the same dictionary object are recognised by pointer, which spares the
      // comparison of values below.
      if (!dicts[id] || dicts[id] == written_dicts[id]) continue;
      if (written_dicts[id]) {
        // A different object with equal values needs no new message. If the values differ, a
        // stream sends the whole dictionary again under the same id, replacing the old one for
        // later batches.
        if (make_array(dicts[id])->equals(*make_array(written_dicts[id]))) continue;
        if (file_format) fail_ipc("the IPC file format cannot replace the dictionary of id {}", id);
      }
      write_dictionary(static_cast<int64_t>(id), dicts[id]);
      written_dicts[id] = dicts[id];
    }
    BodyWriter body(options);
    // Must come before batch_header(), which reads the finished nodes, buffers and length.
    for (auto& c : batch.columns()) body.visit(*c->data());
    flatbuffers::FlatBufferBuilder fbb;
    auto rb = batch_header(fbb, batch.num_rows(), body, options);
    auto md = message_metadata.empty() ? 0 : internal::write_metadata(fbb, message_metadata);
    fbb.Finish(fb::CreateMessage(fbb, fb::MetadataVersion_V5, fb::MessageHeader_RecordBatch, rb.Union(),
                                 body.body_length(), md));
    batch_blocks.push_back(write_message(sink, fbb, &body));
  }

  void write_dictionary(int64_t id, const ArrayDataPtr& values) {
    BodyWriter body(options);
    body.visit(*values);
    flatbuffers::FlatBufferBuilder fbb;
    auto rb = batch_header(fbb, values->length, body, options);
    // The final false marks this as a full dictionary, not a delta to append to the previous one.
    auto db = fb::CreateDictionaryBatch(fbb, id, rb, false);
    fbb.Finish(fb::CreateMessage(fbb, fb::MetadataVersion_V5, fb::MessageHeader_DictionaryBatch, db.Union(),
                                 body.body_length()));
    dict_blocks.push_back(write_message(sink, fbb, &body));
  }

  void write_eos() {
    // A continuation marker followed by a metadata length of 0 ends the stream.
    uint32_t eos[2] = {kContinuation, 0};
    sink.write(eos, 8);
  }
};

}  // namespace

struct StreamWriter::State {
  WriterCore core;
};

StreamWriter::StreamWriter(OutputSink& sink, SchemaPtr schema, IpcWriteOptions options)
    : state_(std::make_unique<State>(State{WriterCore(sink, std::move(schema), options, false)})) {}

StreamWriter::~StreamWriter() = default;

void StreamWriter::write(const RecordBatch& batch) { state_->core.write_batch(batch); }

void StreamWriter::write(const RecordBatch& batch, const KeyValueMetadata& message_metadata) {
  state_->core.write_batch(batch, message_metadata);
}

int64_t StreamWriter::last_batch_offset() const {
  const auto& blocks = state_->core.batch_blocks;
  return blocks.empty() ? -1 : blocks.back().offset;
}

void StreamWriter::begin(const KeyValueMetadata& message_metadata) {
  auto& c = state_->core;
  // Also rejects a call after write() or finish(), as both make sure the schema is written.
  if (c.schema_written) fail_invalid("IPC stream already begun");
  c.write_schema(message_metadata);
}

void StreamWriter::finish() {
  auto& c = state_->core;
  if (c.finished) return;
  // A stream without batches still carries its schema, so it can be opened.
  if (!c.schema_written) c.write_schema();
  c.write_eos();
  c.finished = true;
}

struct FileWriter::State {
  WriterCore core;
  KeyValueMetadata footer_metadata;
};

// The magic goes out at construction, before any message, so message offsets recorded for the
// footer already include these 8 bytes.
FileWriter::FileWriter(OutputSink& sink, SchemaPtr schema, IpcWriteOptions options, KeyValueMetadata footer_metadata)
    : state_(std::make_unique<State>(
          State{WriterCore(sink, std::move(schema), options, true), std::move(footer_metadata)})) {
  // Magic "ARROW1" padded to 8 bytes.
  static const char kMagic[8] = {'A', 'R', 'R', 'O', 'W', '1', 0, 0};
  state_->core.sink.write(kMagic, 8);
}

FileWriter::~FileWriter() = default;

void FileWriter::write(const RecordBatch& batch) { state_->core.write_batch(batch); }

// Closes the message sequence as a stream does, then appends the footer, its length and the magic.
// A reader works backwards from the end: 6 bytes of magic, 4 bytes of length, then the footer
// before them. Later calls do nothing.
void FileWriter::finish() {
  auto& c = state_->core;
  if (c.finished) return;
  if (!c.schema_written) c.write_schema();
  c.write_eos();
  flatbuffers::FlatBufferBuilder fbb;
  // The schema is repeated in the footer, so a reader can decode blocks without reading the
  // leading schema message.
  auto schema = internal::write_schema(fbb, *c.schema);
  // Converts recorded positions to footer blocks, in the order written, which is what gives
  // batches their index in the file.
  auto blocks = [&](const std::vector<Written>& ws) {
    std::vector<fb::Block> out;
    for (auto& w : ws) out.emplace_back(w.offset, w.metadata_length, w.body_length);
    return fbb.CreateVectorOfStructs(out);
  };
  auto dicts = blocks(c.dict_blocks);
  auto batches = blocks(c.batch_blocks);
  auto md = state_->footer_metadata.empty() ? 0 : internal::write_metadata(fbb, state_->footer_metadata);
  fbb.Finish(fb::CreateFooter(fbb, fb::MetadataVersion_V5, schema, dicts, batches, md));
  c.sink.write(fbb.GetBufferPointer(), fbb.GetSize());
  int32_t footer_len = static_cast<int32_t>(fbb.GetSize());
  c.sink.write(&footer_len, 4);
  c.sink.write("ARROW1", 6);
  c.finished = true;
}

std::vector<uint8_t> write_stream(const SchemaPtr& schema, const std::vector<RecordBatchPtr>& batches,
                                  const IpcWriteOptions& options) {
  BufferOutputSink sink;
  StreamWriter w(sink, schema, options);
  for (auto& b : batches) w.write(*b);
  w.finish();
  // The bytes are moved out, so this has to follow finish(), which still writes to the sink.
  return sink.take();
}

std::vector<uint8_t> write_file(const SchemaPtr& schema, const std::vector<RecordBatchPtr>& batches,
                                const IpcWriteOptions& options) {
  BufferOutputSink sink;
  FileWriter w(sink, schema, options);
  for (auto& b : batches) w.write(*b);
  w.finish();
  return sink.take();
}

}  // namespace arrow::ipc

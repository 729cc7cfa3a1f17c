/*
 * Turns IPC messages held in memory into schemas, arrays and record batches. read_message frames
 * and verifies one message, BatchReader then rebuilds columns by walking the types depth first,
 * and DictionaryStore carries dictionaries from the messages that define them to the batches that
 * index them. The stream reader moves a position forward through the bytes, the file reader finds
 * its messages through the footer, and MessageDecoder is handed single messages by its caller. In
 * each of these the schema comes first, then the dictionaries, then the batches that refer to
 * them. Malformed input ends in a thrown error.
 */
#include "platform/arrow/ipc/reader.h"

#include <cstring>
#include <functional>
#include <limits>
#include <map>

#include "platform/arrow/compute/selection.h"
#include "platform/arrow/error.h"
#include "platform/arrow/ipc/metadata.h"
#include "platform/base/mmap.h"
#include "platform/compression/compression.h"

namespace arrow::ipc {

using internal::DictionaryField;
namespace fb = arrow::flatbuf;

namespace {

// A message may open with this word before its length. Without it, the first word is itself the
// length, so both framings are accepted.
constexpr uint32_t kContinuation = 0xFFFFFFFF;
// Bounds the recursion of BatchReader::read, so deep nesting ends in an error and not in stack
// exhaustion. The verifiers take their own depth limit from it too.
constexpr int kMaxDepth = 64;
// 2^31 = 2,147,483,648 rows. It applies to columns whose length no buffer of their own backs up,
// where a few bytes of metadata could otherwise claim an enormous array.
constexpr int64_t kMaxBufferlessLength = int64_t{1} << 31;

[[noreturn]] void truncated(std::string message) { throw_error(ArrowError::Kind::IpcTruncated, std::move(message)); }

// Copies the bytes because `p` may have any alignment. The value is taken in the host's byte
// order.
int32_t read_i32(const uint8_t* p) {
  int32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// One encapsulated message, its metadata kept in aligned memory.
struct Message {
  // Eight-byte elements give the alignment flatbuffers needs, which the input bytes may lack.
  // `msg` points into this storage, so the two must stay together; sharing it keeps `msg` valid
  // when a Message is copied.
  std::shared_ptr<std::vector<uint64_t>> storage;  // aligned copy of the metadata
  const fb::Message* msg = nullptr;
  BufferPtr body;
  // Lets a pointer into the aligned copy be turned back into a position in the input, as
  // message_metadata_value does.
  int64_t meta = 0;  // position of the metadata (after the length prefix)
  int64_t end = 0;   // position after the body
};

// Reads the message at `pos`; false at a clean end (no bytes left, or the
// end-of-stream marker).
bool read_message(const BufferPtr& data, int64_t pos, Message* out) {
  int64_t size = data->size();
  const uint8_t* base = data->data();
  if (pos == size) return false;
  // One to three leftover bytes cannot hold a length, so they count as a cut-off input and not as
  // a clean end.
  if (size - pos < 4)
    truncated(fmt::format("{} bytes at offset {} where a message length was expected", size - pos, pos));
  int64_t p = pos;
  int32_t len = read_i32(base + p);
  p += 4;
  // With the marker the prefix takes 8 bytes, so for a message at 100 the metadata starts at 108;
  // without it the prefix takes 4 and the metadata starts at 104.
  if (static_cast<uint32_t>(len) == kContinuation) {
    if (size - p < 4) truncated(fmt::format("message length missing after the continuation marker at offset {}", pos));
    len = read_i32(base + p);
    p += 4;
  }
  // A zero length is the end-of-stream marker, with or without the continuation word before it.
  // `out` is still untouched here, so callers must not use it after false.
  if (len == 0) return false;
  if (len < 0) fail_ipc("negative message metadata length {} at offset {}", len, pos);
  if (size - p < len)
    truncated(fmt::format("message metadata of {} bytes at offset {} but only {} bytes left", len, pos, size - p));
  // Rounds up to whole words: 13 bytes give (13 + 7) / 8 = 2 words, or 16 bytes.
  out->storage = std::make_shared<std::vector<uint64_t>>((static_cast<size_t>(len) + 7) / 8);
  std::memcpy(out->storage->data(), base + p, static_cast<size_t>(len));
  auto* meta = reinterpret_cast<const uint8_t*>(out->storage->data());
  // Must run before the first accessor call, since flatbuffers accessors follow the stored offsets
  // without checking bounds. The last argument caps the number of tables visited, which limits the
  // work a small message can cause.
  flatbuffers::Verifier verifier(meta, static_cast<size_t>(len), kMaxDepth * 4, 1000000);
  if (!fb::VerifyMessageBuffer(verifier)) fail_ipc("message metadata at offset {} is not a valid Message", pos);
  out->msg = fb::GetMessage(meta);
  out->meta = p;
  // The enum counts from 0 for V1, hence the + 1 in the message: a stored 2 is reported as version
  // 3.
  if (out->msg->version() < fb::MetadataVersion_V4) {
    fail_not_implemented("IPC metadata version {} (before V4)", static_cast<int>(out->msg->version()) + 1);
  }
  // The body starts right where the metadata ends, so any padding between them has to be counted
  // in the metadata length.
  p += len;
  int64_t body_len = out->msg->body_length();
  if (body_len < 0) fail_ipc("negative message body length {} at offset {}", body_len, pos);
  // Compares with the bytes left and does not add `body_len` to `p`, because a huge 64-bit length
  // could overflow the sum.
  if (size - p < body_len) {
    truncated(fmt::format("message body of {} bytes at offset {} but only {} bytes left", body_len, p, size - p));
  }
  out->body = data->slice(p, body_len);
  out->end = p + body_len;
  return true;
}

// Links dictionary columns to their values in two steps: a column's place in `fields` gives its
// id, and the id gives the current values. The order of `fields` must therefore match the order in
// which BatchReader meets dictionary types.
struct DictionaryStore {
  std::vector<DictionaryField> fields;  // pre-order
  std::map<int64_t, ArrayDataPtr> values;

  // Returns the first field with this id. If several fields share an id, the type of the first
  // decides how the dictionary's values are read.
  const DictionaryField& field(int64_t id) const {
    for (auto& f : fields) {
      if (f.id == id) return f;
    }
    fail_ipc("dictionary id {} is not in the schema", id);
  }
};

// Decodes one record batch. Nodes, buffers, variadic counts and dictionary fields are flat lists
// without names, so a column finds its parts purely by how far the cursors have moved. Each type
// must take exactly its own entries, in format order, or the columns after it are misread. An
// instance serves one pass; `rb` and `dicts` are not owned and must outlive it.
class BatchReader {
 public:
  BatchReader(const fb::RecordBatch* rb, BufferPtr body, const DictionaryStore& dicts)
      : rb_(rb), body_(std::move(body)), dicts_(dicts) {
    // Without a compression table `codec_` stays empty and next_buffer uses the body bytes as they
    // are.
    if (rb_->compression()) {
      if (rb_->compression()->method() != fb::BodyCompressionMethod_BUFFER) fail_ipc("unknown body compression method");
      switch (rb_->compression()->codec()) {
        case fb::CompressionType_LZ4_FRAME:
          codec_ = compression::Codec::Lz4Frame;
          break;
        case fb::CompressionType_ZSTD:
          codec_ = compression::Codec::Zstd;
          break;
        default:
          fail_ipc("unknown body compression codec {}", static_cast<int>(rb_->compression()->codec()));
      }
    }
  }

  // Takes the type's own node first, then its buffers, then its children. A Struct of an Int32 and
  // a Utf8 uses 3 nodes and 6 buffers: struct validity; validity and values; validity, offsets and
  // data.
  ArrayDataPtr read(const DataTypePtr& type, int depth) {
    if (depth > kMaxDepth) fail_ipc("record batch nesting deeper than {} levels", kMaxDepth);
    const DataType& t = *type;
    auto [length, null_count] = next_node(t);
    // Arrays without buffers of their own are not bounded by the body's size.
    if ((t.id() == Type::Null || t.id() == Type::RunEndEncoded || (t.id() == Type::Struct && t.num_fields() == 0)) &&
        length > kMaxBufferlessLength) {
      fail_ipc("{} column of {} rows exceeds the limit of {}", t.to_string(), length, kMaxBufferlessLength);
    }
    switch (t.id()) {
      case Type::Null:
        // A Null column has a node but no buffers, so no buffer may be taken here. The null count
        // is set to the length, whatever the node says.
        return ArrayData::make(type, length, {}, length);
      case Type::Boolean: {
        auto v = validity(length, null_count);
        auto values = next_buffer();
        // Values are packed as bits, so 10 rows need 2 bytes.
        need_size(values, bit_util::bytes_for_bits(length), t, "values");
        return ArrayData::make(type, length, {v, values}, null_count);
      }
      case Type::Utf8:
      case Type::Binary:
        return read_binary<int32_t>(type, length, null_count);
      case Type::LargeUtf8:
      case Type::LargeBinary:
        return read_binary<int64_t>(type, length, null_count);
      case Type::List:
      case Type::Map:
        return read_list<int32_t>(type, length, null_count, depth);
      case Type::LargeList:
        return read_list<int64_t>(type, length, null_count, depth);
      case Type::FixedSizeList: {
        auto v = validity(length, null_count);
        auto child = read(t.value_field()->type(), depth + 1);
        int64_t size = t.list_size();
        // Divides so that `length * size` cannot overflow. With lists of 3 and 10 child values, 10
        // / 3 = 3, so 3 rows pass and 4 are refused.
        if (size > 0 && length > child->length / size) {
          fail_ipc("FixedSizeList({}) of {} rows has only {} child values", size, length, child->length);
        }
        return ArrayData::make(type, length, {v}, {child}, null_count);
      }
      case Type::Struct: {
        auto v = validity(length, null_count);
        std::vector<ArrayDataPtr> kids;
        for (auto& f : t.fields()) {
          kids.push_back(read(f->type(), depth + 1));
          // A child longer than the struct is accepted; a shorter one would leave struct rows
          // without a value.
          if (kids.back()->length < length) {
            fail_ipc("struct member '{}' has {} rows, fewer than the struct's {}", f->name(), kids.back()->length,
                     length);
          }
        }
        return ArrayData::make(type, length, {v}, std::move(kids), null_count);
      }
      case Type::Dictionary:
        return read_dictionary(type, length, null_count);
      case Type::Utf8View:
      case Type::BinaryView:
        return read_view(type, length, null_count);
      case Type::ListView:
      case Type::LargeListView:
        return read_list_view(type, length, null_count, depth);
      case Type::RunEndEncoded:
        return read_run_end(type, length, null_count, depth);
      default: {
        // Types not named above are handled by their fixed byte width. One without a positive
        // width cannot be laid out as plain values and is refused before any buffer is taken.
        int w = t.byte_size();
        if (w <= 0) fail_not_implemented("reading {} from IPC", t.to_string());
        auto v = validity(length, null_count);
        auto values = next_buffer();
        // The division counts whole values: 10 bytes of a 4-byte type hold 2 rows, so a length of
        // 3 fails. It also avoids overflow for very large lengths.
        if (length > 0 && (values ? values->size() : 0) / w < length) {
          fail_ipc("{} values buffer of {} bytes is too small for {} rows", t.to_string(), values ? values->size() : 0,
                   length);
        }
        return ArrayData::make(type, length, {v, values}, null_count);
      }
    }
  }

 private:
  // Hands out the next node once 0 <= null count <= length holds, so later code need not test for
  // negative lengths. The null count is taken from the metadata and is not compared with the bits
  // of the bitmap.
  std::pair<int64_t, int64_t> next_node(const DataType& t) {
    auto* nodes = rb_->nodes();
    if (!nodes || node_ >= nodes->size()) fail_ipc("record batch has no field node for a {} column", t.to_string());
    fb::FieldNode n = internal::struct_at(*nodes, node_++);
    int64_t length = n.length(), nulls = n.null_count();
    if (length < 0 || nulls < 0 || nulls > length) {
      fail_ipc("invalid field node: length {} and null count {}", length, nulls);
    }
    return {length, nulls};
  }

  BufferPtr next_buffer() {
    auto* bufs = rb_->buffers();
    if (!bufs || buffer_ >= bufs->size()) fail_ipc("record batch has fewer buffers than its schema needs");
    fb::Buffer b = internal::struct_at(*bufs, buffer_++);
    int64_t off = b.offset(), len = b.length();
    // Subtracting keeps the test itself free of overflow. In a body of 120 bytes, offset 100 with
    // length 30 fails because 30 > 120 - 100.
    if (off < 0 || len < 0 || off > body_->size() || len > body_->size() - off) {
      fail_ipc("buffer [{}, {}) lies outside the message body of {} bytes", off, off + len, body_->size());
    }
    // Must come before decompression: an empty buffer carries no length prefix, and decompress
    // would refuse it. Callers get an empty buffer here and not a null pointer.
    if (len == 0) return Buffer::allocate(0);
    BufferPtr raw = body_->slice(off, len);
    if (codec_) raw = decompress(raw);
    if (reinterpret_cast<uintptr_t>(raw->data()) % 8 != 0) {
      // Values are read in place; misaligned ones are copied to aligned memory.
      return Buffer::copy_of(raw->span());
    }
    return raw;
  }

  // A compressed buffer starts with its uncompressed size as a 64-bit integer. The value -1 means
  // that the bytes after the prefix were stored uncompressed.
  BufferPtr decompress(const BufferPtr& raw) {
    if (raw->size() < 8) fail_ipc("compressed buffer of {} bytes lacks its length prefix", raw->size());
    int64_t n;
    std::memcpy(&n, raw->data(), 8);
    BufferPtr rest = raw->slice(8, raw->size() - 8);
    if (n == -1) return rest;
    // A bound proportional to the input keeps a forged length from forcing a huge allocation.
    if (n < 0 || n > (rest->size() + 1024) * 65536) {
      // With nothing after the prefix the bound is 1024 * 65536 = 67,108,864 bytes, and each
      // compressed byte raises it by 65,536. Small buffers that compress very well therefore still
      // pass.
      fail_ipc("compressed buffer claims {} bytes from {} compressed bytes", n, rest->size());
    }
    auto out = Buffer::allocate(n);
    try {
      compression::decompress_into(*codec_, rest->span(),
                                   std::span<uint8_t>(out->mutable_data(), static_cast<size_t>(n)));
    } catch (const base::Error& e) {
      fail_ipc("failed to decompress a body buffer: {}", e.what());
    }
    return out;
  }

  // Takes the buffer even when there are no nulls, because the format gives it a slot all the
  // same; skipping it would shift all later buffers by one. A null result means that all rows are
  // valid. Otherwise 9 rows need at least 2 bytes.
  BufferPtr validity(int64_t length, int64_t null_count) {
    auto v = next_buffer();
    if (null_count == 0) return nullptr;
    if (v->size() < bit_util::bytes_for_bits(length)) {
      fail_ipc("validity buffer of {} bytes is too small for {} rows", v->size(), length);
    }
    return v;
  }

  static void need_size(const BufferPtr& b, int64_t bytes, const DataType& t, const char* what) {
    if (b->size() < bytes) fail_ipc("{} {} buffer of {} bytes, {} needed", t.to_string(), what, b->size(), bytes);
  }

  template <class OffsetT>
  BufferPtr offsets(const DataType& t, int64_t length, int64_t limit) {
    auto o = next_buffer();
    int64_t w = static_cast<int64_t>(sizeof(OffsetT));
    if (length == 0 && o->size() < w) return Buffer::allocate(w);
    if (o->size() / w < length + 1)
      fail_ipc("{} offsets buffer of {} bytes is too small for {} rows", t.to_string(), o->size(), length);
    const OffsetT* p = o->data_as<OffsetT>();
    if (p[0] < 0) fail_ipc("{} offsets start at {}", t.to_string(), static_cast<int64_t>(p[0]));
    for (int64_t i = 0; i < length; ++i) {
      if (p[i + 1] < p[i]) fail_ipc("{} offsets decrease at row {}", t.to_string(), i);
    }
    if (limit >= 0 && p[length] > limit) {
      fail_ipc("{} offsets reach {} beyond the {} values available", t.to_string(), static_cast<int64_t>(p[length]),
               limit);
    }
    return o;
  }

  template <class OffsetT>
  ArrayDataPtr read_binary(const DataTypePtr& type, int64_t length, int64_t null_count) {
    auto v = validity(length, null_count);
    // The data buffer follows the offsets; check the offsets against it.
    auto* bufs = rb_->buffers();
    if (!bufs || buffer_ + 1 >= bufs->size()) fail_ipc("record batch has fewer buffers than its schema needs");
    auto o = next_buffer_deferred();
    auto data = next_buffer();
    int64_t w = static_cast<int64_t>(sizeof(OffsetT));
    // An empty column may come without any offsets, but check_offsets reads entry 0, so the buffer
    // must have room for one.
    if (length == 0 && o->size() < w) o = Buffer::allocate(w);
    check_offsets<OffsetT>(*type, o, length, data->size());
    return ArrayData::make(type, length, {v, o, data}, null_count);
  }

  BufferPtr next_buffer_deferred() { return next_buffer(); }

  // Row i spans p[i] to p[i + 1], so `length` rows need `length + 1` offsets. A first offset of at
  // least 0, no decrease, and a last one within `limit` together place each row inside the values.
  // Offsets 0, 3, 3, 7 with a limit of 7 give rows of 3, 0 and 4 values. The first offset may be
  // above 0.
  template <class OffsetT>
  void check_offsets(const DataType& t, const BufferPtr& o, int64_t length, int64_t limit) {
    int64_t w = static_cast<int64_t>(sizeof(OffsetT));
    if (o->size() / w < length + 1)
      fail_ipc("{} offsets buffer of {} bytes is too small for {} rows", t.to_string(), o->size(), length);
    const OffsetT* p = o->data_as<OffsetT>();
    if (p[0] < 0) fail_ipc("{} offsets start at {}", t.to_string(), static_cast<int64_t>(p[0]));
    for (int64_t i = 0; i < length; ++i) {
      if (p[i + 1] < p[i]) fail_ipc("{} offsets decrease at row {}", t.to_string(), i);
    }
    if (p[length] > limit) {
      fail_ipc("{} offsets reach {} beyond the {} values available", t.to_string(), static_cast<int64_t>(p[length]),
               limit);
    }
  }

  template <class OffsetT>
  ArrayDataPtr read_list(const DataTypePtr& type, int64_t length, int64_t null_count, int depth) {
    auto v = validity(length, null_count);
    auto o = next_buffer();
    int64_t w = static_cast<int64_t>(sizeof(OffsetT));
    if (length == 0 && o->size() < w) o = Buffer::allocate(w);
    // The offsets buffer is taken before the child's buffers to keep the format's order, but it
    // can be checked only after the child is read, since the child's length is the limit.
    auto child = read(type->value_field()->type(), depth + 1);
    check_offsets<OffsetT>(*type, o, length, child->length);
    return ArrayData::make(type, length, {v, o}, {child}, null_count);
  }

  ArrayDataPtr read_dictionary(const DataTypePtr& type, int64_t length, int64_t null_count) {
    auto v = validity(length, null_count);
    auto idx = next_buffer();
    int w = type->index_type()->byte_size();
    if (length > 0 && idx->size() / w < length) {
      fail_ipc("dictionary indices buffer of {} bytes is too small for {} rows", idx->size(), length);
    }
    // Columns are matched to dictionary fields by order of appearance: the second Dictionary type
    // met in this batch uses the second entry of `fields`.
    if (dict_pos_ >= dicts_.fields.size()) fail_ipc("more dictionary columns than the schema declares");
    int64_t id = dicts_.fields[dict_pos_++].id;
    auto it = dicts_.values.find(id);
    if (it == dicts_.values.end()) fail_ipc("no dictionary of id {} precedes the record batch", id);
    auto d = ArrayData::make(type, length, {v, idx}, null_count);
    // The array points to the dictionary as it is at this moment. The index check below needs the
    // array built first, as DictionaryArray reads the indices for the type's index width.
    d->dictionary = it->second;
    auto arr = std::make_shared<DictionaryArray>(d);
    int64_t n = it->second->length;
    for (int64_t i = 0; i < length; ++i) {
      // Null rows are skipped because their index slots may hold arbitrary bytes. The others must
      // lie in [0, n), so that later lookups stay inside the dictionary.
      if (arr->is_valid(i)) {
        int64_t k = arr->index(i);
        if (k < 0 || k >= n) fail_ipc("dictionary index {} at row {} out of bounds of {} values", k, i, n);
      }
    }
    return d;
  }

  ArrayDataPtr read_view(const DataTypePtr& type, int64_t length, int64_t null_count) {
    auto v = validity(length, null_count);
    auto views = next_buffer();
    // Each view takes 16 bytes, so 40 bytes hold 2 rows.
    if (length > 0 && views->size() / 16 < length)
      fail_ipc("view buffer of {} bytes too small for {} rows", views->size(), length);
    auto* counts = rb_->variadic_buffer_counts();
    if (!counts || variadic_ >= counts->size())
      fail_ipc("record batch lacks the variadic buffer count of a {} column", type->to_string());
    // A view column has a varying number of data buffers, and the type does not tell how many. The
    // count comes from a separate list with one entry per view column, used in the order of the
    // walk.
    int64_t nbuf = counts->Get(variadic_++);
    auto* bufs = rb_->buffers();
    // Compares the count with the buffers not yet taken, before the loop below relies on it.
    if (nbuf < 0 || nbuf > static_cast<int64_t>(bufs ? bufs->size() : 0) - static_cast<int64_t>(buffer_)) {
      fail_ipc("variadic buffer count {} exceeds the buffers of the record batch", nbuf);
    }
    std::vector<BufferPtr> all = {v, views};
    for (int64_t k = 0; k < nbuf; ++k) all.push_back(next_buffer());
    for (int64_t i = 0; i < length; ++i) {
      const uint8_t* p = views->data() + 16 * i;
      int32_t len = read_i32(p);
      if (len < 0) fail_ipc("negative view length at row {}", i);
      // Values of up to 12 bytes sit inside the view itself. Longer ones store a buffer index at
      // byte 8 and an offset at byte 12. A length of 20 at offset 90 in a 100-byte buffer is
      // refused, since 110 > 100; the sum is done in 64 bits so it cannot overflow. Null rows are
      // checked as well.
      if (len > 12) {
        int32_t bi = read_i32(p + 8), off = read_i32(p + 12);
        // Data buffers start at index 2 of `all`, after the validity and the views.
        if (bi < 0 || bi >= nbuf || off < 0 ||
            static_cast<int64_t>(off) + len > all[static_cast<size_t>(2 + bi)]->size()) {
          fail_ipc("view at row {} points outside its data buffers", i);
        }
      }
    }
    return ArrayData::make(type, length, std::move(all), null_count);
  }

  ArrayDataPtr read_list_view(const DataTypePtr& type, int64_t length, int64_t null_count, int depth) {
    auto v = validity(length, null_count);
    auto offs = next_buffer();
    auto sizes = next_buffer();
    bool large = type->id() == Type::LargeListView;
    int64_t w = large ? 8 : 4;
    // Unlike plain lists, one offset and one size per row are enough; there is no extra closing
    // offset.
    if (length > 0 && (offs->size() / w < length || sizes->size() / w < length)) {
      fail_ipc("{} offsets or sizes buffer too small for {} rows", type->to_string(), length);
    }
    auto child = read(type->value_field()->type(), depth + 1);
    for (int64_t i = 0; i < length; ++i) {
      int64_t o = large ? offs->data_as<int64_t>()[i] : offs->data_as<int32_t>()[i];
      int64_t s = large ? sizes->data_as<int64_t>()[i] : sizes->data_as<int32_t>()[i];
      // Rows may overlap or come in any order, so each is checked against the child by itself.
      // Neighbouring offsets are not compared.
      if (o < 0 || s < 0 || o > child->length || s > child->length - o) {
        fail_ipc("{} row {} spans [{}, {}) outside {} values", type->to_string(), i, o, o + s, child->length);
      }
    }
    return ArrayData::make(type, length, {v, offs, sizes}, {child}, null_count);
  }

  // The column has a node but no buffers, not even a validity slot; nulls are found in the values
  // child. Both children are then read in field order, run ends first.
  ArrayDataPtr read_run_end(const DataTypePtr& type, int64_t length, int64_t null_count, int depth) {
    if (null_count != 0) fail_ipc("run-end encoded column with a null count of {}", null_count);
    auto ends = read(type->field(0)->type(), depth + 1);
    auto values = read(type->field(1)->type(), depth + 1);
    if (ends->length != values->length)
      fail_ipc("run-end encoded column with {} run ends and {} values", ends->length, values->length);
    if (ends->null_count != 0) fail_ipc("run ends hold nulls");
    auto e = make_array(ends);
    // Each run end is the row after the run's last one. Ends 3, 5, 9 cover rows 0-2, 3-4 and 5-8.
    // Starting from 0 makes the first end at least 1, so no run is empty.
    int64_t prev = 0;
    for (int64_t i = 0; i < e->length(); ++i) {
      int64_t r = e->type_id() == Type::Int16   ? e->as<Int16Array>().value(i)
                  : e->type_id() == Type::Int32 ? e->as<Int32Array>().value(i)
                                                : e->as<Int64Array>().value(i);
      if (r <= prev) fail_ipc("run ends not strictly increasing at run {}", i);
      prev = r;
    }
    // The last end may lie beyond `length`, but it must reach it, or the final rows would have no
    // value. An empty column with no runs passes, as 0 < 0 is false.
    if (prev < length) fail_ipc("run ends cover {} rows of {}", prev, length);
    return ArrayData::make(type, length, {}, {ends, values}, 0);
  }

  const fb::RecordBatch* rb_;
  BufferPtr body_;
  const DictionaryStore& dicts_;
  std::optional<compression::Codec> codec_;
  // Cursors into the batch's flat lists. They move only forward, shared by all columns of the
  // batch.
  flatbuffers::uoffset_t node_ = 0;
  flatbuffers::uoffset_t buffer_ = 0;
  flatbuffers::uoffset_t variadic_ = 0;
  size_t dict_pos_ = 0;
};

// A single BatchReader serves all columns, because each column starts where the one before it
// stopped. Entries left over after the last column are ignored. The lengths are compared here,
// which make_unchecked relies on.
RecordBatchPtr read_batch(const Message& m, const SchemaPtr& schema, const DictionaryStore& dicts) {
  auto* rb = m.msg->header_as_RecordBatch();
  if (!rb) fail_ipc("record batch message without its header");
  if (rb->length() < 0) fail_ipc("record batch of negative length {}", rb->length());
  BatchReader reader(rb, m.body, dicts);
  ArrayVector cols;
  for (auto& f : schema->fields()) {
    auto d = reader.read(f->type(), 0);
    if (d->length != rb->length()) {
      fail_ipc("column '{}' has {} rows in a record batch of {}", f->name(), d->length, rb->length());
    }
    cols.push_back(make_array(std::move(d)));
  }
  return RecordBatch::make_unchecked(schema, std::move(cols), rb->length());
}

// The values travel as a record batch with one column of the dictionary's value type. The id must
// be known from the schema, as the message itself does not state that type.
void read_dictionary_batch(const Message& m, DictionaryStore& dicts) {
  auto* db = m.msg->header_as_DictionaryBatch();
  if (!db || !db->data()) fail_ipc("dictionary batch message without its header");
  const auto& f = dicts.field(db->id());
  DictionaryStore inner;  // dictionary values hold no dictionaries of their own here
  BatchReader reader(db->data(), m.body, inner);
  auto values = reader.read(f.type->value_type(), 0);
  auto it = dicts.values.find(db->id());
  // A delta is appended: [a, b] plus [c] gives [a, b, c], so old indices keep their meaning.
  // Without an earlier dictionary the delta is stored as the whole, and a batch that is no delta
  // replaces what was there. The map entry is replaced and not edited, so arrays already read keep
  // the dictionary they were given.
  if (db->is_delta() && it != dicts.values.end()) {
    values = compute::concat({make_array(it->second), make_array(values)})->data();
  }
  dicts.values[db->id()] = values;
}

// Run as soon as the schema is known, so an unsupported nesting is reported before any batch is
// read. It looks through all levels of the value type, since a Dictionary inside a Struct or List
// would also need a dictionary that `inner` in read_dictionary_batch does not have.
void check_dictionaries_supported(const std::vector<DictionaryField>& fields) {
  for (auto& f : fields) {
    std::vector<DictionaryField> nested;
    std::function<bool(const DataType&)> has = [&](const DataType& t) {
      if (t.id() == Type::Dictionary) return true;
      for (auto& c : t.fields()) {
        if (has(*c->type())) return true;
      }
      return false;
    };
    if (has(*f.type->value_type())) fail_not_implemented("IPC dictionaries whose values hold dictionaries");
  }
}

}  // namespace

// ---- stream

struct StreamReader::State {
  BufferPtr data;
  // Position of the next message to read. It moves past a message only once that message has been
  // decoded.
  int64_t pos = 0;
  SchemaPtr schema;
  DictionaryStore dicts;
  // Once set, next() keeps returning null without looking at the data again.
  bool done = false;
  KeyValueMetadata schema_message_metadata;
  // Belongs to the batch returned last. The accessor gives a reference to it, so the next batch
  // overwrites what the caller sees.
  KeyValueMetadata batch_message_metadata;
  // Stays -1 until a first batch has been returned.
  int64_t batch_message_offset = -1;
};

StreamReader::StreamReader() : state_(std::make_unique<State>()) {}
// Defined here because destroying the unique_ptr needs the complete State.
StreamReader::~StreamReader() = default;

std::unique_ptr<StreamReader> StreamReader::open(BufferPtr data) {
  std::unique_ptr<StreamReader> r(new StreamReader());
  auto& s = *r->state_;
  s.data = std::move(data);
  Message m;
  // Empty input or a lone end marker is an error here, while next() treats the same bytes as a
  // normal end.
  if (!read_message(s.data, 0, &m)) truncated("stream ends before its schema message");
  auto* schema = m.msg->header_as_Schema();
  if (!schema) fail_ipc("stream does not start with a schema message");
  s.schema = internal::read_schema(schema, &s.dicts.fields);
  check_dictionaries_supported(s.dicts.fields);
  s.schema_message_metadata = internal::read_metadata(m.msg->custom_metadata());
  s.pos = m.end;
  return r;
}

const SchemaPtr& StreamReader::schema() const { return state_->schema; }

int64_t StreamReader::position() const { return state_->pos; }

const KeyValueMetadata& StreamReader::schema_message_metadata() const { return state_->schema_message_metadata; }

const KeyValueMetadata& StreamReader::batch_message_metadata() const { return state_->batch_message_metadata; }

int64_t StreamReader::batch_message_offset() const { return state_->batch_message_offset; }

// Absorbs dictionary messages until a record batch turns up, so that batch sees the dictionaries
// sent before it. If decoding throws, `pos` still names the failing message, and another call
// meets the same one again.
RecordBatchPtr StreamReader::next() {
  auto& s = *state_;
  while (!s.done) {
    Message m;
    if (!read_message(s.data, s.pos, &m)) {
      s.done = true;
      break;
    }
    switch (m.msg->header_type()) {
      case fb::MessageHeader_DictionaryBatch:
        read_dictionary_batch(m, s.dicts);
        s.pos = m.end;
        break;
      case fb::MessageHeader_RecordBatch: {
        auto b = read_batch(m, s.schema, s.dicts);
        s.batch_message_metadata = internal::read_metadata(m.msg->custom_metadata());
        s.batch_message_offset = s.pos;
        s.pos = m.end;
        return b;
      }
      case fb::MessageHeader_Schema:
        fail_ipc("a second schema message in the stream");
      default:
        fail_ipc("unexpected message type {} in the stream", static_cast<int>(m.msg->header_type()));
    }
  }
  return nullptr;
}

// Collects from the current position on; batches already taken with next() are not included.
std::vector<RecordBatchPtr> StreamReader::read_all() {
  std::vector<RecordBatchPtr> out;
  while (auto b = next()) out.push_back(std::move(b));
  return out;
}

// ---- file

struct FileReader::State {
  BufferPtr data;
  SchemaPtr schema;
  DictionaryStore dicts;
  std::vector<std::pair<int64_t, int64_t>> batches;  // message offset, block end
  KeyValueMetadata metadata;
};

FileReader::FileReader() : state_(std::make_unique<State>()) {}
FileReader::~FileReader() = default;

namespace {

// Confines a message to the range the footer gives. The first 8 bytes belong to the opening magic
// and its padding, so no block can start there.
Message read_block(const BufferPtr& data, const fb::Block& b, const char* what) {
  int64_t off = b.offset(), meta = b.meta_data_length(), body = b.body_length();
  if (off < 8 || meta < 0 || body < 0 || off > data->size() || meta > data->size() - off ||
      body > data->size() - off - meta) {
    fail_ipc("{} block at offset {} lies outside the file of {} bytes", what, off, data->size());
  }
  // Read the message within its block only.
  Message m;
  // The slice starts at 0 and not at the block, so that positions and error messages stay file
  // offsets.
  if (!read_message(data->slice(0, off + meta + body), off, &m))
    fail_ipc("{} block at offset {} holds no message", what, off);
  return m;
}

}  // namespace

std::unique_ptr<FileReader> FileReader::open(BufferPtr data) {
  std::unique_ptr<FileReader> r(new FileReader());
  auto& s = *r->state_;
  s.data = std::move(data);
  const uint8_t* p = s.data->data();
  int64_t size = s.data->size();
  if (size < 6 || std::memcmp(p, "ARROW1", 6) != 0)
    fail_ipc("not an Arrow file: the magic bytes are missing at the start");
  // The smallest size counts 8 bytes of opening magic with padding and 10 bytes at the end: a
  // 4-byte footer length and 6 magic bytes. A right start with a wrong end is reported as
  // truncation.
  if (size < 8 + 10 || std::memcmp(p + size - 6, "ARROW1", 6) != 0) {
    truncated(fmt::format("Arrow file of {} bytes lacks its closing magic", size));
  }
  int32_t footer_len = read_i32(p + size - 10);
  // In a file of 1000 bytes the length is read at 990; a footer of 200 bytes then starts at 1000 -
  // 10 - 200 = 790. The limit of size - 18 keeps it clear of the opening magic.
  if (footer_len <= 0 || footer_len > size - 18)
    fail_ipc("invalid footer length {} in a file of {} bytes", footer_len, size);
  std::vector<uint64_t> footer_copy((static_cast<size_t>(footer_len) + 7) / 8);
  std::memcpy(footer_copy.data(), p + size - 10 - footer_len, static_cast<size_t>(footer_len));
  auto* fbytes = reinterpret_cast<const uint8_t*>(footer_copy.data());
  flatbuffers::Verifier verifier(fbytes, static_cast<size_t>(footer_len), kMaxDepth * 4, 1000000);
  if (!verifier.VerifyBuffer<fb::Footer>(nullptr)) fail_ipc("the file footer is not a valid Footer");
  auto* footer = flatbuffers::GetRoot<fb::Footer>(fbytes);
  s.schema = internal::read_schema(footer->schema(), &s.dicts.fields);
  check_dictionaries_supported(s.dicts.fields);
  s.metadata = internal::read_metadata(footer->custom_metadata());
  // Dictionaries are loaded in footer order, so a delta finds its base if the base is listed
  // first. All are read before any batch, so each batch is decoded against the final dictionaries.
  if (auto* blocks = footer->dictionaries()) {
    for (flatbuffers::uoffset_t i = 0; i < blocks->size(); ++i) {
      Message m = read_block(s.data, internal::struct_at(*blocks, i), "dictionary");
      if (m.msg->header_type() != fb::MessageHeader_DictionaryBatch)
        fail_ipc("dictionary block holds another message type");
      read_dictionary_batch(m, s.dicts);
    }
  }
  if (auto* blocks = footer->record_batches()) {
    for (flatbuffers::uoffset_t i = 0; i < blocks->size(); ++i) {
      fb::Block b = internal::struct_at(*blocks, i);
      read_block(s.data, b, "record batch");  // checks the block now, so reading it later cannot surprise
      s.batches.emplace_back(b.offset(), b.offset() + b.meta_data_length() + b.body_length());
    }
  }
  return r;
}

std::unique_ptr<FileReader> FileReader::open_file(const std::string& path) {
  return base::with_context("Failed to read Arrow file '{}'", path, [&] { return open(map_file(path)); });
}

const SchemaPtr& FileReader::schema() const { return state_->schema; }
int FileReader::num_record_batches() const { return static_cast<int>(state_->batches.size()); }
const KeyValueMetadata& FileReader::metadata() const { return state_->metadata; }

// Batches can be read in any order and more than once, as the dictionaries do not change after
// open. Each call decodes the batch anew.
RecordBatchPtr FileReader::read_record_batch(int i) const {
  auto& s = *state_;
  if (i < 0 || i >= num_record_batches()) fail_invalid("record batch {} out of range of {}", i, num_record_batches());
  auto [off, end] = s.batches[static_cast<size_t>(i)];
  Message m;
  if (!read_message(s.data->slice(0, end), off, &m)) fail_ipc("record batch block {} holds no message", i);
  if (m.msg->header_type() != fb::MessageHeader_RecordBatch)
    fail_ipc("record batch block {} holds another message type", i);
  return read_batch(m, s.schema, s.dicts);
}

std::vector<RecordBatchPtr> FileReader::read_all() const {
  std::vector<RecordBatchPtr> out;
  for (int i = 0; i < num_record_batches(); ++i) out.push_back(read_record_batch(i));
  return out;
}

// Takes the footer's bytes alone, without the length and magic that follow it in a file. The block
// positions are copied as stated, since there is no file here to compare them with.
Footer read_footer(std::span<const uint8_t> bytes) {
  if (bytes.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max()))
    fail_ipc("footer of {} bytes", bytes.size());
  // Copied for alignment, as the caller's span may start at any address.
  std::vector<uint64_t> copy((bytes.size() + 7) / 8);
  if (!bytes.empty()) std::memcpy(copy.data(), bytes.data(), bytes.size());
  auto* p = reinterpret_cast<const uint8_t*>(copy.data());
  flatbuffers::Verifier verifier(p, bytes.size(), kMaxDepth, 1000000);
  if (!verifier.VerifyBuffer<fb::Footer>(nullptr)) fail_ipc("the file footer is not a valid Footer");
  auto* footer = flatbuffers::GetRoot<fb::Footer>(p);
  Footer out;
  if (footer->schema()) {
    std::vector<DictionaryField> dicts;
    out.schema = internal::read_schema(footer->schema(), &dicts);
    for (auto& d : dicts) out.dictionary_ids.push_back(d.id);
  }
  auto blocks = [](const flatbuffers::Vector<const fb::Block*>* v, std::vector<Block>& dst) {
    if (!v) return;
    for (flatbuffers::uoffset_t i = 0; i < v->size(); ++i) {
      fb::Block b = internal::struct_at(*v, i);
      dst.push_back(Block{b.offset(), b.meta_data_length(), b.body_length()});
    }
  };
  blocks(footer->dictionaries(), out.dictionaries);
  blocks(footer->record_batches(), out.record_batches);
  out.metadata = internal::read_metadata(footer->custom_metadata());
  return out;
}

namespace {

// Lists a dictionary before the ones below it, matching the pre-order in which BatchReader uses
// them. For a Dictionary the walk goes on in the fields of its value type. Columns
// Struct{Dictionary a, List of Dictionary b} and Dictionary c yield a, b, c.
void collect_dictionary_types(const DataTypePtr& t, std::vector<DataTypePtr>& out) {
  if (t->id() == Type::Dictionary) out.push_back(t);
  const auto& children = t->id() == Type::Dictionary ? t->value_type()->fields() : t->fields();
  for (auto& c : children) collect_dictionary_types(c->type(), out);
}

}  // namespace

struct MessageDecoder::State {
  SchemaPtr schema;
  DictionaryStore dicts;
};

MessageDecoder::MessageDecoder(SchemaPtr schema, std::vector<int64_t> dictionary_ids)
    : state_(std::make_unique<State>()) {
  if (!schema) fail_invalid("message decoder without a schema");
  state_->schema = std::move(schema);
  std::vector<DataTypePtr> types;
  for (auto& f : state_->schema->fields()) collect_dictionary_types(f->type(), types);
  // An empty list means the default numbering from 0 in pre-order. Otherwise ids pair with fields
  // by position: {7, 3} gives the first dictionary field id 7 and the second id 3.
  if (!dictionary_ids.empty() && dictionary_ids.size() != types.size()) {
    fail_invalid("{} dictionary ids for {} dictionary fields", dictionary_ids.size(), types.size());
  }
  for (size_t k = 0; k < types.size(); ++k) {
    state_->dicts.fields.push_back({dictionary_ids.empty() ? static_cast<int64_t>(k) : dictionary_ids[k], types[k]});
  }
  check_dictionaries_supported(state_->dicts.fields);
}

MessageDecoder::~MessageDecoder() = default;

// Must be called before the batches that use the dictionary; it stays in the decoder for later
// calls. The message is read from the start of the buffer, and bytes after it are ignored.
void MessageDecoder::read_dictionary(BufferPtr message) {
  Message m;
  if (!read_message(message, 0, &m)) fail_ipc("no message where a dictionary batch was expected");
  if (m.msg->header_type() != fb::MessageHeader_DictionaryBatch) fail_ipc("message is not a dictionary batch");
  read_dictionary_batch(m, state_->dicts);
}

RecordBatchPtr MessageDecoder::read_record_batch(BufferPtr message) {
  Message m;
  // Null means an end marker, an empty buffer or another kind of message; a malformed message
  // throws instead.
  if (!read_message(message, 0, &m)) return nullptr;
  if (m.msg->header_type() != fb::MessageHeader_RecordBatch) return nullptr;
  return read_batch(m, state_->schema, state_->dicts);
}

std::optional<std::pair<int64_t, int64_t>> message_metadata_value(std::span<const uint8_t> message,
                                                                  std::string_view key) {
  // Wrapped without an owner, so the caller's bytes must stay alive during the call. The message
  // has to be complete, body included, because read_message checks both parts.
  BufferPtr data = Buffer::wrap(message.data(), static_cast<int64_t>(message.size()), nullptr);
  Message m;
  if (!read_message(data, 0, &m)) fail_ipc("no message where one with custom metadata was expected");
  const auto* kvs = m.msg->custom_metadata();
  if (kvs == nullptr) return std::nullopt;
  const auto* meta = reinterpret_cast<const uint8_t*>(m.storage->data());
  for (const auto* kv : *kvs) {
    // Entries without a key or value are passed over, and the first match wins.
    if (kv == nullptr || kv->key() == nullptr || kv->value() == nullptr) continue;
    if (std::string_view(kv->key()->c_str(), kv->key()->size()) != key) continue;
    const auto* value = reinterpret_cast<const uint8_t*>(kv->value()->data());
    // `value` points into the aligned copy, so its distance from the copy's start is added to the
    // metadata's position in the message. With metadata at 8 and the value 120 bytes into it, the
    // result starts at 128.
    return std::make_pair(m.meta + (value - meta), static_cast<int64_t>(kv->value()->size()));
  }
  return std::nullopt;
}

std::vector<RecordBatchPtr> read_stream(BufferPtr data) { return StreamReader::open(std::move(data))->read_all(); }
std::vector<RecordBatchPtr> read_file(BufferPtr data) { return FileReader::open(std::move(data))->read_all(); }

BufferPtr map_file(const std::string& path) {
  auto m = base::Mmap::open(path);
  const uint8_t* p = m->data();
  int64_t n = static_cast<int64_t>(m->size());
  // The mapping goes along as the buffer's owner, so that the bytes remain mapped while the buffer
  // is in use. Pointer and size are fetched beforehand, since `m` is given away in this call.
  return Buffer::wrap(p, n, std::move(m));
}

}  // namespace arrow::ipc

#pragma once

// Conversions between our schemas and the IPC metadata, shared by the writers and
// readers (internal to the IPC library).

#include <cstdint>
#include <cstring>
#include <vector>

#include <flatbuffers/flatbuffers.h>

#include "platform/arrow/ipc/format_generated.h"
#include "platform/arrow/type.h"

namespace arrow::ipc::internal {

namespace fb = arrow::flatbuf;

// A dictionary-encoded field met in a pre-order walk of the schema.
struct DictionaryField {
  int64_t id;
  DataTypePtr type;  // the Dictionary type
};

// Dictionary ids are given in pre-order, from 0.
flatbuffers::Offset<fb::Schema> write_schema(flatbuffers::FlatBufferBuilder& fbb, const Schema& schema);
flatbuffers::Offset<flatbuffers::Vector<flatbuffers::Offset<fb::KeyValue>>> write_metadata(
    flatbuffers::FlatBufferBuilder& fbb, const KeyValueMetadata& metadata);

// Reads a schema; `dictionaries` receives the dictionary fields in pre-order.
SchemaPtr read_schema(const fb::Schema* schema, std::vector<DictionaryField>* dictionaries);
KeyValueMetadata read_metadata(const flatbuffers::Vector<flatbuffers::Offset<fb::KeyValue>>* kvs);

// The i-th struct of a vector of structs (Block, FieldNode, Buffer), copied out. The
// verifier checks the alignment of a vector's length only, so in a damaged or foreign
// file the structs may lie at an address their 8-byte members may not be read from.
template <class S>
S struct_at(const flatbuffers::Vector<const S*>& v, flatbuffers::uoffset_t i) {
  S out;
  std::memcpy(static_cast<void*>(&out), v.Data() + static_cast<size_t>(i) * sizeof(S), sizeof(S));
  return out;
}

}  // namespace arrow::ipc::internal

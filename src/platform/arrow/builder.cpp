#include "platform/arrow/builder.h"

#include <limits>
#include <unordered_map>

#include "platform/arrow/error.h"

namespace arrow {

void ArrayBuilder::append_validity_n(int64_t n, bool valid) {
  validity_.append_n(n, valid);
  length_ += n;
  if (!valid) null_count_ += n;
}

void ArrayBuilder::append_validity_range(const Array& array, int64_t offset, int64_t length) {
  if (array.null_bitmap_data() == nullptr) {
    append_validity_n(length, true);
    return;
  }
  validity_.append_bits(array.null_bitmap_data(), array.offset() + offset, length);
  length_ += length;
  null_count_ += length - bit_util::count_set_bits(array.null_bitmap_data(), array.offset() + offset, length);
}

BufferPtr ArrayBuilder::take_validity(int64_t* null_count) {
  *null_count = null_count_;
  BufferPtr v = validity_.finish();
  if (null_count_ == 0) v = nullptr;
  length_ = 0;
  null_count_ = 0;
  return v;
}

ArrayDataPtr NullBuilder::finish_data() {
  auto d = ArrayData::make(type_, length_, {}, length_);
  length_ = null_count_ = 0;
  return d;
}

// ---- Boolean

void BooleanBuilder::append_nulls(int64_t n) {
  values_.append_n(n, false);
  append_validity_n(n, false);
}

void BooleanBuilder::reserve(int64_t n) {
  values_.reserve(length_ + n);
  validity_.reserve(length_ + n);
}

void BooleanBuilder::append_from(const Array& array, int64_t i) {
  if (array.is_null(i)) {
    append_null();
  } else {
    append(array.as<BooleanArray>().value(i));
  }
}

void BooleanBuilder::append_range(const Array& array, int64_t offset, int64_t length) {
  auto& b = array.as<BooleanArray>();
  values_.append_bits(b.values_data(), b.offset() + offset, length);
  append_validity_range(b, offset, length);
}

ArrayDataPtr BooleanBuilder::finish_data() {
  int64_t len = length_, nulls;
  auto v = take_validity(&nulls);
  return ArrayData::make(type_, len, {v, values_.finish()}, nulls);
}

// ---- Numeric

template <class T>
static DataTypePtr natural_type() {
  if constexpr (std::is_same_v<T, int8_t>) return int8();
  if constexpr (std::is_same_v<T, int16_t>) return int16();
  if constexpr (std::is_same_v<T, int32_t>) return int32();
  if constexpr (std::is_same_v<T, int64_t>) return int64();
  if constexpr (std::is_same_v<T, uint8_t>) return uint8();
  if constexpr (std::is_same_v<T, uint16_t>) return uint16();
  if constexpr (std::is_same_v<T, uint32_t>) return uint32();
  if constexpr (std::is_same_v<T, uint64_t>) return uint64();
  if constexpr (std::is_same_v<T, float>) return float32();
  if constexpr (std::is_same_v<T, double>) return float64();
}

template <class T>
NumericBuilder<T>::NumericBuilder(DataTypePtr type) : ArrayBuilder(type ? std::move(type) : natural_type<T>()) {
  if (type_->byte_size() != static_cast<int>(sizeof(T))) {
    fail_invalid("builder of {}-byte values cannot build {}", sizeof(T), type_->to_string());
  }
}

template <class T>
void NumericBuilder<T>::append_values(std::span<const T> vs) {
  values_.append(vs.data(), static_cast<int64_t>(vs.size() * sizeof(T)));
  append_validity_n(static_cast<int64_t>(vs.size()), true);
}

template <class T>
void NumericBuilder<T>::append_nulls(int64_t n) {
  values_.append_zeros(n * static_cast<int64_t>(sizeof(T)));
  append_validity_n(n, false);
}

template <class T>
void NumericBuilder<T>::reserve(int64_t n) {
  values_.reserve((length_ + n) * static_cast<int64_t>(sizeof(T)));
  validity_.reserve(length_ + n);
}

template <class T>
void NumericBuilder<T>::append_from(const Array& array, int64_t i) {
  if (array.is_null(i)) {
    append_null();
  } else {
    append(array.as<PrimitiveArray<T>>().value(i));
  }
}

template <class T>
void NumericBuilder<T>::append_range(const Array& array, int64_t offset, int64_t length) {
  auto& a = array.as<PrimitiveArray<T>>();
  values_.append(a.raw_values() + offset, length * static_cast<int64_t>(sizeof(T)));
  append_validity_range(a, offset, length);
}

template <class T>
ArrayDataPtr NumericBuilder<T>::finish_data() {
  int64_t len = length_, nulls;
  auto v = take_validity(&nulls);
  return ArrayData::make(type_, len, {v, values_.finish()}, nulls);
}

template class NumericBuilder<int8_t>;
template class NumericBuilder<int16_t>;
template class NumericBuilder<int32_t>;
template class NumericBuilder<int64_t>;
template class NumericBuilder<uint8_t>;
template class NumericBuilder<uint16_t>;
template class NumericBuilder<uint32_t>;
template class NumericBuilder<uint64_t>;
template class NumericBuilder<float>;
template class NumericBuilder<double>;

// ---- Fixed width

FixedWidthBuilder::FixedWidthBuilder(DataTypePtr type) : ArrayBuilder(std::move(type)) {
  width_ = type_->byte_size();
  if (width_ <= 0 && type_->id() != Type::FixedSizeBinary) {
    fail_invalid("{} is not a fixed-width type", type_->to_string());
  }
}

void FixedWidthBuilder::append_nulls(int64_t n) {
  values_.append_zeros(n * width_);
  append_validity_n(n, false);
}

void FixedWidthBuilder::append_from(const Array& array, int64_t i) {
  if (array.is_null(i)) {
    append_null();
  } else {
    append_bytes(array.data()->buffers[1]->data() + (array.offset() + i) * width_);
  }
}

void FixedWidthBuilder::append_range(const Array& array, int64_t offset, int64_t length) {
  if (length == 0) return;
  values_.append(array.data()->buffers[1]->data() + (array.offset() + offset) * width_, length * width_);
  append_validity_range(array, offset, length);
}

ArrayDataPtr FixedWidthBuilder::finish_data() {
  int64_t len = length_, nulls;
  auto v = take_validity(&nulls);
  return ArrayData::make(type_, len, {v, values_.finish()}, nulls);
}

void Decimal256Builder::append(Int128 v) {
  uint8_t bytes[32];
  std::memcpy(bytes, &v, 16);
  std::memset(bytes + 16, v < 0 ? 0xFF : 0, 16);
  append_bytes(bytes);
}

void FixedSizeBinaryBuilder::append(std::string_view value) {
  if (static_cast<int64_t>(value.size()) != width_) {
    fail_invalid("value of {} bytes appended to FixedSizeBinary({})", value.size(), width_);
  }
  append_bytes(value.data());
}

// ---- Binary

template <class OffsetT>
BaseBinaryBuilder<OffsetT>::BaseBinaryBuilder(DataTypePtr type) : ArrayBuilder(std::move(type)) {
  offsets_.append_value(OffsetT{0});
}

template <class OffsetT>
void BaseBinaryBuilder<OffsetT>::append_nulls(int64_t n) {
  for (int64_t i = 0; i < n; ++i) offsets_.append_value(static_cast<OffsetT>(data_.size()));
  append_validity_n(n, false);
}

template <class OffsetT>
void BaseBinaryBuilder<OffsetT>::append_from(const Array& array, int64_t i) {
  if (array.is_null(i)) {
    append_null();
    return;
  }
  switch (array.type_id()) {
    case Type::Utf8:
    case Type::Binary:
      append(array.as<StringArray>().value(i));
      break;
    case Type::LargeUtf8:
    case Type::LargeBinary:
      append(array.as<LargeStringArray>().value(i));
      break;
    case Type::Utf8View:
    case Type::BinaryView:
      append(array.as<BinaryViewArray>().value(i));
      break;
    default:
      fail_invalid("cannot append {} to a {} builder", array.type()->to_string(), type_->to_string());
  }
}

template <class OffsetT>
void BaseBinaryBuilder<OffsetT>::append_range(const Array& array, int64_t offset, int64_t length) {
  if (array.type_id() != type_->id()) {
    ArrayBuilder::append_range(array, offset, length);
    return;
  }
  auto& a = array.as<BaseBinaryArray<OffsetT>>();
  const OffsetT* src = a.raw_value_offsets() + offset;
  OffsetT base = static_cast<OffsetT>(data_.size());
  OffsetT first = src[0];
  if (static_cast<int64_t>(base) + (src[length] - first) > static_cast<int64_t>(std::numeric_limits<OffsetT>::max())) {
    fail_invalid("offset overflow building {}", type_->to_string());
  }
  data_.append(a.value_data() + first, src[length] - first);
  offsets_.reserve(offsets_.size() + length * static_cast<int64_t>(sizeof(OffsetT)));
  for (int64_t k = 1; k <= length; ++k) offsets_.append_value(static_cast<OffsetT>(base + (src[k] - first)));
  append_validity_range(a, offset, length);
}

template <class OffsetT>
ArrayDataPtr BaseBinaryBuilder<OffsetT>::finish_data() {
  if (static_cast<uint64_t>(data_.size()) > static_cast<uint64_t>(std::numeric_limits<OffsetT>::max())) {
    fail_invalid("{} data of {} bytes exceeds the offset range", type_->to_string(), data_.size());
  }
  int64_t len = length_, nulls;
  auto v = take_validity(&nulls);
  auto d = ArrayData::make(type_, len, {v, offsets_.finish(), data_.finish()}, nulls);
  offsets_.append_value(OffsetT{0});
  return d;
}

template class BaseBinaryBuilder<int32_t>;
template class BaseBinaryBuilder<int64_t>;

// ---- Lists

template <class OffsetT>
BaseListBuilder<OffsetT>::BaseListBuilder(std::unique_ptr<ArrayBuilder> value_builder)
    : ArrayBuilder(std::is_same_v<OffsetT, int32_t> ? list(value_builder->type()) : large_list(value_builder->type())),
      value_builder_(std::move(value_builder)) {}

template <class OffsetT>
BaseListBuilder<OffsetT>::BaseListBuilder(DataTypePtr type, std::unique_ptr<ArrayBuilder> value_builder)
    : ArrayBuilder(std::move(type)), value_builder_(std::move(value_builder)) {
  Type want = std::is_same_v<OffsetT, int32_t> ? Type::List : Type::LargeList;
  if ((type_->id() != want && !(want == Type::List && type_->id() == Type::Map)) ||
      !type_->value_field()->type()->equals(*value_builder_->type())) {
    fail_invalid("a list builder of {} values cannot build {}", value_builder_->type()->to_string(),
                 type_->to_string());
  }
}

template <class OffsetT>
void BaseListBuilder<OffsetT>::append_from(const Array& array, int64_t i) {
  if (array.is_null(i)) {
    append_null();
    return;
  }
  append();
  int64_t off, len;
  const Array* values;
  switch (array.type_id()) {
    case Type::List:
    case Type::Map: {
      auto& l = array.as<ListArray>();
      off = l.value_offset(i), len = l.value_length(i), values = l.values().get();
      break;
    }
    case Type::LargeList: {
      auto& l = array.as<LargeListArray>();
      off = l.value_offset(i), len = l.value_length(i), values = l.values().get();
      break;
    }
    case Type::FixedSizeList: {
      auto& l = array.as<FixedSizeListArray>();
      off = l.value_offset(i), len = l.list_size(), values = l.values().get();
      break;
    }
    case Type::ListView:
    case Type::LargeListView: {
      auto& l = array.as<ListViewArray>();
      off = l.value_offset(i), len = l.value_length(i), values = l.values().get();
      break;
    }
    default:
      fail_invalid("cannot append {} to a {} builder", array.type()->to_string(), type_->to_string());
  }
  value_builder_->append_range(*values, off, len);
}

template <class OffsetT>
ArrayDataPtr BaseListBuilder<OffsetT>::finish_data() {
  int64_t len = length_, nulls;
  auto v = take_validity(&nulls);
  offsets_.append_value(static_cast<OffsetT>(value_builder_->length()));
  auto child = value_builder_->finish_data();
  return ArrayData::make(type_, len, {v, offsets_.finish()}, {child}, nulls);
}

template class BaseListBuilder<int32_t>;
template class BaseListBuilder<int64_t>;

FixedSizeListBuilder::FixedSizeListBuilder(std::unique_ptr<ArrayBuilder> value_builder, int32_t list_size)
    : ArrayBuilder(fixed_size_list(value_builder->type(), list_size)),
      size_(list_size),
      value_builder_(std::move(value_builder)) {}

FixedSizeListBuilder::FixedSizeListBuilder(DataTypePtr type, std::unique_ptr<ArrayBuilder> value_builder)
    : ArrayBuilder(std::move(type)), size_(type_->list_size()), value_builder_(std::move(value_builder)) {
  if (type_->id() != Type::FixedSizeList || !type_->value_field()->type()->equals(*value_builder_->type())) {
    fail_invalid("a fixed-size list builder of {} values cannot build {}", value_builder_->type()->to_string(),
                 type_->to_string());
  }
}

void FixedSizeListBuilder::append_null() {
  value_builder_->append_nulls(size_);
  append_validity(false);
}

void FixedSizeListBuilder::append_from(const Array& array, int64_t i) {
  if (array.is_null(i)) {
    append_null();
    return;
  }
  auto& l = array.as<FixedSizeListArray>();
  if (l.list_size() != size_)
    fail_invalid("cannot append {} to a {} builder", l.type()->to_string(), type_->to_string());
  append();
  value_builder_->append_range(*l.values(), l.value_offset(i), size_);
}

ArrayDataPtr FixedSizeListBuilder::finish_data() {
  int64_t len = length_, nulls;
  auto v = take_validity(&nulls);
  auto child = value_builder_->finish_data();
  if (child->length != len * size_) {
    fail_invalid("FixedSizeList({}) builder holds {} values for {} rows", size_, child->length, len);
  }
  return ArrayData::make(type_, len, {v}, {child}, nulls);
}

StructBuilder::StructBuilder(DataTypePtr type, std::vector<std::unique_ptr<ArrayBuilder>> field_builders)
    : ArrayBuilder(std::move(type)), children_(std::move(field_builders)) {
  if (static_cast<int>(children_.size()) != type_->num_fields()) {
    fail_invalid("{} needs {} member builders, got {}", type_->to_string(), type_->num_fields(), children_.size());
  }
}

StructBuilder::StructBuilder(DataTypePtr type) : ArrayBuilder(std::move(type)) {
  for (auto& f : type_->fields()) children_.push_back(make_builder(f->type()));
}

void StructBuilder::append_null() {
  for (auto& c : children_) c->append_null();
  append_validity(false);
}

void StructBuilder::append_from(const Array& array, int64_t i) {
  auto& s = array.as<StructArray>();
  if (s.num_fields() != num_fields())
    fail_invalid("cannot append {} to a {} builder", s.type()->to_string(), type_->to_string());
  for (int k = 0; k < num_fields(); ++k) {
    children_[static_cast<size_t>(k)]->append_from(*s.fields_unsliced()[static_cast<size_t>(k)], s.offset() + i);
  }
  append_validity(s.is_valid(i));
}

ArrayDataPtr StructBuilder::finish_data() {
  int64_t len = length_, nulls;
  auto v = take_validity(&nulls);
  std::vector<ArrayDataPtr> kids;
  for (size_t k = 0; k < children_.size(); ++k) {
    kids.push_back(children_[k]->finish_data());
    if (kids.back()->length != len) {
      fail_invalid("struct member '{}' has {} values for {} rows", type_->field(static_cast<int>(k))->name(),
                   kids.back()->length, len);
    }
  }
  return ArrayData::make(type_, len, {v}, std::move(kids), nulls);
}

MapBuilder::MapBuilder(std::unique_ptr<ArrayBuilder> key_builder, std::unique_ptr<ArrayBuilder> item_builder,
                       bool keys_sorted)
    : ArrayBuilder(map(key_builder->type(), item_builder->type(), keys_sorted)),
      key_builder_(std::move(key_builder)),
      item_builder_(std::move(item_builder)) {}

MapBuilder::MapBuilder(DataTypePtr map_type)
    : ArrayBuilder(std::move(map_type)),
      key_builder_(make_builder(type_->key_field()->type())),
      item_builder_(make_builder(type_->item_field()->type())) {}

void MapBuilder::append() {
  if (key_builder_->length() != item_builder_->length()) {
    fail_invalid("map builder holds {} keys and {} items", key_builder_->length(), item_builder_->length());
  }
  offsets_.append_value(static_cast<int32_t>(key_builder_->length()));
  append_validity(true);
}

void MapBuilder::append_null() {
  offsets_.append_value(static_cast<int32_t>(key_builder_->length()));
  append_validity(false);
}

void MapBuilder::append_from(const Array& array, int64_t i) {
  if (array.is_null(i)) {
    append_null();
    return;
  }
  auto& m = array.as<MapArray>();
  int64_t off = m.value_offset(i), len = m.value_length(i);
  append();
  key_builder_->append_range(*m.keys(), off, len);
  item_builder_->append_range(*m.items(), off, len);
}

ArrayDataPtr MapBuilder::finish_data() {
  int64_t len = length_, nulls;
  auto v = take_validity(&nulls);
  int64_t n = key_builder_->length();
  if (n != item_builder_->length()) fail_invalid("map builder holds {} keys and {} items", n, item_builder_->length());
  offsets_.append_value(static_cast<int32_t>(n));
  auto keys = key_builder_->finish_data();
  auto items = item_builder_->finish_data();
  auto entries = ArrayData::make(type_->value_field()->type(), n, {nullptr}, {keys, items}, 0);
  return ArrayData::make(type_, len, {v, offsets_.finish()}, {entries}, nulls);
}

// ---- Dictionary

struct DictionaryBuilder::State {
  std::unique_ptr<ArrayBuilder> values;
  std::unique_ptr<ArrayBuilder> indices;
  std::unordered_map<std::string, int64_t> positions;
  std::string key;
};

DictionaryBuilder::DictionaryBuilder(DataTypePtr dictionary_type)
    : ArrayBuilder(std::move(dictionary_type)), state_(std::make_unique<State>()) {
  if (type_->id() != Type::Dictionary) fail_invalid("not a dictionary type: {}", type_->to_string());
  state_->values = make_builder(type_->value_type());
  state_->indices = make_builder(type_->index_type());
}

DictionaryBuilder::~DictionaryBuilder() = default;

void DictionaryBuilder::append_null() {
  state_->indices->append_null();
  ++length_;
  ++null_count_;
}

void DictionaryBuilder::append_from(const Array& values, int64_t i) {
  const Array* src = &values;
  int64_t row = i;
  if (values.type_id() == Type::Dictionary) {
    if (values.is_null(i)) return append_null();
    auto& d = values.as<DictionaryArray>();
    src = d.dictionary().get();
    row = d.index(i);
  }
  if (src->is_null(row)) return append_null();
  // Values are identified by their bytes (fixed-width and binary values) or, for
  // nested values, by their display text, which is exact.
  std::string key;
  const DataType& vt = *src->type();
  if (is_string_like(vt.id()) || vt.id() == Type::Binary || vt.id() == Type::LargeBinary ||
      vt.id() == Type::BinaryView) {
    switch (vt.id()) {
      case Type::LargeUtf8:
      case Type::LargeBinary:
        key = src->as<LargeStringArray>().value(row);
        break;
      case Type::Utf8View:
      case Type::BinaryView:
        key = src->as<BinaryViewArray>().value(row);
        break;
      default:
        key = src->as<StringArray>().value(row);
    }
  } else if (vt.id() != Type::Boolean && vt.byte_size() > 0) {
    int w = vt.byte_size();
    key.assign(reinterpret_cast<const char*>(src->data()->buffers[1]->data()) + (src->offset() + row) * w,
               static_cast<size_t>(w));
  } else {
    key = src->slice(row, 1)->to_string();
  }
  auto [it, inserted] = state_->positions.emplace(std::move(key), state_->values->length());
  if (inserted) state_->values->append_from(*src, row);
  int64_t idx = it->second;
  auto* ib = state_->indices.get();
  switch (type_->index_type()->id()) {
    case Type::Int8:
      static_cast<Int8Builder*>(ib)->append(static_cast<int8_t>(idx));
      break;
    case Type::UInt8:
      static_cast<UInt8Builder*>(ib)->append(static_cast<uint8_t>(idx));
      break;
    case Type::Int16:
      static_cast<Int16Builder*>(ib)->append(static_cast<int16_t>(idx));
      break;
    case Type::UInt16:
      static_cast<UInt16Builder*>(ib)->append(static_cast<uint16_t>(idx));
      break;
    case Type::Int32:
      static_cast<Int32Builder*>(ib)->append(static_cast<int32_t>(idx));
      break;
    case Type::UInt32:
      static_cast<UInt32Builder*>(ib)->append(static_cast<uint32_t>(idx));
      break;
    case Type::Int64:
      static_cast<Int64Builder*>(ib)->append(idx);
      break;
    default:
      static_cast<UInt64Builder*>(ib)->append(static_cast<uint64_t>(idx));
      break;
  }
  ++length_;
}

ArrayDataPtr DictionaryBuilder::finish_data() {
  auto idx = state_->indices->finish_data();
  idx->type = type_;
  idx->dictionary = state_->values->finish_data();
  state_->positions.clear();
  length_ = null_count_ = 0;
  return idx;
}

// ---- make_builder

std::unique_ptr<ArrayBuilder> make_builder(const DataTypePtr& type) {
  switch (type->id()) {
    case Type::Null:
      return std::make_unique<NullBuilder>();
    case Type::Boolean:
      return std::make_unique<BooleanBuilder>();
    case Type::Int8:
      return std::make_unique<Int8Builder>(type);
    case Type::Int16:
      return std::make_unique<Int16Builder>(type);
    case Type::Int32:
    case Type::Date32:
    case Type::Time32:
    case Type::Decimal32:
      return std::make_unique<Int32Builder>(type);
    case Type::Int64:
    case Type::Date64:
    case Type::Time64:
    case Type::Timestamp:
    case Type::Duration:
    case Type::Decimal64:
      return std::make_unique<Int64Builder>(type);
    case Type::UInt8:
      return std::make_unique<UInt8Builder>(type);
    case Type::UInt16:
    case Type::Float16:
      return std::make_unique<UInt16Builder>(type);
    case Type::UInt32:
      return std::make_unique<UInt32Builder>(type);
    case Type::UInt64:
      return std::make_unique<UInt64Builder>(type);
    case Type::Float32:
      return std::make_unique<Float32Builder>(type);
    case Type::Float64:
      return std::make_unique<Float64Builder>(type);
    case Type::Decimal128:
      return std::make_unique<Decimal128Builder>(type);
    case Type::Decimal256:
    case Type::Interval:
      return std::make_unique<FixedWidthBuilder>(type);
    case Type::FixedSizeBinary:
      return std::make_unique<FixedSizeBinaryBuilder>(type);
    case Type::Utf8:
      return std::make_unique<StringBuilder>();
    case Type::Binary:
      return std::make_unique<BinaryBuilder>();
    case Type::LargeUtf8:
      return std::make_unique<LargeStringBuilder>();
    case Type::LargeBinary:
      return std::make_unique<LargeBinaryBuilder>();
    case Type::List:
      return std::make_unique<ListBuilder>(type, make_builder(type->value_field()->type()));
    case Type::LargeList:
      return std::make_unique<LargeListBuilder>(type, make_builder(type->value_field()->type()));
    case Type::FixedSizeList:
      return std::make_unique<FixedSizeListBuilder>(type, make_builder(type->value_field()->type()));
    case Type::Struct:
      return std::make_unique<StructBuilder>(type);
    case Type::Map:
      return std::make_unique<MapBuilder>(type);
    case Type::Dictionary:
      return std::make_unique<DictionaryBuilder>(type);
    default:
      fail_not_implemented("builder for {}", type->to_string());
  }
}

}  // namespace arrow

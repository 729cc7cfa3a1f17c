#pragma once

// Builders: append values row by row (or in bulk), then finish() into an immutable
// array; finish() resets the builder for reuse.
//
//   arrow::Int32Builder b;
//   b.append(1); b.append_null(); b.append_values(std::vector<int32_t>{2, 3});
//   arrow::ArrayPtr a = b.finish();
//
// Nested builders own their child builders: ListBuilder(value builder) with append()
// to open a row then values appended to value_builder(); StructBuilder(type, member
// builders) with append() and each member appended once per row; MapBuilder(key,
// item builders). make_builder(type) gives a builder for any buildable type.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "platform/arrow/array.h"
#include "platform/arrow/buffer.h"
#include "platform/arrow/type.h"

namespace arrow {

class ArrayBuilder {
 public:
  explicit ArrayBuilder(DataTypePtr type) : type_(std::move(type)) {}
  virtual ~ArrayBuilder() = default;
  ArrayBuilder(const ArrayBuilder&) = delete;
  ArrayBuilder& operator=(const ArrayBuilder&) = delete;

  const DataTypePtr& type() const { return type_; }
  int64_t length() const { return length_; }
  int64_t null_count() const { return null_count_; }

  virtual void append_null() = 0;
  virtual void append_nulls(int64_t n) {
    for (int64_t i = 0; i < n; ++i) append_null();
  }
  virtual void reserve(int64_t) {}
  // Appends row i of `array` (of this builder's type).
  virtual void append_from(const Array& array, int64_t i) = 0;
  // Appends rows [offset, offset + length) of `array`.
  virtual void append_range(const Array& array, int64_t offset, int64_t length) {
    for (int64_t i = 0; i < length; ++i) append_from(array, offset + i);
  }
  ArrayPtr finish() { return make_array(finish_data()); }
  virtual ArrayDataPtr finish_data() = 0;

 protected:
  void append_validity(bool valid) {
    validity_.append(valid);
    ++length_;
    if (!valid) ++null_count_;
  }
  void append_validity_n(int64_t n, bool valid);
  // The validity of rows [offset, offset + length) of `array`.
  void append_validity_range(const Array& array, int64_t offset, int64_t length);
  // The validity buffer (null when nothing is null) and a reset of the counters.
  BufferPtr take_validity(int64_t* null_count);

  DataTypePtr type_;
  BitmapBuilder validity_;
  int64_t length_ = 0;
  int64_t null_count_ = 0;
};

// A builder for the type: NumericBuilder<C type> for integers, floats (Float16 as
// uint16_t bits), Decimal32/64 and the temporal types; Decimal128Builder;
// FixedWidthBuilder for Decimal256 and intervals; StringBuilder, BinaryBuilder,
// LargeStringBuilder, LargeBinaryBuilder, FixedSizeBinaryBuilder; ListBuilder,
// LargeListBuilder, FixedSizeListBuilder, StructBuilder, MapBuilder with builders of
// their members made the same way; DictionaryBuilder.
std::unique_ptr<ArrayBuilder> make_builder(const DataTypePtr& type);

class NullBuilder : public ArrayBuilder {
 public:
  NullBuilder() : ArrayBuilder(arrow::null()) {}
  void append_null() override {
    ++length_;
    ++null_count_;
  }
  void append_nulls(int64_t n) override {
    length_ += n;
    null_count_ += n;
  }
  void append_from(const Array&, int64_t) override { append_null(); }
  ArrayDataPtr finish_data() override;
};

class BooleanBuilder : public ArrayBuilder {
 public:
  BooleanBuilder() : ArrayBuilder(arrow::boolean()) {}
  void append(bool v) {
    values_.append(v);
    append_validity(true);
  }
  void append_option(std::optional<bool> v) { v ? append(*v) : append_null(); }
  void append_null() override {
    values_.append(false);
    append_validity(false);
  }
  void append_nulls(int64_t n) override;
  void reserve(int64_t n) override;
  void append_from(const Array& array, int64_t i) override;
  void append_range(const Array& array, int64_t offset, int64_t length) override;
  ArrayDataPtr finish_data() override;

 private:
  BitmapBuilder values_;
};

template <class T>
class NumericBuilder : public ArrayBuilder {
 public:
  using value_type = T;
  // The type must have values of C type T; absent: the natural type of T.
  explicit NumericBuilder(DataTypePtr type = nullptr);
  void append(T v) {
    values_.append_value(v);
    append_validity(true);
  }
  void append_option(std::optional<T> v) { v ? append(*v) : append_null(); }
  void append_values(std::span<const T> vs);
  void append_values(const std::vector<T>& vs) { append_values(std::span<const T>(vs)); }
  void append_null() override {
    values_.append_value(T{});
    append_validity(false);
  }
  void append_nulls(int64_t n) override;
  void reserve(int64_t n) override;
  void append_from(const Array& array, int64_t i) override;
  void append_range(const Array& array, int64_t offset, int64_t length) override;
  ArrayDataPtr finish_data() override;

 private:
  BufferBuilder values_;
};

using Int8Builder = NumericBuilder<int8_t>;
using Int16Builder = NumericBuilder<int16_t>;
using Int32Builder = NumericBuilder<int32_t>;
using Int64Builder = NumericBuilder<int64_t>;
using UInt8Builder = NumericBuilder<uint8_t>;
using UInt16Builder = NumericBuilder<uint16_t>;
using UInt32Builder = NumericBuilder<uint32_t>;
using UInt64Builder = NumericBuilder<uint64_t>;
using Float32Builder = NumericBuilder<float>;
using Float64Builder = NumericBuilder<double>;

// Builders of types that share a C type with another; each fixes its own type.
class Float16Builder : public NumericBuilder<uint16_t> {
 public:
  Float16Builder() : NumericBuilder(float16()) {}
};
class Date32Builder : public NumericBuilder<int32_t> {
 public:
  Date32Builder() : NumericBuilder(date32()) {}
};
class Date64Builder : public NumericBuilder<int64_t> {
 public:
  Date64Builder() : NumericBuilder(date64()) {}
};
class Time32Builder : public NumericBuilder<int32_t> {
 public:
  explicit Time32Builder(TimeUnit unit) : NumericBuilder(time32(unit)) {}
};
class Time64Builder : public NumericBuilder<int64_t> {
 public:
  explicit Time64Builder(TimeUnit unit) : NumericBuilder(time64(unit)) {}
};
class TimestampBuilder : public NumericBuilder<int64_t> {
 public:
  explicit TimestampBuilder(TimeUnit unit, std::optional<std::string> tz = std::nullopt)
      : NumericBuilder(timestamp(unit, std::move(tz))) {}
};
class DurationBuilder : public NumericBuilder<int64_t> {
 public:
  explicit DurationBuilder(TimeUnit unit) : NumericBuilder(duration(unit)) {}
};
class Decimal32Builder : public NumericBuilder<int32_t> {
 public:
  Decimal32Builder(int32_t precision, int32_t scale) : NumericBuilder(decimal32(precision, scale)) {}
};
class Decimal64Builder : public NumericBuilder<int64_t> {
 public:
  Decimal64Builder(int32_t precision, int32_t scale) : NumericBuilder(decimal64(precision, scale)) {}
};

// Decimal128 (values are unscaled integers) and, with 32-byte values, Decimal256;
// also the interval types through append_bytes.
class FixedWidthBuilder : public ArrayBuilder {
 public:
  explicit FixedWidthBuilder(DataTypePtr type);
  // Appends one value of byte_size() raw little-endian bytes.
  void append_bytes(const void* bytes) {
    values_.append(bytes, width_);
    append_validity(true);
  }
  void append_null() override {
    values_.append_zeros(width_);
    append_validity(false);
  }
  void append_nulls(int64_t n) override;
  void reserve(int64_t n) override { values_.reserve(n * width_); }
  void append_from(const Array& array, int64_t i) override;
  void append_range(const Array& array, int64_t offset, int64_t length) override;
  ArrayDataPtr finish_data() override;

 protected:
  int32_t width_;
  BufferBuilder values_;
};

class Decimal128Builder : public FixedWidthBuilder {
 public:
  Decimal128Builder(int32_t precision, int32_t scale) : FixedWidthBuilder(decimal128(precision, scale)) {}
  explicit Decimal128Builder(DataTypePtr type) : FixedWidthBuilder(std::move(type)) {}
  void append(Int128 v) { append_bytes(&v); }
  void append_option(std::optional<Int128> v) { v ? append(*v) : append_null(); }
};

class Decimal256Builder : public FixedWidthBuilder {
 public:
  Decimal256Builder(int32_t precision, int32_t scale) : FixedWidthBuilder(decimal256(precision, scale)) {}
  // Sign-extends a 128-bit value.
  void append(Int128 v);
};

class FixedSizeBinaryBuilder : public FixedWidthBuilder {
 public:
  explicit FixedSizeBinaryBuilder(int32_t byte_width) : FixedWidthBuilder(fixed_size_binary(byte_width)) {}
  explicit FixedSizeBinaryBuilder(DataTypePtr type) : FixedWidthBuilder(std::move(type)) {}
  // `value` must be byte_width() bytes long.
  void append(std::string_view value);
  int32_t byte_width() const { return width_; }
};

template <class OffsetT>
class BaseBinaryBuilder : public ArrayBuilder {
 public:
  explicit BaseBinaryBuilder(DataTypePtr type);
  void append(std::string_view v) {
    data_.append(v.data(), static_cast<int64_t>(v.size()));
    offsets_.append_value(static_cast<OffsetT>(data_.size()));
    append_validity(true);
  }
  void append(std::span<const uint8_t> v) {
    append(std::string_view(reinterpret_cast<const char*>(v.data()), v.size()));
  }
  void append_option(std::optional<std::string_view> v) { v ? append(*v) : append_null(); }
  // Appends a value of `n` bytes that `fill(char*)` writes in place (no copy of it
  // is made first).
  template <class F>
  void append_filled(int64_t n, F&& fill) {
    int64_t at = data_.size();
    data_.resize(at + n);
    fill(reinterpret_cast<char*>(data_.data() + at));
    offsets_.append_value(static_cast<OffsetT>(data_.size()));
    append_validity(true);
  }
  void append_null() override {
    offsets_.append_value(static_cast<OffsetT>(data_.size()));
    append_validity(false);
  }
  void append_nulls(int64_t n) override;
  void reserve(int64_t n) override { offsets_.reserve((n + 1) * static_cast<int64_t>(sizeof(OffsetT))); }
  void reserve_data(int64_t bytes) { data_.reserve(bytes); }
  int64_t value_data_length() const { return data_.size(); }
  void append_from(const Array& array, int64_t i) override;
  void append_range(const Array& array, int64_t offset, int64_t length) override;
  ArrayDataPtr finish_data() override;

 private:
  BufferBuilder offsets_;
  BufferBuilder data_;
};

class StringBuilder : public BaseBinaryBuilder<int32_t> {
 public:
  StringBuilder() : BaseBinaryBuilder(utf8()) {}
};
class BinaryBuilder : public BaseBinaryBuilder<int32_t> {
 public:
  BinaryBuilder() : BaseBinaryBuilder(binary()) {}
};
class LargeStringBuilder : public BaseBinaryBuilder<int64_t> {
 public:
  LargeStringBuilder() : BaseBinaryBuilder(large_utf8()) {}
};
class LargeBinaryBuilder : public BaseBinaryBuilder<int64_t> {
 public:
  LargeBinaryBuilder() : BaseBinaryBuilder(large_binary()) {}
};

// List, LargeList and Map rows over a child builder.
template <class OffsetT>
class BaseListBuilder : public ArrayBuilder {
 public:
  // The list type is made from the value builder's type, element field "item" (nullable).
  explicit BaseListBuilder(std::unique_ptr<ArrayBuilder> value_builder);
  // With a given list (or map) type.
  BaseListBuilder(DataTypePtr type, std::unique_ptr<ArrayBuilder> value_builder);
  // Opens a new valid row; append its elements to value_builder() afterwards.
  void append() {
    offsets_.append_value(static_cast<OffsetT>(value_builder_->length()));
    append_validity(true);
  }
  void append_null() override {
    offsets_.append_value(static_cast<OffsetT>(value_builder_->length()));
    append_validity(false);
  }
  // An empty valid row counts as append() with no elements.
  ArrayBuilder* value_builder() const { return value_builder_.get(); }
  void append_from(const Array& array, int64_t i) override;
  ArrayDataPtr finish_data() override;

 protected:
  BufferBuilder offsets_;
  std::unique_ptr<ArrayBuilder> value_builder_;
};

using ListBuilder = BaseListBuilder<int32_t>;
using LargeListBuilder = BaseListBuilder<int64_t>;

class FixedSizeListBuilder : public ArrayBuilder {
 public:
  FixedSizeListBuilder(std::unique_ptr<ArrayBuilder> value_builder, int32_t list_size);
  FixedSizeListBuilder(DataTypePtr type, std::unique_ptr<ArrayBuilder> value_builder);
  // Marks a valid row; append exactly list_size() values to value_builder().
  void append() { append_validity(true); }
  // A null row; its list_size() child slots are appended as nulls here.
  void append_null() override;
  ArrayBuilder* value_builder() const { return value_builder_.get(); }
  int32_t list_size() const { return size_; }
  void append_from(const Array& array, int64_t i) override;
  ArrayDataPtr finish_data() override;

 private:
  int32_t size_;
  std::unique_ptr<ArrayBuilder> value_builder_;
};

class StructBuilder : public ArrayBuilder {
 public:
  // One builder per member of the struct type, in order.
  StructBuilder(DataTypePtr type, std::vector<std::unique_ptr<ArrayBuilder>> field_builders);
  // Builders for every member made with make_builder().
  explicit StructBuilder(DataTypePtr type);
  // Marks a valid row; append one value to every field builder.
  void append() { append_validity(true); }
  // A null row; a null is appended to every member here.
  void append_null() override;
  ArrayBuilder* field_builder(int i) const { return children_[static_cast<size_t>(i)].get(); }
  int num_fields() const { return static_cast<int>(children_.size()); }
  void append_from(const Array& array, int64_t i) override;
  ArrayDataPtr finish_data() override;

 private:
  std::vector<std::unique_ptr<ArrayBuilder>> children_;
};

class MapBuilder : public ArrayBuilder {
 public:
  MapBuilder(std::unique_ptr<ArrayBuilder> key_builder, std::unique_ptr<ArrayBuilder> item_builder,
             bool keys_sorted = false);
  explicit MapBuilder(DataTypePtr map_type);
  // Opens a new valid row; append its keys and items (the same number of each).
  void append();
  void append_null() override;
  ArrayBuilder* key_builder() const { return key_builder_.get(); }
  ArrayBuilder* item_builder() const { return item_builder_.get(); }
  void append_from(const Array& array, int64_t i) override;
  ArrayDataPtr finish_data() override;

 private:
  BufferBuilder offsets_;
  std::unique_ptr<ArrayBuilder> key_builder_;
  std::unique_ptr<ArrayBuilder> item_builder_;
};

// Dictionary arrays from plain values: each distinct value is stored once.
class DictionaryBuilder : public ArrayBuilder {
 public:
  explicit DictionaryBuilder(DataTypePtr dictionary_type);
  ~DictionaryBuilder() override;
  // Appends row i of a plain array of the value type.
  void append_from(const Array& values, int64_t i) override;
  void append_null() override;
  ArrayDataPtr finish_data() override;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace arrow

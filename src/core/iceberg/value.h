#pragma once

// Single values in Iceberg manifests: column bounds in Iceberg's single-value binary
// form (little-endian numbers, IEEE 754 floats, UTF-8 text, one byte for booleans)
// and partition datums of the manifests' Avro records.

#include <optional>
#include <string>
#include <string_view>

#include "core/metadata/manifest_value.h"

namespace avro {
class Value;
}
namespace json {
class Value;
}

namespace vedirivire::core::iceberg::value {

// The bound bytes of a value; none for null.
std::optional<std::string> bound_to_bytes(const metadata::ManifestValue& value);

// The value of bound bytes of a column of Iceberg type `type` (a type name, or an
// object whose "type" is one): int and date read 4 bytes, long and timestamps 8,
// float 4, double 8 (null when fewer bytes are given); boolean the first byte (null
// when empty); string, binary, fixed and uuid their text (base64 when the bytes are
// not UTF-8). Other types go to decode_bound without a name.
metadata::ManifestValue bound_from_bytes(const ::json::Value& type, std::string_view bytes);

// By name as bound_from_bytes; without one by length: 4 or 8 bytes give a 64-bit
// integer (4 bytes sign-extended), any other length text.
metadata::ManifestValue decode_bound(std::string_view bytes, std::optional<std::string_view> type = std::nullopt);

// A partition datum as JSON: unions are looked through, numbers and text kept,
// bytes and fixed values as the text of their bytes, enums as their symbol;
// non-finite floats and every other kind (records, arrays, maps) null.
::json::Value avro_to_json(const avro::Value& datum);

// The standard base64 text of bytes that are not UTF-8, else the bytes.
std::string text_form(std::string_view bytes);

}  // namespace vedirivire::core::iceberg::value

/*
 * Answers the JSON functions of SQL one row at a time: the arguments become columns of equal
 * length, the document text is parsed, and the parsed value is searched or described. A null
 * argument, or one that is not Utf8, gives a null row in all of them. Invalid JSON in the document
 * gives false in the boolean functions and null in the others. No parsed document is kept between
 * rows, so each row is independent, but a document nested too deeply ends the whole call.
 */
#include "core/sql/udf/json.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <typeinfo>

#include "core/sql/udf/own_function.h"
#include "platform/arrow/builder.h"
#include "platform/base/error.h"
#include "platform/engine/common/debug_form.h"
#include "platform/json/json.h"
#include "platform/json/reader.h"

namespace vedirivire::core::sql::udf::json {
namespace {

// Row `row` of an argument column; none when null or not a Utf8 column.
std::optional<std::string_view> text_at(const arrow::Array& column, std::int64_t row) {
  // The signatures take arguments of whatever type, so this test is what keeps the cast below
  // valid. A number column therefore reads as null throughout instead of raising an error.
  if (column.type_id() != arrow::Type::Utf8 || column.is_null(row)) return std::nullopt;
  return static_cast<const arrow::StringArray&>(column).value(row);
}

// The document of a text; none when it is not valid JSON (a row answer, not an error).
// A text nested deeper than the reader reads fails the call: it may be valid JSON,
// and neither NULL nor false would be its answer.
std::optional<::json::Value> parse_document(std::string_view text) {
  try {
    return ::json::parse(text);
  } catch (const base::Error& e) {
    // The reader's error is told apart by its wording alone. If that wording changes, texts nested
    // too deeply would count as invalid JSON and answer null or false.
    if (e.text().find("recursion limit exceeded") != std::string::npos) {
      base::fail("JSON input is nested deeper than {} levels", ::json::kMaxDepth);
    }
    return std::nullopt;
  }
}

// Every argument as a column of the batch's row count; constants are repeated.
arrow::ArrayVector argument_columns(const engine::ScalarFunctionArgs& args) {
  // Lets the row loops index each argument alike, whether it was a column or a constant. The
  // returned arrays must outlive the text views taken from them.
  arrow::ArrayVector out;
  out.reserve(args.args.size());
  for (const auto& a : args.args) out.push_back(a.to_array(args.number_rows));
  return out;
}

const char* kind_name(const ::json::Value& v) {
  switch (v.kind()) {
    case ::json::Value::Kind::Null:
      return "null";
    case ::json::Value::Kind::Bool:
      return "boolean";
    // The reader's three number kinds are one type in JSON, so 1, -1 and 1.5 all answer "number".
    case ::json::Value::Kind::UInt:
    case ::json::Value::Kind::Int:
    case ::json::Value::Kind::Float:
      return "number";
    case ::json::Value::Kind::String:
      return "string";
    case ::json::Value::Kind::Array:
      return "array";
    case ::json::Value::Kind::Object:
      return "object";
  }
  return "null";
}

// Shared by the JSON functions: a fixed name and signature, immutable; two values
// of one type are the same function.
class JsonFunction : public engine::ScalarUDF {
 public:
  JsonFunction(std::string name, std::string_view type_name, engine::Signature signature)
      : name_(std::move(name)),
        type_name_(type_name),
        type_path_(own_type_path("json", type_name)),
        signature_(std::move(signature)) {}
  std::string name() const override { return name_; }
  const engine::Signature& signature() const override { return signature_; }
  // Enough for a type registered under one name; a type registered more than once must override
  // this and hash_value together.
  bool equals(const engine::ScalarUDF& other) const override { return typeid(*this) == typeid(other); }
  // Built from the type alone, in step with equals: equal functions must have equal hashes.
  std::size_t hash_value() const override { return own_type_hash(typeid(*this).hash_code(), type_path_); }
  void fmt_debug(engine::DebugWriter& w) const override {
    engine::DebugStruct s(w, type_name_);
    debug_fields(s);
    s.field("signature", [&](engine::DebugWriter& inner) { signature_.fmt_debug(inner); }).finish();
  }

 protected:
  // The fields a type shows before its signature.
  virtual void debug_fields(engine::DebugStruct&) const {}

 private:
  std::string name_;
  std::string type_name_;
  std::string type_path_;
  engine::Signature signature_;
};

// The boolean functions of a document and one more text argument: null when either
// is absent, false for invalid JSON, else `answer`.
template <class Answer>
engine::ColumnarValue boolean_of_two(const engine::ScalarFunctionArgs& args, Answer answer) {
  // `answer` gets the parsed document and the raw second text, and runs only when the document is
  // valid. It parses the second text itself if it needs to.
  auto columns = argument_columns(args);
  arrow::BooleanBuilder out;
  out.reserve(args.number_rows);
  for (std::int64_t r = 0; r < args.number_rows; ++r) {
    auto doc = text_at(*columns.at(0), r);
    auto other = text_at(*columns.at(1), r);
    // Nulls are settled before parsing, so a row without a second argument is null even if its
    // document is invalid or nested too deeply.
    if (!doc || !other) {
      out.append_null();
      continue;
    }
    auto parsed = parse_document(*doc);
    out.append(parsed ? answer(*parsed, *other) : false);
  }
  return out.finish();
}

// The first argument is the document and each further one is a key, one step deeper into it.
class JsonExtractPathUDF final : public JsonFunction {
 public:
  JsonExtractPathUDF(std::string name, bool as_text)
      : JsonFunction(std::move(name), "JsonExtractPathUDF", engine::Signature::variadic_any()), as_text_(as_text) {}
  arrow::DataTypePtr return_type(const std::vector<arrow::DataTypePtr>&) const override { return arrow::utf8(); }

  // The two names differ in what they return, so both the name and the text flag
  // take part (a plan must never take one call for the other).
  bool equals(const engine::ScalarUDF& other) const override {
    // Comparing types as the base does would make json_extract_path and json_extract_path_text
    // equal, since both are this class.
    const auto* o = dynamic_cast<const JsonExtractPathUDF*>(&other);
    return o != nullptr && o->as_text_ == as_text_ && o->name() == name();
  }
  std::size_t hash_value() const override {
    // The base hash is the same for both names, so the name and the flag are mixed in, matching
    // the fields that equals compares.
    return JsonFunction::hash_value() ^ (std::hash<std::string>{}(name()) * 31 + (as_text_ ? 1 : 0));
  }
  void debug_fields(engine::DebugStruct& s) const override {
    s.field("name", engine::debug_quoted(name())).field("as_text", engine::debug_bool(as_text_));
  }

  engine::ColumnarValue invoke(const engine::ScalarFunctionArgs& args) const override {
    const std::int64_t n = args.number_rows;
    arrow::StringBuilder out;
    out.reserve(n);
    out.reserve_data(16 * n);
    // The variadic signature lets a call without arguments come this far. Without this exit,
    // columns.size() - 1 would wrap around to a huge path length.
    if (args.args.empty()) {
      out.append_nulls(n);
      return out.finish();
    }
    auto columns = argument_columns(args);
    // Reused for all rows. A missing key stops the filling early and leaves older keys in the
    // later slots, which does no harm because such a row is skipped before the path is used.
    std::vector<JsonPathSegment> path(columns.size() - 1);
    for (std::int64_t r = 0; r < n; ++r) {
      bool absent = false;
      for (std::size_t k = 1; k < columns.size() && !absent; ++k) {
        auto key = text_at(*columns[k], r);
        if (key) {
          // The key is taken whole and not passed through parse_json_path, unlike the path
          // argument of json_path_exists and json_path_query.
          path[k - 1] = JsonPathSegment::make_key(std::string(*key));
        } else {
          absent = true;
        }
      }
      auto doc = text_at(*columns[0], r);
      if (absent || !doc) {
        out.append_null();
        continue;
      }
      auto parsed = parse_document(*doc);
      if (!parsed) {
        out.append_null();
        continue;
      }
      auto found = select_json_path(*parsed, path);
      // Only the first match counts. For {"a":"x"} and the key a, json_extract_path gives "x" with
      // its quotes and json_extract_path_text gives x without them. A JSON null that is found is
      // not a string, so under both names it comes out as JSON text, not as an SQL null.
      if (found.empty()) {
        out.append_null();
      } else if (as_text_ && found[0]->is_string()) {
        out.append(found[0]->as_string());
      } else {
        out.append(::json::to_compact(*found[0]));
      }
    }
    return out.finish();
  }

 private:
  bool as_text_;
};

class JsonContainsUDF final : public JsonFunction {
 public:
  JsonContainsUDF() : JsonFunction("json_contains", "JsonContainsUDF", engine::Signature::any(2)) {}
  arrow::DataTypePtr return_type(const std::vector<arrow::DataTypePtr>&) const override { return arrow::boolean(); }
  engine::ColumnarValue invoke(const engine::ScalarFunctionArgs& args) const override {
    return boolean_of_two(args, [](const ::json::Value& doc, std::string_view candidate) {
      auto wanted = parse_document(candidate);
      // A candidate that is not valid JSON makes the answer false, not null; a plain word must
      // carry its JSON quotes to count as a string.
      return wanted && json_value_contains(doc, *wanted);
    });
  }
};

class JsonExistsUDF final : public JsonFunction {
 public:
  JsonExistsUDF() : JsonFunction("json_exists", "JsonExistsUDF", engine::Signature::any(2)) {}
  arrow::DataTypePtr return_type(const std::vector<arrow::DataTypePtr>&) const override { return arrow::boolean(); }
  engine::ColumnarValue invoke(const engine::ScalarFunctionArgs& args) const override {
    return boolean_of_two(args, [](const ::json::Value& doc, std::string_view key) {
      // Looks at the top level only. An object is asked for a member of that name, whatever its
      // value; an array matches on string elements, so ["a"] has a but [1] does not have 1. Other
      // documents answer false.
      if (doc.is_object()) return doc.find(key) != nullptr;
      if (doc.is_array()) {
        for (const auto& e : doc.as_array()) {
          if (e.is_string() && e.as_string() == key) return true;
        }
      }
      return false;
    });
  }
};

class JsonTypeofUDF final : public JsonFunction {
 public:
  JsonTypeofUDF() : JsonFunction("json_typeof", "JsonTypeofUDF", engine::Signature::any(1)) {}
  arrow::DataTypePtr return_type(const std::vector<arrow::DataTypePtr>&) const override { return arrow::utf8(); }
  engine::ColumnarValue invoke(const engine::ScalarFunctionArgs& args) const override {
    auto columns = argument_columns(args);
    arrow::StringBuilder out;
    out.reserve(args.number_rows);
    out.reserve_data(8 * args.number_rows);
    for (std::int64_t r = 0; r < args.number_rows; ++r) {
      auto doc = text_at(*columns.at(0), r);
      // Invalid JSON ends as null here, not false. A document that is the JSON null is valid and
      // gives the text "null", which is distinct from an SQL null.
      auto parsed = doc ? parse_document(*doc) : std::nullopt;
      if (parsed) {
        out.append(kind_name(*parsed));
      } else {
        out.append_null();
      }
    }
    return out.finish();
  }
};

class JsonPathExistsUDF final : public JsonFunction {
 public:
  JsonPathExistsUDF() : JsonFunction("json_path_exists", "JsonPathExistsUDF", engine::Signature::any(2)) {}
  arrow::DataTypePtr return_type(const std::vector<arrow::DataTypePtr>&) const override { return arrow::boolean(); }
  engine::ColumnarValue invoke(const engine::ScalarFunctionArgs& args) const override {
    return boolean_of_two(args, [](const ::json::Value& doc, std::string_view path) {
      // The path text is parsed again for each row whose document is valid, as it may come from a
      // column; one match is enough.
      return !select_json_path(doc, parse_json_path(path)).empty();
    });
  }
};

class JsonPathQueryUDF final : public JsonFunction {
 public:
  JsonPathQueryUDF() : JsonFunction("json_path_query", "JsonPathQueryUDF", engine::Signature::any(2)) {}
  // Used for both the declared return type and the builder, which must agree.
  static arrow::DataTypePtr list_type() { return arrow::list(arrow::field("item", arrow::utf8(), true)); }
  arrow::DataTypePtr return_type(const std::vector<arrow::DataTypePtr>&) const override { return list_type(); }
  engine::ColumnarValue invoke(const engine::ScalarFunctionArgs& args) const override {
    auto columns = argument_columns(args);
    arrow::ListBuilder out(list_type(), std::make_unique<arrow::StringBuilder>());
    // Borrowed from the list builder, which owns it, so it is usable only as long as `out` lives.
    auto* values = static_cast<arrow::StringBuilder*>(out.value_builder());
    out.reserve(args.number_rows);
    for (std::int64_t r = 0; r < args.number_rows; ++r) {
      auto doc = text_at(*columns.at(0), r);
      auto path = text_at(*columns.at(1), r);
      auto parsed = doc && path ? parse_document(*doc) : std::nullopt;
      if (!parsed) {
        out.append_null();
        continue;
      }
      // Opens the row's list before its values are added. A path that matches nothing leaves it
      // empty, so the answer is an empty list, while null is kept for a missing argument or an
      // invalid document.
      out.append();
      for (const auto* v : select_json_path(*parsed, parse_json_path(*path))) values->append(::json::to_compact(*v));
    }
    return out.finish();
  }
};

}  // namespace

// The two extract functions are one class that differs in name and flag; the flag must go with the
// right name, as it alone decides whether strings lose their quotes.
std::vector<std::shared_ptr<const engine::ScalarUDF>> json_functions() {
  return {std::make_shared<JsonExtractPathUDF>("json_extract_path", false),
          std::make_shared<JsonExtractPathUDF>("json_extract_path_text", true),
          std::make_shared<JsonContainsUDF>(),
          std::make_shared<JsonExistsUDF>(),
          std::make_shared<JsonTypeofUDF>(),
          std::make_shared<JsonPathExistsUDF>(),
          std::make_shared<JsonPathQueryUDF>()};
}

}  // namespace vedirivire::core::sql::udf::json

#include "core/sql/udf/text.h"

#include <unordered_map>

#include "core/index/analyzer/unicode.h"
#include "core/sql/udf/own_function.h"
#include "platform/arrow/builder.h"
#include "platform/engine/common/error.h"

namespace vedirivire::core::sql::udf::text {
namespace {

namespace unicode = index::analyzer::unicode;

class Bm25ScoreUDF final : public OwnScalarUDF {
 public:
  Bm25ScoreUDF() : OwnScalarUDF("bm25_score", 2, "text", "Bm25ScoreUDF") {}
  arrow::DataTypePtr return_type(const std::vector<arrow::DataTypePtr>&) const override { return arrow::float32(); }

  engine::ColumnarValue invoke(const engine::ScalarFunctionArgs& args) const override {
    const std::int64_t n = args.number_rows;
    auto documents = args.args.at(0).to_array(n);
    auto queries = args.args.at(1).to_array(n);
    arrow::Float32Builder out;
    out.reserve(n);
    const float k_plus_one = 2.2f, k = 1.2f;
    for (std::int64_t r = 0; r < n; ++r) {
      auto document = utf8_argument(*documents, r);
      auto query = utf8_argument(*queries, r);
      if (!document || !query) {
        out.append_null();
        continue;
      }
      std::unordered_map<std::string, std::uint32_t> counts;
      for (auto& [term, count] : term_frequencies(*document)) counts.emplace(std::move(term), count);
      float score = 0.0f;
      for (const auto& token : tokenize(*query)) {
        auto it = counts.find(token);
        if (it == counts.end()) continue;
        auto tf = static_cast<float>(it->second);
        score += tf * k_plus_one / (tf + k);
      }
      out.append(score);
    }
    return out.finish();
  }
};

class TfIdfUDF final : public OwnScalarUDF {
 public:
  TfIdfUDF() : OwnScalarUDF("tf_idf", 1, "text", "TfIdfUDF") {}
  arrow::DataTypePtr return_type(const std::vector<arrow::DataTypePtr>&) const override {
    return arrow::list(arrow::field("item", arrow::float32(), true));
  }

  engine::ColumnarValue invoke(const engine::ScalarFunctionArgs& args) const override {
    const std::int64_t n = args.number_rows;
    auto texts = args.args.at(0).to_array(n);
    arrow::ListBuilder out(arrow::list(arrow::field("item", arrow::float32(), true)),
                           std::make_unique<arrow::Float32Builder>());
    auto* values = static_cast<arrow::Float32Builder*>(out.value_builder());
    for (std::int64_t r = 0; r < n; ++r) {
      auto text = utf8_argument(*texts, r);
      if (!text) {
        out.append_null();
        continue;
      }
      auto terms = term_frequencies(*text);
      std::uint32_t total = 0;
      for (const auto& [term, count] : terms) total += count;
      auto divisor = static_cast<float>(total == 0 ? 1 : total);
      out.append();
      for (const auto& [term, count] : terms) values->append(static_cast<float>(count) / divisor);
    }
    return out.finish();
  }
};

}  // namespace

std::vector<std::string> tokenize(std::string_view text) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    // One white-space separated piece, trimmed to its first and last alphanumeric
    // character.
    std::size_t start = std::string_view::npos;
    std::size_t first_alnum = std::string_view::npos, last_alnum_end = 0;
    while (pos < text.size()) {
      auto cp = unicode::next_code_point(text, pos);
      if (unicode::is_white_space(cp.value)) {
        pos = cp.end;
        if (start != std::string_view::npos) break;
        continue;
      }
      if (start == std::string_view::npos) start = cp.begin;
      if (unicode::is_alphanumeric(cp.value)) {
        if (first_alnum == std::string_view::npos) first_alnum = cp.begin;
        last_alnum_end = cp.end;
      }
      pos = cp.end;
    }
    if (first_alnum != std::string_view::npos) {
      out.push_back(unicode::to_lower_ascii(text.substr(first_alnum, last_alnum_end - first_alnum)));
    }
  }
  return out;
}

std::vector<std::pair<std::string, std::uint32_t>> term_frequencies(std::string_view text) {
  std::vector<std::pair<std::string, std::uint32_t>> out;
  std::unordered_map<std::string, std::size_t> slot;
  for (auto& token : tokenize(text)) {
    auto [it, inserted] = slot.emplace(token, out.size());
    if (inserted) {
      out.emplace_back(std::move(token), 1);
    } else {
      ++out[it->second].second;
    }
  }
  return out;
}

std::optional<std::string> utf8_argument(const arrow::Array& column, std::int64_t row) {
  if (column.type_id() != arrow::Type::Utf8) engine::exec_err("expected Utf8 argument");
  if (column.is_null(row)) return std::nullopt;
  return std::string(static_cast<const arrow::StringArray&>(column).value(row));
}

std::vector<std::shared_ptr<const engine::ScalarUDF>> text_functions() {
  return {std::make_shared<const Bm25ScoreUDF>(), std::make_shared<const TfIdfUDF>()};
}

}  // namespace vedirivire::core::sql::udf::text

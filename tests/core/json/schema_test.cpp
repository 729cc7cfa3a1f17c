#include <cmath>

#include "core/json/test_util.h"
#include "core/metadata/index_file.h"
#include "core/metadata/schema.h"
#include "core/metadata/sort_order.h"

namespace {

namespace cj = vedirivire::core::json;
namespace md = vedirivire::core::metadata;
using vv_test::read_failure;
using vv_test::without_position;

TEST(SchemaForm, KeysGuardsAndAliases) {
  md::Schema s = cj::from_json<md::Schema>(R"({"schema-id":3,"fields":[],"identifier-field-ids":[]})");
  EXPECT_EQ(s.schema_id, 3);
  EXPECT_EQ(cj::to_json(s), R"({"schema_id":3,"fields":[]})");

  md::Schema n = cj::from_json<md::Schema>(
      R"({"schema_id":1,"fields":[{"id":1,"name":"a","type":"long","required":true,"fields":[],"indexes":[]},
          {"id":2,"name":"s","type":"struct","required":false,"initial_default":{"b":1,"a":2},"write_default":null,
           "fields":[{"id":201,"name":"x","type":"int","required":false}]}],"identifier-field-ids":[1]})");
  EXPECT_EQ(cj::to_json(n),
            R"({"schema_id":1,"fields":[{"id":1,"name":"a","type":"long","required":true},)"
            R"({"id":2,"name":"s","type":"struct","required":false,"fields":[{"id":201,"name":"x","type":"int",)"
            R"("required":false}],"initial_default":{"a":2,"b":1}}],"identifier-field-ids":[1]})");
  EXPECT_FALSE(n.fields[1].write_default.has_value());
  EXPECT_EQ(cj::from_json<md::Schema>(cj::to_json_pretty(n)), n);
  EXPECT_EQ(::json::to_compact(cj::to_json_value(n)).substr(0, 20), R"({"fields":[{"id":1,")");

  struct Case {
    const char* input;
    const char* text;
  } cases[] = {
      {R"({"schema_id":1,"schema-id":1,"fields":[]})", "duplicate field `schema_id`"},
      {R"({"fields":[]})", "missing field `schema_id`"},
      {R"({"schema_id":1})", "missing field `fields`"},
      {R"({"schema_id":1,"fields":[{"id":1,"name":"a","type":"long","required":"true"}]})",
       "invalid type: string \"true\", expected a boolean"},
      {R"({"schema_id":1,"fields":[{"id":1,"name":"a","type":"long","required":true,"fields":null}]})",
       "invalid type: null, expected a sequence"},
      {R"({"schema_id":1,"fields":[[1,"a","long",true]]})",
       "invalid length 5, expected struct SchemaField with 8 elements"},
      {R"({"schema_id":1,"fields":[{"name":"a"}]})", "missing field `id`"},
      {R"([1])", "invalid length 1, expected struct Schema with 3 elements"},
  };
  for (const auto& c : cases) EXPECT_EQ(without_position(read_failure<md::Schema>(c.input)), c.text) << c.input;
  auto f = cj::from_json<md::SchemaField>(R"([1,"a","long",true,[],null,null])");
  EXPECT_TRUE(f.indexes.empty());
}

TEST(SchemaForm, NestedColumnsCountTwoLevelsEach) {
  // One schema object, then per level a fields array and a field object.
  auto nested = [](int levels) {
    std::string s = R"({"schema_id":1,"fields":)";
    for (int i = 0; i < levels; ++i) s += R"([{"id":1,"name":"a","type":"struct","required":false,"fields":)";
    s += "[]";
    for (int i = 0; i < levels; ++i) s += "}]";
    return s + "}";
  };
  EXPECT_NO_THROW(cj::from_json<md::Schema>(nested(62)));  // 1 + 2*62 + 1 = 126 open
  EXPECT_EQ(without_position(read_failure<md::Schema>(nested(63))), "recursion limit exceeded");
}

TEST(IndexAlgorithmForm, WritesTagFirstAndReadsDefaultsAndAliases) {
  auto read = [](const char* t) { return cj::from_json<md::IndexAlgorithm>(t); };
  md::IndexAlgorithm h = read(R"({"m":32,"ef_construction":100,"type":"hnsw"})");
  EXPECT_EQ(cj::to_json(h),
            R"({"type":"hnsw","metric":"l2","complexity":32,"quality":100,"build_device":null,"search_device":null})");
  EXPECT_EQ(cj::to_json(read(R"({"type":"bm25"})")), R"({"type":"bm25","k1":0.0,"b":0.0,"tokenizer":""})");
  EXPECT_EQ(cj::to_json(read(R"({"type":"bitmap","columns":["a"]})")), R"({"type":"bitmap"})");
  auto pq = std::get<md::IndexAlgorithm::HnswPq>(read(R"({"type":"hnsw_pq","subspaces":16})").kind);
  EXPECT_EQ(pq.compression, 16u);
  EXPECT_EQ(pq.complexity, 16u);
  auto csr = std::get<md::IndexAlgorithm::CsrGraph>(read(R"({"type":"csr_graph"})").kind);
  EXPECT_EQ(csr.src_column, "src");
  auto arr = std::get<md::IndexAlgorithm::Hnsw>(read(R"(["hnsw","cosine",32])").kind);
  EXPECT_EQ(arr.metric, "cosine");
  EXPECT_EQ(arr.quality, 200u);
  EXPECT_EQ(std::get<md::IndexAlgorithm::Bm25>(read(R"({"type":"bm25","k1":1})").kind).k1, 1.0f);
  EXPECT_EQ(::json::to_compact(cj::to_json_value(md::IndexAlgorithm{md::IndexAlgorithm::Bloom{1.2f}})),
            R"({"fpr":1.2000000476837158,"type":"bloom"})");
  for (const char* text : {R"({"type":"json_path","paths":["$.a"]})", R"({"type":"composite_bitmap","columns":[]})",
                           R"({"type":"hnsw_tq8","metric":"ip","complexity":8,"quality":64})"}) {
    EXPECT_EQ(cj::to_json(read(text)), text);
  }
}

TEST(IndexAlgorithmForm, DefaultsAreTheNamedDefaultValues) {
  auto read = [](const char* t) { return cj::from_json<md::IndexAlgorithm>(t); };
  EXPECT_EQ(std::get<md::IndexAlgorithm::HnswPq>(read(R"({"type":"hnsw_pq"})").kind).metric,
            md::IndexAlgorithm::default_metric());
  auto csr = std::get<md::IndexAlgorithm::CsrGraph>(read(R"({"type":"csr_graph","src_column":"a"})").kind);
  EXPECT_EQ(csr.src_column, "a");
  EXPECT_EQ(csr.dst_column, md::IndexAlgorithm::default_dst_column());
  EXPECT_EQ(md::IndexAlgorithm::default_src_column(), "src");
  EXPECT_EQ(md::IndexFile{}.compression, md::IndexFile::default_compression());
}

TEST(IndexAlgorithmForm, Failures) {
  struct Case {
    const char* input;
    const char* text;
  } cases[] = {
      {R"({"type":"HNSW"})",
       "unknown variant `HNSW`, expected one of `hnsw`, `hnsw_pq`, `hnsw_tq4`, `hnsw_tq8`, `bm25`, `bloom`, "
       "`bitmap`, `composite_bitmap`, `csr_graph`, `json_path`"},
      {R"({"type":0})", "invalid type: integer `0`, expected variant identifier"},
      {"{}", "missing field `type`"},
      {"[]", "missing field `type`"},
      {R"({"type":"hnsw","type":"bm25"})", "duplicate field `type`"},
      {R"({"type":"hnsw","m":32,"complexity":16})", "duplicate field `complexity`"},
      {R"({"type":"composite_bitmap"})", "missing field `columns`"},
      {R"(["composite_bitmap"])",
       "invalid length 0, expected struct variant IndexAlgorithm::CompositeBitmap with 1 element"},
      {R"(["bitmap",1])", "invalid length 1, expected 0 elements in sequence"},
      {R"(["bloom",0.01,1])", "invalid length 2, expected 1 element in sequence"},
      {R"({"type":"hnsw","complexity":-1})", "invalid value: integer `-1`, expected usize"},
      {R"({"type":"hnsw","complexity":16.0})", "invalid type: floating point `16.0`, expected usize"},
      {R"({"type":"bloom","fpr":null})", "invalid type: null, expected f32"},
      {"3", "invalid type: integer `3`, expected internally tagged enum IndexAlgorithm"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(without_position(read_failure<md::IndexAlgorithm>(c.input)), c.text) << c.input;
  }
  // A fault in a kind's keys is reported past the configuration, where the reader stands.
  EXPECT_EQ(read_failure<md::IndexAlgorithm>(R"({"type":"hnsw","complexity":-1})"),
            "invalid value: integer `-1`, expected usize at line 1 column 31");
}

TEST(IndexAlgorithmForm, NonFiniteParametersAreRefusedWhenWritten) {
  md::IndexAlgorithm bm25{md::IndexAlgorithm::Bm25{std::nanf(""), 0.75f, "default"}};
  EXPECT_THROW(cj::to_json(bm25), base::Error);
  md::Schema s;
  s.fields.push_back(md::SchemaField{1, "t", "string", false, {}, std::nullopt, std::nullopt, {bm25}});
  EXPECT_THROW(cj::to_json(s), base::Error);
}

TEST(PartitionAndSortForms, KeysGuardsAndFailures) {
  md::PartitionField one{{}, 1, 2, "a", "identity"};
  EXPECT_EQ(cj::to_json(one), R"({"source-id":1,"field-id":2,"name":"a","transform":"identity"})");
  md::PartitionField both{{1, 2}, 1, std::nullopt, "b", "bucket[4]"};
  EXPECT_EQ(cj::to_json(both),
            R"({"source-ids":[1,2],"source-id":1,"field-id":null,"name":"b","transform":"bucket[4]"})");
  EXPECT_EQ(cj::from_json<md::PartitionField>(cj::to_json(both)), both);
  EXPECT_EQ(cj::from_json<md::PartitionField>(R"({"name":"x","transform":"identity"})").sources().size(), 0u);
  EXPECT_EQ(cj::from_json<md::PartitionField>(R"([[],1,null,"a","identity"])").source_id, 1);

  md::SortField sf{2, "identity", md::SortDirection::Asc, md::NullOrder::NullsFirst};
  EXPECT_EQ(cj::to_json(sf), R"({"source-id":2,"transform":"identity","direction":"asc","null-order":"nullsfirst"})");
  EXPECT_EQ(cj::from_json<md::SortField>(R"([2,"identity",{"desc":null},"nullslast"])").direction,
            md::SortDirection::Desc);
  EXPECT_EQ(cj::to_json(md::SortOrder{}), R"({"order-id":0,"fields":[]})");

  struct Case {
    const char* input;
    const char* text;
  } cases[] = {
      {R"({"source-id":2,"transform":"identity","direction":"ASC","null-order":"nullsfirst"})",
       "unknown variant `ASC`, expected `asc` or `desc`"},
      {R"({"source-id":2,"transform":"identity","direction":{},"null-order":"nullsfirst"})", "expected value"},
      {R"({"source-id":2,"transform":"identity","direction":1,"null-order":"nullsfirst"})", "expected value"},
      {R"({"source-id":2,"transform":"identity","direction":"asc","null-order":"nulls_first"})",
       "unknown variant `nulls_first`, expected `nullsfirst` or `nullslast`"},
      {R"({"source-id":2147483648})", "invalid value: integer `2147483648`, expected i32"},
      {R"({"transform":"identity"})", "missing field `source-id`"},
  };
  for (const auto& c : cases) EXPECT_EQ(without_position(read_failure<md::SortField>(c.input)), c.text) << c.input;
  EXPECT_EQ(without_position(read_failure<md::PartitionSpec>(R"({"spec-id":0})")), "missing field `fields`");
  EXPECT_EQ(without_position(read_failure<md::PartitionField>(R"([1,null,"a","identity"])")),
            "invalid type: integer `1`, expected a sequence");
  EXPECT_EQ(without_position(read_failure<md::PartitionField>(R"({"transform":"identity"})")), "missing field `name`");
}

}  // namespace

// The graph role of a table from its properties, and the endpoint columns of an
// edge table resolved from explicit names, declared names and usual column names.

#include <gtest/gtest.h>

#include "core/table/ddl/alter_properties.h"
#include "core/table/ddl/graph_metadata.h"
#include "core/table/handle/mod.h"
#include "fixture.h"
#include "platform/base/error.h"
#include "platform/base/temp_dir.h"

namespace {

using namespace vedirivire::core;
namespace gm = table::graph_metadata;
using gm::GraphTableType;

TEST(GraphTableType, WordsAfterTrimmingAndAsciiLowerCase) {
  const std::vector<std::pair<std::string, std::optional<GraphTableType>>> cases = {
      {"node", GraphTableType::Node},
      {"VERTEX", GraphTableType::Node},
      {"  Edges \t", GraphTableType::Edge},
      {"Relationships", GraphTableType::Edge},
      {"vertices", GraphTableType::Node},
      {"\u00a0edge\u3000", GraphTableType::Edge},
      {"graph", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"edge s", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(gm::parse_graph_table_type(text), expected);
  }
}

TEST(GraphTableMetadata, PropertiesByExactKeyEmptyValuesAbsent) {
  EXPECT_EQ(gm::GraphTableMetadata::from_properties({}), gm::GraphTableMetadata{});
  auto m = gm::GraphTableMetadata::from_properties({{"table_type", " edge "},
                                                    {"src_col", " a "},
                                                    {"dst_col", ""},
                                                    {"SRC_COL", "x"},
                                                    {"vedirivire.id_col", "y"},
                                                    {"relation_col", "r"},
                                                    {"weight_col", "w"},
                                                    {"label_col", "L"}});
  EXPECT_EQ(m.table_type, GraphTableType::Edge);
  EXPECT_EQ(m.src_col, " a ");  // kept unchanged, blanks included
  EXPECT_EQ(m.dst_col, std::nullopt);
  EXPECT_EQ(m.id_col, std::nullopt);
  EXPECT_EQ(m.relation_col, "r");
  EXPECT_EQ(m.weight_col, "w");
  EXPECT_EQ(m.label_col, "L");
}

class GraphTables : public ::testing::Test {
 protected:
  base::TempDir dir_ = base::TempDir::create("vv-graph-meta-");
  table_test::ScopedEnv wal_env_{"ROZU_WAL_DIR", dir_.path().string()};

  table::Table open(std::vector<std::string> columns) {
    arrow::FieldVector fields;
    for (const auto& c : columns) fields.push_back(arrow::field(c, arrow::int64()));
    return table::Table::create(table_test::unique_memory_location("graph"), arrow::schema(fields));
  }
};

TEST_F(GraphTables, EndpointsFromExplicitThenDeclaredThenUsualNames) {
  struct Case {
    std::vector<std::string> columns;
    std::pair<std::string, std::string> resolved;
  };
  const std::vector<Case> cases = {
      {{"id", "source", "target"}, {"source", "target"}},
      {{"a", "b"}, {"source", "target"}},
      {{"from", "src", "to"}, {"src", "to"}},  // candidate order wins over column order
      {{"Source", "dst_id"}, {"source", "dst_id"}},
      {{"u", "v"}, {"u", "v"}},
  };
  for (const auto& c : cases) {
    auto t = open(c.columns);
    EXPECT_EQ(gm::load(t), gm::GraphTableMetadata{});
    EXPECT_EQ(gm::resolve_edge_columns(t), c.resolved);
  }
  auto t = open({"source", "target", "x"});
  table::properties::set_properties(t, {{"table_type", "Edge"}, {"src_col", "y"}, {"weight_col", "w"}});
  EXPECT_EQ(gm::load(t).table_type, GraphTableType::Edge);
  EXPECT_EQ(gm::resolve_edge_columns(t), (std::pair<std::string, std::string>{"y", "target"}));
  EXPECT_EQ(gm::resolve_edge_columns(t, std::string("x")), (std::pair<std::string, std::string>{"x", "target"}));
  EXPECT_EQ(gm::resolve_edge_columns(t, std::nullopt, std::string("")), (std::pair<std::string, std::string>{"y", ""}));
}

}  // namespace

// Graph views by table URI: only tables registered in the session are opened.

#include "core/sql/graph_scan/graph_view_by_uri.h"

#include <unistd.h>
#include <atomic>
#include <filesystem>
#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/sql/session.h"
#include "core/sql/subscribe_table_function.h"
#include "core/table/handle/mod.h"
#include "platform/base/error.h"
#include "platform/base/temp_dir.h"
#include "platform/engine/session/session.h"
#include "support/scoped_env.h"

namespace vedirivire::core::sql::graph_scan {
namespace {

std::string unique_location(const std::string& name) {
  static std::atomic<int> counter{0};
  return "memory://graph-uri-" + name + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
}

std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const base::Error& e) {
    return e.what();
  }
  return "<no error>";
}

class GraphByUri : public ::testing::Test {
 protected:
  base::TempDir dir_ = base::TempDir::create("vv-graph-uri-");
  test_support::ScopedEnv wal_env_{"ROZU_WAL_DIR", dir_.path().string()};
  SqlSession s_ = [] {
    SqlSession s;
    s.set_warehouse(unique_location("wh"));
    return s;
  }();
};

TEST_F(GraphByUri, OpensOnlyTablesOfTheSession) {
  s_.sql("CREATE TABLE edges (source BIGINT, target BIGINT)");
  s_.sql("INSERT INTO edges VALUES (1, 2), (2, 3), (3, 1), (7, 8)");
  s_.sql("CREATE TABLE mart.links (source BIGINT, target BIGINT)");
  table::Table edges = graph_table_functions::resolve_table_handle(*s_.state(), "edges");
  table::Table links = graph_table_functions::resolve_table_handle(*s_.state(), "mart.links");
  EXPECT_TRUE(open_by_uri(*s_.state(), edges.location()).same_table(edges));
  EXPECT_TRUE(open_by_uri(*s_.state(), edges.location() + "/").same_table(edges));
  EXPECT_TRUE(open_by_uri(*s_.state(), links.location()).same_table(links));

  GraphView whole = load_graph_view(*s_.state(), edges.location(), GraphBackingMode::Auto, {}, 0);
  EXPECT_EQ(whole->edge_count(), 4u);
  GraphView near = resolve_graph_view(*s_.state(), edges.location(), GraphBackingMode::InMemory, {7}, 1);
  EXPECT_EQ(near->edges(), (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{7, 8}}));

  // A real table the session does not hold, local paths, a catalog URL and the empty
  // text are all refused, and nothing is created for them.
  std::string outside = unique_location("outside");
  table::Table::create(outside, arrow::schema({arrow::field("source", arrow::int64())}));
  base::TempDir local = base::TempDir::create("vv-graph-local-");
  for (const std::string& uri : {outside, local.path().string(), "file://" + local.path().string(), std::string("/etc"),
                                 std::string("http://127.0.0.1:1/v1/namespaces/n/tables/t"), std::string("")}) {
    SCOPED_TRACE(uri);
    EXPECT_EQ(error_of([&] { resolve_graph_view(*s_.state(), uri, GraphBackingMode::Auto, {}, 0); }),
              "table '" + uri + "' is not registered in this session");
  }
  EXPECT_TRUE(std::filesystem::is_empty(local.path()));
}

}  // namespace
}  // namespace vedirivire::core::sql::graph_scan

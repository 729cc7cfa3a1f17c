// The million-row file of the late-text case: slow beside DuckDB's reading of it.
#include <fstream>

#include "interop/ingest/delimited_oracle.h"

namespace zirodovodora_mcp {
namespace {

TEST(DelimitedInteropSlow, AMillionNumbersThenTextInTheLastRow) {
  base::TempDir dir = base::TempDir::create("delimited-interop-slow-");
  McpServerOptions options;
  options.config = McpServerConfig{};
  options.warehouse_override = (dir.path() / "wh").string();
  auto server = McpServer::create(std::move(options));
  std::string file = (dir.path() / "million.csv").string();
  std::ofstream(file, std::ios::binary) << delimited_oracle::numbers_then_text(1000000);
  delimited_oracle::expect_as_duckdb_reads(*server, file, "million", {}, "id");
}

}  // namespace
}  // namespace zirodovodora_mcp

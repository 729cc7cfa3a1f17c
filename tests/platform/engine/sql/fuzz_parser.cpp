// libFuzzer target: any input either parses or fails with a ParserError report, and
// whatever parses prints to SQL that parses again to an equal tree. Each statement
// that only reads is then planned, optimized and run over two small tables (NULLs,
// zeros, the integer extremes, text that is no number): it answers or fails with
// the engine's error report, never crashes. Statements that write are not run, so
// that every input meets the same tables.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "platform/base/error.h"
#include "platform/engine/common/memory_pool.h"
#include "platform/engine/session/session.h"
#include "platform/engine/sql/parser.h"
#include "platform/engine/sql/parser_error.h"

namespace {

const engine::SessionContext& session() {
  static const engine::SessionContext* ctx = [] {
    engine::ConfigOptions config;
    config.execution.target_partitions = 2;
    config.execution.batch_size = 64;
    // A query that would run long or build large values stops with an error.
    config.execution.query_timeout_secs = 2;
    auto* c = new engine::SessionContext(config, std::make_shared<engine::GreedyMemoryPool>(size_t{64} << 20));
    for (const char* s : {
             "CREATE TABLE t (id INT, a INT, b BIGINT, s VARCHAR, d DECIMAL(10, 2), x DOUBLE, dt DATE, f BOOLEAN)",
             "INSERT INTO t VALUES (1, 0, 9223372036854775807, 'x', 1.25, 1.5, DATE '2024-01-15', true), "
             "(2, 2147483647, -9223372036854775808, '7', 0.00, 0.0, DATE '1999-12-31', false), "
             "(3, NULL, NULL, NULL, NULL, NULL, NULL, NULL), (4, -2147483648, 0, '', -7.50, -0.5, DATE '2000-02-29', "
             "true)",
             "CREATE TABLE u (id INT, k INT, s VARCHAR)",
             "INSERT INTO u VALUES (1, 3, 'a'), (2, 0, 'b'), (NULL, NULL, NULL), (4, 1, 'x')",
         }) {
      c->sql(s).collect();
    }
    return c;
  }();
  return *ctx;
}

// Plans and runs one statement, reading at most a few thousand rows of its answer.
void run(const engine::sql::Statement& s) {
  if (s.writes()) return;
  try {
    auto stream = session().execute_statement(s).execute_stream();
    int64_t rows = 0;
    while (auto batch = stream->next()) {
      rows += batch->num_rows();
      if (rows > 4096) break;
    }
  } catch (const base::Error&) {
    // Refused or failed as the engine reports: a clear error is an answer.
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace engine::sql;
  std::string_view sql(reinterpret_cast<const char*>(data), size);
  std::vector<Statement> parsed;
  try {
    parsed = parse_sql(sql);
  } catch (const base::Error& e) {
    if (e.find<ParserError>() == nullptr) std::abort();
    return 0;
  }
  for (const Statement& s : parsed) {
    std::string printed = s.to_sql();
    try {
      Statement again = parse_statement(printed);
      if (!(again == s) || again.to_sql() != printed) std::abort();
    } catch (const base::Error&) {
      std::abort();
    }
  }
  for (const Statement& s : parsed) run(s);
  return 0;
}

// The time limit of queries (query_timeout_secs) and their cancellation: a query
// that runs past the limit fails with the engine's error wherever it spends its
// time, its partition tasks stop and give back their memory, and the session
// goes on serving.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "platform/arrow/builder.h"
#include "platform/arrow/display.h"
#include "platform/base/error.h"
#include "platform/engine/common/error.h"
#include "platform/engine/session/session.h"
#include "platform/runtime/request_token.h"
#include "platform/runtime/sync.h"

namespace engine {
namespace {

constexpr const char* kTimeLimitError = "Query cancelled: it ran past the time limit of 1 s (query_timeout_secs)";

// A session running four partitions (so rows cross exchanges) under a memory pool
// whose reservations the test can see; its limit turns a query that gathers rows
// it should not into a failure rather than a machine out of memory.
SessionContext make_session() {
  ConfigOptions config;
  config.execution.target_partitions = 4;
  return SessionContext(std::move(config), std::make_shared<GreedyMemoryPool>(size_t{1} << 30));
}

std::string first_cell(const SessionContext& ctx, const std::string& sql) {
  auto batches = ctx.sql(sql).collect();
  for (const auto& b : batches) {
    if (b->num_rows() > 0) return arrow::format_value(*b->column(0), 0);
  }
  return "";
}

// The text of the engine error a statement fails with; empty when it succeeds.
std::string failure_of(const SessionContext& ctx, const std::string& sql) {
  try {
    ctx.sql(sql).collect();
  } catch (const base::Error& e) {
    const auto* engine_error = find_engine_error(e);
    return engine_error ? engine_error->message() : std::string(e.what());
  }
  return "";
}

// Queries that would run for hours, each spending its time in other operators.
struct LongQuery {
  const char* what;
  const char* sql;
};

const LongQuery kLongQueries[] = {
    {"cross join under an aggregate",
     "SELECT count(*) FROM generate_series(1, 100000) a CROSS JOIN generate_series(1, 1000000000000) b"},
    {"hash join probing rows that never match",
     "SELECT count(*) FROM generate_series(1, 10) b JOIN generate_series(1, 1000000000000) a "
     "ON a.generate_series = b.generate_series - 100"},
    {"top-k over a cross join",
     "SELECT a.generate_series + b.generate_series AS s FROM generate_series(1, 1000) a, generate_series(1, "
     "1000000000000) b "
     "ORDER BY s DESC LIMIT 3"},
    {"grouping over a huge series",
     "SELECT generate_series % 7 AS k, count(*) FROM generate_series(1, 1000000000000) GROUP BY 1"},
    {"recursive query counting one row a round",
     "WITH RECURSIVE t(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM t WHERE n < 1000000000000) "
     "SELECT count(*) FROM t"},
    {"filter that keeps nothing of a huge series",
     "SELECT * FROM generate_series(1, 1000000000000) WHERE generate_series < 0"},
};

TEST(QueryTimeout, LongQueriesFailAtTheLimitAndTheSessionGoesOn) {
  auto ctx = make_session();
  ctx.sql("SET datafusion.execution.query_timeout_secs = 1").collect();
  for (const auto& q : kLongQueries) {
    SCOPED_TRACE(q.what);
    EXPECT_EQ(failure_of(ctx, q.sql), kTimeLimitError);
    // Every partition task stopped and gave back what it held.
    EXPECT_EQ(ctx.state()->memory_pool()->reserved(), 0u);
    // A short query afterwards, in the same session, is served.
    EXPECT_EQ(first_cell(ctx, "SELECT count(*) FROM generate_series(1, 1000) a, generate_series(1, 10) b"), "10000");
  }
}

TEST(QueryTimeout, SettingIsReadSetAndUnset) {
  auto ctx = make_session();
  auto shown = [&] {
    return first_cell(ctx,
                      "SELECT value FROM information_schema.df_settings "
                      "WHERE name = 'datafusion.execution.query_timeout_secs'");
  };
  ctx.sql("SET datafusion.catalog.information_schema = true").collect();
  EXPECT_EQ(shown(), "0");
  ctx.sql("SET datafusion.execution.query_timeout_secs = 1").collect();
  EXPECT_EQ(shown(), "1");
  EXPECT_EQ(failure_of(ctx, kLongQueries[0].sql), kTimeLimitError);
  ctx.sql("SET datafusion.execution.query_timeout_secs = 0").collect();
  EXPECT_EQ(shown(), "0");
  EXPECT_EQ(ctx.state()->config().execution.query_timeout_secs, 0u);
  EXPECT_EQ(first_cell(ctx, "SELECT sum(generate_series) FROM generate_series(1, 100000)"), "5000050000");

  for (const char* bad : {"'soon'", "-1", "1.5"}) {
    SCOPED_TRACE(bad);
    try {
      ctx.sql(std::string("SET datafusion.execution.query_timeout_secs = ") + bad).collect();
      ADD_FAILURE() << "accepted";
    } catch (const base::Error& e) {
      const auto* engine_error = find_engine_error(e);
      ASSERT_NE(engine_error, nullptr) << e.what();
      EXPECT_EQ(engine_error->kind(), EngineError::Kind::Configuration) << e.what();
    }
  }
  EXPECT_EQ(shown(), "0");
}

TEST(QueryTimeout, CancelledTokenStopsTheQuery) {
  auto ctx = make_session();
  auto plan = ctx.sql(kLongQueries[0].sql).create_physical_plan();
  auto task = ctx.task_ctx();
  task->cancellation_token().cancel();
  try {
    collect(plan, task);
    ADD_FAILURE() << "the query ran";
  } catch (const base::Error& e) {
    const auto* engine_error = find_engine_error(e);
    ASSERT_NE(engine_error, nullptr) << e.what();
    EXPECT_EQ(engine_error->message(), "Query cancelled");
  }
  // A context of its own per run: the next one is not cancelled.
  auto batches = collect(ctx.sql("SELECT count(*) FROM generate_series(1, 5)").create_physical_plan(), ctx.task_ctx());
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(arrow::format_value(*batches[0]->column(0), 0), "5");
}

// A cancelled request stops while its plan is optimized, before anything runs.
TEST(QueryTimeout, CancelledRequestStopsThePlanning) {
  auto ctx = make_session();
  rt::CancellationToken request;
  request.cancel();
  try {
    rt::CancellationScope scope(request);
    ctx.sql("SELECT count(*) FROM (VALUES (1), (2)) a(x) JOIN (VALUES (1)) b(y) ON a.x = b.y").create_physical_plan();
    ADD_FAILURE() << "the plan was made";
  } catch (const base::Error& e) {
    const auto* engine_error = find_engine_error(e);
    ASSERT_NE(engine_error, nullptr) << e.what();
    EXPECT_EQ(engine_error->message(), "Query cancelled");
  }
}

// A statement that changes data: its one batch comes after the change is made,
// which here takes longer than the time limit.
class SlowChangeExec final : public ExecutionPlan {
 public:
  SlowChangeExec()
      : schema_(arrow::schema({arrow::field("count", arrow::int64(), false)})),
        props_(EquivalenceProperties(schema_), Partitioning::unknown(1), EmissionType::Final, Boundedness::Bounded) {}
  std::string_view name() const override { return "SlowChangeExec"; }
  arrow::SchemaPtr schema() const override { return schema_; }
  const PlanProperties& properties() const override { return props_; }
  std::vector<ExecutionPlanPtr> children() const override { return {}; }
  ExecutionPlanPtr with_new_children(std::vector<ExecutionPlanPtr>) const override {
    return std::make_shared<SlowChangeExec>();
  }
  SendableRecordBatchStream execute(size_t, const TaskContextPtr& ctx) const override {
    auto schema = schema_;
    auto done = std::make_shared<bool>(false);
    return make_stream(schema_, [schema, ctx, done]() -> arrow::RecordBatchPtr {
      if (*done) return nullptr;
      ctx->check_cancelled();
      *done = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1100));
      arrow::Int64Builder b;
      b.append(3);
      return arrow::RecordBatch::make(schema, {b.finish()}, 1);
    });
  }
  std::string fmt_as(DisplayFormatType) const override { return "SlowChangeExec"; }

 private:
  arrow::SchemaPtr schema_;
  PlanProperties props_;
};

// Once the change is made its result stands: passing the limit meanwhile does not
// turn a made change into a failure.
TEST(QueryTimeout, ResultOfAChangeMadeStandsPastTheLimit) {
  ConfigOptions config;
  config.execution.query_timeout_secs = 1;
  auto task = std::make_shared<TaskContext>(config, std::make_shared<GreedyMemoryPool>(size_t{1} << 20));
  auto batches = collect(std::make_shared<SlowChangeExec>(), task);
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(arrow::format_value(*batches[0]->column(0), 0), "3");
}

// Cancelling from another thread while the partitions run stops them too: the
// token wakes consumers waiting on exchanges.
TEST(QueryTimeout, CancelWhileRunning) {
  auto ctx = make_session();
  auto plan = ctx.sql(kLongQueries[0].sql).create_physical_plan();
  auto task = ctx.task_ctx();
  auto stream = execute_stream(plan, task);
  std::thread canceller([token = task->cancellation_token()] {
    // Let the partitions get going before the cancel.
    token.wait_for(std::chrono::milliseconds(200));
    token.cancel();
  });
  std::string error;
  try {
    while (stream->next()) {
    }
  } catch (const base::Error& e) {
    error = e.what();
  }
  canceller.join();
  EXPECT_NE(error.find("Query cancelled"), std::string::npos) << error;
  stream.reset();
  EXPECT_EQ(ctx.state()->memory_pool()->reserved(), 0u);
}

}  // namespace
}  // namespace engine

#include "core/sql/session.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <mutex>

#include <fmt/format.h>

#include "core/env.h"
#include "core/sql/catalog_ddl.h"
#include "core/sql/graph_udf/graph_table_functions.h"
#include "core/sql/literal/dense.h"
#include "core/sql/literal/values.h"
#include "core/sql/merge_into.h"
#include "core/sql/mod.h"
#include "core/sql/optimizer/index_join.h"
#include "core/sql/optimizer/bm25/statistics_rule.h"
#include "core/sql/optimizer/vector_search/plan_rewriter.h"
#include "core/sql/physical_plan/object_store.h"
#include "core/sql/subscribe_table_function.h"
#include "core/planner/prepare.h"
#include "core/sql/udf/registry.h"
#include "platform/base/error.h"
#include "platform/base/log.h"
#include "platform/engine/catalog/catalog.h"
#include "platform/engine/common/error.h"
#include "platform/engine/logical/plan.h"
#include "platform/engine/common/memory_pool.h"
#include "platform/engine/sql/parser.h"
#include "platform/engine/sql/tokenizer.h"

namespace vedirivire::core::sql {
namespace {

constexpr std::string_view kTarget = "zirodovodora::core::sql::session";

using engine::sql::Token;
using engine::sql::TokenKind;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

std::optional<std::vector<Token>> try_tokenize(std::string_view text) {
  try {
    return engine::sql::tokenize(text);
  } catch (const base::Error&) {
    // Unterminated literals and the like: the text is left for the parser to refuse.
    return std::nullopt;
  }
}

// The text with every "--" comment removed (up to, not including, its line break);
// comments are found only between tokens.
std::string without_line_comments(std::string_view text, const std::vector<Token>& tokens) {
  std::string out;
  std::size_t at = 0;
  auto gap = [&](std::size_t end) {
    std::string_view g = text.substr(at, end - at);
    while (!g.empty()) {
      auto dash = g.find("--");
      auto block = g.find("/*");
      if (dash == std::string_view::npos) {
        out += g;
        break;
      }
      if (block != std::string_view::npos && block < dash) {
        auto close = g.find("*/", block + 2);
        std::size_t stop = close == std::string_view::npos ? g.size() : close + 2;
        out += g.substr(0, stop);
        g.remove_prefix(stop);
        continue;
      }
      out += g.substr(0, dash);
      auto nl = g.find('\n', dash);
      g.remove_prefix(nl == std::string_view::npos ? g.size() : nl);
    }
  };
  for (const auto& t : tokens) {
    if (t.kind == TokenKind::Eof) break;
    gap(t.start.offset);
    out += text.substr(t.start.offset, t.end.offset - t.start.offset);
    at = t.end.offset;
  }
  gap(text.size());
  return out;
}

[[noreturn]] void multiple_statements() {
  base::fail("SQL query contains disallowed multiple statements (';'). Use single-statement queries.");
}

// An operator written as several operator tokens with nothing between them.
std::optional<std::size_t> match_operator(const std::vector<Token>& tokens, std::size_t i, std::string_view op) {
  std::string text;
  std::size_t j = i;
  while (j < tokens.size() && tokens[j].kind == TokenKind::Operator && text.size() < op.size()) {
    if (j > i && tokens[j].start.offset != tokens[j - 1].end.offset) return std::nullopt;
    text += tokens[j].text;
    ++j;
  }
  if (text != op) return std::nullopt;
  return j;  // one past the operator's last token
}

bool is_name_token(const Token& t) { return t.kind == TokenKind::Word || t.kind == TokenKind::Number; }

// The first token of the left operand ending at token `k`: a name (a.b.c), or a
// name followed directly by one parenthesized argument list.
std::optional<std::size_t> left_operand(const std::vector<Token>& tokens, std::size_t k) {
  std::size_t i = k;
  if (tokens[i].is_op(")")) {
    int depth = 0;
    while (true) {
      if (tokens[i].is_op(")")) ++depth;
      if (tokens[i].is_op("(")) --depth;
      if (depth == 0) break;
      if (i == 0) return std::nullopt;
      --i;
    }
    if (i == 0) return std::nullopt;
    --i;  // the function name
  }
  if (!is_name_token(tokens[i])) return std::nullopt;
  while (i >= 2 && tokens[i - 1].is_op(".") && is_name_token(tokens[i - 2])) i -= 2;
  return i;
}

// One past the last token of the right operand starting at token `k`: a string
// literal, ARRAY[...], [...], or a name (a.b.c).
std::optional<std::size_t> right_operand(const std::vector<Token>& tokens, std::size_t k) {
  if (k >= tokens.size()) return std::nullopt;
  const auto& t = tokens[k];
  if (t.kind == TokenKind::String) return k + 1;
  std::size_t i = k;
  if (t.is_keyword("ARRAY") && k + 1 < tokens.size() && tokens[k + 1].is_op("[")) i = k + 1;
  if (tokens[i].is_op("[")) {
    int depth = 0;
    for (; i < tokens.size() && tokens[i].kind != TokenKind::Eof; ++i) {
      if (tokens[i].is_op("[")) ++depth;
      if (tokens[i].is_op("]") && --depth == 0) return i + 1;
    }
    return std::nullopt;
  }
  if (!is_name_token(t)) return std::nullopt;
  while (i + 2 < tokens.size() && tokens[i + 1].is_op(".") && is_name_token(tokens[i + 2])) i += 2;
  return i + 1;
}

std::string remove_vector_casts(std::string text) {
  auto tokens = try_tokenize(text);
  if (!tokens) return text;
  std::string out;
  std::size_t at = 0;
  const auto& ts = *tokens;
  for (std::size_t i = 0; i + 1 < ts.size(); ++i) {
    if (!ts[i].is_op("::") || ts[i + 1].kind != TokenKind::Word || ts[i + 1].quote != engine::sql::QuoteStyle::None ||
        ts[i + 1].text != "vector") {
      continue;
    }
    std::size_t end = i + 2;
    if (end + 2 < ts.size() && ts[end].is_op("(") && ts[end + 1].kind == TokenKind::Number && ts[end + 2].is_op(")")) {
      end += 3;
    }
    out += text.substr(at, ts[i].start.offset - at);
    at = ts[end - 1].end.offset;
    i = end - 1;
  }
  out += text.substr(at);
  return out;
}

std::string rewrite_operator(std::string text, std::string_view op, std::string_view function) {
  std::size_t from = 0;
  while (true) {
    auto tokens = try_tokenize(text);
    if (!tokens) return text;
    const auto& ts = *tokens;
    bool replaced = false;
    for (std::size_t i = 0; i < ts.size() && ts[i].kind != TokenKind::Eof; ++i) {
      if (ts[i].start.offset < from || ts[i].kind != TokenKind::Operator) continue;
      auto after = match_operator(ts, i, op);
      if (!after) continue;
      auto lhs = i == 0 ? std::nullopt : left_operand(ts, i - 1);
      auto rhs = right_operand(ts, *after);
      if (!lhs || !rhs) {
        from = ts[*after - 1].end.offset;
        continue;
      }
      std::size_t l0 = ts[*lhs].start.offset, l1 = ts[i - 1].end.offset;
      std::size_t r0 = ts[*after].start.offset, r1 = ts[*rhs - 1].end.offset;
      text = fmt::format("{}{}({}, {}){}", text.substr(0, l0), function, text.substr(l0, l1 - l0),
                         text.substr(r0, r1 - r0), text.substr(r1));
      from = l0;
      replaced = true;
      break;
    }
    if (!replaced) return text;
  }
}

bool contains(std::string_view text, std::string_view what) { return text.find(what) != std::string_view::npos; }

const std::string kCreateIndexMessage =
    "CREATE INDEX is not supported directly in session.sql(). Use table.add_index(col, algo) for embedded tables, "
    "or execute DDL via Flight SQL / Trino.";

// A table over exactly one batch.
QueryResult single_batch(const arrow::RecordBatchPtr& batch) { return {batch->schema(), {batch}}; }

// A literal-only INSERT: its rows become one VALUES plan of the planner's own typing,
// whose batches a temporary table holds for "INSERT ... SELECT", so the target
// table's casts, defaults and checks are the statement's as written. Nothing when the
// rows do not plan or run: the parser's road then reports it in its own words.
std::optional<QueryResult> insert_literal_rows(const SqlSession& session, literal::values::LiteralInsert& insert) {
  std::vector<arrow::RecordBatchPtr> batches;
  if (insert.columns) {
    batches.push_back(insert.columns);
  } else {
    try {
      auto plan = engine::make_values(std::move(insert.rows));
      batches = session.context().execute_logical_plan(plan).collect();
    } catch (const base::Error&) {
      return std::nullopt;
    }
  }
  if (batches.empty()) return std::nullopt;
  static std::atomic<std::uint64_t> counter{0};
  std::string name = fmt::format("zv_literal_rows_{}", counter.fetch_add(1));
  arrow::SchemaPtr schema = batches.front()->schema();
  session.context().register_table(
      name, std::make_shared<engine::MemTable>(schema, std::vector<std::vector<arrow::RecordBatchPtr>>{batches}));
  struct Deregister {
    const SqlSession& session;
    const std::string& name;
    ~Deregister() {
      try {
        session.context().deregister_table(name);
      } catch (const base::Error&) {
        // Registered under its own name: nothing else reads it.
      }
    }
  } deregister{session, name};
  return session.sql(std::string(insert.head) + " SELECT * FROM " + name);
}

}  // namespace

namespace session {

std::string check_sql_text(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) base::fail("SQL query contains NULL bytes");
  auto tokens = try_tokenize(text);
  if (!tokens) {
    // Not tokenizable (an unterminated literal): refuse any ';' and let the parser
    // report the rest.
    std::string_view t = trim(text);
    if (!t.empty() && t.back() == ';') t = trim(t.substr(0, t.size() - 1));
    if (t.find(';') != std::string_view::npos) multiple_statements();
    return std::string(t);
  }
  const auto& ts = *tokens;
  std::size_t last = ts.size() - 1;  // the Eof token
  std::optional<std::size_t> trailing;
  for (std::size_t i = 0; i < last; ++i) {
    if (!ts[i].is_op(";")) continue;
    if (i + 1 == last && !trailing) {
      trailing = i;
      continue;
    }
    multiple_statements();
  }
  std::string out = without_line_comments(text, ts);
  if (trailing) {
    // Cut the one trailing ';' (and what follows it: comments and white space).
    std::size_t offset = ts[*trailing].start.offset;
    out = without_line_comments(text.substr(0, offset), engine::sql::tokenize(text.substr(0, offset)));
  }
  return std::string(trim(out));
}

std::string rewrite_distance_operators(std::string_view text) {
  std::string out = remove_vector_casts(std::string(text));
  for (const auto& row : vector_operators()) out = rewrite_operator(std::move(out), row.op, row.function);
  return out;
}

std::string strip_partitioned_by(std::string_view text) {
  auto tokens = try_tokenize(text);
  if (!tokens) return std::string(text);
  const auto& ts = *tokens;
  for (std::size_t i = 0; i + 2 < ts.size(); ++i) {
    if (!ts[i].is_keyword("PARTITIONED") || !ts[i + 1].is_keyword("BY") || !ts[i + 2].is_op("(")) continue;
    int depth = 0;
    for (std::size_t j = i + 2; j < ts.size() && ts[j].kind != TokenKind::Eof; ++j) {
      if (ts[j].is_op("(")) ++depth;
      if (ts[j].is_op(")") && --depth == 0) {
        return std::string(text.substr(0, ts[i].start.offset)) + std::string(text.substr(ts[j].end.offset));
      }
    }
    return std::string(text);
  }
  return std::string(text);
}

const std::vector<VectorOperator>& vector_operators() {
  static const std::vector<VectorOperator> kRows = {
      {"<->", "dist_l2", "L2 distance (Euclidean)"},
      {"<=>", "dist_cosine", "Cosine distance"},
      {"<#>", "dist_ip", "Inner product distance (negative dot product)"},
      {"<+>", "dist_l1", "L1 distance (Manhattan)"},
      {"<~>", "dist_hamming", "Hamming distance"},
      {"<%>", "dist_jaccard", "Jaccard distance"},
  };
  return kRows;
}

void reserve_result_memory(engine::MemoryReservation& reservation, std::size_t bytes) {
  try {
    reservation.try_grow(bytes);
  } catch (const base::Error& e) {
    const auto* exhausted = engine::find_engine_error(e);
    if (exhausted == nullptr || exhausted->kind() != engine::EngineError::Kind::ResourcesExhausted) throw;
    engine::throw_engine_error(
        engine::EngineError::Kind::ResourcesExhausted,
        exhausted->message() +
            ". The result does not fit in the query memory limit (ROZU_DATAFUSION_MEMORY_GB): add a LIMIT, select "
            "fewer columns or aggregate");
  }
}

void register_vector_operators(const engine::SessionContext& context) {
  for (const auto& row : vector_operators()) {
    if (!context.state()->scalar_function(std::string(row.function))) {
      engine::plan_err("Vector operator {} requires UDF {} to be registered, but it was not found", row.op,
                       row.function);
    }
  }
}

}  // namespace session

namespace {

// The engine's state: PostgreSQL-style planning with the information schema, schema
// "default", the target partitions of the environment, a memory pool of `limit`
// bytes, and the database's three physical rules after the engine's own.
engine::SessionStatePtr build_state(std::uint64_t limit) {
  engine::ConfigOptions config;
  config.catalog.information_schema = true;
  config.catalog.default_schema = "default";
  config.execution.target_partitions = env::target_partitions();
  auto pool = std::make_shared<engine::GreedyMemoryPool>(static_cast<std::size_t>(limit));
  auto state = std::make_shared<engine::SessionState>(std::move(config), std::move(pool));
  state->add_physical_optimizer_rule(std::make_shared<optimizer::IndexJoinOptimizerRule>());
  state->add_physical_optimizer_rule(std::make_shared<optimizer::vector_search::VectorSearchOptimizerRule>());
  state->add_physical_optimizer_rule(std::make_shared<optimizer::bm25::Bm25StatisticsRule>());
  return state;
}

}  // namespace

SqlSession::SqlSession(std::optional<std::uint64_t> memory_limit)
    : memory_limit_(memory_limit ? *memory_limit : env::datafusion_memory_limit()),
      context_(build_state(memory_limit_)),
      external_catalogs_(std::make_shared<Catalogs>()),
      settings_(std::make_shared<Settings>()) {
  physical_plan::install_store_resolver();
  udf::register_own_functions(context_);
  graph_udf::graph_table_functions::register_table_functions(context_);
  context_.register_udtf(SubscribeEventsFunc::kName, std::make_shared<SubscribeEventsFunc>());
  try {
    session::register_vector_operators(context_);
  } catch (const base::Error& e) {
    base::log::event(base::log::Level::Error, kTarget, "failed to register vector operators",
                     {{"message", std::string("failed to register vector operators")}, {"error", e.what()}});
  }
}

QueryResult SqlSession::sql(std::string_view text) const {
  // The server's time limit is a ceiling: a session's own lower limit stays.
  if (auto limit = env::query_timeout_secs()) {
    auto& secs = context_.state()->config_mut().execution.query_timeout_secs;
    auto cap = static_cast<std::size_t>(std::min<std::uint64_t>(*limit, SIZE_MAX));
    if (secs == 0 || secs > cap) secs = cap;
  }
  if (auto insert = literal::values::read_literal_insert(text)) {
    if (auto result = insert_literal_rows(*this, *insert)) return std::move(*result);
  }
  std::string checked = session::check_sql_text(text);
  std::string rewritten = session::strip_partitioned_by(session::rewrite_distance_operators(checked));

  if (auto batch = catalog_ddl::execute_ddl(*this, rewritten)) return single_batch(*batch);

  std::vector<engine::sql::Statement> statements;
  try {
    // The engine's nesting limit, so that both parses accept the same statements.
    statements = engine::sql::parse_sql(rewritten,
                                        engine::sql::ParserOptions{context_.state()->config().sql_parser.recursion_limit});
  } catch (const base::Error&) {
    // The engine parses the text again and reports the error in its own words.
  }
  if (statements.size() == 1) {
    if (const auto* merge = statements[0].as<engine::sql::MergeStmt>()) {
      return single_batch(merge_into::execute_merge(*this, *merge));
    }
    if (const auto* update = statements[0].as<engine::sql::UpdateStmt>()) {
      if (auto batch = catalog_ddl::execute_update(*this, *update)) return single_batch(*batch);
    }
    // Statements the engine's context runs itself rather than through a plan.
    const auto& st = statements[0];
    const auto* ct = st.as<engine::sql::CreateTableStmt>();
    if ((ct && ct->external) || st.as<engine::sql::CopyStmt>() || st.as<engine::sql::SetVariableStmt>()) {
      auto df = context_.sql(rewritten);
      return {df.schema().arrow_schema(), df.collect()};
    }
  }

  engine::LogicalPlanPtr plan;
  try {
    plan = context_.state()->create_logical_plan(rewritten);
  } catch (const base::Error& e) {
    std::string message = e.what();
    if (contains(message, "CreateIndex") || contains(message, "create index") ||
        (contains(message, "Unsupported") && contains(message, "Index"))) {
      throw base::Error(kCreateIndexMessage);
    }
    throw;
  }
  plan = literal::rewrite_plan_vector_literals(plan);
  auto df = context_.execute_logical_plan(plan);
  QueryResult result{df.schema().arrow_schema(), {}, nullptr};
  // The collected batches count against the memory limit like the query's own state,
  // so a result too large fails instead of growing without bound.
  result.memory = std::make_shared<engine::MemoryReservation>(context_.state()->memory_pool(), "collected result");
  auto stream = df.execute_stream();
  while (auto batch = stream->next()) {
    session::reserve_result_memory(*result.memory,
                                   static_cast<std::size_t>(std::max<int64_t>(batch->memory_size(), 0)));
    result.batches.push_back(std::move(batch));
  }
  return result;
}

void SqlSession::register_table(std::string_view name, const table::Table& table) const {
  context_.register_table(name, std::make_shared<VediriVireTableProvider>(table));
}

std::shared_ptr<ExternalCatalog> SqlSession::external_catalog(const std::string& name) const {
  std::shared_lock lock(external_catalogs_->lock);
  auto it = external_catalogs_->by_name.find(name);
  return it == external_catalogs_->by_name.end() ? nullptr : it->second;
}

void SqlSession::register_external_catalog(const std::string& name, std::shared_ptr<ExternalCatalog> catalog) const {
  std::unique_lock lock(external_catalogs_->lock);
  external_catalogs_->by_name[name] = std::move(catalog);
}

std::optional<std::string> SqlSession::setting(const std::string& key) const {
  std::shared_lock lock(settings_->lock);
  auto it = settings_->by_key.find(key);
  if (it == settings_->by_key.end()) return std::nullopt;
  return it->second;
}

void SqlSession::set_setting(const std::string& key, std::string value) const {
  std::unique_lock lock(settings_->lock);
  settings_->by_key[key] = std::move(value);
}

}  // namespace vedirivire::core::sql

#include "core/sql/session.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <deque>
#include <mutex>
#include <unordered_map>

#include <fmt/format.h>

#include "core/env.h"
#include "core/planner/prepare.h"
#include "core/sql/catalog_ddl.h"
#include "core/sql/graph_udf/graph_table_functions.h"
#include "core/sql/literal/dense.h"
#include "core/sql/literal/values.h"
#include "core/sql/merge_into.h"
#include "core/sql/mod.h"
#include "core/sql/optimizer/bm25/statistics_rule.h"
#include "core/sql/optimizer/index_join.h"
#include "core/sql/optimizer/vector_search/plan_rewriter.h"
#include "core/sql/plan_cache.h"
#include "core/sql/subscribe_table_function.h"
#include "core/sql/udf/registry.h"
#include "platform/arrow/buffer.h"
#include "platform/base/error.h"
#include "platform/base/log.h"
#include "platform/engine/catalog/catalog.h"
#include "platform/engine/common/error.h"
#include "platform/engine/common/memory_pool.h"
#include "platform/engine/logical/plan.h"
#include "platform/engine/session/number_list.h"
#include "platform/engine/sql/parser.h"
#include "platform/engine/sql/parser_error.h"
#include "platform/engine/sql/tokenizer.h"
#include "platform/runtime/memory.h"
#include "platform/runtime/request_token.h"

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

// The text with every "--" comment removed (up to, not including, its line break);
// comments are found only between tokens.
std::string without_line_comments(std::string_view text, const std::vector<Token>& tokens, std::size_t count) {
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
  for (std::size_t i = 0; i < count && i < tokens.size(); ++i) {
    const Token& t = tokens[i];
    if (t.kind == TokenKind::Eof) break;
    gap(t.start.offset);
    out += text.substr(t.start.offset, t.end.offset - t.start.offset);
    at = t.end.offset;
  }
  gap(text.size());
  return out;
}

// "SET vedirivire.<name> ..." and "SHOW vedirivire.<name>": the session's own
// settings, whose values are read by their wording.
bool is_settings_statement(const std::vector<Token>& ts) {
  if (ts.size() < 3 || !(ts[0].is_keyword("SET") || ts[0].is_keyword("SHOW"))) return false;
  const Token& name = ts[1];
  if (name.kind != TokenKind::Word || name.quote != engine::sql::QuoteStyle::None || name.text.size() != 10) {
    return false;
  }
  for (std::size_t i = 0; i < name.text.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(name.text[i])) != "vedirivire"[i]) return false;
  }
  return ts[2].is_op(".");
}

[[noreturn]] void multiple_statements() {
  base::fail("SQL query contains disallowed multiple statements (';'). Use single-statement queries.");
}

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

engine::sql::ParserOptions parser_options(std::size_t recursion_limit) {
  engine::sql::ParserOptions options;
  options.recursion_limit = recursion_limit;
  for (const auto& row : vector_operators()) options.operator_functions.emplace_back(row.op, row.function);
  options.erased_cast_types = {"vector"};
  return options;
}

namespace {

// The one written list of numbers of a query's tokens ("[" item ("," item)* "]",
// each item an optional sign and a Number), as the indexes of its brackets: nothing
// when there is none or more than one.
struct Brackets {
  std::size_t first = 0;
  std::size_t last = 0;
};
std::optional<Brackets> one_number_list(const std::vector<Token>& ts) {
  std::optional<Brackets> found;
  for (std::size_t i = 0; i < ts.size(); ++i) {
    if (!ts[i].is_op("[")) continue;
    // The tokens end with Eof, which is none of those looked for.
    std::size_t j = i + 1;
    bool list = true;
    while (true) {
      if (ts[j].is_op("-") || ts[j].is_op("+")) ++j;
      if (ts[j].kind != TokenKind::Number) {
        list = false;
        break;
      }
      ++j;
      if (ts[j].is_op(",")) {
        ++j;
        continue;
      }
      list = ts[j].is_op("]");
      break;
    }
    if (!list) continue;
    if (found) return std::nullopt;
    found = Brackets{i, j};
    i = j;
  }
  return found;
}

}  // namespace

namespace {

// Whether `ts` are a settings statement of the session; sets the wording of `out`
// from its text and tokens: several_statements and statement_text.
bool read_wording(ParsedSql& out) {
  const std::string_view text = *out.text;
  const auto& ts = out.tokens;
  std::size_t last = ts.size() - 1;  // the Eof token
  std::optional<std::size_t> trailing;
  for (std::size_t i = 0; i < last; ++i) {
    if (!ts[i].is_op(";")) continue;
    if (i + 1 == last && !trailing) {
      trailing = i;
      continue;
    }
    out.several_statements = true;
  }
  // Without its comments, and without the one trailing ';' and what follows it
  // (comments and white space).
  std::size_t end = trailing ? ts[*trailing].start.offset : text.size();
  out.statement_text = std::string(trim(without_line_comments(text.substr(0, end), ts, trailing.value_or(last))));
  return is_settings_statement(ts);
}

}  // namespace

ParsedSql parse_tokens_of(ParsedSql out, const engine::sql::ParserOptions& options) {
  if (read_wording(out)) return out;
  out.statements = engine::sql::parse_tokens(out.tokens, options);
  // A PARTITIONED BY clause is accepted and has no effect.
  if (out.statements.size() == 1) {
    if (auto* ct = out.statements[0].as<engine::sql::CreateTableStmt>()) ct->partitioned_by.clear();
    if (auto* cp = out.statements[0].as<engine::sql::CopyStmt>()) cp->partitioned_by.clear();
  }
  // A query of one list of numbers: the list's place and the text around it.
  const auto& ts = out.tokens;
  if (out.several_statements || out.statements.size() != 1 || out.statements[0].kind() != engine::sql::StatementKind::Query ||
      !(ts[0].is_keyword("SELECT") || ts[0].is_keyword("WITH"))) {
    return out;
  }
  auto list = one_number_list(ts);
  if (!list) return out;
  const std::string_view text = *out.text;
  const std::size_t begin = ts[list->first].start.offset;
  const std::size_t end = ts[list->last].end.offset;
  std::size_t items = 0;
  for (std::size_t j = list->first; j < list->last; ++j) items += ts[j].kind == TokenKind::Number ? 1 : 0;
  std::string shape = fmt::format("{}:{}:{}:", options.recursion_limit, begin, items);
  shape.append(text.substr(0, begin));
  shape.append(text.substr(end));
  out.number_list = ParsedSql::NumberList{std::move(shape), list->first, list->last};
  return out;
}

namespace {

// Counts a long text against the memory limit of the thread's build charge as it is
// read: each token past the first kUncounted is taken for kBytesPerToken, about what
// a token, the tree node it becomes and the planned expression made of that cost
// together (about 1.5 KiB for the items of a long operator chain or VALUES list; a
// packed IN list is one token, its values counted where they are held). The charge
// lasts as long as the statement, so a text too long for the limit fails with
// "Resources exhausted" while it is read, before its tree and plan are built.
class TextCharge final : public engine::sql::TokenCounter {
 public:
  static constexpr std::size_t kUncounted = 16384;
  static constexpr std::int64_t kBytesPerToken = 1536;

  explicit TextCharge(std::vector<std::shared_ptr<const void>>& charges) : charges_(charges) {}
  void grew(std::size_t tokens) override {
    if (tokens <= kUncounted) return;
    const auto more = static_cast<std::int64_t>(tokens - counted_) * kBytesPerToken;
    try {
      charges_.push_back(std::make_shared<arrow::ChargedBytes>(more));
    } catch (const base::Error& e) {
      const auto* exhausted = engine::find_engine_error(e);
      if (exhausted == nullptr || exhausted->kind() != engine::EngineError::Kind::ResourcesExhausted) throw;
      engine::throw_engine_error(
          engine::EngineError::Kind::ResourcesExhausted,
          fmt::format("the statement's text is too long for the query memory limit (ROZU_DATAFUSION_MEMORY_GB): "
                      "its first {} tokens take about {} bytes once read and planned ({}). Write a long list of "
                      "constants as an IN list, or load the rows into a table",
                      tokens, static_cast<std::int64_t>(tokens) * kBytesPerToken, exhausted->message()));
    }
    counted_ = tokens;
  }

 private:
  std::vector<std::shared_ptr<const void>>& charges_;
  std::size_t counted_ = 0;
};

}  // namespace

ParsedSql parse_text(std::string_view text, const engine::sql::ParserOptions& options, bool literal_rows) {
  if (text.find('\0') != std::string_view::npos) base::fail("SQL query contains NULL bytes");
  return parse_text(std::make_shared<const std::string>(text), options, literal_rows);
}

ParsedSql parse_text(std::shared_ptr<const std::string> shared, const engine::sql::ParserOptions& options,
                     bool literal_rows) {
  const std::string_view text = *shared;
  if (text.find('\0') != std::string_view::npos) base::fail("SQL query contains NULL bytes");
  ParsedSql out;
  out.text = std::move(shared);
  auto insert = literal_rows ? literal::values::read_literal_insert(*out.text) : std::nullopt;
  if (insert) {
    // The other rows hold literals alone: the head and the first row name all the
    // statement names, and reading a large statement's tokens costs more than its write.
    std::string head = std::string(insert->head) + " VALUES " + std::string(insert->first_row);
    out.tokens = engine::sql::tokenize(head, options.recursion_limit);
    out.statements = engine::sql::parse_tokens(out.tokens, options);
    out.literal = std::make_shared<literal::values::LiteralInsert>(std::move(*insert));
    return out;
  }
  TextCharge charge(out.charges);
  out.tokens = engine::sql::tokenize(*out.text, options.recursion_limit, &charge);
  return parse_tokens_of(std::move(out), options);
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
// bytes, the database's two physical rules and its bm25_score rule after the engine's
// own.
engine::SessionStatePtr build_state(std::uint64_t limit) {
  engine::ConfigOptions config;
  config.catalog.information_schema = true;
  config.catalog.default_schema = "default";
  config.execution.target_partitions = env::target_partitions();
  auto pool = std::make_shared<engine::GreedyMemoryPool>(static_cast<std::size_t>(limit));
  auto state = std::make_shared<engine::SessionState>(std::move(config), std::move(pool));
  state->add_physical_optimizer_rule(std::make_shared<optimizer::IndexJoinOptimizerRule>());
  state->add_physical_optimizer_rule(std::make_shared<optimizer::vector_search::VectorSearchOptimizerRule>());
  state->add_optimizer_rule(std::make_shared<optimizer::bm25::Bm25StatisticsRule>());
  return state;
}

}  // namespace

namespace {

// A SET from a client may lower the options that bound one query, not raise them
// past what the server started with.
void check_client_setting(const engine::sql::SetVariableStmt& set) {
  engine::ConfigOptions ceiling;
  ceiling.execution.target_partitions = env::target_partitions();
  auto [key, value] = engine::set_assignment(set);
  if (key.starts_with("datafusion.")) ceiling.check_not_wider(key, value);
}

}  // namespace

// Readings of statements kept by their text and nesting limit, oldest dropped first.
struct SqlSession::ReadTexts {
  static constexpr std::size_t kMaxTextBytes = 8192;
  static constexpr std::size_t kMaxEntries = 256;
  std::mutex mu;
  std::unordered_map<std::string, std::shared_ptr<const ParsedSql>> by_key;
  std::deque<std::string> order;
};

namespace session {

engine::ExprPtr number_list_literal(const ParsedSql& parsed) {
  if (!parsed.number_list) return nullptr;
  const auto& ts = parsed.tokens;
  const auto& list = *parsed.number_list;
  if (list.last >= ts.size()) return nullptr;
  std::vector<engine::WrittenNumber> items;
  items.reserve((list.last - list.first) / 2);
  for (std::size_t j = list.first + 1; j < list.last; ++j) {
    bool negative = false;
    if (ts[j].is_op("-") || ts[j].is_op("+")) {
      negative = ts[j].is_op("-");
      ++j;
    }
    if (ts[j].kind != TokenKind::Number) return nullptr;
    items.push_back({ts[j].text, negative});
    ++j;  // the comma (or the closing bracket)
  }
  return engine::written_number_list(items);
}

}  // namespace session

SqlSession::SqlSession(std::optional<std::uint64_t> memory_limit)
    : memory_limit_(memory_limit ? *memory_limit : env::datafusion_memory_limit()),
      context_(build_state(memory_limit_)),
      remote_catalogs_(std::make_shared<std::atomic<bool>>(true)),
      external_catalogs_(std::make_shared<Catalogs>()),
      settings_(std::make_shared<Settings>()),
      read_texts_(std::make_shared<ReadTexts>()) {
  // The process's limit (not one a caller gives its own session): freed blocks kept
  // for reuse stay within a quarter of it, so the process's peak stays near it.
  if (!memory_limit) rt::cap_kept_blocks(static_cast<std::size_t>(memory_limit_ / 4));
  // Before the database's own functions: the plans kept call the engine's only.
  plans_ = std::make_shared<PlanCache>(*context_.state());
  udf::register_own_functions(context_, remote_catalogs_);
  // The distance functions read nothing but their arguments: plans calling them
  // (the vector top-k queries) may be kept.
  for (std::string_view name : literal::distance_function_names()) {
    auto f = context_.state()->scalar_function(std::string(name));
    if (f && f->signature().volatility == engine::Volatility::Immutable) plans_->allow_function(f.get());
  }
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
  ParsedSql parsed;
  try {
    parsed = parse(text);
  } catch (const base::Error& e) {
    if (e.find<engine::sql::ParserError>()) throw base::Error::from(engine::EngineError(engine::EngineError::Kind::Sql, e));
    throw;
  }
  return run(std::move(parsed));
}

namespace {

// The parser's options for `recursion_limit`, made once per thread and limit: they
// hold the operator table, whose strings each statement would otherwise copy.
const engine::sql::ParserOptions& parser_options_of(std::size_t recursion_limit) {
  thread_local std::optional<engine::sql::ParserOptions> kept;
  if (!kept || kept->recursion_limit != recursion_limit) kept = session::parser_options(recursion_limit);
  return *kept;
}

}  // namespace

ParsedSql SqlSession::parse(std::string_view text) const {
  // A long text counts against the memory limit while it is read (see TextCharge).
  arrow::BuildChargeScope charge(engine::make_build_charge(context_.state()->memory_pool()));
  return session::parse_text(text, parser_options_of(context_.state()->config().sql_parser.recursion_limit));
}

ParsedSql SqlSession::parse(std::shared_ptr<const std::string> text) const {
  const std::size_t limit = context_.state()->config().sql_parser.recursion_limit;
  const auto& options = parser_options_of(limit);
  if (!read_texts_ || text->size() > ReadTexts::kMaxTextBytes) {
    // A long text counts against the memory limit while it is read (see TextCharge).
    arrow::BuildChargeScope charge(engine::make_build_charge(context_.state()->memory_pool()));
    return session::parse_text(std::move(text), options);
  }
  std::string key = fmt::format("{}:{}", limit, *text);
  {
    std::lock_guard lock(read_texts_->mu);
    auto it = read_texts_->by_key.find(key);
    if (it != read_texts_->by_key.end()) {
      ParsedSql copy = *it->second;
      copy.text = std::move(text);
      return copy;
    }
  }
  ParsedSql parsed = session::parse_text(text, options);
  // A query of one list of numbers (see ParsedSql::number_list) is not kept: the
  // texts of its shape differ in their lists, a query vector each.
  if (!parsed.literal && !parsed.several_statements && !parsed.number_list) {
    auto kept = std::make_shared<const ParsedSql>(parsed);
    std::lock_guard lock(read_texts_->mu);
    if (read_texts_->by_key.emplace(key, std::move(kept)).second) {
      read_texts_->order.push_back(std::move(key));
      while (read_texts_->order.size() > ReadTexts::kMaxEntries) {
        read_texts_->by_key.erase(read_texts_->order.front());
        read_texts_->order.pop_front();
      }
    }
  }
  return parsed;
}

void SqlSession::apply_time_ceiling() const {
  // The server's time limit is a ceiling: a session's own lower limit stays.
  if (auto limit = env::query_timeout_secs()) {
    auto cap = static_cast<std::size_t>(std::min<std::uint64_t>(*limit, SIZE_MAX));
    // Written only when it differs, so that statements running side by side on a
    // session already capped only read the setting.
    const std::size_t secs = context_.state()->config().execution.query_timeout_secs;
    if (secs == 0 || secs > cap) context_.state()->config_mut().execution.query_timeout_secs = cap;
  }
}

namespace {

// After a statement that reserved more than an eighth of the memory limit (or
// statements running beside it did), however it ended (answered, failed, stopped by
// the time limit or a cancellation): the free memory malloc keeps in its arenas
// goes back to the kernel. The engine's own pool keeps its freed blocks within a
// quarter of the limit; a batch's smaller blocks past that, and what tasks took
// from malloc, are freed to the arena of the thread that freed them, where the next
// query's threads seldom find them: left there, they stay resident beside what
// that query takes anew.
struct FreedMemoryHandedBack {
  engine::MemoryPool& pool;
  ~FreedMemoryHandedBack() {
    const std::size_t limit = pool.limit();
    if (limit == SIZE_MAX) return;
    if (pool.take_peak() > limit / 8) rt::release_free_heap();
  }
};

}  // namespace

QueryResult SqlSession::run(ParsedSql parsed, const std::function<void(const arrow::RecordBatch&)>& each) const {
  // Declared first, so that it runs once the statement's own memory is freed.
  const FreedMemoryHandedBack handed_back{*context_.state()->memory_pool()};
  ParsedSql statement = std::move(parsed);
  return run_statement(statement, each);
}

QueryResult SqlSession::run_statement(ParsedSql& parsed,
                                      const std::function<void(const arrow::RecordBatch&)>& each) const {
  apply_time_ceiling();
  // Values built on this thread (constants folded while planning, the result's
  // rows) count against the memory limit as those of the query's tasks do.
  arrow::BuildChargeScope charge(engine::make_build_charge(context_.state()->memory_pool()));
  if (parsed.literal) {
    if (auto result = insert_literal_rows(*this, *parsed.literal)) return std::move(*result);
    // The rows do not plan: the statement as a whole goes the parser's way, which
    // reports it in its own words.
    std::shared_ptr<const std::string> text = parsed.text;
    parsed = session::parse_text(std::move(text),
                                 session::parser_options(context_.state()->config().sql_parser.recursion_limit), false);
  }
  if (parsed.several_statements) multiple_statements();

  // A statement other than a query may change what a query's plan is (DDL, a
  // setting, a view): it starts a new epoch of kept plans, before it runs and after.
  // A change of rows alone (INSERT, UPDATE, DELETE, MERGE, TRUNCATE) does not: each
  // run plans its scans anew, and the columns a write adds are checked for.
  using Kind = engine::sql::StatementKind;
  const Kind kind = parsed.statements.size() == 1 ? parsed.statements[0].kind() : Kind::SetVariable;
  const bool query = kind == Kind::Query;
  const bool rows_only = kind == Kind::Insert || kind == Kind::Update || kind == Kind::Delete ||
                         kind == Kind::Merge || kind == Kind::Truncate;
  struct NewEpochAfter {
    PlanCache* plans;
    ~NewEpochAfter() {
      if (plans) plans->new_epoch();
    }
  } new_epoch_after{query || rows_only ? nullptr : plans_.get()};
  if (!query && !rows_only && plans_) plans_->new_epoch();
  // A query is planned with one schema of each table it reads (see QueryReadScope).
  std::optional<QueryReadScope> reads;
  if (query) reads.emplace();

  std::optional<arrow::RecordBatchPtr> own;
  if (parsed.statements.empty()) {
    own = catalog_ddl::execute_settings(*this, parsed.statement_text);
  } else if (parsed.statements.size() == 1) {
    own = catalog_ddl::execute_ddl(*this, parsed.statements[0], parsed.statement_text);
  }
  if (own) return single_batch(*own);
  if (parsed.statements.size() != 1) {
    engine::not_impl_err("The context currently only supports a single SQL statement");
  }
  const auto& st = parsed.statements[0];
  if (const auto* merge = st.as<engine::sql::MergeStmt>()) {
    return single_batch(merge_into::execute_merge(*this, *merge));
  }
  if (const auto* update = st.as<engine::sql::UpdateStmt>()) {
    if (auto batch = catalog_ddl::execute_update(*this, *update)) return single_batch(*batch);
  }
  // Statements the engine's context runs itself rather than through a plan.
  const auto* ct = st.as<engine::sql::CreateTableStmt>();
  if (const auto* set = st.as<engine::sql::SetVariableStmt>()) check_client_setting(*set);
  if ((ct && ct->external) || st.as<engine::sql::CopyStmt>() || st.as<engine::sql::SetVariableStmt>()) {
    auto df = context_.execute_statement(st);
    return {df.schema().arrow_schema(), df.collect()};
  }
  if (st.as<engine::sql::CreateIndexStmt>()) throw base::Error(kCreateIndexMessage);

  const engine::SessionState& state = *context_.state();
  // A query run before reuses its optimized plan while what it read is unchanged;
  // the physical plan (and so the tables' snapshots) is made anew for each run. A
  // query of one list of numbers is kept by its shape, with the list's value in its
  // place (see plan_cache.h), or else by its text.
  const bool keepable = query && plans_;
  const bool text_keepable = keepable && parsed.statement_text.size() <= PlanCache::kMaxTextBytes;
  const std::string& warehouse = warehouse_ ? *warehouse_ : std::string();
  engine::ExprPtr list = keepable && parsed.number_list ? session::number_list_literal(parsed) : nullptr;
  PlanCache::Shaped shaped;
  if (list) shaped = plans_->find_shape(parsed.number_list->shape, warehouse, state, list->value);
  PlanCache::EntryPtr kept =
      text_keepable && !shaped.optimized && !shaped.unchecked ? plans_->find(parsed.statement_text, warehouse, state)
                                                              : nullptr;
  arrow::SchemaPtr schema;
  engine::ExecutionPlanPtr physical;
  // An insert is carried out by the engine as its plan is handed over, commit
  // included: what follows only reads its count, under a token of its own, so that a
  // request cancelled meanwhile is not told that its committed rows failed.
  std::optional<rt::CancellationScope> committed;
  if (shaped.optimized) {
    schema = shaped.schema;
    physical = state.create_physical_plan_of_optimized(shaped.optimized);
  } else if (kept) {
    schema = kept->schema;
    physical = state.create_physical_plan_of_optimized(kept->optimized);
  } else {
    const std::uint64_t epoch = plans_ ? plans_->epoch() : 0;
    engine::LogicalPlanPtr plan = state.statement_to_plan(parsed.statements[0]);
    plan = literal::rewrite_plan_vector_literals(plan);
    if (keepable && plan->kind != engine::PlanKind::Ddl && plan->kind != engine::PlanKind::Dml) {
      schema = plan->schema->arrow_schema();
      engine::LogicalPlanPtr optimized = state.optimize(plan);
      physical = state.create_physical_plan_of_optimized(optimized);
      if (shaped.unchecked) {
        plans_->compare(shaped.unchecked, list->value, optimized, schema);
      } else if (!(list && plans_->keep_shape(parsed.number_list->shape, warehouse, epoch, plan, optimized, state,
                                               list->value)) &&
                 text_keepable) {
        plans_->keep(parsed.statement_text, warehouse, epoch, plan, std::move(optimized), state);
      }
    } else {
      auto df = context_.execute_logical_plan(plan);
      if (plan->kind == engine::PlanKind::Dml && plan->dml_op != engine::DmlOp::Update &&
          plan->dml_op != engine::DmlOp::Delete) {
        committed.emplace(rt::CancellationToken());
      }
      schema = df.schema().arrow_schema();
      physical = df.create_physical_plan();
    }
  }
  QueryResult result{schema, {}, nullptr};
  // The collected batches count against the memory limit like the query's own state,
  // so a result too large fails instead of growing without bound.
  result.memory = std::make_shared<engine::MemoryReservation>(state.memory_pool(), "collected result");
  auto stream = engine::execute_stream(physical, state.task_ctx());
  while (auto batch = stream->next()) {
    if (each) {
      each(*batch);
      continue;
    }
    session::reserve_result_memory(*result.memory,
                                   static_cast<std::size_t>(std::max<int64_t>(batch->memory_size(), 0)));
    result.batches.push_back(std::move(batch));
  }
  return result;
}

void SqlSession::register_table(std::string_view name, const table::Table& table) const {
  context_.register_table(name, std::make_shared<VediriVireTableProvider>(table));
  if (plans_) plans_->new_epoch();
}

std::size_t SqlSession::kept_plans() const { return plans_ ? plans_->size() : 0; }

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
  {
    std::unique_lock lock(settings_->lock);
    settings_->by_key[key] = std::move(value);
  }
  if (plans_) plans_->new_epoch();
}

}  // namespace vedirivire::core::sql

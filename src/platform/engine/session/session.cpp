/*
 * Keeps a session's catalogs, functions, settings and planning rules, and carries SQL text through
 * to results. A text is parsed into one statement; external tables, COPY and SET are handled
 * directly, and the rest becomes a logical plan. DDL and inserts take effect during the call,
 * while other plans are wrapped in a DataFrame that is optimized, planned and run when its results
 * are asked for. Contexts and the DataFrames they make work on the same session state, so name
 * lookup, settings and memory pool are common to them. The function maps are guarded by one mutex.
 */
#include "platform/engine/datasource/copy.h"
#include "platform/engine/datasource/listing_table.h"
#include "platform/engine/functions/builtin/registry.h"
#include "platform/engine/session/common_subplan.h"
#include "platform/engine/session/dependent_join.h"
#include "platform/engine/session/session.h"

#include <algorithm>
#include <atomic>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "platform/arrow/builder.h"
#include "platform/arrow/compute/selection.h"
#include "platform/arrow/display.h"
#include "platform/base/uuid.h"
#include "platform/engine/common/error.h"
#include "platform/engine/physical/hash_join.h"
#include "platform/engine/sql/ast.h"
#include "platform/engine/sql/parser.h"
#include "platform/engine/sql/parser_error.h"

namespace engine {

namespace {

// Splits at every dot and keeps empty parts: "a.b" gives {"a", "b"} and "" gives {""}. The result
// has at least one part, which the callers that use back() rely on.
std::vector<std::string> split_dots(std::string_view name) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    auto dot = name.find('.', start);
    parts.emplace_back(name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

// Atomic because sessions may be made on several threads; the first one is named session-1.
std::atomic<uint64_t> session_counter{0};

// "search.path": schemas (comma-separated) that a one-part table name is looked for in,
// in order, before the default schema, so that a session can put its working schema
// first. Empty by default.
class SearchPathOptions final : public ConfigExtension {
 public:
  static constexpr std::string_view kPrefix = "search";
  std::vector<std::string> path;

  std::string_view prefix() const override { return kPrefix; }
  void set(std::string_view key, std::string_view value) override {
    if (key != "path") config_err("unknown search option '{}'", key);
    // A new value replaces the whole path; nothing is appended to the old one.
    path.clear();
    for (const auto& part : split_commas(value)) path.push_back(part);
  }
  std::vector<ConfigEntry> entries() const override {
    // Joined with bare commas, a form that set can read back: "a, b" is listed as "a,b".
    return {{"path", fmt::format("{}", fmt::join(path, ",")),
             "Schemas searched, in order, for an unqualified table name before the default schema"}};
  }
  std::unique_ptr<ConfigExtension> clone() const override { return std::make_unique<SearchPathOptions>(*this); }

 private:
  // Trims spaces and drops empty parts, so " a, ,b" gives {"a", "b"}, and an empty value gives an
  // empty path, which turns the search off.
  static std::vector<std::string> split_commas(std::string_view value) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= value.size()) {
      std::size_t comma = value.find(',', start);
      std::string_view part = value.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
      while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
      while (!part.empty() && part.back() == ' ') part.remove_suffix(1);
      if (!part.empty()) out.emplace_back(part);
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
    return out;
  }
};

}  // namespace

// ---- SessionState -------------------------------------------------------------

SessionState::SessionState(ConfigOptions config, MemoryPoolPtr pool)
    : session_id_(fmt::format("session-{}", ++session_counter)), config_(std::move(config)), pool_(std::move(pool)) {
  if (!pool_) pool_ = std::make_shared<UnboundedMemoryPool>();
  // Added only if the caller's configuration lacks it, so a search path set beforehand is kept.
  if (!config_.extension(SearchPathOptions::kPrefix)) config_.add_extension(std::make_unique<SearchPathOptions>());
  catalogs_ = std::make_shared<MemoryCatalogProviderList>();
  // Without this option the session starts with no catalog at all, and names resolve to a default
  // catalog that is not there until someone registers it.
  if (config_.catalog.create_default_catalog_and_schema) {
    auto cat = std::make_shared<MemoryCatalogProvider>();
    cat->register_schema(config_.catalog.default_schema, std::make_shared<MemorySchemaProvider>());
    catalogs_->register_catalog(config_.catalog.default_catalog, cat);
  }
  // Registration overwrites by name, so the order of these loops decides which function a shared
  // name or alias ends up with.
  for (auto& f : builtin_scalar_functions()) register_udf(f);
  for (auto& f : builtin_aggregate_functions()) register_udaf(f);
  for (auto& f : builtin_window_functions()) register_udwf(f);
  // The full function library replaces the core's starter set where names meet.
  for (auto& f : functions::extended_scalar_functions()) register_udf(f);
  for (auto& f : functions::extended_aggregate_functions()) register_udaf(f);
  for (auto& f : functions::extended_window_functions()) register_udwf(f);
  for (auto& [name, f] : functions::builtin_table_functions()) register_udtf(name, f);
  analyzer_rules_ = default_analyzer_rules();
  optimizer_rules_ = default_optimizer_rules();
  // Subqueries the decorrelation rules leave run per distinct outer value; the rule
  // comes before the rules that push filters and prune columns the subqueries read.
  auto after = std::find_if(optimizer_rules_.begin(), optimizer_rules_.end(),
                            [](const OptimizerRulePtr& r) { return r->name() == "scalar_subquery_to_join"; });
  // Placed directly behind the rule found, or at the end when there is no such rule; stepping past
  // end() would be undefined.
  optimizer_rules_.insert(after == optimizer_rules_.end() ? after : after + 1, make_dependent_join_rule());
  // Last: the subplans it shares are compared as the other rules left them.
  optimizer_rules_.push_back(make_common_subplan_rule());
  physical_rules_ = default_physical_optimizer_rules();
}

PhysicalExprPtr SessionState::create_physical_expr(const ExprPtr& expr, const DFSchema& schema) const {
  // The engine:: qualifier picks the free function. Without it the name would find this method,
  // which would call itself.
  return engine::create_physical_expr(expr, schema);
}

TaskContextPtr SessionState::task_ctx() const { return std::make_shared<TaskContext>(config_, pool_, session_id_); }

// Fills in the parts a name leaves out. Two parts are schema and table in the default catalog,
// three are used as they stand. With the search path "work,tmp" and a table t only in tmp, "t"
// gives the default catalog, tmp and t.
std::tuple<std::string, std::string, std::string> SessionState::resolve_table_ref(std::string_view name) const {
  auto parts = split_dots(name);
  switch (parts.size()) {
    case 1:
      if (auto* search = config_.extension<SearchPathOptions>()) {
        if (auto cat = catalogs_->catalog(config_.catalog.default_catalog)) {
          for (const auto& schema : search->path) {
            auto sch = cat->schema(schema);
            // The schema must hold the table to be chosen; a path entry that names no schema is
            // skipped.
            if (sch && sch->table(parts[0])) return {config_.catalog.default_catalog, schema, parts[0]};
          }
        }
      }
      // Reached for a table found nowhere on the path. The result is a place, not a proof that the
      // table exists, and so a new table with a one-part name goes to the default schema.
      return {config_.catalog.default_catalog, config_.catalog.default_schema, parts[0]};
    case 2:
      return {config_.catalog.default_catalog, parts[0], parts[1]};
    case 3:
      return {parts[0], parts[1], parts[2]};
    default:
      plan_err("Unsupported compound identifier '{}'", name);
  }
}

// Despite the flag's name, nothing is created. With create set, a missing catalog or schema is an
// error, so the caller may use the result unchecked; without it the caller gets null and must test
// for it.
SchemaProviderPtr SessionState::schema_for_ref(std::string_view name, bool create) const {
  auto [c, s, t] = resolve_table_ref(name);
  auto cat = catalogs_->catalog(c);
  if (!cat) {
    if (!create) return nullptr;
    plan_err("failed to resolve catalog: {}", c);
  }
  auto sch = cat->schema(s);
  if (!sch && create) plan_err("failed to resolve schema: {}", s);
  return sch;
}

namespace {

arrow::ArrayPtr strings(const std::vector<std::string>& v) {
  arrow::StringBuilder b;
  for (const auto& s : v) b.append(s);
  return b.finish();
}

// A table of text columns in a single batch. Columns beyond the end of nullable count as not
// nullable, so leaving the argument out makes all of them so.
TableProviderPtr string_table(const std::vector<std::string>& names, const std::vector<std::vector<std::string>>& cols,
                              const std::vector<bool>& nullable = {}) {
  arrow::FieldVector f;
  arrow::ArrayVector a;
  for (size_t i = 0; i < names.size(); ++i) {
    f.push_back(arrow::field(names[i], arrow::utf8(), i < nullable.size() ? nullable[i] : false));
    a.push_back(strings(cols[i]));
  }
  auto schema = arrow::schema(f);
  return std::make_shared<MemTable>(
      schema, std::vector<std::vector<arrow::RecordBatchPtr>>{{arrow::RecordBatch::make(schema, a)}});
}

}  // namespace

// Finds a table, or gives null when any part of its name is unknown. The information_schema tables
// are built afresh on each call from the catalogs and settings of that moment; a table already
// handed out does not follow later changes.
TableProviderPtr SessionState::table_provider(std::string_view name) const {
  auto [c, s, t] = resolve_table_ref(name);
  // With the setting off, the name is looked up like any other schema.
  if (s == "information_schema" && config_.catalog.information_schema) {
    std::vector<std::vector<std::string>> cols;
    // Calls f for each registered table and then, in each catalog, for the information_schema
    // views themselves. Those have no provider, so f gets null for them and must cope with it.
    auto each_table = [&](auto&& f) {
      for (const auto& cn : catalogs_->catalog_names()) {
        auto cat = catalogs_->catalog(cn);
        for (const auto& sn : cat->schema_names()) {
          auto sch = cat->schema(sn);
          for (const auto& tn : sch->table_names()) f(cn, sn, tn, sch->table(tn));
        }
        // These names match the branches below; a view added there needs its name here to be
        // listed.
        for (const char* tn : {"tables", "views", "columns", "df_settings", "schemata"})
          f(cn, std::string("information_schema"), std::string(tn), nullptr);
      }
    };
    if (t == "tables") {
      cols.resize(4);
      each_table([&](const std::string& cn, const std::string& sn, const std::string& tn, const TableProviderPtr& p) {
        cols[0].push_back(cn);
        cols[1].push_back(sn);
        cols[2].push_back(tn);
        // The null provider marks one of the built-in views, which are listed as VIEW.
        cols[3].push_back(p ? table_type_name(p->table_type()) : "VIEW");
      });
      return string_table({"table_catalog", "table_schema", "table_name", "table_type"}, cols);
    }
    if (t == "views") {
      cols.resize(4);
      each_table([&](const std::string& cn, const std::string& sn, const std::string& tn, const TableProviderPtr& p) {
        // The cast also gives null for a null provider, so the built-in views drop out here
        // together with the plain tables.
        auto* v = dynamic_cast<const ViewTable*>(p.get());
        if (!v) return;
        cols[0].push_back(cn);
        cols[1].push_back(sn);
        cols[2].push_back(tn);
        cols[3].push_back(v->definition());
      });
      return string_table({"table_catalog", "table_schema", "table_name", "definition"}, cols,
                          {false, false, false, true});
    }
    if (t == "columns") {
      cols.resize(7);
      // Kept apart from cols because it is the one column that is not text. It goes in fifth, so
      // cols[4] and cols[5] are the sixth and seventh columns of the batch.
      std::vector<uint64_t> ordinal;
      each_table([&](const std::string& cn, const std::string& sn, const std::string& tn, const TableProviderPtr& p) {
        if (!p || p->table_type() == TableType::Damaged) return;  // no columns to tell
        auto schema = p->schema();
        for (int i = 0; i < schema->num_fields(); ++i) {
          cols[0].push_back(cn);
          cols[1].push_back(sn);
          cols[2].push_back(tn);
          cols[3].push_back(schema->field(i)->name());
          ordinal.push_back(static_cast<uint64_t>(i) + 1);  // counted from 1, as SQL does
          cols[4].push_back(schema->field(i)->nullable() ? "YES" : "NO");
          cols[5].push_back(schema->field(i)->type()->to_string());
        }
      });
      arrow::UInt64Builder ob;
      ob.append_values(ordinal);
      auto schema = arrow::schema(
          {arrow::field("table_catalog", arrow::utf8(), false), arrow::field("table_schema", arrow::utf8(), false),
           arrow::field("table_name", arrow::utf8(), false), arrow::field("column_name", arrow::utf8(), false),
           arrow::field("ordinal_position", arrow::uint64(), false), arrow::field("is_nullable", arrow::utf8(), false),
           arrow::field("data_type", arrow::utf8(), false)});
      auto batch =
          arrow::RecordBatch::make(schema, {strings(cols[0]), strings(cols[1]), strings(cols[2]), strings(cols[3]),
                                            ob.finish(), strings(cols[4]), strings(cols[5])});
      return std::make_shared<MemTable>(schema, std::vector<std::vector<arrow::RecordBatchPtr>>{{batch}});
    }
    if (t == "df_settings") {
      cols.resize(3);
      for (const auto& e : config_.entries()) {
        cols[0].push_back(e.key);
        cols[1].push_back(e.value);
        cols[2].push_back(e.description);
      }
      return string_table({"name", "value", "description"}, cols, {false, true, false});
    }
    if (t == "schemata") {
      cols.resize(2);
      for (const auto& cn : catalogs_->catalog_names()) {
        for (const auto& sn : catalogs_->catalog(cn)->schema_names()) {
          cols[0].push_back(cn);
          cols[1].push_back(sn);
        }
      }
      return string_table({"catalog_name", "schema_name"}, cols);
    }
    // An unknown name under information_schema ends here; the registered schemas are not asked.
    return nullptr;
  }
  auto cat = catalogs_->catalog(c);
  if (!cat) return nullptr;
  auto sch = cat->schema(s);
  if (!sch) return nullptr;
  return sch->table(t);
}

namespace {
template <class M, class F>
void register_named(std::mutex& mu, M& map, const F& f) {
  std::lock_guard l(mu);
  map[f->name()] = f;
  for (const auto& a : f->aliases()) map[a] = f;
}
template <class M>
auto find_named(std::mutex& mu, const M& map, const std::string& name) -> typename M::mapped_type {
  std::lock_guard l(mu);
  auto it = map.find(name);
  return it == map.end() ? nullptr : it->second;
}
}  // namespace

void SessionState::register_udf(std::shared_ptr<const ScalarUDF> f) { register_named(mu_, scalar_fns_, f); }
void SessionState::register_udaf(std::shared_ptr<const AggregateUDF> f) { register_named(mu_, aggregate_fns_, f); }
// Window functions are stored by name only; unlike the two kinds above, aliases are not entered.
void SessionState::register_udwf(std::shared_ptr<const WindowUDF> f) {
  std::lock_guard l(mu_);
  window_fns_[f->name()] = f;
}
// The caller chooses the name, since it is passed beside the function and not read from it.
void SessionState::register_udtf(const std::string& name, std::shared_ptr<const TableFunctionImpl> f) {
  std::lock_guard l(mu_);
  table_fns_[name] = std::move(f);
}
std::shared_ptr<const ScalarUDF> SessionState::scalar_function(const std::string& name) const {
  return find_named(mu_, scalar_fns_, name);
}
std::shared_ptr<const AggregateUDF> SessionState::aggregate_function(const std::string& name) const {
  return find_named(mu_, aggregate_fns_, name);
}
std::shared_ptr<const WindowUDF> SessionState::window_function(const std::string& name) const {
  return find_named(mu_, window_fns_, name);
}
std::shared_ptr<const TableFunctionImpl> SessionState::table_function(const std::string& name) const {
  return find_named(mu_, table_fns_, name);
}

LogicalPlanPtr SessionState::analyze(const LogicalPlanPtr& plan) const {
  return run_analyzer(plan, analyzer_rules_, config_);
}

LogicalPlanPtr SessionState::optimize(const LogicalPlanPtr& plan) const {
  // An Explain plan comes back untouched, without even the analyzer's pass, so
  // create_physical_plan hands it to the planner in that form.
  if (plan->kind == PlanKind::Explain) return plan;
  return run_optimizer(analyze(plan), optimizer_rules_, config_);
}

ExecutionPlanPtr SessionState::create_physical_plan(const LogicalPlanPtr& plan) const {
  // Constants folded while planning are values built as a query's are.
  arrow::BuildChargeScope charge(make_build_charge(memory_pool()));
  // The charge scope above lasts until this returns, so it covers the analyzer and optimizer as
  // well as the planner.
  return create_physical_plan_of_optimized(optimize(plan));
}

ExecutionPlanPtr SessionState::create_physical_plan_of_optimized(const LogicalPlanPtr& optimized) const {
  // Opened here too, so that a caller who starts from an optimized plan is charged in the same
  // way.
  arrow::BuildChargeScope charge(make_build_charge(memory_pool()));
  PhysicalPlanner planner(*this);
  auto p = planner.create_physical_plan(optimized);
  // Each rule works on the plan the one before it returned, so their order matters. Probe filters
  // are folded last, on the tree the rules have settled.
  for (const auto& r : physical_rules_) p = r->optimize(p, config_);
  return fold_probe_filters(p);
}

// Calls f once per map entry, so a function with two aliases is met three times; table functions
// are not visited. The mutex is held throughout and is not recursive, so f must not look up or
// register functions of this session, or it would deadlock.
void SessionState::for_each_function(const std::function<void(const void*)>& f) const {
  std::lock_guard l(mu_);
  for (const auto& [name, fn] : scalar_fns_) f(fn.get());
  for (const auto& [name, fn] : aggregate_fns_) f(fn.get());
  for (const auto& [name, fn] : window_fns_) f(fn.get());
}

// ---- DataFrame ----------------------------------------------------------------

ExecutionPlanPtr DataFrame::create_physical_plan() const { return state_->create_physical_plan(plan_); }

// Runs the whole query and holds all its batches in memory; execute_stream hands them out as they
// are pulled. A second call runs the query again.
std::vector<arrow::RecordBatchPtr> DataFrame::collect() const {
  return engine::collect(create_physical_plan(), state_->task_ctx());
}

SendableRecordBatchStream DataFrame::execute_stream() const {
  return engine::execute_stream(create_physical_plan(), state_->task_ctx());
}

// Runs the query, since the text is made from a fresh collect.
std::string DataFrame::to_string() const { return pretty_format_batches(collect()); }

std::string pretty_format_batches(const std::vector<arrow::RecordBatchPtr>& batches) {
  // Without a batch there is no schema to take a header from. A batch with zero rows does not come
  // here and still prints its column names.
  if (batches.empty()) return "++\n++";
  // Column count and names come from the first batch, so the others must have the same columns.
  auto schema = batches[0]->schema();
  size_t n = static_cast<size_t>(schema->num_fields());
  std::vector<size_t> width(n);
  std::vector<std::vector<std::string>> rows;
  // Widths start from the header and grow with the longest cell. A column id with the values 1 and
  // 100 gets width 3, the separator +-----+ and the line | 1   | for the first value.
  for (size_t c = 0; c < n; ++c) width[c] = schema->field(static_cast<int>(c))->name().size();
  for (const auto& b : batches) {
    for (int64_t r = 0; r < b->num_rows(); ++r) {
      std::vector<std::string> row;
      for (size_t c = 0; c < n; ++c) {
        row.push_back(arrow::format_value(*b->column(static_cast<int>(c)), r));
        width[c] = std::max(width[c], row.back().size());
      }
      rows.push_back(std::move(row));
    }
  }
  std::string sep = "+";
  for (auto w : width) sep += std::string(w + 2, '-') + "+";
  auto line = [&](const std::vector<std::string>& cells) {
    std::string s = "|";
    // The subtraction cannot wrap below zero, as each width is the largest size seen in its
    // column, header included. All cells must therefore be formatted before the first line is
    // written.
    for (size_t c = 0; c < n; ++c) s += " " + cells[c] + std::string(width[c] - cells[c].size(), ' ') + " |";
    return s;
  };
  std::string out = sep + "\n" + line(schema->field_names()) + "\n" + sep + "\n";
  for (const auto& r : rows) out += line(r) + "\n";
  return out + sep;
}

// ---- SessionContext -----------------------------------------------------------

SessionContext::SessionContext() : state_(std::make_shared<SessionState>()) {}

// A null pool is allowed; the session state then takes an unbounded one.
SessionContext::SessionContext(ConfigOptions config, MemoryPoolPtr pool)
    : state_(std::make_shared<SessionState>(std::move(config), std::move(pool))) {}

// Carries out DDL and inserts before returning, so they happen even if the caller drops the
// result. Other plans are only wrapped, and run when the DataFrame is collected or streamed.
DataFrame SessionContext::execute_logical_plan(const LogicalPlanPtr& plan) const {
  auto done = [&](LogicalPlanPtr result) { return DataFrame(state_, std::move(result)); };
  if (plan->kind == PlanKind::Ddl) {
    const auto& name = plan->object_name;
    switch (plan->ddl_kind) {
      case DdlKind::CreateMemoryTable: {
        auto existing = table_provider(name);
        // Tested before or_replace, so if both are set an existing table is left alone. The answer
        // is an empty relation without rows, as for other DDL.
        if (existing && plan->if_not_exists) return done(make_empty_relation(false));
        if (existing && !plan->or_replace) plan_err("Table '{}' already exists", name);
        const auto& input = plan->inputs[0];
        auto fields = input->schema->fields();
        arrow::FieldVector af;
        // Only the Arrow fields are taken; the qualifiers of the input's columns do not belong to
        // the new table.
        for (const auto& f : fields) af.push_back(f.field);
        auto schema = arrow::schema(af);
        std::vector<arrow::RecordBatchPtr> batches;
        // An EmptyRelation input only lends its columns. It is not run, and the table starts
        // without batches.
        if (input->kind != PlanKind::EmptyRelation) {
          for (auto& b : DataFrame(state_, input).collect())
            batches.push_back(arrow::RecordBatch::make_unchecked(schema, b->columns(), b->num_rows()));
        }
        auto table = std::make_shared<MemTable>(schema, std::vector<std::vector<arrow::RecordBatchPtr>>{batches});
        std::map<std::string, ExprPtr, std::less<>> defaults;
        // Each expression carries the column's name and, as its first argument, the default value.
        // They are set before the table is registered, so no one can find it in the catalog
        // without them.
        for (const auto& d : plan->exprs) defaults[d->name] = d->args[0];
        table->set_column_defaults(std::move(defaults));
        register_table(name, table);
        return done(make_empty_relation(false));
      }
      case DdlKind::CreateView: {
        auto existing = table_provider(name);
        if (existing && plan->if_not_exists) return done(make_empty_relation(false));
        if (existing && !plan->or_replace) plan_err("Table '{}' already exists", name);
        // The query is stored as a plan together with its text and is not run here; table()
        // expands the plan wherever the view is read.
        register_table(name, std::make_shared<ViewTable>(plan->inputs[0], plan->definition));
        return done(make_empty_relation(false));
      }
      case DdlKind::CreateCatalogSchema: {
        auto parts = split_dots(name);
        // A one-part name means the default catalog; "c.s" means schema s in catalog c.
        std::string cat_name = parts.size() == 2 ? parts[0] : state_->config().catalog.default_catalog;
        std::string schema_name = parts.back();
        auto cat = catalog(cat_name);
        if (!cat) plan_err("Catalog '{}' doesn't exist", cat_name);
        if (cat->schema(schema_name)) {
          if (plan->if_not_exists) return done(make_empty_relation(false));
          plan_err("Schema '{}' already exists", schema_name);
        }
        cat->register_schema(schema_name, std::make_shared<MemorySchemaProvider>());
        return done(make_empty_relation(false));
      }
      case DdlKind::DropTable:
      case DdlKind::DropView: {
        bool view = plan->ddl_kind == DdlKind::DropView;
        auto existing = table_provider(name);
        // The kind must fit too: DROP TABLE on a view, or DROP VIEW on a table, is treated as if
        // the name did not exist. Whatever is not a view counts as a table.
        bool matches = existing && ((existing->table_type() == TableType::View) == view);
        if (!matches) {
          if (plan->if_exists) return done(make_empty_relation(false));
          plan_err("{} '{}' doesn't exist.", view ? "View" : "Table", name);
        }
        deregister_table(name);
        return done(make_empty_relation(false));
      }
      case DdlKind::DropSchema: {
        auto parts = split_dots(name);
        std::string cat_name = parts.size() == 2 ? parts[0] : state_->config().catalog.default_catalog;
        auto cat = catalog(cat_name);
        // A missing catalog is handled as a missing schema, so IF EXISTS covers both.
        auto sch = cat ? cat->schema(parts.back()) : nullptr;
        if (!sch) {
          if (plan->if_exists) return done(make_empty_relation(false));
          plan_err("Schema '{}' doesn't exist.", name);
        }
        // A schema that still has tables goes only with CASCADE. Its tables are not dropped one by
        // one; they leave the catalog along with their schema.
        if (!sch->table_names().empty() && !plan->cascade) {
          plan_err("Cannot drop schema {} because other tables depend on it: {}", name,
                   fmt::join(sch->table_names(), ", "));
        }
        cat->deregister_schema(parts.back());
        return done(make_empty_relation(false));
      }
    }
  }
  // Updates and deletes do not enter here; they are wrapped below and run when the DataFrame is
  // collected.
  if (plan->kind == PlanKind::Dml && plan->dml_op != DmlOp::Update && plan->dml_op != DmlOp::Delete) {
    // Inserts are carried out at once; the result holds the row count.
    auto batches = DataFrame(state_, plan).collect();
    uint64_t n = 0;
    for (const auto& b : batches)
      if (b->num_rows() > 0) n += b->column(0)->as<arrow::UInt64Array>().value(0);
    // The count is returned as plain values, not as the insert plan, so collecting the result does
    // not insert a second time.
    return done(make_values({{alias(lit(ScalarValue::uint64(n)), "count")}}));
  }
  return done(plan);
}

namespace {

// The key and value texts of OPTIONS (...) / WITH (...) lists.
std::vector<std::pair<std::string, std::string>> option_texts(const std::vector<sql::SqlOption>& options) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& o : options) {
    std::string value;
    // An option without a value yields an empty text. Literals and identifiers give the text they
    // hold, other expressions their SQL form.
    if (o.value) {
      if (const auto* l = o.value->as<sql::Literal>()) {
        value = l->value.value;
      } else if (const auto* id = o.value->as<sql::Identifier>()) {
        value = id->ident.value;
      } else {
        value = o.value->to_sql();
      }
    }
    out.emplace_back(o.key_text(), std::move(value));
  }
  return out;
}

}  // namespace

// CREATE EXTERNAL TABLE name STORED AS fmt LOCATION 'path' [OPTIONS (...)]: a file
// table registered at once. Declared columns are not checked against the files:
// the schema is read from them.
DataFrame SessionContext::create_external_table(const sql::CreateTableStmt& ct) const {
  if (!ct.location) plan_err("CREATE EXTERNAL TABLE requires a LOCATION");
  if (ct.query) plan_err("CREATE EXTERNAL TABLE does not take a query");
  std::string name = ct.name.to_sql();
  // Checked before the format and files are looked at, so IF NOT EXISTS on a known name succeeds
  // whatever the rest of the statement says.
  if (table_exist(name)) {
    if (ct.if_not_exists) return DataFrame(state_, make_empty_relation(false));
    if (!ct.or_replace) plan_err("Table '{}' already exists", name);
  }
  // Parquet is the format when STORED AS is left out.
  auto format = datasource::parse_file_format(ct.stored_as ? ct.stored_as->value : std::string("parquet"));
  auto kv = option_texts(ct.options);
  for (auto& o : option_texts(ct.with_options)) kv.push_back(std::move(o));
  // The files are opened before the table is registered, so if that fails the catalog is as it
  // was, even with OR REPLACE.
  register_table(name, datasource::ListingTable::open(*ct.location, datasource::listing_options(format, kv)));
  return DataFrame(state_, make_empty_relation(false));
}

// COPY (query) | table TO 'path' [STORED AS fmt] [OPTIONS (...)]: runs at once and
// answers one row with the number of rows written.
DataFrame SessionContext::copy_to(const sql::CopyStmt& cp) const {
  if (!cp.to) not_impl_err("COPY FROM");
  if (!cp.partitioned_by.empty()) not_impl_err("COPY ... PARTITIONED BY");
  if (!cp.query && !cp.table) plan_err("COPY needs a query or a table");
  // The query goes back to SQL text and through sql(), so it is parsed and planned like one typed
  // by the user.
  DataFrame source = cp.query ? sql(cp.query->to_sql()) : table(cp.table->to_sql());
  // A column list applies to a table only; it becomes a projection in the order written.
  if (!cp.query && !cp.columns.empty()) {
    std::vector<ExprPtr> cols;
    for (const auto& c : cp.columns) cols.push_back(col(c.value));
    source = DataFrame(state_, make_projection(source.logical_plan(), std::move(cols)));
  }
  // Stays empty without STORED AS, leaving copy_options to settle the format from what else it is
  // given.
  std::optional<datasource::FileFormat> format;
  if (cp.stored_as) format = datasource::parse_file_format(cp.stored_as->value);
  auto options = datasource::copy_options(format, option_texts(cp.options));
  auto sink = std::make_shared<datasource::FileSinkExec>(source.create_physical_plan(), cp.target, options);
  uint64_t count = 0;
  // This is where the query runs and the files are written. The counts are added over all batches
  // and rows, so a sink may report in several pieces: 3 and 4 make 7.
  for (const auto& batch : engine::collect(sink, state_->task_ctx())) {
    const auto& counts = static_cast<const arrow::UInt64Array&>(*batch->column(0));
    for (int64_t i = 0; i < counts.length(); ++i) count += counts.value(i);
  }
  // The values relation names its column column1, so a projection renames it to count.
  auto values = make_values({{lit(ScalarValue::uint64(count))}});
  return DataFrame(state_, make_projection(values, {alias(col("column1"), "count")}));
}

DataFrame SessionContext::sql(std::string_view text) const {
  std::vector<sql::Statement> stmts;
  try {
    stmts = sql::parse_sql(text, sql::ParserOptions{state_->config().sql_parser.recursion_limit});
  } catch (const base::Error& e) {
    // Only parser errors are wrapped as engine errors of the Sql kind; anything else passes on
    // unchanged.
    if (e.find<sql::ParserError>()) throw base::Error::from(EngineError(EngineError::Kind::Sql, e));
    throw;
  }
  // Counted before anything runs, so of "SELECT 1; SELECT 2" neither is carried out. An empty
  // text, with no statement, fails here too.
  if (stmts.size() != 1) not_impl_err("The context currently only supports a single SQL statement");
  return execute_statement(stmts[0]);
}

std::pair<std::string, std::string> set_assignment(const sql::SetVariableStmt& set) {
  std::string key = set.name.to_sql();
  // Only the key is lowercased, so Search.Path and search.path are one setting while the value
  // keeps its case. The cast is needed because tolower is undefined for negative char values.
  for (auto& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (set.values.size() != 1) plan_err("SET only supports single value assignment");
  std::string value;
  const auto& v = set.values[0];
  if (const auto* l = v.as<sql::Literal>()) {
    value = l->value.value;
  } else if (const auto* id = v.as<sql::Identifier>()) {
    value = id->ident.value;
  } else {
    value = v.to_sql();
  }
  return {std::move(key), std::move(value)};
}

DataFrame SessionContext::execute_statement(const sql::Statement& statement) const {
  // An ordinary CREATE TABLE fails the external test and goes on to the planner at the end.
  if (const auto* ct = statement.as<sql::CreateTableStmt>(); ct && ct->external) return create_external_table(*ct);
  if (const auto* cp = statement.as<sql::CopyStmt>()) return copy_to(*cp);
  if (const auto* set = statement.as<sql::SetVariableStmt>()) {
    auto [key, value] = set_assignment(*set);
    // Changes the settings of the shared session state, so later statements see it, and so do
    // DataFrames made earlier but not yet planned.
    state_->config_mut().set(key, value);
    return DataFrame(state_, make_empty_relation(false));
  }
  return execute_logical_plan(state_->statement_to_plan(statement));
}

TableProviderPtr SessionContext::register_table(std::string_view name, TableProviderPtr table) const {
  auto [c, s, t] = state_->resolve_table_ref(name);
  // Asking with create set makes a missing schema an error, so sch is not null below.
  auto sch = state_->schema_for_ref(name, true);
  return sch->register_table(t, std::move(table));
}

TableProviderPtr SessionContext::deregister_table(std::string_view name) const {
  auto [c, s, t] = state_->resolve_table_ref(name);
  // A missing catalog or schema gives null here, not an error; there is nothing to remove.
  auto sch = state_->schema_for_ref(name, false);
  return sch ? sch->deregister_table(t) : nullptr;
}

TableProviderPtr SessionContext::register_batch(std::string_view name, arrow::RecordBatchPtr batch) const {
  // Read before the batch is moved into the table below.
  auto schema = batch->schema();
  return register_table(
      name, std::make_shared<MemTable>(schema, std::vector<std::vector<arrow::RecordBatchPtr>>{{std::move(batch)}}));
}

TableProviderPtr SessionContext::table_provider(std::string_view name) const { return state_->table_provider(name); }

DataFrame SessionContext::table(std::string_view name) const {
  auto p = table_provider(name);
  if (!p) plan_err("table '{}' not found", name);
  // A provider with a logical plan, such as a view, is expanded in place under the name asked for,
  // which lets the optimizer work inside it. Others are scanned.
  if (auto v = p->get_logical_plan()) return DataFrame(state_, make_subquery_alias(v, std::string(name)));
  return DataFrame(state_, make_table_scan(std::string(name), p));
}

CatalogProviderPtr SessionContext::catalog(const std::string& name) const {
  return state_->catalog_list()->catalog(name);
}

CatalogProviderPtr SessionContext::register_catalog(const std::string& name, CatalogProviderPtr c) const {
  return state_->catalog_list()->register_catalog(name, std::move(c));
}

std::vector<std::string> SessionContext::catalog_names() const { return state_->catalog_list()->catalog_names(); }

}  // namespace engine

#include "platform/engine/datasource/listing_table.h"
#include "platform/runtime/sync.h"

#include <algorithm>
#include <cmath>
#include <filesystem>

#include <fmt/format.h>

#include "platform/arrow/builder.h"
#include "platform/arrow/compute/selection.h"
#include "platform/engine/common/dfschema.h"
#include "platform/engine/common/error.h"
#include "platform/engine/physical/exchange_util.h"
#include "platform/engine/physical/expr.h"
#include "platform/engine/session/session.h"
#include "platform/parquet/reader.h"
#include "platform/parquet/statistics.h"

namespace engine::datasource {

namespace fs = std::filesystem;

namespace {

constexpr const char* kDefaultPartition = "__HIVE_DEFAULT_PARTITION__";

bool hidden(const std::string& name) { return !name.empty() && (name[0] == '.' || name[0] == '_'); }

// The key=value pairs of the directories between the root and the file.
std::vector<std::pair<std::string, std::string>> partition_pairs(const fs::path& root, const fs::path& file) {
  std::vector<std::pair<std::string, std::string>> out;
  auto rel = fs::relative(file.parent_path(), root);
  for (const auto& part : rel) {
    std::string s = part.string();
    auto eq = s.find('=');
    if (s == "." || eq == std::string::npos || eq == 0) continue;
    out.emplace_back(s.substr(0, eq), s.substr(eq + 1));
  }
  return out;
}

ExprPtr strip_qualifiers(const ExprPtr& e) {
  if (e->kind == ExprKind::Column) return col(Column::from_name(e->column.name));
  auto children = e->children();
  if (children.empty()) return e;
  for (auto& c : children) c = strip_qualifiers(c);
  return e->with_children(std::move(children));
}

arrow::SchemaPtr read_parquet_schema(const std::string& path) {
  auto src = std::make_shared<parquet::FileSource>(path);
  return parquet::RecordBatchReaderBuilder::open(src).schema();
}

FileCompression compression_for(const ListingOptions& o, const std::string& path) {
  return o.compression ? *o.compression : compression_of_path(path);
}

bool has_extension(const std::string& name, const ListingOptions& o) {
  if (!o.file_extension.empty()) return name.ends_with(o.file_extension);
  std::string_view base = name;
  if (o.format != FileFormat::Parquet) {
    for (std::string_view c : {".gz", ".zst", ".xz", ".bz2"}) {
      if (base.ends_with(c)) {
        base.remove_suffix(c.size());
        break;
      }
    }
  }
  switch (o.format) {
    case FileFormat::Parquet: return base.ends_with(".parquet");
    case FileFormat::Csv: return base.ends_with(".csv") || base.ends_with(".tsv");
    case FileFormat::Json: return base.ends_with(".json") || base.ends_with(".ndjson") || base.ends_with(".jsonl");
  }
  return false;
}

// The whole contents of a CSV or JSON file as batches of the table's file schema.
std::vector<arrow::RecordBatchPtr> read_text_file(const ListingOptions& o, const std::string& path,
                                                  const arrow::SchemaPtr& schema, size_t batch_size) {
  auto text = read_file_text(path, compression_for(o, path));
  if (o.format == FileFormat::Csv) return read_csv(text, schema, o.csv, batch_size);
  return read_json(text, schema, batch_size);
}

ExprPtr strip_casts(ExprPtr e) {
  while (e->kind == ExprKind::Cast || e->kind == ExprKind::TryCast) e = e->args.at(0);
  return e;
}

bool numeric_or_text(const arrow::DataTypePtr& t) {
  auto id = t->id();
  return (arrow::is_integer(id) || arrow::is_floating(id) || id == arrow::Type::Utf8 || id == arrow::Type::LargeUtf8);
}

// `column op constant` (either way round) over a plain numeric or text column.
std::optional<StatPredicate> stat_predicate(const ExprPtr& e, const arrow::Schema& file_schema) {
  if (e->kind != ExprKind::BinaryExpr || e->args.size() != 2) return std::nullopt;
  Operator op = e->op;
  if (op != Operator::Eq && op != Operator::Lt && op != Operator::LtEq && op != Operator::Gt && op != Operator::GtEq) {
    return std::nullopt;
  }
  ExprPtr l = strip_casts(e->args[0]), r = strip_casts(e->args[1]);
  if (l->kind == ExprKind::Literal && r->kind == ExprKind::Column) {
    std::swap(l, r);
    op = *swap_operator(op);
  }
  if (l->kind != ExprKind::Column || r->kind != ExprKind::Literal || r->value.is_null()) return std::nullopt;
  int idx = file_schema.field_index(l->column.name);
  if (idx < 0 || !numeric_or_text(file_schema.field(idx)->type())) return std::nullopt;
  bool col_text = arrow::is_string_like(file_schema.field(idx)->type()->id());
  bool lit_text = arrow::is_string_like(r->value.data_type()->id());
  if (col_text != lit_text) return std::nullopt;
  if (!lit_text && !r->value.to_double()) return std::nullopt;
  return StatPredicate{l->column.name, op, r->value};
}

// -1, 0, 1 comparing a statistics bound with the constant; nullopt when unknown.
std::optional<int> compare_bound(const parquet::StatValue& bound, const ScalarValue& v) {
  auto sign = [](auto d) { return d < 0 ? -1 : d > 0 ? 1 : 0; };
  if (const auto* s = std::get_if<std::string>(&bound)) {
    if (!arrow::is_string_like(v.data_type()->id())) return std::nullopt;
    return sign(s->compare(v.string_value()));
  }
  if (auto i = v.to_int64(); i && (std::holds_alternative<int32_t>(bound) || std::holds_alternative<int64_t>(bound))) {
    int64_t b = std::holds_alternative<int32_t>(bound) ? std::get<int32_t>(bound) : std::get<int64_t>(bound);
    return b < *i ? -1 : b > *i ? 1 : 0;
  }
  auto d = v.to_double();
  if (!d || std::isnan(*d)) return std::nullopt;
  double b;
  if (const auto* x = std::get_if<int32_t>(&bound)) {
    b = *x;
  } else if (const auto* y = std::get_if<int64_t>(&bound)) {
    b = static_cast<double>(*y);
  } else if (const auto* f = std::get_if<float>(&bound)) {
    b = *f;
  } else if (const auto* g = std::get_if<double>(&bound)) {
    b = *g;
  } else {
    return std::nullopt;
  }
  if (std::isnan(b)) return std::nullopt;
  return b < *d ? -1 : b > *d ? 1 : 0;
}

bool may_match(const StatPredicate& p, const parquet::TypedStatistics& st) {
  if (!st.min || !st.max || !st.min_exact || !st.max_exact) return true;
  auto lo = compare_bound(*st.min, p.value), hi = compare_bound(*st.max, p.value);
  if (!lo || !hi) return true;
  switch (p.op) {
    case Operator::Eq: return *lo <= 0 && *hi >= 0;
    case Operator::Lt: return *lo < 0;
    case Operator::LtEq: return *lo <= 0;
    case Operator::Gt: return *hi > 0;
    case Operator::GtEq: return *hi >= 0;
    default: return true;
  }
}

}  // namespace

FileFormat parse_file_format(std::string_view text) {
  std::string u(text);
  for (auto& c : u) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (u == "PARQUET") return FileFormat::Parquet;
  if (u == "CSV") return FileFormat::Csv;
  if (u == "JSON" || u == "NDJSON") return FileFormat::Json;
  plan_err("Unsupported file type {}", text);
}

ListingOptions listing_options(FileFormat format, const std::vector<std::pair<std::string, std::string>>& options) {
  ListingOptions o;
  o.format = format;
  auto one_char = [](const std::string& k, const std::string& v) {
    if (v.size() != 1) plan_err("Option {} expects a single character, got '{}'", k, v);
    return v[0];
  };
  for (const auto& [key, v] : options) {
    std::string k = key;
    for (auto& c : k) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (k.starts_with("format.")) k = k.substr(7);
    bool csv = format == FileFormat::Csv;
    if ((k == "has_header" || k == "header") && csv) {
      std::string l = v;
      for (auto& c : l) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (l != "true" && l != "false") plan_err("Option {} expects true or false, got '{}'", key, v);
      o.csv.has_header = l == "true";
    } else if (k == "delimiter" && csv) {
      o.csv.delimiter = one_char(key, v);
    } else if (k == "quote" && csv) {
      o.csv.quote = one_char(key, v);
    } else if (k == "escape" && csv) {
      o.csv.escape = one_char(key, v);
    } else if ((k == "null" || k == "null_value") && csv) {
      o.csv.null_text = v;
    } else if (k == "compression" && format != FileFormat::Parquet) {
      o.compression = parse_compression(v);
    } else if (k == "file_extension") {
      o.file_extension = v;
    } else {
      plan_err("Unsupported option {} for a file table", key);
    }
  }
  return o;
}

std::shared_ptr<ListingTable> ListingTable::open(const std::string& location, ListingOptions options) {
  std::shared_ptr<ListingTable> t(new ListingTable());
  t->location_ = location;
  t->options_ = options;
  fs::path root(location);
  std::error_code ec;
  if (!fs::exists(root, ec)) plan_err("No files found at {}", location);
  std::vector<fs::path> paths;
  if (fs::is_regular_file(root, ec)) {
    paths.push_back(root);
  } else {
    for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (ec) plan_err("Failed to list {}: {}", location, ec.message());
      std::string name = it->path().filename().string();
      if (hidden(name)) {
        if (it->is_directory()) it.disable_recursion_pending();
        continue;
      }
      if (it->is_regular_file() && has_extension(name, options)) paths.push_back(it->path());
    }
    std::sort(paths.begin(), paths.end());
  }
  if (paths.empty()) plan_err("No files found at {}", location);
  // Partition keys come from the first file; every file must have the same keys.
  bool is_dir = fs::is_directory(root, ec);
  if (is_dir) {
    for (const auto& [k, v] : partition_pairs(root, paths[0])) t->partition_columns_.push_back(k);
  }
  for (const auto& p : paths) {
    PartitionedFile f;
    f.path = p.string();
    f.size = fs::file_size(p, ec);
    if (is_dir) {
      auto pairs = partition_pairs(root, p);
      if (pairs.size() != t->partition_columns_.size()) {
        plan_err("File {} is not under the partition directories {}", f.path, fmt::join(t->partition_columns_, "/"));
      }
      for (size_t i = 0; i < pairs.size(); ++i) {
        if (pairs[i].first != t->partition_columns_[i]) {
          plan_err("File {} has partition key {} where {} was expected", f.path, pairs[i].first, t->partition_columns_[i]);
        }
        if (pairs[i].second == kDefaultPartition) {
          f.partition_values.emplace_back(std::nullopt);
        } else {
          f.partition_values.emplace_back(pairs[i].second);
        }
      }
    }
    t->files_.push_back(std::move(f));
  }
  try {
    if (options.format == FileFormat::Parquet) {
      t->file_schema_ = read_parquet_schema(t->files_[0].path);
    } else {
      auto text = read_file_text(t->files_[0].path, compression_for(options, t->files_[0].path));
      t->file_schema_ = options.format == FileFormat::Csv ? infer_csv_schema(text, options.csv) : infer_json_schema(text);
    }
  } catch (const base::Error& e) {
    rethrow_as_engine_error(e);
    throw;
  }
  arrow::FieldVector fields = t->file_schema_->fields();
  for (const auto& k : t->partition_columns_) {
    if (t->file_schema_->field_index(k) >= 0) plan_err("Partition column {} is also a column of the files", k);
    fields.push_back(arrow::field(k, arrow::utf8(), true));
  }
  t->schema_ = arrow::schema(fields);
  return t;
}

std::vector<TableProviderFilterPushDown> ListingTable::supports_filters_pushdown(const std::vector<ExprPtr>& filters) const {
  std::vector<TableProviderFilterPushDown> out;
  for (const auto& f : filters) {
    auto cols = f->columns();
    bool partition_only = !cols.empty() && !partition_columns_.empty();
    for (const auto& c : cols) {
      if (std::find(partition_columns_.begin(), partition_columns_.end(), c.name) == partition_columns_.end()) {
        partition_only = false;
      }
    }
    if (partition_only && !f->is_volatile()) {
      out.push_back(TableProviderFilterPushDown::Exact);
    } else if (options_.format == FileFormat::Parquet && stat_predicate(f, *file_schema_)) {
      out.push_back(TableProviderFilterPushDown::Inexact);
    } else {
      out.push_back(TableProviderFilterPushDown::Unsupported);
    }
  }
  return out;
}

std::vector<PartitionedFile> ListingTable::prune_files(const Session& state, const std::vector<ExprPtr>& filters) const {
  auto answers = supports_filters_pushdown(filters);
  std::vector<ExprPtr> usable;
  for (size_t i = 0; i < filters.size(); ++i)
    if (answers[i] == TableProviderFilterPushDown::Exact) usable.push_back(strip_qualifiers(filters[i]));
  if (usable.empty()) return files_;
  // One row per file holding its partition values; the filters run over it.
  arrow::FieldVector fields;
  arrow::ArrayVector columns;
  for (size_t k = 0; k < partition_columns_.size(); ++k) {
    fields.push_back(arrow::field(partition_columns_[k], arrow::utf8()));
    arrow::StringBuilder b;
    for (const auto& f : files_) b.append_option(f.partition_values[k]);
    columns.push_back(b.finish());
  }
  auto schema = arrow::schema(fields);
  auto batch = arrow::RecordBatch::make(schema, columns, static_cast<int64_t>(files_.size()));
  auto df = DFSchema::from_arrow(std::nullopt, *schema);
  std::vector<bool> keep(files_.size(), true);
  for (const auto& f : usable) {
    auto pe = state.create_physical_expr(f, *df);
    auto mask = pe->evaluate_array(*batch);
    if (mask->type_id() != arrow::Type::Boolean) plan_err("Partition filter {} is not a Boolean", f->to_string());
    const auto& m = mask->as<arrow::BooleanArray>();
    for (size_t i = 0; i < files_.size(); ++i) {
      auto r = static_cast<int64_t>(i);
      if (m.is_null(r) || !m.value(r)) keep[i] = false;
    }
  }
  std::vector<PartitionedFile> out;
  for (size_t i = 0; i < files_.size(); ++i)
    if (keep[i]) out.push_back(files_[i]);
  return out;
}

ExecutionPlanPtr ListingTable::scan(const Session& state, const std::optional<std::vector<int>>& projection,
                                    const std::vector<ExprPtr>& filters, std::optional<size_t> limit) const {
  auto files = prune_files(state, filters);
  std::vector<int> proj;
  if (projection) {
    proj = *projection;
  } else {
    for (int i = 0; i < schema_->num_fields(); ++i) proj.push_back(i);
  }
  size_t n = std::max<size_t>(1, std::min(files.size(), static_cast<size_t>(std::max<size_t>(1, state.config().execution.target_partitions))));
  std::vector<std::vector<PartitionedFile>> groups(n);
  for (size_t i = 0; i < files.size(); ++i) groups[i % n].push_back(files[i]);
  std::vector<StatPredicate> preds;
  if (options_.format == FileFormat::Parquet) {
    for (const auto& f : filters)
      if (auto p = stat_predicate(f, *file_schema_)) preds.push_back(std::move(*p));
  }
  // A limit is a promise about rows, so it only holds when every filter was Exact.
  std::optional<size_t> file_limit = limit;
  for (auto a : supports_filters_pushdown(filters))
    if (a != TableProviderFilterPushDown::Exact) file_limit.reset();
  return std::make_shared<FileScanExec>(options_, std::move(groups), schema_, static_cast<size_t>(file_schema_->num_fields()),
                                        std::move(proj), file_limit, std::move(preds));
}

std::optional<Statistics> ListingTable::statistics() const {
  Statistics s = Statistics::unknown(static_cast<size_t>(schema_->num_fields()));
  size_t bytes = 0;
  for (const auto& f : files_) bytes += f.size;
  s.total_byte_size = bytes;
  return s;
}

FileScanExec::FileScanExec(ListingOptions options, std::vector<std::vector<PartitionedFile>> groups,
                           arrow::SchemaPtr table_schema, size_t file_column_count, std::vector<int> projection,
                           std::optional<size_t> limit, std::vector<StatPredicate> predicates)
    : options_(std::move(options)),
      groups_(std::move(groups)),
      table_schema_(std::move(table_schema)),
      file_columns_(file_column_count),
      projection_(std::move(projection)),
      limit_(limit),
      predicates_(std::move(predicates)) {
  schema_ = table_schema_->project(projection_);
  props_ = PlanProperties(EquivalenceProperties(schema_), Partitioning::unknown(groups_.size()), EmissionType::Incremental,
                          Boundedness::Bounded);
  if (groups_.size() > 1 && !limit_) {
    std::vector<size_t> sizes;
    for (const auto& g : groups_) sizes.push_back(g.size());
    shared_ = std::make_shared<exchange::SharedPartitions>(std::move(sizes));
  }
}

std::string_view FileScanExec::name() const {
  switch (options_.format) {
    case FileFormat::Parquet: return "ParquetExec";
    case FileFormat::Csv: return "CsvExec";
    case FileFormat::Json: return "JsonExec";
  }
  return "FileExec";
}

ExecutionPlanPtr FileScanExec::with_new_children(std::vector<ExecutionPlanPtr> children) const {
  if (!children.empty()) internal_err("{} has no children", name());
  return std::make_shared<FileScanExec>(options_, groups_, table_schema_, file_columns_, projection_, limit_, predicates_);
}

std::string FileScanExec::fmt_as(DisplayFormatType t) const {
  std::vector<std::string> groups;
  size_t files = 0;
  for (const auto& g : groups_) {
    std::vector<std::string> names;
    for (const auto& f : g) names.push_back(f.path);
    files += g.size();
    groups.push_back(fmt::format("[{}]", fmt::join(names, ", ")));
  }
  std::vector<std::string> cols;
  for (const auto& f : schema_->fields()) cols.push_back(f->name());
  if (t == DisplayFormatType::TreeRender) return fmt::format("files={}\nprojection=[{}]", files, fmt::join(cols, ", "));
  std::string s = fmt::format("{}: file_groups={{{} group{}: [{}]}}, projection=[{}]", name(), groups_.size(),
                              groups_.size() == 1 ? "" : "s", fmt::join(groups, ", "), fmt::join(cols, ", "));
  if (limit_) s += fmt::format(", limit={}", *limit_);
  if (!predicates_.empty()) {
    std::vector<std::string> p;
    for (const auto& x : predicates_) p.push_back(fmt::format("{} {} {}", x.column, operator_text(x.op), x.value.to_string()));
    s += fmt::format(", pruning_predicate={}", fmt::join(p, " AND "));
  }
  return s;
}

SendableRecordBatchStream FileScanExec::execute(size_t partition, const TaskContextPtr& context) const {
  if (partition >= groups_.size()) internal_err("{} has {} partitions, asked for {}", name(), groups_.size(), partition);
  struct State {
    std::vector<PartitionedFile> files;
    size_t next_file = 0;
    std::optional<exchange::SharedPartitions::Reader> shared;
    std::unique_ptr<parquet::RecordBatchReader> reader;
    std::vector<arrow::RecordBatchPtr> text_batches;  // CSV and JSON files are decoded whole
    size_t next_text = 0;
    bool open = false;
    const PartitionedFile* current = nullptr;
    size_t rows = 0;
  };
  auto st = std::make_shared<State>();
  if (shared_ && context) {
    st->shared = shared_->open(partition, context);
  } else {
    st->files = groups_[partition];
  }
  auto self = st->shared ? std::static_pointer_cast<const FileScanExec>(shared_from_this()) : nullptr;
  size_t batch_size = context ? context->batch_size() : 8192;
  auto schema = schema_;
  auto table_schema = table_schema_;
  auto projection = projection_;
  size_t file_columns = file_columns_;
  auto limit = limit_;
  auto options = options_;
  auto predicates = predicates_;
  arrow::FieldVector file_fields(table_schema_->fields().begin(), table_schema_->fields().begin() + static_cast<long>(file_columns_));
  auto file_schema = arrow::schema(file_fields);
  rt::Progress* progress = context ? context->progress() : nullptr;
  return make_stream(schema_, [=]() -> arrow::RecordBatchPtr {
    while (true) {
      if (context) context->check_cancelled();
      if (progress != nullptr) progress->add(1);  // a batch (or a file) scanned
      if (limit && st->rows >= *limit) return nullptr;
      if (!st->open) {
        if (st->shared) {
          auto at = st->shared->next();
          if (!at) return nullptr;
          st->current = &self->groups_[at->first][at->second];
        } else {
          if (st->next_file >= st->files.size()) return nullptr;
          st->current = &st->files[st->next_file++];
        }
        st->open = true;
        if (options.format != FileFormat::Parquet) {
          try {
            st->text_batches = read_text_file(options, st->current->path, file_schema, batch_size);
          } catch (const base::Error& e) {
            rethrow_as_engine_error(e);
            throw;
          }
          st->next_text = 0;
          continue;
        }
        try {
          auto src = std::make_shared<parquet::FileSource>(st->current->path);
          auto builder = parquet::RecordBatchReaderBuilder::open(src);
          // Only the projected file columns are decoded.
          std::vector<int> roots;
          for (int p : projection) {
            if (static_cast<size_t>(p) >= file_columns) continue;
            int idx = builder.schema()->field_index(table_schema->field(p)->name());
            if (idx >= 0) roots.push_back(idx);
          }
          std::sort(roots.begin(), roots.end());
          roots.erase(std::unique(roots.begin(), roots.end()), roots.end());
          builder.with_projection(parquet::ProjectionMask::roots(builder.parquet_schema(), roots));
          // Row groups whose statistics rule out a predicate are skipped.
          if (!predicates.empty()) {
            const auto& meta = builder.metadata();
            std::vector<bool> keep(static_cast<size_t>(meta.num_row_groups()), true);
            for (const auto& p : predicates) {
              int leaf = builder.parquet_schema().column_index(p.column);
              if (leaf < 0) continue;
              std::vector<bool> hit(keep.size(), false);
              for (int g : parquet::prune_row_groups(meta, leaf, [&](const parquet::TypedStatistics& st) { return may_match(p, st); }))
                hit[static_cast<size_t>(g)] = true;
              for (size_t g = 0; g < keep.size(); ++g) keep[g] = keep[g] && hit[g];
            }
            std::vector<int> groups;
            for (size_t g = 0; g < keep.size(); ++g)
              if (keep[g]) groups.push_back(static_cast<int>(g));
            if (groups.empty()) {
              st->open = false;
              continue;
            }
            builder.with_row_groups(std::move(groups));
          }
          builder.with_batch_size(batch_size);
          st->reader = builder.build();
        } catch (const base::Error& e) {
          rethrow_as_engine_error(e);
          throw;
        }
      }
      arrow::RecordBatchPtr b;
      if (options.format == FileFormat::Parquet) {
        b = st->reader->next();
      } else if (st->next_text < st->text_batches.size()) {
        b = st->text_batches[st->next_text++];
      }
      if (!b) {
        st->reader.reset();
        st->text_batches.clear();
        st->open = false;
        continue;
      }
      int64_t n = b->num_rows();
      arrow::ArrayVector cols;
      for (int p : projection) {
        const auto& field = table_schema->field(p);
        if (static_cast<size_t>(p) >= file_columns) {
          const auto& v = st->current->partition_values[static_cast<size_t>(p) - file_columns];
          cols.push_back(ScalarValue::utf8(v).to_array(n));
          continue;
        }
        int idx = b->schema()->field_index(field->name());
        if (idx < 0) {
          cols.push_back(arrow::make_null_array(field->type(), n));  // a column this file lacks
        } else {
          cols.push_back(b->column(idx));
        }
      }
      st->rows += static_cast<size_t>(n);
      return arrow::RecordBatch::make(schema, cols, n);
    }
  });
}

}  // namespace engine::datasource

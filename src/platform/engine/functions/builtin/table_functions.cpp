// Table functions in FROM: generate_series and range over integers, dates and
// timestamps, and unnest of a list (WITH ORDINALITY adds the element's position).
// Their arguments are constants; the rows are made lazily, a batch at a time.

#include <limits>

#include "platform/arrow/builder.h"
#include "platform/arrow/compute/cast.h"
#include "platform/engine/catalog/table_provider.h"
#include "platform/engine/common/calendar.h"
#include "platform/engine/common/error.h"
#include "platform/engine/functions/builtin/registry.h"
#include "platform/engine/functions/builtin/series.h"
#include "platform/engine/physical/expr.h"
#include "platform/engine/physical/base_exec.h"

namespace engine::functions {

namespace {

using arrow::Type;

// The value of a constant argument.
ScalarValue constant_argument(const ExprPtr& e, const std::string& fn) {
  // The expression is evaluated against an empty schema with no outer row, so one that refers to a
  // column or an outer query has nothing to read and is refused here first.
  if (!e->columns().empty() || e->contains_outer_reference())
    plan_err("The arguments of {} must be constants, got {}", fn, e->to_string());
  auto pe = create_physical_expr(e, *DFSchema::empty());
  // A batch with no columns still needs a row count. With one row, a constant evaluates to an
  // array of one element, which is read back at index 0.
  auto one = arrow::RecordBatch::make(arrow::schema({}), {}, 1);
  return ScalarValue::from_array(*pe->evaluate_array(*one), 0);
}

// Makes the rows of a table function batch by batch: fill(start, n) returns the
// columns of rows [start, start + n).
struct RowSource {
  // fill returns the columns of this schema, in order and unprojected; GeneratedExec picks from
  // them afterwards.
  arrow::SchemaPtr schema;
  // Fixed when the function is called, so plans and statistics know the size before a row is made.
  // With 0 rows fill may be left empty, because the stream ends before calling it.
  int64_t rows = 0;
  std::function<arrow::ArrayVector(int64_t, int64_t)> fill;
};

// Leaf plan node that turns a RowSource into a stream of batches in a single partition. The source
// is shared and constant, and the read position belongs to each execute call, so running the node
// again starts from the first row.
class GeneratedExec final : public BaseExec {
 public:
  GeneratedExec(std::string name, std::shared_ptr<const RowSource> src, std::optional<std::vector<int>> projection,
                std::optional<size_t> limit)
      : name_(std::move(name)), src_(std::move(src)), projection_(std::move(projection)), limit_(limit) {
    arrow::FieldVector fields;
    // The output schema follows the projection's order, and execute must pick columns in that same
    // order. An empty projection is valid and gives a schema with no fields.
    if (projection_) {
      for (int i : *projection_) fields.push_back(src_->schema->field(i));
      schema_ = arrow::schema(fields);
    } else {
      schema_ = src_->schema;
    }
    props_ = PlanProperties(EquivalenceProperties(schema_), Partitioning::unknown(1), EmissionType::Incremental,
                            Boundedness::Bounded);
  }
  std::string_view name() const override { return "GeneratedExec"; }
  std::vector<ExecutionPlanPtr> children() const override { return {}; }
  // A leaf has no children to replace, so the argument is ignored and the copy shares the same
  // source.
  ExecutionPlanPtr with_new_children(std::vector<ExecutionPlanPtr>) const override {
    return std::make_shared<GeneratedExec>(name_, src_, projection_, limit_);
  }
  SendableRecordBatchStream execute(size_t partition, const TaskContextPtr& ctx) const override {
    if (partition != 0) internal_err("GeneratedExec has one partition, got {}", partition);
    int64_t total = src_->rows;
    if (limit_) total = std::min<int64_t>(total, static_cast<int64_t>(*limit_));
    // A batch size of 0 is raised to 1, since a batch of no rows would leave the position unmoved
    // and the stream would not end.
    auto batch = static_cast<int64_t>(std::max<size_t>(1, ctx->batch_size()));
    // The position is held by pointer because the lambda captures by value and cannot change its
    // own copies. Copies of the lambda share the one counter.
    auto next = std::make_shared<int64_t>(0);
    // Copying the members into locals lets the lambda capture them by value instead of through
    // this, so the stream holds its source even if the plan node is destroyed first.
    auto src = src_;
    auto schema = schema_;
    auto projection = projection_;
    return make_stream(schema_, [=]() -> arrow::RecordBatchPtr {
      ctx->check_cancelled();
      // A null batch ends the stream. This test must come before fill, which is empty for a source
      // without rows. With total 10 and batch 4 the calls give 4, 4 and 2 rows, then null.
      if (*next >= total) return nullptr;
      int64_t n = std::min(batch, total - *next);
      auto cols = src->fill(*next, n);
      *next += n;
      if (projection) {
        arrow::ArrayVector picked;
        for (int i : *projection) picked.push_back(cols[static_cast<size_t>(i)]);
        cols = std::move(picked);
      }
      // The row count is passed explicitly so that it survives a projection that keeps no columns,
      // as a plain row count over the function may need.
      return arrow::RecordBatch::make(schema, cols, n);
    });
  }
  std::string fmt_as(DisplayFormatType t) const override {
    if (t == DisplayFormatType::TreeRender) return "function=" + name_;
    return "GeneratedExec: function=" + name_;
  }
  Statistics statistics() const override {
    auto s = Statistics::unknown(static_cast<size_t>(schema_->num_fields()));
    s.num_rows = static_cast<size_t>(src_->rows);
    s.num_rows_exact = true;
    return s;
  }

 private:
  std::string name_;
  std::shared_ptr<const RowSource> src_;
  std::optional<std::vector<int>> projection_;
  std::optional<size_t> limit_;
};

// The table the planner sees in FROM. Each scan builds a new GeneratedExec over the same
// RowSource, so several scans share the data made at the call without sharing a position.
class GeneratedTable final : public TableProvider {
 public:
  GeneratedTable(std::string name, std::shared_ptr<const RowSource> src) : name_(std::move(name)), src_(std::move(src)) {}
  arrow::SchemaPtr schema() const override { return src_->schema; }
  TableType table_type() const override { return TableType::Temporary; }
  ExecutionPlanPtr scan(const Session&, const std::optional<std::vector<int>>& projection, const std::vector<ExprPtr>&,
                        std::optional<size_t> limit) const override {
    return std::make_shared<GeneratedExec>(name_, src_, projection, limit);
  }
  std::optional<Statistics> statistics() const override {
    auto s = Statistics::unknown(static_cast<size_t>(src_->schema->num_fields()));
    s.num_rows = static_cast<size_t>(src_->rows);
    s.num_rows_exact = true;
    return s;
  }

 private:
  std::string name_;
  std::shared_ptr<const RowSource> src_;
};

// Days in a step count as a fixed 24 hours.
constexpr int64_t kNanosPerDay = 86'400'000'000'000LL;
// A series by months is made whole at the call.
constexpr size_t kMaxMonthSeriesRows = size_t{1} << 24;

// generate_series(start, stop [, step]) includes stop; range(start, stop [, step])
// stops before it. With one argument they count from 0. Integers step by an
// integer (1 by default), dates and timestamps by an interval; a NULL argument
// gives no rows.
class SeriesFunction final : public TableFunctionImpl {
 public:
  SeriesFunction(std::string name, bool inclusive) : name_(std::move(name)), inclusive_(inclusive) {}

  std::shared_ptr<TableProvider> call(const std::vector<ExprPtr>& exprs) const override {
    if (exprs.empty() || exprs.size() > 3) plan_err("{} expects 1 to 3 arguments, got {}", name_, exprs.size());
    std::vector<ScalarValue> args;
    for (const auto& e : exprs) args.push_back(constant_argument(e, name_));
    auto id = args[0].data_type()->id();
    bool temporal = id == Type::Date32 || id == Type::Timestamp;
    // One date or timestamp anywhere is enough, so a NULL start with a date as stop still takes
    // the temporal path and gets a timestamp column rather than an integer one.
    for (const auto& a : args) {
      auto t = a.data_type()->id();
      if (t == Type::Date32 || t == Type::Timestamp) temporal = true;
    }
    if (temporal) return temporal_series(args);
    return integer_series(args);
  }

 private:
  std::shared_ptr<TableProvider> make(arrow::DataTypePtr type, int64_t rows,
                                      std::function<arrow::ArrayVector(int64_t, int64_t)> fill) const {
    auto src = std::make_shared<RowSource>();
    // The column is named after the function and declared not nullable, so fill must not produce
    // NULLs.
    src->schema = arrow::schema({arrow::field(name_, std::move(type), false)});
    src->rows = rows;
    src->fill = std::move(fill);
    return std::make_shared<GeneratedTable>(name_, src);
  }

  // How many values start, start + step, ... lie before (or at) stop.
  int64_t count(__int128 start, __int128 stop, __int128 step) const {
    __int128 n = series_length(name_, inclusive_, start, stop, step);
    // The count is done in 128 bits because it can exceed 64: from the smallest to the largest
    // int64 by 1 there are 2^64 values.
    if (n > std::numeric_limits<int64_t>::max()) exec_err("{}: too many rows", name_);
    return static_cast<int64_t>(n);
  }

  std::shared_ptr<TableProvider> integer_series(const std::vector<ScalarValue>& args) const {
    std::vector<std::optional<int64_t>> v;
    for (const auto& a : args) {
      // The first NULL settles the result, so arguments after it are not checked for type. The
      // empty fill is fine because there are no rows.
      if (a.is_null()) return make(arrow::int64(), 0, {});
      if (!arrow::is_integer(a.data_type()->id()))
        plan_err("{}: arguments must be integers, dates or timestamps, got {}", name_, a.data_type()->to_string());
      auto i = a.cast_to(arrow::int64()).to_int64();
      if (!i) exec_err("{}: argument out of range", name_);
      v.push_back(i);
    }
    // A single argument is the stop, not the start: generate_series(3) gives 0, 1, 2, 3 and
    // range(3) gives 0, 1, 2.
    int64_t start = v.size() == 1 ? 0 : *v[0];
    int64_t stop = v.size() == 1 ? *v[0] : *v[1];
    int64_t step = v.size() == 3 ? *v[2] : 1;
    int64_t rows = count(start, stop, step);
    return make(arrow::int64(), rows, [start, step](int64_t first, int64_t n) {
      arrow::Int64Builder b;
      b.reserve(n);
      for (int64_t i = first; i < first + n; ++i) b.append(start + i * step);
      return arrow::ArrayVector{b.finish()};
    });
  }

  std::shared_ptr<TableProvider> temporal_series(const std::vector<ScalarValue>& args) const {
    if (args.size() != 3) plan_err("{}: a series of dates or timestamps needs an interval step", name_);
    // The result type follows the start alone. A timestamp start keeps its unit and time zone; any
    // other start, such as a date, gives microsecond timestamps without a zone.
    auto type = args[0].data_type()->id() == Type::Timestamp ? args[0].data_type()
                                                                : arrow::timestamp(arrow::TimeUnit::Microsecond);
    // This must precede the check of the step's type, since an untyped NULL step is not an
    // interval and would be refused instead of giving no rows.
    if (args[2].is_null() || args[0].is_null() || args[1].is_null()) return make(type, 0, {});
    const auto& st = args[2].data_type();
    if (st->id() != Type::Interval || st->interval_unit() != arrow::IntervalUnit::MonthDayNano)
      plan_err("{}: the step of a series of dates or timestamps must be an interval, got {}", name_, st->to_string());
    auto step = args[2].array_value()->as<arrow::IntervalMonthDayNanoArray>().value(0);
    // Start and stop may differ in type or unit, so both are brought to nanoseconds, the unit of
    // the step's smallest part.
    auto nanos_of = [&](const ScalarValue& v) -> __int128 {
      auto t = v.cast_to(arrow::timestamp(arrow::TimeUnit::Nanosecond, type->timezone()));
      return t.int_value();
    };
    __int128 start = nanos_of(args[0]), stop = nanos_of(args[1]);
    // Nanoseconds in one unit of the result type, for instance 1,000 for microseconds.
    int64_t unit_nanos = 1'000'000'000LL / arrow::time_unit_per_second(type->unit());
    if (step.months == 0) {
      // Made lazily: the i-th value is start + i steps.
      __int128 stride = static_cast<__int128>(step.days) * kNanosPerDay + step.nanoseconds;
      // Days and nanoseconds of opposite sign simply add up here: 1 day less 1 hour is a stride of
      // 23 hours. Parts that cancel out give a zero stride, which series_length refuses.
      int64_t rows = count(start, stop, stride);
      return make(type, rows, [start, stride, unit_nanos, type](int64_t first, int64_t n) {
        arrow::TimestampBuilder b(type->unit(), type->timezone());
        b.reserve(n);
        for (int64_t i = first; i < first + n; ++i) b.append(nanos_to_unit(start + stride * i, unit_nanos));
        return arrow::ArrayVector{b.finish()};
      });
    }
    // Months differ in length, so a value depends on the one before and cannot be computed from
    // its index. The whole list is built once and shared by the scans through the pointer in the
    // lambda.
    auto values = std::make_shared<std::vector<int64_t>>();
    append_timestamp_series(name_, inclusive_, start, stop, step, unit_nanos, kMaxMonthSeriesRows, *values);
    return make(type, static_cast<int64_t>(values->size()), [values, type](int64_t first, int64_t n) {
      arrow::TimestampBuilder b(type->unit(), type->timezone());
      b.reserve(n);
      for (int64_t i = first; i < first + n; ++i) b.append((*values)[static_cast<size_t>(i)]);
      return arrow::ArrayVector{b.finish()};
    });
  }

  std::string name_;
  bool inclusive_;
};

// unnest(list): one row per element; WITH ORDINALITY is planned by the caller as a
// second argument-free column, so the function takes one list.
class UnnestFunction final : public TableFunctionImpl {
 public:
  explicit UnnestFunction(bool ordinality) : ordinality_(ordinality) {}
  std::shared_ptr<TableProvider> call(const std::vector<ExprPtr>& exprs) const override {
    if (exprs.size() != 1) plan_err("unnest expects 1 argument, got {}", exprs.size());
    auto v = constant_argument(exprs[0], "unnest");
    arrow::ArrayPtr elements;
    const auto& t = v.data_type();
    // An untyped NULL has no element type to offer, so the result is an empty column of the null
    // type.
    if (t->id() == Type::Null) {
      elements = arrow::make_null_array(arrow::null(), 0);
    } else if (t->id() != Type::List && t->id() != Type::LargeList && t->id() != Type::FixedSizeList) {
      plan_err("unnest expects a list, got {}", t->to_string());
    } else if (v.is_null()) {
      // A NULL list gives no rows, like an empty one, but keeps the element type so that the
      // column's type does not depend on the value.
      elements = arrow::make_null_array(t->value_field()->type(), 0);
    } else {
      const auto& a = *v.array_value();
      if (t->id() == Type::List) {
        elements = a.as<arrow::ListArray>().value_slice(0);
      } else if (t->id() == Type::LargeList) {
        elements = a.as<arrow::LargeListArray>().value_slice(0);
      } else {
        // A fixed-size list is cast to a plain list so that its elements can be taken with the
        // same value_slice call.
        auto as_list = arrow::compute::cast(v.array_value(), arrow::list(t->value_field()));
        elements = as_list->as<arrow::ListArray>().value_slice(0);
      }
    }
    auto src = std::make_shared<RowSource>();
    // List elements may be NULL, so this column is nullable, while the positions are not.
    arrow::FieldVector fields{arrow::field("unnest", elements->type(), true)};
    if (ordinality_) fields.push_back(arrow::field("ordinality", arrow::int64(), false));
    src->schema = arrow::schema(fields);
    src->rows = elements->length();
    bool ord = ordinality_;
    // The lambda holds the elements array, and each batch is a slice of it.
    src->fill = [elements, ord](int64_t first, int64_t n) {
      arrow::ArrayVector cols{elements->slice(first, n)};
      if (ord) {
        arrow::Int64Builder b;
        // Positions start at 1 and come from the row's index in the whole list, so they run on
        // across batches: a batch with first = 4 begins at position 5.
        for (int64_t i = first; i < first + n; ++i) b.append(i + 1);
        cols.push_back(b.finish());
      }
      return cols;
    };
    return std::make_shared<GeneratedTable>("unnest", src);
  }

 private:
  bool ordinality_;
};

}  // namespace

// Counts the values without making them. From 1 to 10 by 3 the span is 9 and the quotient 3: the
// values 1, 4, 7 lie before stop, and the inclusive form adds 10 for 4.
__int128 series_length(std::string_view fn, bool inclusive, __int128 start, __int128 stop, __int128 step) {
  if (step == 0) exec_err("{}: the step must not be zero", fn);
  __int128 span = stop - start;
  // A step pointing away from stop gives no rows. An equal start and stop has no direction and
  // goes on, giving one row if inclusive and none otherwise, whichever sign the step has.
  if ((span < 0) != (step < 0) && span != 0) return 0;
  __int128 n = span / step;
  // With a remainder, stop itself is not hit and both forms agree: from 1 to 9 by 3 the quotient
  // is 2, plus one for the start, giving 1, 4, 7.
  if (inclusive || span % step != 0) n += 1;
  return n;
}

int64_t nanos_to_unit(__int128 nanos, int64_t unit_nanos) {
  // Rounds towards the past on both sides of the epoch, where plain division would round negative
  // values towards zero. With a unit of 1,000, -1,500 becomes -2 and -2,000 stays -2.
  return static_cast<int64_t>(nanos >= 0 ? nanos / unit_nanos : -((-nanos + unit_nanos - 1) / unit_nanos));
}

void append_timestamp_series(std::string_view fn, bool inclusive, __int128 start, __int128 stop,
                             const arrow::MonthDayNanoInterval& step, int64_t unit_nanos, size_t max_rows,
                             std::vector<int64_t>& out) {
  if (step.months == 0) {
    __int128 stride = static_cast<__int128>(step.days) * kNanosPerDay + step.nanoseconds;
    __int128 n = series_length(fn, inclusive, start, stop, stride);
    // The length is known beforehand here, so an oversized series fails before anything is
    // appended. The month loop below finds out only as it goes and can leave values in out when it
    // fails.
    if (n > static_cast<__int128>(max_rows)) exec_err("{}: too many rows", fn);
    for (__int128 i = 0; i < n; ++i) out.push_back(nanos_to_unit(start + stride * i, unit_nanos));
    return;
  }
  // Each value is the one before moved by the step, as PostgreSQL does.
  if ((step.months > 0 && (step.days < 0 || step.nanoseconds < 0)) ||
      (step.months < 0 && (step.days > 0 || step.nanoseconds > 0)))
    exec_err("{}: the step mixes forward and backward parts", fn);
  // With mixed signs refused above, the sign of the months gives the direction of the whole step.
  bool up = step.months > 0;
  size_t rows = 0;
  for (__int128 v = start;;) {
    // Tested before appending, so a start already beyond stop gives no values.
    bool past = up ? (inclusive ? v > stop : v >= stop) : (inclusive ? v < stop : v <= stop);
    if (past) break;
    if (++rows > max_rows) exec_err("{}: too many rows", fn);
    // Only the output is rounded to the unit. v keeps its nanoseconds, so rounding errors do not
    // build up from step to step.
    out.push_back(nanos_to_unit(v, unit_nanos));
    // Rounds down so that the time within the day is not negative before the epoch: -1 nanosecond
    // falls on day -1 with 86,399,999,999,999 nanoseconds into it.
    int64_t day = static_cast<int64_t>(v >= 0 ? v / kNanosPerDay : -((-v + kNanosPerDay - 1) / kNanosPerDay));
    __int128 within = v - static_cast<__int128>(day) * kNanosPerDay;
    // The months are applied to the day number first and the days added after; the other order
    // could land on a different date.
    day = add_months(day, step.months) + step.days;
    // The time of day plus the step's nanoseconds may run past midnight, as 23:00 plus 2 hours
    // does. The sum carries into the next day, and the next round splits it afresh.
    v = static_cast<__int128>(day) * kNanosPerDay + within + step.nanoseconds;
  }
}

// The first name is the one paired with the function for lookup; the one given to SeriesFunction
// labels its column and errors. The flag says whether stop is included.
std::vector<std::pair<std::string, std::shared_ptr<const TableFunctionImpl>>> builtin_table_functions() {
  return {
      {"generate_series", std::make_shared<SeriesFunction>("generate_series", true)},
      {"range", std::make_shared<SeriesFunction>("range", false)},
      {"unnest", std::make_shared<UnnestFunction>(false)},
  };
}

// Kept out of the list above because it shares the name unnest and differs only in adding the
// position column.
std::shared_ptr<const TableFunctionImpl> unnest_with_ordinality() { return std::make_shared<UnnestFunction>(true); }

}  // namespace engine::functions

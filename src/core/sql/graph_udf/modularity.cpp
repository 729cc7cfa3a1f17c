// graph_modularity: the modularity of a given division, from per-edge endpoint
// communities and optional weights.

#include <algorithm>
#include <unordered_map>

#include "core/sql/graph_udf/graph_udafs.h"
#include "platform/arrow/builder.h"
#include "platform/engine/common/debug_form.h"
#include "platform/engine/common/error.h"

namespace vedirivire::core::sql::graph_udf::modularity {
namespace {

using engine::ScalarValue;

// Rates a given division of a graph by summing, over the communities, the inner share of the edge
// weight minus the share expected from the endpoint weight. Both update_batch() and merge_batch()
// add into the same three totals, which state() writes out as parallel lists and evaluate()
// reduces to one number. Community ids are brought to int64 keys first; a null id or one of
// another type makes its row drop out.
std::optional<std::int64_t> community_at(const arrow::Array& c, std::int64_t row) {
  if (row >= c.length() || c.is_null(row)) return std::nullopt;
  switch (c.type_id()) {
    case arrow::Type::Int64:
      return c.as<arrow::Int64Array>().value(row);
    case arrow::Type::UInt64:
      // Values above the int64 maximum become negative keys, but distinct uint64 ids stay
      // distinct.
      return static_cast<std::int64_t>(c.as<arrow::UInt64Array>().value(row));
    case arrow::Type::Int32:
      return c.as<arrow::Int32Array>().value(row);
    case arrow::Type::UInt32:
      return c.as<arrow::UInt32Array>().value(row);
    default:
      return std::nullopt;
  }
}

class ModularityAccumulator final : public engine::Accumulator {
 public:
  // ModularityAccumulator { a_c: {1: 2.0}, e_c: {...}, total_w: 2.0 }, communities in
  // ascending order.
  void fmt_debug(engine::DebugWriter& w) const override {
    auto map_form = [](const std::unordered_map<std::int64_t, double>& m) {
      // Hash order is unspecified, so the entries are copied and sorted to make the text
      // repeatable.
      std::vector<std::pair<std::int64_t, double>> entries(m.begin(), m.end());
      std::sort(entries.begin(), entries.end());
      std::string s = "{";
      for (std::size_t i = 0; i < entries.size(); ++i) {
        if (i > 0) s += ", ";
        s += std::to_string(entries[i].first) + ": " + engine::debug_f64(entries[i].second);
      }
      return s + "}";
    };
    engine::DebugStruct(w, "ModularityAccumulator")
        .field("a_c", map_form(a_c_))
        .field("e_c", map_form(e_c_))
        .field("total_w", engine::debug_f64(total_w_))
        .finish();
  }
  void update_batch(const arrow::ArrayVector& values) override {
    const std::size_t n = values.size();
    if (n < 3 || n > 5) engine::exec_err("modularity expects 3, 4, or 5 arguments");
    // The argument count alone decides the layout: five carry the weight third, four have none,
    // three start with it. The two community columns are last in each form.
    const arrow::Array* weight = n == 5 ? values[2].get() : n == 3 ? values[0].get() : nullptr;
    const auto& cs = *values[n - 2];
    const auto& ct = *values[n - 1];
    for (std::int64_t row = 0; row < cs.length(); ++row) {
      auto a = community_at(cs, row);
      auto b = community_at(ct, row);
      // The row is skipped before any total changes, so total_w_ and the maps describe the same
      // set of edges.
      if (!a || !b) continue;
      // An edge counts as 1 when there is no weight column or its weight is null.
      double x = 1.0;
      if (weight && row < weight->length() && weight->is_valid(row)) {
        if (weight->type_id() == arrow::Type::Float64) x = weight->as<arrow::Float64Array>().value(row);
        if (weight->type_id() == arrow::Type::Float32) x = weight->as<arrow::Float32Array>().value(row);
        if (weight->type_id() == arrow::Type::Decimal128) x = read_f64_arg(*weight, row).value_or(1.0);
      }
      total_w_ += x;
      a_c_[*a] += x;
      // Both ends are charged, so the values of a_c_ add up to twice total_w_. An edge of weight 2
      // inside community 1 adds 4 to a_c_[1] but 2 to e_c_[1].
      a_c_[*b] += x;
      if (*a == *b) e_c_[*a] += x;
    }
  }

  void merge_batch(const arrow::ArrayVector& states) override {
    if (states.size() < 4) engine::exec_err("modularity: expected 4 state columns, got {}", states.size());
    if (states[0]->type_id() != arrow::Type::List) engine::exec_err("Expected ListArray for communities");
    if (states[1]->type_id() != arrow::Type::List) engine::exec_err("Expected ListArray for a_c");
    if (states[2]->type_id() != arrow::Type::List) engine::exec_err("Expected ListArray for e_c");
    if (states[3]->type_id() != arrow::Type::Float64) engine::exec_err("Expected Float64Array for total_w");
    const auto& comms = states[0]->as<arrow::ListArray>();
    const auto& a = states[1]->as<arrow::ListArray>();
    const auto& e = states[2]->as<arrow::ListArray>();
    const auto& total = states[3]->as<arrow::Float64Array>();
    for (std::int64_t row = 0; row < comms.length(); ++row) {
      // A null communities list skips the whole state row, its total included.
      if (comms.is_null(row)) continue;
      auto c = comms.value_slice(row);
      if (c->type_id() != arrow::Type::Int64) engine::exec_err("modularity: expected Int64Array for communities");
      // Unlike a null communities list, a null list here is an error, since the ids would have no
      // weights to go with them.
      if (a.is_null(row) || a.value_slice(row)->type_id() != arrow::Type::Float64) {
        engine::exec_err("modularity: expected Float64Array for a_c");
      }
      if (e.is_null(row) || e.value_slice(row)->type_id() != arrow::Type::Float64) {
        engine::exec_err("modularity: expected Float64Array for e_c");
      }
      auto av = a.value_slice(row);
      auto ev = e.value_slice(row);
      // Lists of unequal length never come from state(); the shortest one rules.
      const std::int64_t len = std::min({c->length(), av->length(), ev->length()});
      for (std::int64_t j = 0; j < len; ++j) {
        std::int64_t k = c->as<arrow::Int64Array>().value(j);
        a_c_[k] += av->as<arrow::Float64Array>().value(j);
        // This may create an entry of 0.0 for a community without inner edges; evaluate() treats
        // that like a missing one.
        e_c_[k] += ev->as<arrow::Float64Array>().value(j);
      }
      if (row < total.length() && total.is_valid(row)) total_w_ += total.value(row);
    }
  }

  std::vector<ScalarValue> state() override {
    arrow::Int64Builder c;
    arrow::Float64Builder a, e;
    // Walking a_c_ covers every community, because a key enters e_c_ only together with a_c_. The
    // order is arbitrary but harmless: position j in all three lists belongs to the same id, and
    // merging goes by id.
    for (const auto& [k, v] : a_c_) {
      c.append(k);
      a.append(v);
      auto it = e_c_.find(k);
      // A community without inner edges still needs a 0.0 here, or the lists would fall out of
      // step.
      e.append(it == e_c_.end() ? 0.0 : it->second);
    }
    return {ScalarValue::list(arrow::list(arrow::int64()), c.finish()),
            ScalarValue::list(arrow::list(arrow::float64()), a.finish()),
            ScalarValue::list(arrow::list(arrow::float64()), e.finish()), ScalarValue::float64(total_w_)};
  }

  ScalarValue evaluate() override {
    const double m = total_w_;
    // No counted rows, or weights that sum to zero, give 0 instead of a division by zero.
    if (m == 0.0) return ScalarValue::float64(0.0);
    const double two_m = m * 2.0;
    double q = 0.0;
    for (const auto& [k, a] : a_c_) {
      auto it = e_c_.find(k);
      double e = it == e_c_.end() ? 0.0 : it->second;
      // Two edges of weight 1, one inside community 1 and one inside community 2, give m = 2 with
      // a = 2 and e = 1 for each. Each adds 1/2 - (2/4)^2 = 0.25, so q = 0.5.
      q += e / m - (a / two_m) * (a / two_m);
    }
    return ScalarValue::float64(q);
  }

  // An estimate that charges one 8-byte key and one 8-byte value per hash bucket.
  std::size_t size() const override { return sizeof(*this) + 16 * (a_c_.bucket_count() + e_c_.bucket_count()); }

 private:
  std::unordered_map<std::int64_t, double> a_c_;
  std::unordered_map<std::int64_t, double> e_c_;
  double total_w_ = 0.0;
};

}  // namespace

UdafPtr udf() {
  using arrow::float32;
  using arrow::float64;
  using arrow::int64;
  using arrow::uint64;
  using engine::Signature;
  // update_batch() tells the forms apart by their length, so a new form has to keep the weight and
  // community positions of its argument count.
  std::vector<Signature> forms = {
      Signature::exact({uint64(), uint64(), uint64(), uint64()}),
      Signature::exact({int64(), int64(), int64(), int64()}),
      Signature::exact({uint64(), uint64(), float64(), uint64(), uint64()}),
      Signature::exact({uint64(), uint64(), float32(), uint64(), uint64()}),
      Signature::exact({int64(), int64(), float64(), int64(), int64()}),
      Signature::exact({int64(), int64(), float32(), int64(), int64()}),
      Signature::exact({float32(), int64(), int64()}),
      Signature::exact({float64(), int64(), int64()}),
      Signature::exact({float32(), uint64(), uint64()}),
      Signature::exact({float64(), uint64(), uint64()}),
  };
  // The state fields must keep the order of state(), since merge_batch() reads them by position.
  return std::make_shared<GraphAggregateUDF>(
      "graph_modularity", type_path("modularity", "ModularityUDF"), arrow::float64(),
      arrow::FieldVector{std::make_shared<arrow::Field>("communities", arrow::list(int64())),
                         std::make_shared<arrow::Field>("a_c", arrow::list(float64())),
                         std::make_shared<arrow::Field>("e_c", arrow::list(float64())),
                         std::make_shared<arrow::Field>("total_w", float64())},
      [] { return std::make_unique<ModularityAccumulator>(); }, Signature::one_of(std::move(forms)));
}

}  // namespace vedirivire::core::sql::graph_udf::modularity

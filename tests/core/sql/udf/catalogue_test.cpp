// Every own function of the registry answers every call of the engine's function
// interface: names, signatures, result types and fields, printed forms, equality
// and hashing, fresh accumulators and state fields, and the answers the functions
// leave to the interface's defaults (simplification, ordering, bounds, clauses).

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <typeinfo>
#include <vector>

#include "core/sql/udf/own_function.h"
#include "core/sql/udf/registry.h"
#include "platform/arrow/builder.h"
#include "platform/arrow/type.h"
#include "platform/base/error.h"
#include "platform/engine/common/config.h"
#include "platform/engine/common/debug_form.h"
#include "platform/engine/common/error.h"

namespace vedirivire::core::sql::udf {
namespace {

// Argument types the signature's count accepts, all of one type.
std::vector<arrow::DataTypePtr> arguments_for(const engine::Signature& s, const arrow::DataTypePtr& type) {
  // Exact signatures bring their own types, so the type passed in is ignored for them.
  switch (s.kind) {
    case engine::Signature::Kind::Exact:
      return s.types;
    case engine::Signature::Kind::OneOf:
      // The first alternative stands for the whole signature and is resolved by the same rules.
      // Without alternatives the list is empty, which avoids indexing into nothing.
      return s.alternatives.empty() ? std::vector<arrow::DataTypePtr>{} : arguments_for(s.alternatives[0], type);
    case engine::Signature::Kind::VariadicAny:
      // This kind sets no count of its own, so two arguments are used.
      return {type, type};
    default:
      // The remaining kinds are served by their arity: Any(2) with utf8 gives {utf8, utf8}.
      return std::vector<arrow::DataTypePtr>(s.arity, type);
  }
}

// A string, a list of floats and an integer. Scalar functions must name a result type for each of
// them, since only types are asked for here and nothing is evaluated. The aggregate test takes the
// list by its index 1, so the order matters.
const arrow::DataTypePtr kTypes[] = {arrow::utf8(), arrow::list(arrow::field("item", arrow::float32(), true)),
                                     arrow::int64()};

// Wraps a kind such as Any(2) in the printed form of a whole signature. The volatility is fixed
// text, so a function with another volatility would fail the comparison.
std::string sig(const std::string& type_signature) {
  return "Signature { type_signature: " + type_signature + ", volatility: Immutable }";
}

// The general functions come first and the JSON ones after them. The order must be the same on
// each call, because the interface test compares two of these lists index by index.
std::vector<std::shared_ptr<const engine::ScalarUDF>> all_scalars() {
  auto all = scalar_functions();
  auto json = json_functions();
  all.insert(all.end(), json.begin(), json.end());
  return all;
}

// The JSON functions do not derive from OwnScalarUDF, so the cast gives null for them and the path
// is empty.
std::string type_path_of(const engine::ScalarUDF& f) {
  if (const auto* own = dynamic_cast<const OwnScalarUDF*>(&f)) return own->type_path();
  return "";
}

// Walks the whole scalar registry and holds each function to the same answers. A function added to
// the registry has to change the expected count and then meet all of these checks, including those
// on the interface's defaults.
TEST(OwnFunctionCatalogue, ScalarFunctionsAnswerTheInterface) {
  auto all = all_scalars();
  // A second list to compare against, so that equality and hashes are tested across two calls to
  // the registry and not only on one list.
  auto again = all_scalars();
  ASSERT_EQ(all.size(), 39u);
  // This has to stop the test on a mismatch, as the loop reads again[i] for each index of the
  // first list.
  ASSERT_EQ(all.size(), again.size());

  std::set<std::string> names;
  for (std::size_t i = 0; i < all.size(); ++i) {
    const auto& f = *all[i];
    SCOPED_TRACE(f.name());
    EXPECT_FALSE(f.name().empty());
    // The second member of insert's result is false when the name is already in the set.
    EXPECT_TRUE(names.insert(f.name()).second) << "registered twice";
    EXPECT_TRUE(f.aliases().empty());
    EXPECT_EQ(f.signature().volatility, engine::Volatility::Immutable);
    for (const auto& t : kTypes) {
      auto args = arguments_for(f.signature(), t);
      arrow::DataTypePtr result;
      EXPECT_NO_THROW(result = f.return_type(args));
      // If return_type threw, the expectation above only recorded it and the result is still null.
      // Stopping here keeps the dereference below from running on null.
      ASSERT_TRUE(result != nullptr);
      // The result field: named as the function, of the result type, nullable.
      arrow::FieldVector fields;
      // The argument fields are named "a", so a result field that took its name from an argument
      // instead of the function would be noticed.
      for (const auto& a : args) fields.push_back(arrow::field("a", a, true));
      auto field = f.return_field(fields);
      EXPECT_EQ(field->name(), f.name());
      EXPECT_TRUE(field->type()->equals(*result));
      EXPECT_TRUE(field->nullable());
      // Nullable even when no argument is: the vector holds false for each one.
      EXPECT_TRUE(f.nullable(std::vector<bool>(args.size(), false)));
    }
    // The same function built twice is one function; equal functions hash alike.
    EXPECT_TRUE(f.equals(*again[i]));
    EXPECT_EQ(f.hash_value(), again[i]->hash_value());
    // Compares each function with the whole list, itself included, because some registered names
    // are equal functions, such as dist_l2 and l2_distance. Equal functions must share hash and
    // dynamic type. Two unequal functions with the same hash are allowed and not reported.
    for (const auto& other : all) {
      if (f.equals(*other)) {
        EXPECT_EQ(f.hash_value(), other->hash_value()) << other->name();
        EXPECT_EQ(typeid(f), typeid(*other)) << other->name();
      }
    }
    // What every own scalar leaves to the defaults.
    auto call = engine::scalar_function(all[i], {engine::col("t.a"), engine::col("t.b")});
    EXPECT_EQ(f.simplify(*call), nullptr);
    // A scalar call's schema name separates arguments with ", ", the same as its display name. A
    // plain aggregate's schema name uses "," alone.
    EXPECT_EQ(f.schema_name(*call), f.name() + "(t.a, t.b)");
    EXPECT_EQ(f.display_name(*call), f.name() + "(t.a, t.b)");
    EXPECT_EQ(f.with_updated_config(engine::ConfigOptions{}), nullptr);
    EXPECT_FALSE(f.short_circuits());
    EXPECT_TRUE(f.conditional_arguments(2).empty());
    // Both arguments are known to lie between 1 and 2, yet the function claims neither a lower nor
    // an upper bound for its result.
    engine::ValueBounds one{engine::ScalarValue::int64(1), engine::ScalarValue::int64(2)};
    auto bounds = f.evaluate_bounds({one, one});
    EXPECT_FALSE(bounds.lower || bounds.upper);
    // The arguments' bounds come back one for one: the first still has its lower limit and the
    // second, given without limits, still has none.
    auto narrowed = f.propagate_constraints(one, {one, engine::ValueBounds{}});
    ASSERT_TRUE(narrowed.has_value());
    ASSERT_EQ(narrowed->size(), 2u);
    EXPECT_TRUE((*narrowed)[0].lower && !(*narrowed)[1].lower);
    // Even with both inputs ascending, the output claims no order.
    const std::vector<engine::SortProperties> ordered{engine::SortProperties::Ascending,
                                                      engine::SortProperties::Ascending};
    EXPECT_EQ(f.output_ordering(ordered), engine::SortProperties::Unordered);
    EXPECT_FALSE(f.preserves_lex_ordering(ordered));
    EXPECT_EQ(f.documentation(), nullptr);
  }
  // The loop above checks the count and that names are unique, but not which names there are.
  // These seven are therefore looked up one by one.
  for (const char* name : {"json_extract_path", "json_extract_path_text", "json_contains", "json_exists",
                           "json_typeof", "json_path_exists", "json_path_query"}) {
    EXPECT_TRUE(names.count(name)) << name;
  }
}

TEST(OwnFunctionCatalogue, ScalarTypesPrintAndHashByType) {
  // Maps each name to its function. Reading a missing name with operator[] would insert a null
  // pointer, so names are checked before use or are expected to be registered.
  std::map<std::string, std::shared_ptr<const engine::ScalarUDF>> by_name;
  for (const auto& f : all_scalars()) by_name[f->name()] = f;
  struct Case {
    const char* name;
    const char* type_path;  // empty for the JSON types, which are not OwnScalarUDF
    std::string printed;
  } cases[] = {
      {"dist_l2", "zirodovodora::core::sql::udf::distance::L2DistUDF",
       "L2DistUDF { name: \"dist_l2\", signature: " + sig("Any(2)") + " }"},
      {"vector_jaccard_distance", "zirodovodora::core::sql::udf::distance::JaccardDistUDF",
       "JaccardDistUDF { name: \"vector_jaccard_distance\", signature: " + sig("Any(2)") + " }"},
      {"vector_add", "zirodovodora::core::sql::udf::transform::VectorAddUDF",
       "VectorAddUDF { signature: " + sig("Any(2)") + " }"},
      {"subvector", "zirodovodora::core::sql::udf::transform::SubvectorUDF",
       "SubvectorUDF { signature: " + sig("Any(3)") + " }"},
      {"l2_normalize", "zirodovodora::core::sql::udf::transform::VectorNormalizeUDF",
       "VectorNormalizeUDF { signature: " + sig("Any(1)") + " }"},
      {"vector_to_binary", "zirodovodora::core::sql::udf::transform::VectorToBinaryUDF",
       "VectorToBinaryUDF { signature: " + sig("Any(1)") + " }"},
      {"vector_to_sparse", "zirodovodora::core::sql::udf::sparse::VectorToSparseUDF",
       "VectorToSparseUDF { signature: " + sig("Any(1)") + " }"},
      {"bm25_score", "zirodovodora::core::sql::udf::text::Bm25ScoreUDF",
       "Bm25ScoreUDF { signature: " + sig("Any(2)") + " }"},
      {"json_extract_path", "",
       "JsonExtractPathUDF { name: \"json_extract_path\", as_text: false, signature: " + sig("VariadicAny") + " }"},
      {"json_extract_path_text", "",
       "JsonExtractPathUDF { name: \"json_extract_path_text\", as_text: true, signature: " + sig("VariadicAny") + " }"},
      {"json_typeof", "", "JsonTypeofUDF { signature: " + sig("Any(1)") + " }"},
      {"json_path_query", "", "JsonPathQueryUDF { signature: " + sig("Any(2)") + " }"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Must stop the test: the next line would otherwise insert a null pointer for the missing name
    // and dereference it.
    ASSERT_TRUE(by_name.count(c.name));
    const auto& f = *by_name[c.name];
    EXPECT_EQ(engine::debug_string(f), c.printed);
    // Tests the first character: an empty path marks a JSON function, for which there is no type
    // path to compare.
    if (*c.type_path) {
      EXPECT_EQ(type_path_of(f), c.type_path);
    }
  }
  // The pretty form puts each field on its own line, nested records indented.
  EXPECT_EQ(engine::debug_string(*by_name["dist_cosine"], true),
            "CosineDistUDF {\n"
            "    name: \"dist_cosine\",\n"
            "    signature: Signature {\n"
            "        type_signature: Any(2),\n"
            "        volatility: Immutable,\n"
            "    },\n"
            "}");

  // The three names of a distance are one function; kinds differ.
  for (const char* name : {"l2_distance", "vector_distance"}) {
    // The names differ and the functions are still equal, so equality must not take the name into
    // account for distances.
    EXPECT_TRUE(by_name["dist_l2"]->equals(*by_name[name]));
    EXPECT_EQ(by_name["dist_l2"]->hash_value(), by_name[name]->hash_value());
  }
  // Both take Any(2), so the signature cannot tell them apart; equality has to look at the kind of
  // distance. Nothing is asked of their hashes, as unequal functions may share one.
  EXPECT_FALSE(by_name["dist_l2"]->equals(*by_name["dist_cosine"]));
  // Functions that answer differently never stand for one another: the element-wise
  // operations, and the two extract-path functions (one returns JSON text, the
  // other unquoted strings).
  EXPECT_FALSE(by_name["vector_add"]->equals(*by_name["vector_sub"]));
  // Both print as JsonExtractPathUDF and differ only in name and as_text. Comparing the type alone
  // would make them equal, and one could then be used in place of the other.
  EXPECT_FALSE(by_name["json_extract_path"]->equals(*by_name["json_extract_path_text"]));

  // Result types.
  auto fsl3 = arrow::fixed_size_list(arrow::field("item", arrow::float32(), true), 3);
  EXPECT_EQ(by_name["vector_dims"]->return_type({fsl3})->to_string(), arrow::int32()->to_string());
  EXPECT_EQ(by_name["vector_distance"]->return_type({fsl3, fsl3})->to_string(), arrow::float32()->to_string());
  auto u8_list = arrow::list(arrow::field("item", arrow::uint8(), true));
  // The input is a fixed-size list of three floats, but the result is a list of bytes without a
  // fixed size.
  EXPECT_TRUE(by_name["vector_to_binary"]->return_type({fsl3})->equals(*u8_list));
  EXPECT_TRUE(by_name["binary_quantize"]->return_type({fsl3})->equals(*u8_list));
  // Only the outer type is pinned here; the fields inside the struct are not compared.
  EXPECT_EQ(by_name["vector_to_sparse"]->return_type({fsl3})->id(), arrow::Type::Struct);
}

// Every own aggregate: its type, its fresh accumulator as printed, the state
// columns; and every default of the two interfaces.
struct AggregateCase {
  // Besides naming the function, an entry's place in the table is part of the expectation: entry i
  // is compared with the function registered at position i.
  const char* name;
  // A full path for the vector functions. For the graph functions it is relative, and the test
  // puts the common prefix in front.
  const char* type_path;
  std::string fresh;  // the fresh accumulator's debug form
};

// The empty state printed by most of the graph accumulators as their first field. graph_modularity
// is an exception: it prints its own fields with no base.
const std::string kBase = "GraphAccumulatorBase { source_chunks: [], target_chunks: [], graph_uri: None, mode: None }";

// One entry per aggregate, the seven vector functions first and the graph functions after them, in
// the order of the registry. A new aggregate needs its entry at the matching position, or the
// entries behind it are compared with the wrong functions.
std::vector<AggregateCase> aggregate_cases() {
  const std::string g = "zirodovodora::core::sql::graph_udf::";
  const std::string b = "base: " + kBase;
  // For accumulators that hold nothing beyond the base: the type name is followed by a record with
  // the single field "base".
  auto base_only = [&](const char* type) { return std::string(type) + " { " + b + " }"; };
  return {
      {"vector_sum", "zirodovodora::core::sql::udf::aggregate::VectorSumUDF", "VectorSumAccumulator { sum: None }"},
      {"vector_avg", "zirodovodora::core::sql::udf::aggregate::VectorAvgUDF",
       "VectorAvgAccumulator { sum: None, count: 0 }"},
      {"centroid", "zirodovodora::core::sql::udf::vector_stats::CentroidUDF",
       "CentroidAccumulator { sum: None, count: 0 }"},
      {"vector_min", "zirodovodora::core::sql::udf::vector_stats::VectorMinUDF",
       "VectorMinAccumulator { value: None }"},
      {"vector_max", "zirodovodora::core::sql::udf::vector_stats::VectorMaxUDF",
       "VectorMaxAccumulator { value: None }"},
      {"vector_stddev", "zirodovodora::core::sql::udf::vector_stats::VectorStddevUDF",
       "VectorStddevAccumulator { sum: None, sum_sq: None, count: 0 }"},
      {"vector_median", "zirodovodora::core::sql::udf::vector_stats::VectorMedianUDF",
       "VectorMedianAccumulator { rows: [] }"},
      {"graph_label_propagation", "label_propagation::LabelPropagationUDF", base_only("LabelPropagationAccumulator")},
      {"graph_neighbors", "graph_neighbors::GraphNeighborsUDF",
       "GraphNeighborsAccumulator { " + b + ", node: None, hops: None }"},
      {"graph_subgraph", "subgraph::SubgraphUDF",
       "SubgraphAccumulator { " + b + ", seeds: [], hops: None, directed: None }"},
      {"graph_connecting_paths", "subgraph::ConnectingPathsUDF",
       "ConnectingPathsAccumulator { " + b + ", seeds: [], directed: None }"},
      {"graph_shortest_path", "shortest_path::ShortestPathUDF",
       "ShortestPathAccumulator { " + b + ", start: None, end: None }"},
      {"drift_search", "drift_search::DriftSearchUDF",
       "DriftSearchAccumulator { " + b + ", query: None, top_communities: None, n_depth: None }"},
      {"regional_drift", "drift_search::RegionalDriftUDF",
       "RegionalDriftAccumulator { " + b + ", query: None, n_depth: None, seeds: None, hops: None }"},
      {"graph_connected_components", "connected_components::ConnectedComponentsUDF",
       base_only("ConnectedComponentsAccumulator")},
      {"graph_degree_centrality", "degree_centrality::DegreeCentralityUDF", base_only("DegreeCentralityAccumulator")},
      {"graph_jaccard_coefficient", "jaccard_coefficient::JaccardCoefficientUDF",
       "JaccardCoefficientAccumulator { " + b + ", node1: None, node2: None }"},
      {"graph_louvain_communities", "louvain_communities::LouvainCommunitiesUDF",
       "LouvainAccumulator { " + b + ", weights: [], resolution: 1.0 }"},
      {"graph_leiden_communities", "leiden_communities::LeidenCommunitiesUDF",
       "LeidenAccumulator { " + b + ", weights: [], resolution: 1.0 }"},
      {"graph_modularity", "modularity::ModularityUDF", "ModularityAccumulator { a_c: {}, e_c: {}, total_w: 0.0 }"},
      {"graph_pagerank", "pagerank::PageRankUDF", "PageRankAccumulator { " + b + ", damping: 0.85, iterations: 30 }"},
      {"graph_personalized_pagerank", "personalized_pagerank::PersonalizedPageRankUDF",
       "PersonalizedPageRankAccumulator { " + b +
           ", seeds: [], damping: 0.85, iterations: 30, directed: false, seed_weights: None }"},
      {"graph_strongly_connected_components", "strongly_connected_components::StronglyConnectedComponentsUDF",
       base_only("StronglyConnectedComponentsAccumulator")},
      {"graph_preferential_attachment", "preferential_attachment::PreferentialAttachmentUDF",
       "PreferentialAttachmentAccumulator { " + b + ", node1: 0, node2: 0 }"},
      {"graph_triangle_count", "triangle_count::TriangleCountUDF", base_only("TriangleCountAccumulator")},
      {"graph_all_shortest_paths", "all_shortest_paths::AllShortestPathsUDF",
       "AllShortestPathsAccumulator { " + b + ", start: None, end: None }"},
      {"graph_closeness_centrality", "closeness_centrality::ClosenessCentralityUDF",
       base_only("ClosenessCentralityAccumulator")},
      {"graph_betweenness_centrality", "betweenness_centrality::BetweennessCentralityUDF",
       base_only("BetweennessCentralityAccumulator")},
  };
}

// Returns the text of the error that the callback throws. When nothing is thrown it returns "no
// error", so the comparison fails with a readable text. Exceptions not derived from base::Error
// pass through to the test framework.
std::string error_text(const std::function<void()>& f) {
  try {
    f();
  } catch (const base::Error& e) {
    return e.what();
  }
  return "no error";
}

// Holds each registered aggregate to its table entry and to the interface's defaults. The lists
// are joined vector first to match the table, and later checks in this test index the joined list
// by number.
TEST(OwnFunctionCatalogue, AggregateFunctionsAnswerTheInterface) {
  auto all = vector_aggregate_functions();
  auto graph = graph_aggregate_functions();
  all.insert(all.end(), graph.begin(), graph.end());
  auto cases = aggregate_cases();
  // Has to stop the test, because cases[i] is read for each index of the registry's list.
  ASSERT_EQ(all.size(), cases.size());
  std::set<std::string> names;
  for (std::size_t i = 0; i < all.size(); ++i) {
    const auto& f = *all[i];
    const auto& c = cases[i];
    SCOPED_TRACE(f.name());
    EXPECT_EQ(f.name(), c.name);  // registration order
    EXPECT_TRUE(names.insert(f.name()).second) << "registered twice";
    EXPECT_TRUE(f.aliases().empty());
    EXPECT_EQ(f.signature().volatility, engine::Volatility::Immutable);

    const auto* own = dynamic_cast<const OwnAggregateUDF*>(&f);
    // type_path() and type_name() are read through this pointer below, so a function of another
    // class ends the test here.
    ASSERT_NE(own, nullptr);
    std::string path = c.type_path;
    // A path that does not start with the full prefix is relative to the graph functions:
    // "pagerank::PageRankUDF" becomes "zirodovodora::core::sql::graph_udf::pagerank::PageRankUDF".
    if (path.rfind("zirodovodora::", 0) != 0) path = "zirodovodora::core::sql::graph_udf::" + path;
    EXPECT_EQ(own->type_path(), path);
    // Three groups: graph_modularity lists alternatives, the vector functions and centroid take
    // exactly one argument, and the other graph functions take a varying number. "OneOf(" is left
    // open because only the beginning of the printed form is compared.
    std::string type_signature = f.name() == "graph_modularity"                                ? "OneOf("
                                 : f.name().rfind("vector_", 0) == 0 || f.name() == "centroid" ? "Any(1)"
                                                                                               : "VariadicAny";
    // Compares a prefix only, so what follows the signature's kind, such as the alternatives
    // inside OneOf, is not pinned here.
    EXPECT_EQ(
        engine::debug_string(f).rfind(
            std::string(own->type_name()) + " { signature: " + "Signature { type_signature: " + type_signature, 0),
        0u)
        << engine::debug_string(f);

    // Result type and field, whatever the argument types.
    auto args = arguments_for(f.signature(), kTypes[1]);
    auto result = f.return_type(args);
    ASSERT_TRUE(result != nullptr);
    // One string argument gives the same type as the list arguments, even where the signature asks
    // for something else: the result type does not depend on the input.
    EXPECT_TRUE(result->equals(*f.return_type({arrow::utf8()})));
    // The argument field is a boolean that cannot be null, and the result must still be nullable
    // and keep the function's own type.
    auto field = f.return_field({arrow::field("x", arrow::boolean(), false)});
    EXPECT_EQ(field->name(), f.name());
    EXPECT_TRUE(field->type()->equals(*result));
    EXPECT_TRUE(field->nullable());
    EXPECT_TRUE(f.nullable());

    // State columns: plain names, nullable, one state value each.
    auto fields = f.state_fields("any_alias", args, result);
    ASSERT_FALSE(fields.empty());
    for (const auto& sf : fields) {
      EXPECT_TRUE(sf->nullable()) << sf->name();
      // The alias given to state_fields must not leak into the column names, so they stay the same
      // whatever the call is named.
      EXPECT_EQ(sf->name().find("any_alias"), std::string::npos) << sf->name();
    }
    engine::AccumulatorArgs acc_args{result, args, false, f.name()};
    auto acc = f.accumulator(acc_args);
    ASSERT_TRUE(acc != nullptr);
    // State values and state columns are matched by position, so a field added to one side without
    // the other would shift or lose a value.
    EXPECT_EQ(acc->state().size(), fields.size());
    // An accumulator that has seen no rows still reports some memory.
    EXPECT_GT(acc->size(), 0u);
    // Taken before any rows arrive, so this pins the starting values as well, such as a damping of
    // 0.85 and 30 iterations for graph_pagerank.
    EXPECT_EQ(engine::debug_string(*acc), c.fresh);
    // The sliding accumulator is a fresh plain accumulator; none retracts.
    auto sliding = f.create_sliding_accumulator(acc_args);
    EXPECT_EQ(engine::debug_string(*sliding), c.fresh);
    EXPECT_FALSE(acc->supports_retract_batch());
    // The refusal has to be an error and not a silent no-op, which would leave the removed rows in
    // the result.
    EXPECT_EQ(error_text([&] { acc->retract_batch({}); }),
              "Internal error: Retract should be implemented for aggregate functions when used with custom window "
              "frame queries");

    // Grouped accumulation is refused, naming the function by its debug form.
    EXPECT_FALSE(f.groups_accumulator_supported(acc_args));
    // The message contains the function's full debug form, so changing how a function prints also
    // changes this error.
    EXPECT_EQ(error_text([&] { (void)f.groups_accumulator(acc_args); }),
              "This feature is not implemented: GroupsAccumulator hasn't been implemented for " +
                  engine::debug_string(f) + " yet");

    // The defaults every own aggregate keeps.
    EXPECT_EQ(f.with_beneficial_ordering(true), nullptr);
    EXPECT_EQ(f.order_sensitivity(), engine::AggregateOrderSensitivity::HardRequirement);
    auto call = engine::aggregate_function(all[i], {engine::col("t.v")});
    EXPECT_EQ(f.simplify(*call), nullptr);
    EXPECT_EQ(f.reverse_expr().kind, engine::ReversedAggregate::Kind::NotSupported);
    EXPECT_FALSE(f.is_descending().has_value());
    EXPECT_FALSE(f.value_from_stats(acc_args, 10).has_value());
    auto empty = f.default_value(result);
    // The default value is a null that still carries the function's result type, not an untyped
    // null.
    EXPECT_TRUE(empty.is_null());
    EXPECT_TRUE(empty.data_type()->equals(*result));
    EXPECT_FALSE(f.supports_null_handling_clause());
    EXPECT_FALSE(f.is_ordered_set_aggregate());
    EXPECT_EQ(f.documentation(), nullptr);
    EXPECT_EQ(f.set_monotonicity(result), engine::SetMonotonicity::NotMonotonic);
  }

  // Plain state column names.
  auto names_of = [](const arrow::FieldVector& fs) {
    std::string s;
    for (const auto& f : fs) s += (s.empty() ? "" : ",") + f->name();
    return s;
  };
  // Called with no argument types and a null result type: the names must depend on neither. Index
  // 1 is vector_avg.
  EXPECT_EQ(names_of(all[1]->state_fields("v_avg", {}, nullptr)), "sum,count");
  // Index 10 is graph_connecting_paths, the fourth graph function after seven vector ones. Its own
  // columns, seeds and directed, come after the four of the shared base, in the order in which its
  // accumulator prints them.
  EXPECT_EQ(names_of(all[10]->state_fields("x", {}, nullptr)), "sources,targets,graph_uri,mode,seeds,directed");
}

// The averaging accumulators count 32 bytes and four per element of the running
// sum; the vector accumulators print their fields as they stand.
TEST(OwnFunctionCatalogue, VectorAccumulatorsSizeAndPrintTheirRunningState) {
  auto aggregates = vector_aggregate_functions();
  arrow::ListBuilder b(std::make_unique<arrow::Float32Builder>());
  // Two rows of three values that floats represent exactly, so the sums 1 + 2 = 3, 0.25 + 0.25 =
  // 0.5 and -1 - 3 = -4 print without rounding.
  for (const auto& r : std::vector<std::vector<float>>{{1.0f, 0.25f, -1.0f}, {2.0f, 0.25f, -3.0f}}) {
    // append() has to come before the values: it opens the list row to which the floats appended
    // next belong.
    b.append();
    static_cast<arrow::Float32Builder*>(b.value_builder())->append_values(r);
  }
  const auto rows = b.finish();
  struct Case {
    std::size_t index;
    // The average and the centroid print the running sum and the count, not the quotient: the sum
    // 3.0 with count 2, not 1.5. The minimum is taken per element, so 1.0 comes from the first row
    // and -3.0 from the second.
    const char* printed;
  } cases[] = {
      {0, "VectorSumAccumulator { sum: Some([3.0, 0.5, -4.0]) }"},
      {1, "VectorAvgAccumulator { sum: Some([3.0, 0.5, -4.0]), count: 2 }"},
      {2, "CentroidAccumulator { sum: Some([3.0, 0.5, -4.0]), count: 2 }"},
      {3, "VectorMinAccumulator { value: Some([1.0, 0.25, -3.0]) }"},
  };
  for (const auto& c : cases) {
    const auto& f = aggregates.at(c.index);
    SCOPED_TRACE(f->name());
    // Built from default arguments: these accumulators take the vector's length from the rows, not
    // from the declared types.
    auto acc = f->accumulator({});
    const bool averages = c.index == 1 || c.index == 2;
    if (averages) {
      // No sum exists before the first row, so only the fixed part is counted.
      EXPECT_EQ(acc->size(), 32u);
    }
    acc->update_batch({rows});
    EXPECT_EQ(engine::debug_string(*acc), c.printed);
    if (averages) {
      // Three elements of four bytes on top of the fixed 32 make 44. The second row adds nothing,
      // since it is added into the same sum.
      EXPECT_EQ(acc->size(), 44u);
    }
  }
}

TEST(OwnFunctionCatalogue, AggregateCallsAreNamedByTheStandardRule) {
  auto vector_sum = vector_aggregate_functions().at(0);
  auto pagerank = graph_aggregate_functions().at(13);
  // The position above is a bare number. Checking the name here makes a change in registration
  // order fail at once and not as a puzzling mismatch in the names below.
  ASSERT_EQ(pagerank->name(), "graph_pagerank");
  auto v = engine::col("t.v");
  auto call = engine::aggregate_function(vector_sum, {v});
  EXPECT_EQ(call->schema_name(), "vector_sum(t.v)");
  // Two arguments: "," in the schema form, ", " in the display forms.
  auto two = engine::aggregate_function(pagerank, {engine::col("e.src"), engine::col("e.dst")});
  // The schema form has no space after the comma. It is a different text from the display form, so
  // one cannot be used to look up the other.
  EXPECT_EQ(two->schema_name(), "graph_pagerank(e.src,e.dst)");
  EXPECT_EQ(two->to_string(), "graph_pagerank(e.src, e.dst)");
  EXPECT_EQ(pagerank->human_display(*two), "graph_pagerank(e.src, e.dst)");
  // No arguments.
  EXPECT_EQ(engine::aggregate_function(pagerank, {})->schema_name(), "graph_pagerank()");
  // DISTINCT, a filter and sort keys.
  auto filtered = engine::aggregate_function(
      vector_sum, {v}, true, engine::binary_expr(engine::col("t.k"), engine::Operator::Gt, engine::lit(int64_t{1})),
      {engine::SortExpr{engine::col("t.k"), false, true}});
  // The true passed to the call prints as DISTINCT. In a sort key the first flag is ascending and
  // the second is nulls first, so {false, true} reads DESC NULLS FIRST.
  EXPECT_EQ(filtered->schema_name(),
            "vector_sum(DISTINCT t.v) FILTER (WHERE t.k > Int64(1)) ORDER BY [t.k DESC NULLS FIRST]");
  // Equal to the schema form here only because a single argument needs no separator.
  EXPECT_EQ(filtered->to_string(),
            "vector_sum(DISTINCT t.v) FILTER (WHERE t.k > Int64(1)) ORDER BY [t.k DESC NULLS FIRST]");
  // Window forms always show the frame.
  auto window = std::make_shared<engine::Expr>();
  window->kind = engine::ExprKind::WindowFunction;
  window->name = "graph_pagerank";
  window->aggregate_fn = pagerank;
  window->args = {engine::col("e.src"), engine::col("e.dst")};
  window->partition_by = {engine::col("e.g")};
  window->order_by = {engine::SortExpr{engine::col("e.src"), true, false}};
  window->frame = engine::WindowFrame{};
  // The frame has to be assigned before its units can be set through it. Its bounds are left at
  // their defaults, which print as UNBOUNDED PRECEDING AND CURRENT ROW.
  window->frame->units = engine::WindowFrameUnits::Rows;
  // In a window call even the schema form separates the arguments with ", ", unlike the plain
  // aggregate call above.
  EXPECT_EQ(window->schema_name(),
            "graph_pagerank(e.src, e.dst) PARTITION BY [e.g] ORDER BY [e.src ASC NULLS LAST] ROWS BETWEEN UNBOUNDED "
            "PRECEDING AND CURRENT ROW");
}

}  // namespace
}  // namespace vedirivire::core::sql::udf

// The graph aggregate catalogue at the function interface: names in registration
// order, result types and state columns, equality across sessions, the state of
// one accumulator merged into another, the shared readers and malformed states.

#include "core/sql/graph_udf/graph_udafs.h"

#include <gtest/gtest.h>

#include "graph_fixture.h"
#include "platform/arrow/builder.h"
#include "platform/engine/common/debug_form.h"

namespace vedirivire::core::sql::graph_udf {
namespace {

using engine::ScalarValue;

// The names are checked by position, and other tests here pick functions by fixed index, such as
// fns[13] for graph_pagerank and fns[12] for graph_modularity. Inserting a function into the
// middle of the catalogue shifts those indexes too.
TEST(GraphCatalogue, NamesTypesAndStateColumns) {
  auto fns = graph_udafs();
  const char* names[] = {"graph_label_propagation", "graph_neighbors", "graph_subgraph", "graph_connecting_paths",
                         "graph_shortest_path", "drift_search", "regional_drift", "graph_connected_components",
                         "graph_degree_centrality", "graph_jaccard_coefficient", "graph_louvain_communities",
                         "graph_leiden_communities", "graph_modularity", "graph_pagerank",
                         "graph_personalized_pagerank", "graph_strongly_connected_components",
                         "graph_preferential_attachment", "graph_triangle_count", "graph_all_shortest_paths",
                         "graph_closeness_centrality", "graph_betweenness_centrality"};
  // This has to stop the test on a mismatch, because the loop runs to fns.size() and a longer
  // catalogue would index past the end of names.
  ASSERT_EQ(fns.size(), std::size(names));
  for (std::size_t i = 0; i < fns.size(); ++i) {
    EXPECT_EQ(fns[i]->name(), names[i]);
    // The result type does not follow the arguments.
    EXPECT_EQ(fns[i]->return_type({arrow::int32(), arrow::utf8()})->to_string(),
              fns[i]->return_type({arrow::uint64(), arrow::uint64()})->to_string());
    auto fields = fns[i]->state_fields("x", {}, nullptr);
    std::string first = fields.at(0)->name();
    // graph_modularity keeps a division into communities ahead of anything else, while every other
    // state starts with the source ends of the edges.
    EXPECT_EQ(first, fns[i]->name() == "graph_modularity" ? "communities" : "sources") << names[i];
    for (const auto& f : fields) EXPECT_TRUE(f->nullable()) << names[i] << " " << f->name();
    // Every accumulator's state has one value per declared state column.
    auto acc = fns[i]->accumulator({});
    // The accumulator has seen no rows, so an empty state must still supply a value for each
    // declared column rather than leave some out.
    EXPECT_EQ(acc->state().size(), fields.size()) << names[i];
    // MovingWindowFramesAreRefused relies on this answer: an accumulator that cannot take rows
    // back cannot serve a frame whose start moves.
    EXPECT_FALSE(acc->supports_retract_batch());
  }
  // Index 13 is graph_pagerank and index 20 is graph_betweenness_centrality; both answer with the
  // same type although they compute different scores.
  EXPECT_EQ(fns[13]->return_type({})->to_string(), fns[20]->return_type({})->to_string());
}

// Each call to graph_udafs stands for one session's registration. Functions of the same kind must
// compare equal between the two lists and hash alike, since equal values with different hashes
// would break a hashed lookup.
TEST(GraphCatalogue, EqualAcrossSessionsDistinctAcrossTypes) {
  auto a = graph_udafs();
  auto b = graph_udafs();
  for (std::size_t i = 0; i < a.size(); ++i) {
    EXPECT_TRUE(a[i]->equals(*b[i]));
    EXPECT_EQ(a[i]->hash_value(), b[i]->hash_value());
    // The inner loop covers the full range, so each unequal pair is compared in both directions
    // and a one-sided equals would show.
    for (std::size_t j = 0; j < a.size(); ++j) {
      if (i != j) {
        EXPECT_FALSE(a[i]->equals(*b[j])) << a[i]->name() << " " << b[j]->name();
      }
    }
  }
  // Subgraph and connecting paths share a module, not a type.
  EXPECT_EQ(static_cast<const GraphAggregateUDF&>(*a[3]).type_path(),
            "zirodovodora::core::sql::graph_udf::subgraph::ConnectingPathsUDF");
}

// Builds a signed column without nulls; u64s_with_null is the helper for unsigned ids and missing
// ends.
arrow::ArrayPtr i64s(std::vector<std::int64_t> v) {
  arrow::Int64Builder b;
  b.append_values(v);
  return b.finish();
}

// Updates one accumulator with `args`, moves its state into a fresh one and
// evaluates both: the merged one must answer alike.
void expect_state_round_trip(const UdafPtr& fn, const arrow::ArrayVector& args) {
  // The second accumulator below never sees args. Whatever the answer depends on, including
  // parameters such as damping or a start node, has to reach it through the state columns.
  auto partial = fn->accumulator({});
  partial->update_batch(args);
  arrow::ArrayVector states;
  // merge_batch takes columns with one row per partial state, so each scalar of the state becomes
  // an array of length one.
  for (const auto& v : partial->state()) states.push_back(v.to_array(1));
  auto final_acc = fn->accumulator({});
  final_acc->merge_batch(states);
  // The partial accumulator is evaluated after its state was taken, so taking the state must leave
  // it able to answer.
  EXPECT_EQ(final_acc->evaluate().to_string(), partial->evaluate().to_string()) << fn->name();
}

// The edges form two separate directed cycles, 1 to 2 to 3 to 1 and 4 to 5 to 6 to 4. Nodes 1 and
// 3 are connected, while 1 and 4 lie in different components, which gives the pair functions a
// case with no common neighbours.
TEST(GraphCatalogue, StatesMergeIntoTheSameAnswer) {
  const std::int64_t rows = 6;
  auto src = i64s({1, 2, 3, 4, 5, 6});
  auto dst = i64s({2, 3, 1, 5, 6, 4});
  // SQL literals reach an accumulator as columns, so a constant argument is repeated once per edge
  // row.
  auto constant = [&](ScalarValue v) { return v.to_array(rows); };
  // The extra columns follow the two edge columns, in the order the function takes its arguments.
  struct Case {
    const char* name;
    arrow::ArrayVector extra;
  } cases[] = {
      {"graph_label_propagation", {}},
      {"graph_neighbors", {constant(ScalarValue::int64(1)), constant(ScalarValue::int64(2))}},
      {"graph_shortest_path", {constant(ScalarValue::int64(1)), constant(ScalarValue::int64(3))}},
      {"graph_all_shortest_paths", {constant(ScalarValue::int64(1)), constant(ScalarValue::int64(3))}},
      {"graph_jaccard_coefficient", {constant(ScalarValue::int64(1)), constant(ScalarValue::int64(4))}},
      {"graph_preferential_attachment", {constant(ScalarValue::int64(1)), constant(ScalarValue::int64(4))}},
      {"graph_pagerank", {constant(ScalarValue::float64(0.5)), constant(ScalarValue::int64(3))}},
      {"graph_personalized_pagerank", {constant(ScalarValue::int64(1)), constant(ScalarValue::float64(0.5))}},
      {"graph_louvain_communities", {constant(ScalarValue::float64(2.0)), constant(ScalarValue::float64(0.5))}},
      {"graph_leiden_communities", {constant(ScalarValue::float64(2.0)), constant(ScalarValue::float64(0.5))}},
      {"graph_connected_components", {}},
      {"graph_strongly_connected_components", {}},
      {"graph_degree_centrality", {}},
      {"graph_closeness_centrality", {}},
      {"graph_betweenness_centrality", {}},
      {"graph_triangle_count", {}},
      {"drift_search", {constant(ScalarValue::utf8("q")), constant(ScalarValue::null_of(u64_list_type())),
                        constant(ScalarValue::int64(2))}},
  };
  auto fns = graph_udafs();
  for (const auto& c : cases) {
    auto it = std::find_if(fns.begin(), fns.end(), [&](const UdafPtr& f) { return f->name() == c.name; });
    // The iterator is dereferenced below, so a name missing from the catalogue must end the test
    // here.
    ASSERT_NE(it, fns.end()) << c.name;
    arrow::ArrayVector args{src, dst};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    expect_state_round_trip(*it, args);
  }
}

TEST(GraphCatalogue, MalformedStatesAreRefused) {
  auto fns = graph_udafs();
  auto pagerank = fns[13];
  auto acc = pagerank->accumulator({});
  // The inner handler checks the message and then rethrows, so that EXPECT_THROW can still see the
  // exception and check its type. Without the rethrow the outer check would fail.
  EXPECT_THROW(
      {
        try {
          // Both columns hold text where lists are expected; the message must name the sources
          // column, the first of the state.
          acc->merge_batch({ScalarValue::utf8("x").to_array(1), ScalarValue::utf8("y").to_array(1)});
        } catch (const base::Error& e) {
          EXPECT_NE(std::string(e.what()).find("Expected ListArray for sources state"), std::string::npos);
          throw;
        }
      },
      base::Error);
  auto modularity = fns[12]->accumulator({});
  // Two plain integer columns are enough for functions such as graph_triangle_count, but
  // graph_modularity must refuse them.
  EXPECT_THROW(modularity->update_batch({i64s({1}), i64s({2})}), base::Error);
}

// A missing value keeps its slot as a null, so the source and target columns stay aligned row by
// row.
arrow::ArrayPtr u64s_with_null(std::vector<std::optional<std::uint64_t>> v) {
  arrow::UInt64Builder b;
  for (const auto& x : v) {
    if (x) {
      b.append(*x);
    } else {
      b.append_null();
    }
  }
  return b.finish();
}

// An unknown name is recorded as a failure and yields null. ASSERT macros cannot be used in a
// function that returns a value, so the caller has to check the pointer.
UdafPtr named(const char* name) {
  for (const auto& f : graph_udafs()) {
    if (f->name() == name) return f;
  }
  ADD_FAILURE() << name;
  return nullptr;
}

// In the first batch the third row has a null source and is dropped together with its target 4,
// which leaves [1, 2] and [2, 3]. The trailing arguments 2 and 3 are the column positions of the
// graph URI and the mode.
TEST(GraphDebugForms, BaseShowsChunksUriAndModeInOrder) {
  GraphAccumulatorBase base;
  // Rows with a null end are dropped; the texts come from row 0 of their columns.
  base.update_batch({u64s_with_null({1, 2, std::nullopt}), u64s_with_null({2, 3, 4}),
                     ScalarValue::utf8("edges").to_array(3), ScalarValue::utf8("cached").to_array(3)},
                    2, 3);
  // This batch has only the two edge columns although positions 2 and 3 are still passed. The
  // absent columns must be tolerated and must not clear the texts read from the first batch.
  base.update_batch({u64s_with_null({5}), u64s_with_null({6})}, 2, 3);
  EXPECT_EQ(engine::debug_string(base),
            "GraphAccumulatorBase { source_chunks: [[1, 2], [5]], target_chunks: [[2, 3], [6]], graph_uri: "
            "Some(\"edges\"), mode: Some(\"cached\") }");
  EXPECT_EQ(engine::debug_string(base, true),
            "GraphAccumulatorBase {\n"
            "    source_chunks: [[1, 2], [5]],\n"
            "    target_chunks: [[2, 3], [6]],\n"
            "    graph_uri: Some(\"edges\"),\n"
            "    mode: Some(\"cached\"),\n"
            "}");
  // Merged state rows become one chunk each.
  GraphAccumulatorBase merged;
  // The state joins the chunks of one accumulator into a single list per column: [1, 2] and [5]
  // travel as [1, 2, 5]. The chunk borders are therefore lost on merging, but the order of the
  // edges is kept.
  arrow::ArrayVector states;
  for (const auto& v : base.state()) states.push_back(v.to_array(1));
  merged.merge_batch(states, 2, 3);
  EXPECT_EQ(engine::debug_string(merged),
            "GraphAccumulatorBase { source_chunks: [[1, 2, 5]], target_chunks: [[2, 3, 6]], graph_uri: "
            "Some(\"edges\"), mode: Some(\"cached\") }");
  EXPECT_EQ(backing_mode_name(GraphBackingMode::OutOfCore), "OutOfCore");
  // Unknown text is no error; it falls back to Auto.
  EXPECT_EQ(backing_mode_name(parse_backing_mode("whatever")), "Auto");
}

TEST(GraphDebugForms, AccumulatorsShowTheBaseFirstThenTheirFields) {
  const std::int64_t rows = 2;
  auto src = i64s({1, 2});
  auto dst = i64s({2, 3});
  auto constant = [&](ScalarValue v) { return v.to_array(rows); };
  // Every case starts with this text. The URI and mode are None because these calls pass neither,
  // so an extra argument mistaken for one of them would change the output.
  const std::string base =
      "GraphAccumulatorBase { source_chunks: [[1, 2]], target_chunks: [[2, 3]], graph_uri: None, mode: None }";
  // The cases show how repeated constants are stored. A seed given on both rows appears once, as
  // [1], whereas the Leiden weight is kept per edge, as [2.0, 2.0], and its resolution as the
  // single number 0.25. The type also matters: the boolean sets directed, while the integer after
  // the subgraph seed sets hops.
  struct Case {
    const char* name;
    arrow::ArrayVector extra;
    std::string printed;
  } cases[] = {
      {"graph_pagerank",
       {constant(ScalarValue::float64(0.5)), constant(ScalarValue::int64(3))},
       "PageRankAccumulator { base: " + base + ", damping: 0.5, iterations: 3 }"},
      {"graph_connecting_paths",
       {constant(ScalarValue::int64(1)), constant(ScalarValue::boolean(true))},
       "ConnectingPathsAccumulator { base: " + base + ", seeds: [1], directed: Some(true) }"},
      {"graph_subgraph",
       {constant(ScalarValue::int64(3)), constant(ScalarValue::int64(2))},
       "SubgraphAccumulator { base: " + base + ", seeds: [3], hops: Some(2), directed: None }"},
      {"graph_shortest_path",
       {constant(ScalarValue::int64(1)), constant(ScalarValue::int64(3))},
       "ShortestPathAccumulator { base: " + base + ", start: Some(1), end: Some(3) }"},
      {"graph_leiden_communities",
       {constant(ScalarValue::float64(2.0)), constant(ScalarValue::float64(0.25))},
       "LeidenAccumulator { base: " + base + ", weights: [2.0, 2.0], resolution: 0.25 }"},
      {"graph_triangle_count", {}, "TriangleCountAccumulator { base: " + base + " }"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto fn = named(c.name);
    ASSERT_TRUE(fn);
    auto acc = fn->accumulator({});
    arrow::ArrayVector args{src, dst};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    acc->update_batch(args);
    EXPECT_EQ(engine::debug_string(*acc), c.printed);
  }
  // The pretty form indents the nested base with its field.
  auto pagerank = named("graph_pagerank")->accumulator({});
  EXPECT_EQ(engine::debug_string(*pagerank, true),
            "PageRankAccumulator {\n"
            "    base: GraphAccumulatorBase {\n"
            "        source_chunks: [],\n"
            "        target_chunks: [],\n"
            "        graph_uri: None,\n"
            "        mode: None,\n"
            "    },\n"
            "    damping: 0.85,\n"
            "    iterations: 30,\n"
            "}");
}

// Column names and error texts are compared exactly, as users see them. Names are read from the
// planned schema, so those checks need no rows to be collected.
TEST(GraphCatalogue, CallsAreNamedAndClausesRefusedWhilePlanned) {
  graph_test::GraphSession session;
  session.edges("e", {{1, 1, 2}, {1, 2, 3}});
  // The result column of a call without an alias: arguments joined by ",".
  auto df = session.ctx().sql("SELECT graph_triangle_count(s, d) FROM e");
  // The unqualified s and d come back with their table name, and no space follows the comma.
  EXPECT_EQ(df.schema().field(0).field->name(), "graph_triangle_count(e.s,e.d)");
  EXPECT_EQ(session.error("SELECT graph_pagerank(s, d) IGNORE NULLS FROM e"),
            "Error during planning: [IGNORE | RESPECT] NULLS are not permitted for graph_pagerank");
  // The window form must be refused with the same message as the plain call above.
  EXPECT_EQ(session.error("SELECT graph_pagerank(s, d) RESPECT NULLS OVER () FROM e"),
            "Error during planning: [IGNORE | RESPECT] NULLS are not permitted for graph_pagerank");
  EXPECT_EQ(session.error("SELECT vector_sum(s) WITHIN GROUP (ORDER BY d) FROM e"),
            "Error during planning: WITHIN GROUP is only supported for ordered-set aggregate functions");
  // A distinct call names itself alike; it still runs.
  auto distinct = session.ctx().sql("SELECT graph_triangle_count(DISTINCT s, d) FROM e");
  // DISTINCT becomes part of the column name, inside the parenthesis.
  EXPECT_EQ(distinct.schema().field(0).field->name(), "graph_triangle_count(DISTINCT e.s,e.d)");
}

TEST(GraphReaders, ScalarArgumentsAndNodeIds) {
  auto one = [](ScalarValue v) { return v.to_array(1); };
  // Negative input depends on its type. An integer -1 wraps to the largest unsigned value, the
  // text "-3" further down is refused, and a floating-point -5.0 becomes 0 in the column
  // conversion.
  EXPECT_EQ(read_u64_arg(*one(ScalarValue::int32(-1)), 0), 18446744073709551615ull);
  EXPECT_EQ(read_u64_arg(*one(ScalarValue::utf8(" 17 ")), 0), 17u);
  EXPECT_EQ(read_u64_arg(*one(ScalarValue::utf8("17.5")), 0), std::nullopt);
  EXPECT_EQ(read_u64_arg(*one(ScalarValue::utf8("-3")), 0), std::nullopt);
  EXPECT_EQ(read_u64_arg(*one(ScalarValue::utf8("")), 0), std::nullopt);
  EXPECT_EQ(read_u64_arg(*one(ScalarValue::float64(2.9)), 0), 2u);
  EXPECT_EQ(read_f64_arg(*one(ScalarValue::utf8("0.5")), 0), 0.5);
  // An integer is not widened to a floating-point argument; it reads as absent.
  EXPECT_EQ(read_f64_arg(*one(ScalarValue::int16(3)), 0), std::nullopt);
  // A scalar is accepted where a list is expected and reads as a list of one; a null reads as an
  // empty list.
  EXPECT_EQ(read_u64_list_arg(one(ScalarValue::uint64(7)), 0), (std::vector<NodeId>{7}));
  EXPECT_TRUE(read_u64_list_arg(one(ScalarValue::null_of(arrow::int64())), 0).empty());
  arrow::Float64Builder f;
  // Values outside the unsigned range are clamped and fractions are cut off: 1e30 gives the
  // largest id, -5.0 gives 0 and 3.7 gives 3.
  f.append_values({1e30, -5.0, 3.7});
  auto ids = to_u64_column(f.finish());
  EXPECT_EQ(ids->as<arrow::UInt64Array>().value(0), 18446744073709551615ull);
  EXPECT_EQ(ids->as<arrow::UInt64Array>().value(1), 0u);
  EXPECT_EQ(ids->as<arrow::UInt64Array>().value(2), 3u);
  // Surrounding blanks and letter case are ignored, and names may be written with hyphens or
  // underscores. Near misses such as "memory" and "cache" are not aliases and give Auto.
  struct Mode {
    const char* text;
    GraphBackingMode mode;
  } modes[] = {{" In-Memory ", GraphBackingMode::InMemory}, {"OUT_OF_CORE", GraphBackingMode::OutOfCore},
               {"cached", GraphBackingMode::Cached},       {"memory", GraphBackingMode::Auto},
               {"cache", GraphBackingMode::Auto},          {"", GraphBackingMode::Auto}};
  for (const auto& m : modes) EXPECT_EQ(parse_backing_mode(m.text), m.mode) << m.text;
}

// A frame starting at 1 PRECEDING drops rows as it advances, which would need retraction. Only the
// start of the message is compared, since rfind with position 0 matches nothing but a prefix.
TEST(GraphCatalogue, MovingWindowFramesAreRefused) {
  graph_test::GraphSession session;
  session.edges("e", {{1, 1, 2}, {1, 2, 3}});
  // The accumulator cannot retract rows: the engine refuses the frame.
  EXPECT_EQ(session
                .error("SELECT graph_triangle_count(s, d) OVER (ORDER BY s ROWS BETWEEN 1 PRECEDING AND CURRENT "
                       "ROW) FROM e")
                .rfind("This feature is not implemented: Aggregate can not be used as a sliding accumulator", 0),
            0u);
  // A frame that starts at UNBOUNDED PRECEDING only ever gains rows, so the same accumulator can
  // serve it without retracting.
  auto col = session.column(
      "SELECT graph_triangle_count(s, d) OVER (ORDER BY s ROWS BETWEEN UNBOUNDED PRECEDING AND CURRENT ROW) FROM e");
  // A window call gives one value per input row, here two, not one per group.
  EXPECT_EQ(col->length(), 2);
}

}  // namespace
}  // namespace vedirivire::core::sql::graph_udf

// The prepared text index the keyword search keeps in memory: built from index files
// of every layout the writers have produced (the segment finishing's, the column
// build's without positions, damaged ones), it gives each term exactly the rows,
// frequencies and entry counts the file holds, and each row its length.

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <random>
#include <set>

#include <gtest/gtest.h>

#include "core/index/inverted/text_index_fixture.h"
#include "core/index/inverted_file/inverted_file.h"
#include "core/index/inverted_file/prepared_index.h"
#include "platform/arrow/builder.h"
#include "platform/base/error.h"
#include "platform/parquet/writer.h"

namespace vedirivire::core::index::inverted_file {
namespace {

using text_index_fixture::Key;

std::string index_file(const std::vector<Key>& keys, bool with_positions, std::size_t group_keys = 1u << 20) {
  return text_index_fixture::index_file(keys, with_positions, "standard", group_keys);
}

// The model: per term, each row once with its frequencies summed over the term's
// keys (1 per entry without positions), and the entries listed.
struct Expected {
  std::map<std::uint32_t, std::uint32_t> rows;
  std::uint64_t listed = 0;
};
std::map<std::string, Expected> model(const std::vector<Key>& keys, bool with_positions) {
  std::map<std::string, Expected> out;
  for (const auto& k : keys) {
    auto& e = out[k.term];
    e.listed += k.rows.size();
    for (std::size_t j = 0; j < k.rows.size(); ++j) e.rows[k.rows[j]] += with_positions ? k.frequencies[j] : 1;
  }
  return out;
}

std::vector<std::pair<std::uint32_t, std::uint32_t>> postings_of(const PreparedTextIndex& index,
                                                                 const PreparedTextIndex::Term& term) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
  index.for_each_posting(term, [&](std::uint32_t row, std::uint32_t tf) { out.emplace_back(row, tf); });
  return out;
}

void expect_matches(const PreparedTextIndex& index, const std::map<std::string, Expected>& expected) {
  std::uint64_t postings = 0, row_end = 0;
  for (const auto& [term, e] : expected) {
    auto found = index.find(term);
    ASSERT_TRUE(found) << term;
    EXPECT_EQ(found->count, e.rows.size()) << term;
    EXPECT_EQ(found->listed, e.listed) << term;
    EXPECT_EQ(postings_of(index, *found),
              (std::vector<std::pair<std::uint32_t, std::uint32_t>>(e.rows.begin(), e.rows.end())))
        << term;
    postings += e.rows.size();
    if (!e.rows.empty()) row_end = std::max<std::uint64_t>(row_end, std::uint64_t{e.rows.rbegin()->first} + 1);
  }
  EXPECT_EQ(index.term_count(), expected.size());
  EXPECT_EQ(index.posting_count(), postings);
  EXPECT_EQ(index.row_end(), row_end);
  EXPECT_FALSE(index.find("no-such-term"));
  EXPECT_FALSE(index.find(""));
}

// Many keys (several batches and row groups), rows spread so gaps take one to five
// bytes, frequencies from 0 to a few hundred.
std::vector<Key> random_keys(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<Key> keys;
  for (std::size_t i = 0; i < n; ++i) {
    Key k;
    k.term = "t" + std::to_string(i * 7919 % 100003);
    std::size_t count = rng() % 5 == 0 ? rng() % 400 : rng() % 6;
    std::uint32_t row = 0;
    for (std::size_t j = 0; j < count; ++j) {
      row += rng() % 4 == 0 ? 1 + rng() % 100000 : 1 + rng() % 3;
      k.rows.push_back(row);
      k.frequencies.push_back(rng() % 10 == 0 ? rng() % 300 : 1);
    }
    keys.push_back(std::move(k));
  }
  keys.push_back({"top", {0, 4294967295u}, {2, 1}});  // the widest gap a row position allows
  keys.push_back({"empty", {}, {}});
  keys.push_back({"caf\xc3\xa9", {3}, {1}});
  return keys;
}

TEST(PreparedTextIndex, HoldsEveryTermsRowsAndFrequenciesAsTheFileListsThem) {
  struct Case {
    const char* name;
    std::vector<Key> keys;
    bool with_positions;
    std::size_t group_keys;
  };
  const std::vector<Case> cases = {
      {"finishing layout, several batches and row groups", random_keys(3000, 1), true, 1700},
      {"column build layout without positions", random_keys(500, 2), false, 1u << 20},
      // A term under several keys, rows out of order and listed twice: one term,
      // rows ascending, frequencies summed.
      {"damaged",
       {{"apple", {5, 1, 3, 1}, {1, 2, 1, 4}},
        {"pear", {7, 3}, {1, 4}},
        {"apple", {9, 5}, {1, 3}},
        {"fig", {0}, {0}},
        {"apple", {2}, {1}}},
       true,
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = InvertedIndex::parse(index_file(c.keys, c.with_positions, c.group_keys), false);
    auto index = PreparedTextIndex::prepare(*parsed);
    ASSERT_TRUE(index->text());
    EXPECT_EQ(index->analyzer(), std::optional<std::string>("standard"));
    expect_matches(*index, model(c.keys, c.with_positions));
  }
}

// A text index as the index build and the segment finishing write it: the prepared
// postings are the ones the file reader decodes for each term.
TEST(PreparedTextIndex, ReadsTheIndexTheSegmentFinishingWrites) {
  std::mt19937 rng(7);
  std::vector<std::string> docs;
  for (int i = 0; i < 1200; ++i) {
    std::string doc;
    for (int w = 0, n = 1 + static_cast<int>(rng() % 30); w < n; ++w) doc += "w" + std::to_string(rng() % 1500) + " ";
    docs.push_back(doc);
  }
  const std::string text_index = text_index_fixture::finish_documents(docs, "standard", 400).index;
  auto reference = InvertedIndex::parse(text_index);
  auto index = PreparedTextIndex::prepare(*InvertedIndex::parse(text_index, false));
  std::size_t terms = 0;
  for (const auto& batch : reference->batches()) {
    const auto& keys = static_cast<const arrow::StringArray&>(*batch->column(0));
    for (std::int64_t i = 0; i < keys.length(); ++i, ++terms) {
      std::string term(keys.value(i));
      auto found = index->find(term);
      ASSERT_TRUE(found) << term;
      std::vector<std::pair<std::uint32_t, std::uint32_t>> want;
      for (const auto& p : reference->postings(term)) want.emplace_back(p.row, p.frequency);
      EXPECT_EQ(postings_of(*index, *found), want) << term;
      EXPECT_EQ(found->listed, want.size()) << term;
    }
  }
  EXPECT_GT(terms, 1000u);
  EXPECT_EQ(index->term_count(), terms);
}

std::string one_batch_file(const arrow::SchemaPtr& schema, const arrow::ArrayVector& columns) {
  auto out = std::make_shared<parquet::BufferOutputStream>();
  parquet::FileWriter w(out, schema);
  w.write(*arrow::RecordBatch::make(schema, columns));
  w.close();
  auto bytes = out->take();
  return std::string(bytes.begin(), bytes.end());
}

TEST(PreparedTextIndex, RefusesMalformedFilesAndKeepsNoTermsOfTypedKeys) {
  // Fewer position lists than rows.
  {
    arrow::StringBuilder key;
    key.append("a");
    arrow::ListBuilder ids(std::make_unique<arrow::UInt32Builder>());
    ids.append();
    static_cast<arrow::UInt32Builder*>(ids.value_builder())->append(1);
    static_cast<arrow::UInt32Builder*>(ids.value_builder())->append(1);
    arrow::ListBuilder positions(std::make_unique<arrow::ListBuilder>(std::make_unique<arrow::UInt32Builder>()));
    positions.append();
    static_cast<arrow::ListBuilder*>(positions.value_builder())->append();
    auto schema = arrow::schema({arrow::field("key", arrow::utf8()), arrow::field("row_ids", arrow::list(arrow::uint32())),
                                 arrow::field("positions", arrow::list(arrow::list(arrow::uint32())))});
    auto bytes = one_batch_file(schema, {key.finish(), ids.finish(), positions.finish()});
    auto parsed = InvertedIndex::parse(bytes, false);
    try {
      PreparedTextIndex::prepare(*parsed);
      ADD_FAILURE() << "no error";
    } catch (const base::Error& e) {
      EXPECT_NE(e.text().find("positions do not match"), std::string::npos) << e.text();
    }
  }
  // Typed keys: an index without terms.
  {
    arrow::Int64Builder key;
    key.append(4);
    arrow::ListBuilder ids(std::make_unique<arrow::UInt32Builder>());
    ids.append();
    static_cast<arrow::UInt32Builder*>(ids.value_builder())->append(2);
    auto schema = arrow::schema({arrow::field("key", arrow::int64()), arrow::field("row_ids", arrow::list(arrow::uint32()))});
    auto bytes = one_batch_file(schema, {key.finish(), ids.finish()});
    auto index = PreparedTextIndex::prepare(*InvertedIndex::parse(bytes, false));
    EXPECT_FALSE(index->text());
    EXPECT_EQ(index->term_count(), 0u);
    EXPECT_FALSE(index->find("4"));
  }
}

// Each row's length, whatever width or layout holds the lengths.
TEST(PreparedTextIndex, GivesEachRowItsLength) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> lengths;
  };
  std::vector<std::pair<std::uint32_t, std::uint32_t>> bytes, shorts, words, sparse;
  for (std::uint32_t r = 0; r < 3000; r += 1 + r % 3) {
    bytes.emplace_back(r, r % 256);
    shorts.emplace_back(r, r * 21 % 65536);
    words.emplace_back(r, r == 2999 ? 4294967295u : r * 3);
  }
  for (std::uint32_t r = 0; r < 100; ++r) sparse.emplace_back(r * 100000 + 7, 1000 + r);
  const std::vector<Case> cases = {
      {"one byte", bytes}, {"two bytes", shorts}, {"four bytes", words}, {"sparse", sparse}, {"none", {}}};
  auto parsed = InvertedIndex::parse(index_file({{"a", {1}, {1}}}, true), false);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto index = PreparedTextIndex::prepare(*parsed);
    index->set_lengths(c.lengths);
    std::map<std::uint32_t, std::uint32_t> want(c.lengths.begin(), c.lengths.end());
    std::uint64_t total = 0;
    for (auto [row, length] : c.lengths) total += length;
    EXPECT_EQ(index->length_count(), c.lengths.size());
    EXPECT_EQ(index->total_length(), total);
    const std::uint32_t last = c.lengths.empty() ? 10 : c.lengths.back().first + 10;
    for (std::uint32_t r = 0; r <= last; r += (c.lengths.size() == 100 ? 997 : 1)) {
      auto it = want.find(r);
      ASSERT_EQ(index->length_of(r), it == want.end() ? 0u : it->second) << r;
    }
    for (auto [row, length] : c.lengths) ASSERT_EQ(index->length_of(row), length) << row;
    EXPECT_EQ(index->length_of(4294967295u), 0u);
  }
}

// A call's scratch is bounded by the rows it scores: rare terms on a wide segment are
// summed in a map, common ones in an array over the segment's rows, which a thread
// keeps only up to a small segment's size. The scores and their order are the same
// either way: each row's contributions summed in term order, rows as first met.
TEST(PreparedTextIndex, ScoreScratchIsBoundedByTheCall) {
  std::vector<std::uint32_t> common_rows, common_tf;
  for (std::uint32_t r = 0; r < 1200000; r += 4) {  // wider than a thread keeps
    common_rows.push_back(r);
    common_tf.push_back(1 + r % 3);
  }
  const std::vector<Key> wide = {{"common", common_rows, common_tf}, {"rare", {7, 10, 1199996}, {2, 1, 1}}};
  const std::vector<Key> small = {{"common", {0, 3, 9}, {1, 1, 2}}, {"rare", {3}, {1}}};
  const PreparedTextIndex::Bm25 settings{1.2f, 0.75f, 2000000};
  auto scored = [&](const PreparedTextIndex& index, std::vector<std::string> terms) {
    std::vector<PreparedTextIndex::ScoredRow> out;
    index.score(terms, settings, out);
    std::vector<std::pair<std::uint32_t, float>> rows;
    for (const auto& r : out) rows.emplace_back(r.row, r.score);
    return rows;
  };
  auto wide_index = PreparedTextIndex::prepare(
      *InvertedIndex::parse(text_index_fixture::index_file(wide, true, "standard", 1u << 20), false));
  auto small_index = PreparedTextIndex::prepare(
      *InvertedIndex::parse(text_index_fixture::index_file(small, true, "standard", 1u << 20), false));

  auto rare = scored(*wide_index, {"rare"});
  EXPECT_EQ(PreparedTextIndex::scratch_rows(), 0u);
  ASSERT_EQ(rare.size(), 3u);
  auto common = scored(*wide_index, {"common"});
  EXPECT_EQ(PreparedTextIndex::scratch_rows(), 0u);  // wider than kept: given back
  ASSERT_EQ(common.size(), common_rows.size());
  // Both terms: rows as first met, each the sum of its terms' scores in term order.
  auto both = scored(*wide_index, {"rare", "common"});
  std::map<std::uint32_t, float> expected;
  std::vector<std::uint32_t> order;
  for (const auto* part : {&rare, &common}) {
    for (const auto& [row, score] : *part) {
      if (!expected.contains(row)) order.push_back(row);
      expected[row] += score;
    }
  }
  ASSERT_EQ(both.size(), order.size());
  for (std::size_t i = 0; i < order.size(); ++i) {
    EXPECT_EQ(both[i].first, order[i]) << i;
    EXPECT_EQ(both[i].second, expected[order[i]]) << order[i];
  }
  EXPECT_EQ(PreparedTextIndex::scratch_rows(), 0u);

  // A small segment's array is kept for the next call, zeroed.
  auto first = scored(*small_index, {"common", "rare"});
  EXPECT_EQ(PreparedTextIndex::scratch_rows(), 10u);
  EXPECT_EQ(scored(*small_index, {"common", "rare"}), first);
  EXPECT_EQ(first.size(), 3u);
}

// With a floor, every row scoring at or above it is there with the score it has
// without one; rows holding only terms too weak to reach it are not scored at all,
// and settings under which a term's contribution has no bound prune nothing.
TEST(PreparedTextIndex, ScoresEveryRowAtOrAboveTheFloorAsWithoutIt) {
  std::mt19937 rng(7);
  std::vector<Key> keys(3);
  keys[0].term = "common";
  keys[1].term = "middle";
  keys[2].term = "rare";
  for (std::uint32_t r = 0; r < 4000; ++r) {
    for (std::size_t t = 0; t < 3; ++t) {
      if (rng() % (t == 0 ? 3 : t == 1 ? 20 : 150) != 0) continue;
      keys[t].rows.push_back(r);
      keys[t].frequencies.push_back(1 + rng() % (t == 0 ? 4 : 2));
    }
  }
  auto index = PreparedTextIndex::prepare(
      *InvertedIndex::parse(text_index_fixture::index_file(keys, true, "standard", 1u << 20), false));
  std::vector<std::pair<std::uint32_t, std::uint32_t>> lengths;
  for (std::uint32_t r = 0; r < 4000; ++r) lengths.emplace_back(r, 5 + rng() % 60);
  index->set_lengths(lengths);
  const std::vector<std::string> terms = {"common", "middle", "rare"};
  struct Setting {
    const char* name;
    PreparedTextIndex::Bm25 bm25;
    bool bounded;  // a term adds at most (k1 + 1) * idf
  };
  const std::vector<Setting> settings = {{"default", {1.2f, 0.75f, 0}, true},
                                         {"unnormalised", {1.2f, 0.0f, 0}, true},
                                         {"b above 1", {1.2f, 1.5f, 0}, false},
                                         {"negative k1", {-0.5f, 0.75f, 0}, false}};
  for (const auto& setting : settings) {
    SCOPED_TRACE(setting.name);
    std::vector<PreparedTextIndex::ScoredRow> all;
    index->score(terms, setting.bm25, all);
    std::map<std::uint32_t, float> want;
    for (const auto& r : all) want[r.row] = r.score;
    std::vector<float> scores;
    for (const auto& r : all) scores.push_back(r.score);
    std::sort(scores.begin(), scores.end(), std::greater<>());
    ASSERT_GT(scores.size(), 100u);
    bool pruned_somewhere = false;
    for (float floor : {-std::numeric_limits<float>::infinity(), -1.0f, 0.0f, scores[scores.size() / 2], scores[60],
                        scores[10], scores[0], scores[0] * 2, std::numeric_limits<float>::infinity()}) {
      SCOPED_TRACE(floor);
      std::vector<PreparedTextIndex::ScoredRow> out;
      index->score(terms, setting.bm25, out, floor);
      std::map<std::uint32_t, float> got;
      for (const auto& r : out) {
        ASSERT_TRUE(got.emplace(r.row, r.score).second) << "row listed twice: " << r.row;
        ASSERT_TRUE(want.contains(r.row)) << r.row;
        EXPECT_EQ(r.score, want[r.row]) << r.row;
      }
      for (const auto& [row, score] : want) {
        if (score >= floor) {
          ASSERT_TRUE(got.contains(row)) << row;
        }
      }
      if (out.size() < all.size()) pruned_somewhere = true;
    }
    EXPECT_EQ(pruned_somewhere, setting.bounded);
  }
  // The per-thread scratch is left clean: a later call without floor scores alike.
  std::vector<PreparedTextIndex::ScoredRow> again, first;
  index->score(terms, settings[0].bm25, first);
  index->score(terms, settings[0].bm25, again);
  ASSERT_EQ(again.size(), first.size());
  for (std::size_t i = 0; i < again.size(); ++i) EXPECT_EQ(again[i].score, first[i].score);
}


// The top-k search skips rows and blocks by their bounds; what it gives must be the
// head of every row scored in full: the same rows, the same scores to the bit, ties
// by row, with removed rows and rows below the floor left out. Over common, middle
// and rare terms across many blocks, a term whose rows all score alike (ties at the
// cut), lengths known and unknown, collection statistics, and settings with no bound.
TEST(PreparedTextIndex, BestRowsAreTheHeadOfEveryRowScored) {
  // Enough rows that every query but the one without terms lists more than the few
  // postings scored without bounds.
  constexpr std::uint32_t kRows = 40000;
  std::mt19937 rng(11);
  std::vector<Key> keys = {{"common", {}, {}}, {"middle", {}, {}}, {"rare", {}, {}}, {"tied", {}, {}}};
  const std::uint32_t every[] = {2, 17, 250};
  for (std::uint32_t r = 0; r < kRows; ++r) {
    for (std::size_t t = 0; t < 3; ++t) {
      if (rng() % every[t] != 0) continue;
      keys[t].rows.push_back(r);
      keys[t].frequencies.push_back(rng() % 8 == 0 ? 2 + rng() % 6 : 1);
    }
    // Rows 1000-29999 of a like length, each holding "tied" once: equal scores.
    if (r >= 1000 && r < 30000 && r % 3 == 0) {
      keys[3].rows.push_back(r);
      keys[3].frequencies.push_back(1);
    }
  }
  std::vector<std::pair<std::uint32_t, std::uint32_t>> lengths;
  for (std::uint32_t r = 0; r < kRows; ++r) lengths.emplace_back(r, r >= 1000 && r < 30000 ? 40 : 5 + rng() % 90);
  const std::string file = text_index_fixture::index_file(keys, true, "standard", 1u << 20);
  auto with_lengths = PreparedTextIndex::prepare(*InvertedIndex::parse(file, false));
  with_lengths->set_lengths(lengths);
  auto without_lengths = PreparedTextIndex::prepare(*InvertedIndex::parse(file, false));
  ASSERT_GT(with_lengths->block_count(), keys[0].rows.size() / PreparedTextIndex::kBlockRows);

  const std::map<std::string, std::uint64_t> frequencies = {{"common", 40000}, {"rare", 30}};
  const PreparedTextIndex::Collection collection{100000, 100000 * 45, &frequencies};
  struct Setting {
    const char* name;
    PreparedTextIndex::Bm25 bm25;
  };
  const std::vector<Setting> settings = {{"default", {1.2f, 0.75f, 0}},
                                         {"unnormalised", {1.2f, 0.0f, 0}},
                                         {"collection", {1.2f, 0.75f, 0, &collection}},
                                         {"b of 1", {1.2f, 1.0f, 0}},
                                         {"negative k1", {-0.5f, 0.75f, 0}}};
  const std::vector<std::vector<std::string>> queries = {
      {"common"}, {"common", "rare"}, {"common", "middle", "rare"}, {"rare", "tied"}, {"middle", "tied"},
      {"tied"},   {"absent"},         {"absent", "common"}};
  // Every seventh row and the rows holding "rare" at an even row are removed.
  std::set<std::uint32_t> gone;
  for (std::uint32_t r = 0; r < kRows; r += 7) gone.insert(r);
  for (std::uint32_t r : keys[2].rows) {
    if (r % 2 == 0) gone.insert(r);
  }
  const std::function<bool(std::uint32_t)> removed = [&](std::uint32_t row) { return gone.contains(row); };
  for (const auto* index : {with_lengths.get(), without_lengths.get()}) {
    for (const auto& setting : settings) {
      for (const auto& terms : queries) {
        std::vector<PreparedTextIndex::ScoredRow> all;
        index->score(terms, setting.bm25, all);
        std::vector<float> scores;
        for (const auto& r : all) scores.push_back(r.score);
        std::sort(scores.begin(), scores.end(), std::greater<>());
        std::vector<float> floors = {-std::numeric_limits<float>::infinity(), std::nanf("")};
        if (!scores.empty()) floors.push_back(scores[scores.size() / 3]);
        for (std::size_t k : {std::size_t{1}, std::size_t{10}, std::size_t{100}, std::size_t{kRows}}) {
          for (float floor : floors) {
            for (bool with_removed : {false, true}) {
              SCOPED_TRACE(::testing::Message() << setting.name << " " << terms.size() << " terms from " << terms[0]
                                                << ", k " << k << ", floor " << floor << ", removed " << with_removed
                                                << ", lengths " << (index == with_lengths.get()));
              std::vector<PreparedTextIndex::ScoredRow> want;
              for (const auto& r : all) {
                if ((std::isnan(floor) || r.score >= floor) && !(with_removed && gone.contains(r.row))) {
                  want.push_back(r);
                }
              }
              PreparedTextIndex::best_first(want, k);
              want.resize(std::min(k, want.size()));
              std::vector<PreparedTextIndex::ScoredRow> got;
              index->best(terms, setting.bm25, k, got, floor, with_removed ? removed : nullptr);
              ASSERT_EQ(got.size(), want.size());
              for (std::size_t i = 0; i < got.size(); ++i) {
                ASSERT_EQ(got[i].row, want[i].row) << i;
                ASSERT_EQ(got[i].score, want[i].score) << i;
              }
            }
          }
        }
      }
    }
  }
  // The tie at the cut is broken by row: of the rows holding "tied" alone, the lowest.
  std::vector<PreparedTextIndex::ScoredRow> tied;
  with_lengths->best({"tied"}, settings[0].bm25, 5, tied);
  ASSERT_EQ(tied.size(), 5u);
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(tied[i].row, 1002 + 3 * i);
}

}  // namespace
}  // namespace vedirivire::core::index::inverted_file

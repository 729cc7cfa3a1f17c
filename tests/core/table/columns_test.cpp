#include <gtest/gtest.h>

#include "core/table/ddl/graph_metadata.h"
#include "core/table/ddl/schema.h"
#include "core/table/read/subscribe.h"
#include "core/table/write/write.h"
#include "lib/vedirivire.h"
#include "platform/base/error.h"

namespace {

using namespace vedirivire::core::table;

TEST(ColumnLetters, BijectiveBase26) {
  struct Case {
    std::uint64_t position;
    const char* name;
  };
  for (const Case& c : {Case{0, "A"}, Case{25, "Z"}, Case{26, "AA"}, Case{27, "AB"}, Case{51, "AZ"}, Case{52, "BA"},
                        Case{701, "ZZ"}, Case{702, "AAA"}, Case{18277, "ZZZ"}, Case{18278, "AAAA"}}) {
    EXPECT_EQ(write::column_letters(c.position), c.name) << c.position;
  }
  // The largest position still gets a name (no overflow, no empty text).
  EXPECT_EQ(write::column_letters(UINT64_MAX).size(), 14u);
}

TEST(TypePromotion, AllowedAndRefusedChanges) {
  struct Case {
    const char* from;
    const char* to;
    bool allowed;
  };
  for (const Case& c : {
           Case{"INT", "Long", true},
           Case{"int32", "int64", true},
           Case{"int", "bigint", false},
           Case{"int64", "int32", false},
           Case{"int", "int", false},
           Case{"string", "string", false},
           Case{"float", "float64", true},
           Case{"float32", "double", true},
           Case{"double", "float", false},
           Case{" int", "long", false},
           Case{"decimal(10, 2)", "decimal(12, 2)", true},
           Case{"decimal(10,2)", "DECIMAL(10,2)", true},
           Case{"decimal(10, 2)", "decimal(14, 4)", true},
           Case{"decimal", "decimal", true},
           Case{"decimal(10, 2)", "double", false},
           // Narrowing loses values: refused.
           Case{"decimal(10, 2)", "decimal(5, 2)", false},
           Case{"decimal(10, 4)", "decimal(10, 2)", false},
           Case{"decimal(10, 2)", "decimal(11, 4)", false},
           Case{"decimal(10, 2)", "decimal", false},
       }) {
    EXPECT_EQ(schema::is_type_promotion_allowed(c.from, c.to), c.allowed) << c.from << " -> " << c.to;
  }
}

TEST(EdgeColumns, CandidateOrderDecides) {
  using graph_metadata::first_present_column;
  auto fields = [](std::initializer_list<const char*> names) {
    arrow::FieldVector out;
    for (const char* n : names) out.push_back(arrow::field(n, arrow::int64()));
    return out;
  };
  using graph_metadata::kDefaultSource;
  using graph_metadata::kDefaultTarget;
  using graph_metadata::kSourceCandidates;
  using graph_metadata::kTargetCandidates;
  EXPECT_EQ(first_present_column(fields({"u", "src"}), kSourceCandidates, kDefaultSource), "src");
  EXPECT_EQ(first_present_column(fields({"to", "target"}), kTargetCandidates, kDefaultTarget), "target");
  EXPECT_EQ(first_present_column(fields({"Source"}), kSourceCandidates, kDefaultSource), "source");
  EXPECT_EQ(first_present_column(fields({}), kSourceCandidates, kDefaultSource), "source");
  EXPECT_EQ(first_present_column(fields({}), kTargetCandidates, kDefaultTarget), "target");
  EXPECT_EQ(first_present_column(fields({"from", "v"}), kTargetCandidates, kDefaultTarget), "v");
}

TEST(ChangeEvents, SchemaIsFixed) {
  auto schema = subscribe::event_schema();
  ASSERT_EQ(schema->num_fields(), 2);
  EXPECT_EQ(schema->field(0)->name(), "event_type");
  EXPECT_EQ(schema->field(0)->type()->id(), arrow::Type::Utf8);
  EXPECT_FALSE(schema->field(0)->nullable());
  EXPECT_EQ(schema->field(1)->name(), "rows");
  EXPECT_EQ(schema->field(1)->type()->id(), arrow::Type::Int64);
  EXPECT_FALSE(schema->field(1)->nullable());
  EXPECT_TRUE(schema->metadata().empty());
}

TEST(ChangeEvents, TimeoutIsClampedAndNegativeRefused) {
  auto now = std::chrono::steady_clock::now();
  EXPECT_EQ(subscribe::deadline_after(1000, now), now + std::chrono::milliseconds(1000));
  EXPECT_EQ(subscribe::deadline_after(INT64_MAX, now), now + std::chrono::milliseconds(subscribe::kMaxTimeoutMs));
  EXPECT_THROW(subscribe::deadline_after(-1, now), base::Error);
}

}  // namespace

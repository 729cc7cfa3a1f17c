/*
 * Builds the eight TPC-H tables in memory as Arrow record batches, with row counts derived from a
 * scale factor. Except for the fixed region and nation tables, a table is cut into chunks that
 * threads claim from a shared counter, and chunk c fills batch slot c, so batches stay in key
 * order whichever thread finishes first. Each row, or each part or order with its group of rows,
 * seeds its own random stream from a table number and an index, so its values do not depend on the
 * chunking or thread count. Tables never read one another: foreign keys agree because the
 * generators share the same count, price and supplier formulas.
 */
#include "tpch_gen.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>
#include <string_view>
#include <thread>

#include "platform/arrow/builder.h"
#include "platform/arrow/display.h"

namespace tpch {
namespace {

// splitmix64: a stream of 64-bit values from a seed, cheap to start anywhere.
class Rng {
 public:
  // Mixes table and row into the start state, so any row's stream can be opened directly without
  // generating the rows before it. The + 1 keeps row 0 from cancelling the row multiplier.
  Rng(uint64_t table, uint64_t row) : state_(table * 0x9E3779B97F4A7C15ULL ^ (row + 1) * 0xD1B54A32D192ED03ULL) {}
  // Steps the state by a fixed constant, then scrambles a copy of it; the state itself never takes
  // in the scrambled value.
  uint64_t next() {
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  // Uniform in [lo, hi].
  int64_t uniform(int64_t lo, int64_t hi) {
    // The width is hi - lo + 1, so both ends can occur: uniform(1, 7) takes next() % 7 and adds 1.
    // Needs hi >= lo, since hi == lo - 1 would make the modulus zero. Even when lo == hi, one
    // value of the stream is used up.
    return lo + static_cast<int64_t>(next() % static_cast<uint64_t>(hi - lo + 1));
  }

 private:
  uint64_t state_;
};

// These numbers go into the random seeds. Renumbering or inserting an entry in the middle changes
// the data of every entry after it; adding at the end leaves existing tables as they are.
enum Seed : uint64_t { kRegion = 1, kNation, kSupplier, kCustomer, kOrder, kTextPool, kPart, kPartSupp };

// Upper limit of rows per batch in the supplier, customer, part and partsupp tables; the last
// batch of a table may be shorter.
constexpr int64_t kBatchRows = 8192;
// An order has 1 to 7 lines, 4 on average, so 2048 orders give roughly 2048 * 4 = 8192 lines. The
// actual lineitem batch size varies from chunk to chunk.
constexpr int64_t kOrdersPerChunk = 2048;  // about 8192 lines

// Dates are plain day numbers, so the generators can add and compare them as integers and append
// them directly to date32 columns.
const int32_t kStartDate = static_cast<int32_t>(arrow::days_from_civil(1992, 1, 1));
const int32_t kEndDate = static_cast<int32_t>(arrow::days_from_civil(1998, 12, 31));
// The dividing day for order lines: what was shipped or received by this date counts as done, the
// rest as open.
const int32_t kCurrentDate = static_cast<int32_t>(arrow::days_from_civil(1995, 6, 17));

// The position in this array is the region key, which kNations refers to by number; reordering it
// would attach nations to the wrong regions.
const char* const kRegions[] = {"AFRICA", "AMERICA", "ASIA", "EUROPE", "MIDDLE EAST"};
struct Nation {
  const char* name;
  // Index into kRegions, written out as n_regionkey.
  int64_t region;
};
// The position here is the nation key, 0 to 24. Suppliers and customers draw their nation with
// that range written as literals, so a change in length must be carried over to them and to
// make_nation.
const Nation kNations[] = {
    {"ALGERIA", 0},      {"ARGENTINA", 1}, {"BRAZIL", 1},     {"CANADA", 1},       {"EGYPT", 4},
    {"ETHIOPIA", 0},     {"FRANCE", 3},    {"GERMANY", 3},    {"INDIA", 2},        {"INDONESIA", 2},
    {"IRAN", 4},         {"IRAQ", 4},      {"JAPAN", 2},      {"JORDAN", 4},       {"KENYA", 0},
    {"MOROCCO", 0},      {"MOZAMBIQUE", 0}, {"PERU", 1},      {"CHINA", 2},        {"ROMANIA", 3},
    {"SAUDI ARABIA", 4}, {"VIETNAM", 2},   {"RUSSIA", 3},     {"UNITED KINGDOM", 3}, {"UNITED STATES", 1},
};
// The bounds used to draw from this list and from the priority, instruction, mode, type and
// container lists are literals at the point of use, so they must follow any change in length.
// Colours and words use std::size instead.
const char* const kSegments[] = {"AUTOMOBILE", "BUILDING", "FURNITURE", "MACHINERY", "HOUSEHOLD"};
const char* const kPriorities[] = {"1-URGENT", "2-HIGH", "3-MEDIUM", "4-NOT SPECIFIED", "5-LOW"};
const char* const kInstructions[] = {"DELIVER IN PERSON", "COLLECT COD", "NONE", "TAKE BACK RETURN"};
const char* const kModes[] = {"REG AIR", "AIR", "RAIL", "SHIP", "TRUCK", "MAIL", "FOB"};
// Part names are five of these, types three syllables, containers two.
const char* const kColors[] = {
    "almond",    "antique",  "aquamarine", "azure",    "beige",    "bisque",    "black",    "blanched", "blue",
    "blush",     "brown",    "burlywood",  "burnished", "chartreuse", "chiffon", "chocolate", "coral", "cornflower",
    "cornsilk",  "cream",    "cyan",       "dark",     "deep",     "dim",       "dodger",   "drab",     "firebrick",
    "floral",    "forest",   "frosted",    "gainsboro", "ghost",   "goldenrod", "green",   "grey",     "honeydew",
    "hot",       "indian",   "ivory",      "khaki",    "lace",     "lavender",  "lawn",     "lemon",    "light",
    "lime",      "linen",    "magenta",    "maroon",   "medium",   "metallic",  "midnight", "mint",     "misty",
    "moccasin",  "navajo",   "navy",       "olive",    "orange",   "orchid",    "pale",     "papaya",   "peach",
    "peru",      "pink",     "plum",       "powder",   "puff",     "purple",    "red",      "rose",     "rosy",
    "royal",     "saddle",   "salmon",     "sandy",    "seashell", "sienna",    "sky",      "slate",    "smoke",
    "snow",      "spring",   "steel",      "tan",      "thistle",  "tomato",    "turquoise", "violet",  "wheat",
    "white",     "yellow",
};
const char* const kTypes1[] = {"STANDARD", "SMALL", "MEDIUM", "LARGE", "ECONOMY", "PROMO"};
const char* const kTypes2[] = {"ANODIZED", "BURNISHED", "PLATED", "POLISHED", "BRUSHED"};
const char* const kTypes3[] = {"TIN", "NICKEL", "BRASS", "STEEL", "COPPER"};
const char* const kContainers1[] = {"SM", "LG", "MED", "JUMBO", "WRAP"};
const char* const kContainers2[] = {"CASE", "BOX", "BAG", "JAR", "PKG", "PACK", "CAN", "DRUM"};
const char* const kWords[] = {
    "furiously", "sly",      "careful",  "blithely", "quickly",  "fluffily", "slyly",    "carefully", "ironic",
    "final",     "regular",  "express",  "special",  "pending",  "bold",     "even",     "silent",    "unusual",
    "packages",  "requests", "accounts", "deposits", "foxes",    "ideas",    "theodolites", "pinto",  "beans",
    "instructions", "dependencies", "excuses", "platelets", "asymptotes", "courts", "dolphins", "multipliers",
    "sauternes", "warthogs", "frets",    "dinos",    "attainments", "somas", "tithes",   "sheaves",   "sentiments",
    "decoys",    "realms",   "pains",    "grouches", "escapades", "hockey",  "players",  "sleep",     "wake",
    "are",       "were",     "haggle",   "nag",      "use",      "boost",    "affix",    "detect",    "integrate",
    "maintain",  "nod",      "was",      "lose",     "sublate",  "solve",    "thrash",   "promise",   "engage",
    "hinder",    "print",    "x-ray",    "breach",   "eat",      "grow",     "impress",  "mold",      "poach",
    "serve",     "run",      "dazzle",   "snooze",   "doze",     "unwind",   "kindle",   "play",      "hang",
    "believe",   "doubt",    "cajole",   "about",    "above",    "according to", "across", "after",  "against",
    "along",     "alongside of", "among", "around",  "at",       "atop",     "before",   "behind",    "beneath",
};

// A pool of text made of the words above; comments are slices of it.
class TextPool {
 public:
  TextPool() {
    // A fixed seed, so the pool holds the same text on every run.
    Rng rng(kTextPool, 0);
    // The 200 spare characters let a slice that starts at the last allowed offset, kSize - 1,
    // still get its full length. The longest comment asked for is 198 characters, in partsupp; a
    // longer one would need more spare room, or substr would cut it short.
    while (text_.size() < kSize + 200) {
      text_ += kWords[rng.uniform(0, std::size(kWords) - 1)];
      // About one word in eight ends a sentence.
      text_ += rng.uniform(0, 7) == 0 ? ". " : " ";
    }
  }
  // A text of length in [lo, hi].
  std::string_view slice(Rng& rng, int64_t lo, int64_t hi) const {
    // Takes two draws, length first and then offset. The offset ignores word boundaries, so a
    // comment may begin or end in the middle of a word.
    auto length = static_cast<size_t>(rng.uniform(lo, hi));
    auto at = static_cast<size_t>(rng.uniform(0, kSize - 1));
    // The view points into the pool, which is never changed after construction and lives until the
    // program ends, so no copy is made here.
    return std::string_view(text_).substr(at, length);
  }

 private:
  static constexpr int64_t kSize = 1 << 20;
  std::string text_;
};

const TextPool& text_pool() {
  // The language guarantees that a local static is initialised once, even if several threads
  // arrive together; afterwards the pool is only read, so it needs no lock.
  static const TextPool pool;
  return pool;
}

// Random alphanumeric text of a length in [lo, hi] (addresses).
std::string vstring(Rng& rng, int64_t lo, int64_t hi) {
  static const char kChars[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ,. ";
  std::string s(static_cast<size_t>(rng.uniform(lo, hi)), ' ');
  // sizeof counts the terminating NUL, so sizeof - 1 is the number of characters and sizeof - 2
  // the last valid index. With - 1 here, NUL bytes would turn up in the text.
  for (auto& c : s) c = kChars[rng.uniform(0, sizeof kChars - 2)];
  return s;
}

// The country code is the nation key plus 10, which for keys 0 to 24 always gives two digits, 10
// to 34: nation 2 gets numbers starting with "12-". The caller must pass the same nation it stores
// in the row.
std::string phone(Rng& rng, int64_t nation) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02d-%03d-%03d-%04d", static_cast<int>(nation + 10),
                static_cast<int>(rng.uniform(100, 999)), static_cast<int>(rng.uniform(100, 999)),
                static_cast<int>(rng.uniform(1000, 9999)));
  return buf;
}

// Pads the key with zeros to nine digits, so 42 with prefix Supplier becomes "Supplier#000000042".
// A key with more digits is written in full. The prefix must be short enough for the buffer, as
// snprintf would cut the rest off.
std::string numbered(const char* prefix, int64_t key) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%s#%09lld", prefix, static_cast<long long>(key));
  return buf;
}

// Money in cents, as DECIMAL(15,2) or DOUBLE.
class MoneyBuilder {
 public:
  explicit MoneyBuilder(bool as_double) : as_double_(as_double) {}
  void append(int64_t cents) {
    if (as_double_) {
      dbl_.append(static_cast<double>(cents) / 100.0);
    } else {
      // The decimal has scale 2, so the count of cents is already its unscaled value and no
      // rounding takes place.
      dec_.append(static_cast<arrow::Int128>(cents));
    }
  }
  arrow::ArrayPtr finish() { return as_double_ ? dbl_.finish() : dec_.finish(); }
  // Static because the schema is made before any builder exists. It must be given the same flag as
  // the builders, or the column would not match its declared type.
  static arrow::DataTypePtr type(bool as_double) {
    return as_double ? arrow::float64() : arrow::decimal128(15, 2);
  }

 private:
  // Fixed at construction and decides which of the two builders gets every value; the other stays
  // empty.
  bool as_double_;
  arrow::Float64Builder dbl_;
  arrow::Decimal128Builder dec_{15, 2};
};

// Rounds to the nearest row count but never below one: 10,000 suppliers at scale 0.01 give 100,
// while at 0.00001 the 0.1 rounds to 0 and is raised to 1. Draws over [1, count] and the modulus
// in part_supplier depend on a count of at least one.
int64_t scaled(double base, double scale) {
  return std::max<int64_t>(1, static_cast<int64_t>(std::llround(base * scale)));
}

// Runs fn(chunk) for chunk in [0, chunks) on `threads` threads.
void parallel_for(int64_t chunks, int threads, const std::function<void(int64_t)>& fn) {
  std::atomic<int64_t> next{0};
  auto work = [&] {
    // fetch_add hands each chunk number to exactly one thread. A thread stops at the first number
    // past the end, so the counter finishes above chunks.
    for (int64_t c; (c = next.fetch_add(1)) < chunks;) fn(c);
  };
  std::vector<std::thread> pool;
  for (int t = 1; t < threads; ++t) pool.emplace_back(work);
  work();
  for (auto& t : pool) t.join();
}

// TPC-H's retail price of a part, in cents.
int64_t retail_cents(int64_t part) { return 90000 + (part / 10) % 20001 + 100 * (part % 1000); }

// TPC-H's j-th supplier (0 to 3) of a part.
int64_t part_supplier(int64_t part, int64_t j, int64_t suppliers) {
  // With 10,000 suppliers, part 1 gets 2, 2502, 5002 and 7502. The term (part - 1) / suppliers
  // widens the step by one after each full round of suppliers, so part 10001 also starts at 2 but
  // goes on with 2503. The final % and + 1 keep the result within the supplier keys, 1 to
  // suppliers.
  return (part + j * (suppliers / 4 + (part - 1) / suppliers)) % suppliers + 1;
}

// Always five rows in one batch, whatever the scale. Keys start at 0 here and in nation, while
// supplier, customer and part keys start at 1.
Table make_region(const GenOptions&) {
  auto schema = arrow::schema({arrow::field("r_regionkey", arrow::int64()), arrow::field("r_name", arrow::utf8()),
                               arrow::field("r_comment", arrow::utf8())});
  arrow::Int64Builder key;
  arrow::StringBuilder name, comment;
  for (int64_t i = 0; i < 5; ++i) {
    Rng rng(kRegion, static_cast<uint64_t>(i));
    key.append(i);
    name.append(kRegions[i]);
    comment.append(text_pool().slice(rng, 31, 115));
  }
  return {"region", schema, {arrow::RecordBatch::make(schema, {key.finish(), name.finish(), comment.finish()})}};
}

// Always 25 rows in one batch; the options are not used.
Table make_nation(const GenOptions&) {
  auto schema = arrow::schema({arrow::field("n_nationkey", arrow::int64()), arrow::field("n_name", arrow::utf8()),
                               arrow::field("n_regionkey", arrow::int64()), arrow::field("n_comment", arrow::utf8())});
  arrow::Int64Builder key, region;
  arrow::StringBuilder name, comment;
  for (int64_t i = 0; i < 25; ++i) {
    Rng rng(kNation, static_cast<uint64_t>(i));
    key.append(i);
    name.append(kNations[i].name);
    region.append(kNations[i].region);
    comment.append(text_pool().slice(rng, 31, 114));
  }
  return {"nation",
          schema,
          {arrow::RecordBatch::make(schema, {key.finish(), name.finish(), region.finish(), comment.finish()})}};
}

Table make_supplier(const GenOptions& o) {
  auto schema = arrow::schema(
      {arrow::field("s_suppkey", arrow::int64()), arrow::field("s_name", arrow::utf8()),
       arrow::field("s_address", arrow::utf8()), arrow::field("s_nationkey", arrow::int64()),
       arrow::field("s_phone", arrow::utf8()), arrow::field("s_acctbal", MoneyBuilder::type(o.money_as_double)),
       arrow::field("s_comment", arrow::utf8())});
  int64_t rows = supplier_count(o.scale);
  // Rounds up so that a partial last chunk is counted: 10,000 rows give 2 chunks, of 8192 and 1808
  // rows.
  int64_t chunks = (rows + kBatchRows - 1) / kBatchRows;
  // All slots exist before the threads start, so each thread can assign its own element without a
  // lock and the vector never reallocates under them.
  Table t{"supplier", schema, std::vector<arrow::RecordBatchPtr>(static_cast<size_t>(chunks))};
  parallel_for(chunks, o.threads, [&](int64_t c) {
    arrow::Int64Builder key, nation;
    arrow::StringBuilder name, address, ph, comment;
    MoneyBuilder bal(o.money_as_double);
    for (int64_t i = c * kBatchRows; i < std::min(rows, (c + 1) * kBatchRows); ++i) {
      // Opened anew for each row, so the row depends on i alone. The columns share the stream in
      // the order they are drawn, so an added, removed or moved draw changes the later columns of
      // the row.
      Rng rng(kSupplier, static_cast<uint64_t>(i));
      int64_t k = i + 1;
      // Drawn once and used twice, so that the nation key and the phone's country code agree.
      int64_t n = rng.uniform(0, 24);
      key.append(k);
      name.append(numbered("Supplier", k));
      address.append(vstring(rng, 10, 40));
      nation.append(n);
      ph.append(phone(rng, n));
      // Cents, so balances run from -999.99 to 9999.99.
      bal.append(rng.uniform(-99999, 999999));
      comment.append(text_pool().slice(rng, 25, 100));
    }
    t.batches[static_cast<size_t>(c)] = arrow::RecordBatch::make(
        schema, {key.finish(), name.finish(), address.finish(), nation.finish(), ph.finish(), bal.finish(),
                 comment.finish()});
  });
  return t;
}

// Works chunk by chunk like make_supplier, but with its own seed number, so equal row indexes in
// the two tables start from different states.
Table make_customer(const GenOptions& o) {
  auto schema = arrow::schema(
      {arrow::field("c_custkey", arrow::int64()), arrow::field("c_name", arrow::utf8()),
       arrow::field("c_address", arrow::utf8()), arrow::field("c_nationkey", arrow::int64()),
       arrow::field("c_phone", arrow::utf8()), arrow::field("c_acctbal", MoneyBuilder::type(o.money_as_double)),
       arrow::field("c_mktsegment", arrow::utf8()), arrow::field("c_comment", arrow::utf8())});
  int64_t rows = customer_count(o.scale);
  int64_t chunks = (rows + kBatchRows - 1) / kBatchRows;
  Table t{"customer", schema, std::vector<arrow::RecordBatchPtr>(static_cast<size_t>(chunks))};
  parallel_for(chunks, o.threads, [&](int64_t c) {
    arrow::Int64Builder key, nation;
    arrow::StringBuilder name, address, ph, segment, comment;
    MoneyBuilder bal(o.money_as_double);
    for (int64_t i = c * kBatchRows; i < std::min(rows, (c + 1) * kBatchRows); ++i) {
      Rng rng(kCustomer, static_cast<uint64_t>(i));
      int64_t k = i + 1;
      int64_t n = rng.uniform(0, 24);
      key.append(k);
      name.append(numbered("Customer", k));
      address.append(vstring(rng, 10, 40));
      nation.append(n);
      ph.append(phone(rng, n));
      bal.append(rng.uniform(-99999, 999999));
      segment.append(kSegments[rng.uniform(0, 4)]);
      comment.append(text_pool().slice(rng, 29, 116));
    }
    t.batches[static_cast<size_t>(c)] = arrow::RecordBatch::make(
        schema, {key.finish(), name.finish(), address.finish(), nation.finish(), ph.finish(), bal.finish(),
                 segment.finish(), comment.finish()});
  });
  return t;
}

Table make_part(const GenOptions& o) {
  auto schema = arrow::schema(
      {arrow::field("p_partkey", arrow::int64()), arrow::field("p_name", arrow::utf8()),
       arrow::field("p_mfgr", arrow::utf8()), arrow::field("p_brand", arrow::utf8()),
       arrow::field("p_type", arrow::utf8()), arrow::field("p_size", arrow::int32()),
       arrow::field("p_container", arrow::utf8()), arrow::field("p_retailprice", MoneyBuilder::type(o.money_as_double)),
       arrow::field("p_comment", arrow::utf8())});
  int64_t rows = part_count(o.scale);
  int64_t chunks = (rows + kBatchRows - 1) / kBatchRows;
  Table t{"part", schema, std::vector<arrow::RecordBatchPtr>(static_cast<size_t>(chunks))};
  parallel_for(chunks, o.threads, [&](int64_t c) {
    arrow::Int64Builder key;
    arrow::StringBuilder name, mfgr, brand, type, container, comment;
    arrow::Int32Builder size;
    MoneyBuilder price(o.money_as_double);
    for (int64_t i = c * kBatchRows; i < std::min(rows, (c + 1) * kBatchRows); ++i) {
      Rng rng(kPart, static_cast<uint64_t>(i));
      int64_t k = i + 1;
      key.append(k);
      // Five different colours.
      int64_t picked[5];
      std::string n;
      for (int w = 0; w < 5; ++w) {
        int64_t x;
        // Draws again until the colour is not among the w already picked. Only those first w
        // entries are searched, as the rest of the array is not set yet; for w = 0 the range is
        // empty and the first draw is taken. The list must hold at least five colours for the loop
        // to end.
        do {
          x = rng.uniform(0, std::size(kColors) - 1);
        } while (std::find(picked, picked + w, x) != picked + w);
        picked[w] = x;
        if (w) n += ' ';
        n += kColors[x];
      }
      name.append(n);
      int64_t m = rng.uniform(1, 5);
      mfgr.append("Manufacturer#" + std::to_string(m));
      // The brand's first digit repeats the manufacturer's number, so a brand belongs to one
      // manufacturer: Manufacturer#3 has Brand#31 to Brand#35.
      brand.append("Brand#" + std::to_string(m) + std::to_string(rng.uniform(1, 5)));
      type.append(std::string(kTypes1[rng.uniform(0, 5)]) + " " + kTypes2[rng.uniform(0, 4)] + " " +
                  kTypes3[rng.uniform(0, 4)]);
      size.append(static_cast<int32_t>(rng.uniform(1, 50)));
      container.append(std::string(kContainers1[rng.uniform(0, 4)]) + " " + kContainers2[rng.uniform(0, 7)]);
      // Computed from the key alone, so order lines can work out the same price without looking at
      // this table. Part 1234 costs 90000 + 123 + 23400 = 113523 cents, or 1135.23.
      price.append(retail_cents(k));
      comment.append(text_pool().slice(rng, 5, 22));
    }
    t.batches[static_cast<size_t>(c)] = arrow::RecordBatch::make(
        schema, {key.finish(), name.finish(), mfgr.finish(), brand.finish(), type.finish(), size.finish(),
                 container.finish(), price.finish(), comment.finish()});
  });
  return t;
}

// Four suppliers a part, the ones lineitem draws from.
Table make_partsupp(const GenOptions& o) {
  auto schema = arrow::schema(
      {arrow::field("ps_partkey", arrow::int64()), arrow::field("ps_suppkey", arrow::int64()),
       arrow::field("ps_availqty", arrow::int32()),
       arrow::field("ps_supplycost", MoneyBuilder::type(o.money_as_double)),
       arrow::field("ps_comment", arrow::utf8())});
  const int64_t parts = part_count(o.scale);
  const int64_t suppliers = supplier_count(o.scale);
  // Chunks are counted in parts here; at four rows a part, 2048 parts fill a batch of 8192 rows.
  const int64_t per_chunk = kBatchRows / 4;
  int64_t chunks = (parts + per_chunk - 1) / per_chunk;
  Table t{"partsupp", schema, std::vector<arrow::RecordBatchPtr>(static_cast<size_t>(chunks))};
  parallel_for(chunks, o.threads, [&](int64_t c) {
    arrow::Int64Builder part, supp;
    arrow::Int32Builder qty;
    MoneyBuilder cost(o.money_as_double);
    arrow::StringBuilder comment;
    for (int64_t i = c * per_chunk; i < std::min(parts, (c + 1) * per_chunk); ++i) {
      // One stream per part, shared by its four rows in turn.
      Rng rng(kPartSupp, static_cast<uint64_t>(i));
      int64_t k = i + 1;
      for (int64_t j = 0; j < 4; ++j) {
        part.append(k);
        // Lineitem calls the same function with the same supplier count, so every part and
        // supplier pair on an order line also exists in this table. Change the two together.
        supp.append(part_supplier(k, j, suppliers));
        qty.append(static_cast<int32_t>(rng.uniform(1, 9999)));
        cost.append(rng.uniform(100, 100000));
        comment.append(text_pool().slice(rng, 49, 198));
      }
    }
    t.batches[static_cast<size_t>(c)] = arrow::RecordBatch::make(
        schema, {part.finish(), supp.finish(), qty.finish(), cost.finish(), comment.finish()});
  });
  return t;
}

// Orders and their lines, generated together (an order's status and total price come
// from its lines).
std::pair<Table, Table> make_orders_lineitem(const GenOptions& o) {
  const bool dbl = o.money_as_double;
  auto money = MoneyBuilder::type(dbl);
  auto orders_schema = arrow::schema(
      {arrow::field("o_orderkey", arrow::int64()), arrow::field("o_custkey", arrow::int64()),
       arrow::field("o_orderstatus", arrow::utf8()), arrow::field("o_totalprice", money),
       arrow::field("o_orderdate", arrow::date32()), arrow::field("o_orderpriority", arrow::utf8()),
       arrow::field("o_clerk", arrow::utf8()), arrow::field("o_shippriority", arrow::int32()),
       arrow::field("o_comment", arrow::utf8())});
  auto lineitem_schema = arrow::schema(
      {arrow::field("l_orderkey", arrow::int64()), arrow::field("l_partkey", arrow::int64()),
       arrow::field("l_suppkey", arrow::int64()), arrow::field("l_linenumber", arrow::int32()),
       arrow::field("l_quantity", money), arrow::field("l_extendedprice", money),
       arrow::field("l_discount", money), arrow::field("l_tax", money),
       arrow::field("l_returnflag", arrow::utf8()), arrow::field("l_linestatus", arrow::utf8()),
       arrow::field("l_shipdate", arrow::date32()), arrow::field("l_commitdate", arrow::date32()),
       arrow::field("l_receiptdate", arrow::date32()), arrow::field("l_shipinstruct", arrow::utf8()),
       arrow::field("l_shipmode", arrow::utf8()), arrow::field("l_comment", arrow::utf8())});
  const int64_t orders = order_count(o.scale);
  const int64_t customers = customer_count(o.scale);
  const int64_t parts = part_count(o.scale);
  const int64_t suppliers = supplier_count(o.scale);
  const int64_t clerks = std::max<int64_t>(1, scaled(1000, o.scale));
  const int64_t chunks = (orders + kOrdersPerChunk - 1) / kOrdersPerChunk;
  // Both tables are cut by order, so batch c of orders and batch c of lineitem cover the same
  // orders, and an order's lines are never split between batches.
  Table ot{"orders", orders_schema, std::vector<arrow::RecordBatchPtr>(static_cast<size_t>(chunks))};
  Table lt{"lineitem", lineitem_schema, std::vector<arrow::RecordBatchPtr>(static_cast<size_t>(chunks))};
  parallel_for(chunks, o.threads, [&](int64_t c) {
    arrow::Int64Builder okey, ocust;
    arrow::StringBuilder ostatus, opriority, oclerk, ocomment;
    MoneyBuilder ototal(dbl);
    arrow::Date32Builder odate;
    arrow::Int32Builder oship;
    arrow::Int64Builder lkey, lpart, lsupp;
    arrow::Int32Builder lnumber;
    MoneyBuilder lqty(dbl), lprice(dbl), ldisc(dbl), ltax(dbl);
    arrow::StringBuilder lflag, lstatus, linstruct, lmode, lcomment;
    arrow::Date32Builder lship, lcommit, lreceipt;
    for (int64_t i = c * kOrdersPerChunk; i < std::min(orders, (c + 1) * kOrdersPerChunk); ++i) {
      Rng rng(kOrder, static_cast<uint64_t>(i));
      const int64_t key = order_key(i);
      int64_t cust;
      // Customers whose key is a multiple of 3 are drawn again, so they have no orders at all. The
      // loop ends because keys 1 and 2 are always acceptable when they exist.
      do {
        cust = rng.uniform(1, customers);
      } while (cust % 3 == 0 && customers >= 3);
      // The last order date leaves room for the longest delivery: up to 121 days until shipping
      // plus 30 until receipt makes 151, so no receipt date falls after kEndDate. Changing either
      // range below means changing this number.
      const auto date = static_cast<int32_t>(rng.uniform(kStartDate, kEndDate - 151));
      const int64_t lines = rng.uniform(1, 7);
      int64_t total = 0;  // cents
      int64_t shipped = 0;
      for (int64_t l = 0; l < lines; ++l) {
        const int64_t part = rng.uniform(1, parts);
        const int64_t supp = part_supplier(part, rng.uniform(0, 3), suppliers);
        const int64_t qty = rng.uniform(1, 50);
        // Whole units times the unit price in cents, before discount and tax.
        const int64_t price = qty * retail_cents(part);
        const int64_t disc = rng.uniform(0, 10);  // hundredths
        const int64_t tax = rng.uniform(0, 8);
        const auto ship = static_cast<int32_t>(date + rng.uniform(1, 121));
        const auto commit = static_cast<int32_t>(date + rng.uniform(30, 90));
        const auto receipt = static_cast<int32_t>(ship + rng.uniform(1, 30));
        // Drawn for every line, even when the receipt date makes it irrelevant, so each line takes
        // the same number of draws.
        const bool returned = rng.uniform(0, 1) == 1;
        lkey.append(key);
        lpart.append(part);
        lsupp.append(supp);
        lnumber.append(static_cast<int32_t>(l + 1));
        // MoneyBuilder expects hundredths, so a quantity of 17 is passed as 1700 and stored as
        // 17.00. Discount and tax are drawn in hundredths already: 5 means 0.05.
        lqty.append(qty * 100);
        lprice.append(price);
        ldisc.append(disc);
        ltax.append(tax);
        // Only goods already received can be returned (R) or accepted (A). A line shipped by the
        // current date but received after it therefore gets N here together with F as its line
        // status.
        lflag.append(receipt <= kCurrentDate ? (returned ? "R" : "A") : "N");
        lstatus.append(ship > kCurrentDate ? "O" : "F");
        shipped += ship > kCurrentDate ? 0 : 1;
        lship.append(ship);
        lcommit.append(commit);
        lreceipt.append(receipt);
        linstruct.append(kInstructions[rng.uniform(0, 3)]);
        lmode.append(kModes[rng.uniform(0, 6)]);
        lcomment.append(text_pool().slice(rng, 10, 43));
        // price * (1 - disc) * (1 + tax), rounded to cents at each step.
        const int64_t discounted = (price * (100 - disc) + 50) / 100;
        total += (discounted * (100 + tax) + 50) / 100;
      }
      okey.append(key);
      ocust.append(cust);
      // F when all lines have shipped, O when none has, P for a mix. An order has at least one
      // line, so the first two cases cannot both hold.
      ostatus.append(shipped == lines ? "F" : shipped == 0 ? "O" : "P");
      ototal.append(total);
      odate.append(date);
      // The order's remaining columns are drawn after its lines, so they depend on how many lines
      // there were.
      opriority.append(kPriorities[rng.uniform(0, 4)]);
      oclerk.append(numbered("Clerk", rng.uniform(1, clerks)));
      oship.append(0);
      ocomment.append(text_pool().slice(rng, 19, 78));
    }
    ot.batches[static_cast<size_t>(c)] = arrow::RecordBatch::make(
        orders_schema, {okey.finish(), ocust.finish(), ostatus.finish(), ototal.finish(), odate.finish(),
                        opriority.finish(), oclerk.finish(), oship.finish(), ocomment.finish()});
    lt.batches[static_cast<size_t>(c)] = arrow::RecordBatch::make(
        lineitem_schema, {lkey.finish(), lpart.finish(), lsupp.finish(), lnumber.finish(), lqty.finish(),
                          lprice.finish(), ldisc.finish(), ltax.finish(), lflag.finish(), lstatus.finish(),
                          lship.finish(), lcommit.finish(), lreceipt.finish(), linstruct.finish(), lmode.finish(),
                          lcomment.finish()});
  });
  return {std::move(ot), std::move(lt)};
}

}  // namespace

int64_t Table::num_rows() const {
  int64_t n = 0;
  // Every batch slot must be filled by the time this is called.
  for (const auto& b : batches) n += b->num_rows();
  return n;
}

// Generators for other tables call these counts to bound their foreign keys, so a key drawn there
// always has a row here. The base numbers are the row counts at scale 1.
int64_t supplier_count(double scale) { return scaled(10'000, scale); }
int64_t customer_count(double scale) { return scaled(150'000, scale); }
int64_t order_count(double scale) { return scaled(1'500'000, scale); }
int64_t part_count(double scale) { return scaled(200'000, scale); }

// Leaves gaps by using only the first 8 of every 32 keys: i = 0 to 7 give 1 to 8, and i = 8 jumps
// to 33. Keys are unique and rise with i, so orders come out sorted by key.
int64_t order_key(int64_t i) { return (i / 8) * 32 + i % 8 + 1; }

std::vector<Table> generate(const GenOptions& options) {
  text_pool();  // built once, before the threads share it
  std::vector<Table> tables;
  tables.push_back(make_region(options));
  tables.push_back(make_nation(options));
  tables.push_back(make_supplier(options));
  tables.push_back(make_customer(options));
  // Made in one call because order totals and statuses are computed from the lines. The other
  // steps do not depend on one another; their sequence only sets the position of each table in the
  // result.
  auto [orders, lineitem] = make_orders_lineitem(options);
  tables.push_back(std::move(orders));
  tables.push_back(std::move(lineitem));
  tables.push_back(make_part(options));
  tables.push_back(make_partsupp(options));
  return tables;
}

}  // namespace tpch

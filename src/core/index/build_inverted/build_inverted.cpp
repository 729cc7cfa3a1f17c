#include "core/index/build_inverted/build_inverted.h"

#include "core/segment/finish.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <span>

#include <fmt/format.h>

#include "core/graph/csr_graph.h"
#include "core/index/analyzer/analyzer.h"
#include "core/index/build_vector/build_vector.h"
#include "core/index/inverted_file/inverted_file.h"
#include "core/index/json_path_index/json_path_index.h"
#include "core/index/parallel.h"
#include "core/segment/index_builder.h"
#include "platform/arrow/array.h"
#include "platform/arrow/builder.h"
#include "platform/arrow/compute/cast.h"
#include "platform/arrow/compute/row_format.h"
#include "platform/arrow/record_batch.h"
#include "platform/base/error.h"
#include "platform/base/log.h"
#include "platform/parquet/writer.h"
#include "platform/runtime/runtime.h"

namespace vedirivire::core::index::build_inverted {
namespace {

namespace fs = std::filesystem;
using metadata::IndexAlgorithm;
using segment::SegmentIndexBuilder;
constexpr std::string_view kTarget = "zirodovodora::core::index::build_inverted";
// Rows a tokenizing range has at least: fewer are not worth a task of their own.
constexpr std::size_t kRowsPerRange = 2048;

const std::vector<IndexAlgorithm>* column_algorithms(const SegmentIndexBuilder& b, const std::string& name) {
  if (auto it = b.column_index_specs.find(name); it != b.column_index_specs.end()) return &it->second.algorithms;
  if (auto it = b.index_config.find(name); it != b.index_config.end()) return &it->second;
  return nullptr;
}

// ---- Key identity and order: bytes that compare (as bytes) like the keys' order.

template <class U>
void append_big_endian(std::string& out, U v) {
  for (int shift = static_cast<int>(sizeof(U) * 8) - 8; shift >= 0; shift -= 8) {
    out.push_back(static_cast<char>(static_cast<std::uint8_t>(v >> shift)));
  }
}

template <class U, class S>
std::string signed_key(S v) {
  std::string out;
  append_big_endian<U>(out, static_cast<U>(static_cast<U>(v) ^ (U{1} << (sizeof(U) * 8 - 1))));
  return out;
}

// IEEE 754 totalOrder on the bit pattern; equal exactly when the bits are equal.
template <class U>
std::string float_key(U bits) {
  constexpr U sign = U{1} << (sizeof(U) * 8 - 1);
  std::string out;
  append_big_endian<U>(out, (bits & sign) ? static_cast<U>(~bits) : static_cast<U>(bits ^ sign));
  return out;
}

std::string key_bytes(const arrow::Array& keys, std::int64_t i) {
  switch (keys.type_id()) {
    case arrow::Type::Boolean:
      return std::string(1, static_cast<const arrow::BooleanArray&>(keys).value(i) ? '\1' : '\0');
    case arrow::Type::Int32:
    case arrow::Type::Date32:
    case arrow::Type::Time32:
      return signed_key<std::uint32_t>(static_cast<const arrow::Int32Array&>(keys).value(i));
    case arrow::Type::Int64:
    case arrow::Type::Time64:
      return signed_key<std::uint64_t>(static_cast<const arrow::Int64Array&>(keys).value(i));
    case arrow::Type::Float32: {
      float f = static_cast<const arrow::Float32Array&>(keys).value(i);
      std::uint32_t bits;
      std::memcpy(&bits, &f, sizeof bits);
      return float_key(bits);
    }
    case arrow::Type::Float64: {
      double d = static_cast<const arrow::Float64Array&>(keys).value(i);
      std::uint64_t bits;
      std::memcpy(&bits, &d, sizeof bits);
      return float_key(bits);
    }
    case arrow::Type::Decimal128: {
      arrow::Int128 v = static_cast<const arrow::Decimal128Array&>(keys).value(i);
      return signed_key<unsigned __int128>(v);
    }
    case arrow::Type::Binary:
      return std::string(static_cast<const arrow::BinaryArray&>(keys).value(i));
    default:
      base::fail("Invalid cast");
  }
}

// The column as an array of its key type: timestamps as day numbers, the binary
// kinds as Binary; other key types unchanged.
arrow::ArrayPtr key_column(const arrow::ArrayPtr& column) {
  switch (column->type_id()) {
    case arrow::Type::Timestamp: {
      const auto& ts = static_cast<const arrow::TimestampArray&>(*column);
      std::int64_t day = 86'400 * arrow::time_unit_per_second(column->type()->unit());
      arrow::Date32Builder days;
      for (std::int64_t i = 0; i < ts.length(); ++i) {
        if (ts.is_null(i)) {
          days.append_null();
          continue;
        }
        std::int64_t v = ts.value(i);
        std::int64_t q = v / day;
        if (v % day != 0 && v < 0) --q;  // floor: instants before 1970 keep their own day
        days.append(static_cast<std::int32_t>(q));
      }
      return days.finish();
    }
    case arrow::Type::LargeBinary:
    case arrow::Type::FixedSizeBinary: {
      arrow::BinaryBuilder out;
      for (std::int64_t i = 0; i < column->length(); ++i) {
        if (column->is_null(i)) {
          out.append_null();
        } else if (column->type_id() == arrow::Type::LargeBinary) {
          out.append(static_cast<const arrow::LargeBinaryArray&>(*column).value(i));
        } else {
          out.append(static_cast<const arrow::FixedSizeBinaryArray&>(*column).value(i));
        }
      }
      return out.finish();
    }
    default:
      return column;
  }
}

struct Group {
  arrow::ArrayPtr source;  // an array holding the key at `row`
  std::int64_t row = 0;
  std::vector<std::uint32_t> positions;
};

std::string read_whole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) base::fail("Failed to read index file {}", path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool recorded(SegmentIndexBuilder& b, const std::string& path) {
  return b.generated_files.with([&](const std::vector<std::string>& files) {
    return std::find(files.begin(), files.end(), path) != files.end();
  });
}

void record(SegmentIndexBuilder& b, const std::string& path) {
  b.generated_files.with([&](std::vector<std::string>& files) {
    if (std::find(files.begin(), files.end(), path) == files.end()) files.push_back(path);
  });
}

void write_parquet(const arrow::RecordBatchPtr& batch, const std::string& path) {
  std::string tmp = path + ".tmp";
  {
    auto out = std::make_shared<parquet::FileOutputStream>(tmp);
    parquet::FileWriter writer(out, batch->schema());
    writer.write(*batch);
    writer.close();
  }
  fs::rename(tmp, path);
}

std::string join(const std::string& dir, const std::string& name) {
  return dir.empty() ? name : (fs::path(dir) / name).string();
}

// The typed key file of a column: groups the rows by key (merged with the file an
// earlier batch of this build wrote), keys ascending in the key type's order.
std::string build_key_file(SegmentIndexBuilder& b, const std::string& column_name, const arrow::ArrayPtr& column,
                           std::uint64_t row_offset, const std::string& output_dir,
                           std::string_view count_unit = {}) {
  arrow::ArrayPtr keys = key_column(column);
  std::map<std::string, Group> groups;
  for (std::int64_t i = 0; i < keys->length(); ++i) {
    if (keys->is_null(i)) continue;
    auto& g = groups[key_bytes(*keys, i)];
    if (!g.source) {
      g.source = keys;
      g.row = i;
    }
    g.positions.push_back(static_cast<std::uint32_t>(row_offset + static_cast<std::uint64_t>(i)));
  }
  const std::string path = join(output_dir, index_file_name(b.segment_id, column_name, "inv.parquet"));
  std::shared_ptr<const inverted_file::InvertedIndex> earlier;
  if (recorded(b, path) && fs::exists(path)) {
    earlier = inverted_file::InvertedIndex::parse(read_whole(path));
    for (std::size_t bi = 0; bi < earlier->batches().size(); ++bi) {
      const auto& old_keys = earlier->batches()[bi]->column(0);
      if (!old_keys->type()->equals(*keys->type())) {
        base::fail("Inverted index of column '{}' holds keys of type {}, not {}", column_name,
                   old_keys->type()->to_string(), keys->type()->to_string());
      }
      for (std::int64_t i = 0; i < old_keys->length(); ++i) {
        auto& g = groups[key_bytes(*old_keys, i)];
        if (!g.source) {
          g.source = old_keys;
          g.row = i;
        }
        auto rows = earlier->rows_of(bi, i);
        g.positions.insert(g.positions.end(), rows.begin(), rows.end());
      }
    }
  }
  if (!count_unit.empty()) base::log::info(kTarget, "  Found {} unique {}", groups.size(), count_unit);
  auto key_builder = arrow::make_builder(keys->type());
  arrow::ListBuilder row_ids(std::make_unique<arrow::UInt32Builder>());
  auto* values = static_cast<arrow::UInt32Builder*>(row_ids.value_builder());
  for (auto& [bytes, g] : groups) {
    key_builder->append_from(*g.source, g.row);
    std::sort(g.positions.begin(), g.positions.end());
    g.positions.erase(std::unique(g.positions.begin(), g.positions.end()), g.positions.end());
    row_ids.append();
    std::uint32_t previous = 0;
    for (auto p : g.positions) {
      values->append(p - previous);
      previous = p;
    }
  }
  if (keys->type_id() == arrow::Type::Binary &&
      static_cast<arrow::BinaryBuilder*>(key_builder.get())->value_data_length() > INT32_MAX) {
    base::fail("Inverted index of column '{}' exceeds the 32-bit offsets of its keys", column_name);
  }
  auto schema = arrow::schema(
      {arrow::field("key", keys->type(), false), arrow::field("row_ids", arrow::list(arrow::uint32()), false)});
  auto batch = arrow::RecordBatch::make(schema, {key_builder->finish(), row_ids.finish()});
  write_parquet(batch, path);
  record(b, path);
  return path;
}

// The terms of one row range and their postings. Tokens arrive one by one (a
// token sink of the analyzer); each term's text is kept once, in one arena, and
// found through an open-addressed table of term numbers; every occurrence is noted
// in text order by its term number alone (its row and position follow from where the
// rows' occurrences start). finish() sorts the terms and gathers each term's
// postings, in the order they came, into one array.
class RangeTerms final : public analyzer::TokenSink {
 public:
  // Room for `terms` terms and `tokens` occurrences without growing.
  void reserve(std::size_t terms, std::size_t tokens) {
    std::size_t slots = 64;
    while (slots < 2 * terms) slots *= 2;
    rehash(slots);
    terms_.reserve(terms);
    seen_.reserve(tokens);
  }

  void start_row(std::uint32_t row) { rows_.push_back({row, seen_.size()}); }

  void token(std::string_view t) override { seen_.push_back(find_or_add(t)); }

  // Sorts the terms by their bytes and groups the postings by term.
  void finish() {
    const auto terms = static_cast<std::uint32_t>(terms_.size());
    // Sorted by their first 8 bytes as a number (big-endian, zero-padded: ordered as
    // the texts are where they differ), the whole texts compared on a tie.
    struct Ordered {
      std::uint64_t prefix;
      std::uint32_t id;
    };
    std::vector<Ordered> keys(terms);
    for (std::uint32_t i = 0; i < terms; ++i) {
      const std::string_view t = text(i);
      std::uint64_t prefix = 0;
      for (std::size_t k = 0; k < 8; ++k) {
        prefix = prefix << 8 | (k < t.size() ? static_cast<unsigned char>(t[k]) : 0u);
      }
      keys[i] = {prefix, i};
    }
    std::sort(keys.begin(), keys.end(), [&](const Ordered& x, const Ordered& y) {
      return x.prefix != y.prefix ? x.prefix < y.prefix : text(x.id) < text(y.id);
    });
    order_.resize(terms);
    for (std::uint32_t i = 0; i < terms; ++i) order_[i] = keys[i].id;
    // Each term's postings counted, its first one placed, then the postings in the
    // order they came.
    for (const std::uint32_t id : seen_) ++terms_[id].count;
    std::vector<std::size_t> next(terms);
    std::size_t sum = 0;
    for (std::uint32_t i = 0; i < terms; ++i) {
      terms_[i].first = sum;
      next[i] = sum;
      sum += terms_[i].count;
    }
    postings_.resize(sum);
    for (std::size_t r = 0; r < rows_.size(); ++r) {
      const std::size_t begin = rows_[r].first_token;
      const std::size_t end = r + 1 < rows_.size() ? rows_[r + 1].first_token : seen_.size();
      for (std::size_t k = begin; k < end; ++k) {
        postings_[next[seen_[k]]++] = {rows_[r].row, static_cast<std::uint32_t>(k - begin)};
      }
    }
    std::vector<std::uint32_t>().swap(seen_);
    std::vector<RowStart>().swap(rows_);
    std::vector<Slot>().swap(slots_);
  }

  // Terms in byte order (after finish()).
  std::size_t size() const { return order_.size(); }
  std::string_view term(std::size_t i) const { return text(order_[i]); }
  std::span<const segment::Posting> postings(std::size_t i) const {
    const Term& t = terms_[order_[i]];
    return std::span<const segment::Posting>(postings_).subspan(t.first, t.count);
  }

 private:
  struct RowStart {
    std::uint32_t row;
    std::size_t first_token;  // its first occurrence in `seen_`
  };
  struct Term {
    std::size_t begin = 0;  // of its text in the arena
    std::size_t first = 0;  // its first posting (after finish())
    std::uint32_t length = 0;
    std::uint32_t count = 0;  // its postings
  };
  // A slot holds a term's first 8 bytes (zero-padded) and, beside bits of its hash,
  // its length: a term of at most 8 bytes is matched within its slot.
  struct Slot {
    std::uint64_t head = 0;
    std::uint32_t tag = 0;  // 24 bits of the hash, then the length (up to 255)
    std::uint32_t id = 0;   // term number + 1, or 0 for an empty slot
  };
  struct Key {
    std::uint64_t hash;
    std::uint64_t head;
    std::uint32_t tag;
  };

  std::string_view text(std::uint32_t id) const {
    return std::string_view(arena_).substr(terms_[id].begin, terms_[id].length);
  }

  static Key key_of(std::string_view s) {
    std::uint64_t h = 0x9E3779B97F4A7C15ull ^ s.size();
    std::uint64_t head = 0;
    std::size_t i = 0;
    for (; i + 8 <= s.size(); i += 8) {
      std::uint64_t w;
      std::memcpy(&w, s.data() + i, 8);
      if (i == 0) head = w;
      h = (h ^ w) * 0xBF58476D1CE4E5B9ull;
      h ^= h >> 31;
    }
    if (i < s.size()) {
      std::uint64_t w = 0;
      for (std::size_t k = i; k < s.size(); ++k) w |= std::uint64_t{static_cast<unsigned char>(s[k])} << (8 * (k - i));
      if (i == 0) head = w;
      h = (h ^ w) * 0x94D049BB133111EBull;
      h ^= h >> 29;
    }
    // The slot is taken from the low bits, which the multiplications above leave
    // depending on the low bytes only.
    h = arrow::compute::mix_hash(h);
    const auto tag = static_cast<std::uint32_t>((h >> 40) << 8 | std::min<std::size_t>(s.size(), 255));
    return {h, head, tag};
  }

  std::uint32_t find_or_add(std::string_view t) {
    const Key key = key_of(t);
    const bool short_term = t.size() <= 8;
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t s = key.hash & mask;; s = (s + 1) & mask) {
      const Slot& slot = slots_[s];
      if (slot.id == 0) break;
      if (slot.tag == key.tag && slot.head == key.head && (short_term || text(slot.id - 1) == t)) return slot.id - 1;
    }
    const auto id = static_cast<std::uint32_t>(terms_.size());
    terms_.push_back({arena_.size(), 0, static_cast<std::uint32_t>(t.size()), 0});
    arena_.append(t);
    if (2 * terms_.size() > slots_.size()) {
      rehash(2 * slots_.size());
    } else {
      place(id, key);
    }
    return id;
  }

  void place(std::uint32_t id, const Key& key) {
    const std::size_t mask = slots_.size() - 1;
    std::size_t s = key.hash & mask;
    while (slots_[s].id != 0) s = (s + 1) & mask;
    slots_[s] = {key.head, key.tag, id + 1};
  }

  void rehash(std::size_t slots) {
    slots_.assign(slots, Slot{});
    for (std::uint32_t id = 0; id < terms_.size(); ++id) place(id, key_of(text(id)));
  }

  std::string arena_;         // the terms' texts, one after the other
  std::vector<Term> terms_;   // by term number
  std::vector<Slot> slots_;   // open-addressed, linear probing
  std::vector<std::uint32_t> seen_;  // every occurrence's term number, in text order
  std::vector<RowStart> rows_;       // the rows read, in order
  std::vector<std::uint32_t> order_;        // term numbers in byte order of their texts
  std::vector<segment::Posting> postings_;  // by term number, each term's in the order they came
};

void build_string_index(SegmentIndexBuilder& b, const std::string& column_name, const arrow::ArrayPtr& column,
                        std::uint64_t row_offset, const std::string& output_dir) {
  base::log::info(kTarget, "Indexing String column: {}", column_name);
  arrow::ArrayPtr text = column;
  if (column->type_id() == arrow::Type::LargeUtf8) {
    try {
      text = arrow::compute::cast(*column, arrow::utf8());
    } catch (const std::exception&) {
      base::detail::rethrow_with_context("Failed to cast column to Utf8 for indexing");
    }
  }
  if (text->type_id() != arrow::Type::Utf8) base::fail("Invalid cast");
  const auto& strings = static_cast<const arrow::StringArray&>(*text);
  const auto* algorithms = column_algorithms(b, column_name);
  std::string tokenizer = algorithms ? tokenizer_for(*algorithms) : default_analyzer_name(false);
  base::log::info(kTarget, "  Using tokenizer: '{}' for column '{}'", tokenizer, column_name);
  auto analyzer = analyzer::find_analyzer(tokenizer);
  if (!analyzer) base::fail("Missing tokenizer '{}'", tokenizer);
  b.index_metadata.with([&](auto& md) { md[column_name] = tokenizer; });

  // Row ranges are tokenized side by side on the CPU pool, each into its own term
  // table; the ranges' terms, each sorted, are merged into the ordered map in token
  // order, a token's postings range by range, so they stay in the order of one pass
  // over the rows.
  const auto n = static_cast<std::size_t>(strings.length());
  const std::size_t ranges = std::max<std::size_t>(1, std::min(rt::available_parallelism(), n / kRowsPerRange));
  std::vector<RangeTerms> parts(ranges);
  parallel_for(ranges, 1, [&](std::size_t first, std::size_t last) {
    for (std::size_t r = first; r < last; ++r) {
      RangeTerms& part = parts[r];
      const std::size_t begin = r * n / ranges, end = (r + 1) * n / ranges;
      // Room for a new term a row (texts carry their own words) and a token every
      // six bytes of text, without growing.
      const auto bytes = static_cast<std::size_t>(strings.value_offset(static_cast<std::int64_t>(end)) -
                                                  strings.value_offset(static_cast<std::int64_t>(begin)));
      part.reserve(end - begin, bytes / 6 + (end - begin));
      for (std::size_t i = begin; i < end; ++i) {
        if (strings.is_null(static_cast<std::int64_t>(i))) continue;
        part.start_row(static_cast<std::uint32_t>(row_offset + static_cast<std::uint64_t>(i)));
        analyzer->for_each_token(strings.value(static_cast<std::int64_t>(i)), part);
      }
      part.finish();
    }
  });
  b.inverted_builders.with([&](std::map<std::string, segment::TokenMap>& maps) {
    auto& target = maps[column_name];
    auto next = target.begin();  // tokens come in order: each goes right before `next`
    std::vector<std::size_t> at(ranges, 0);
    for (;;) {
      // The least token of the ranges' next terms; the first range holding it.
      std::size_t least = ranges;
      std::string_view token;
      for (std::size_t r = 0; r < ranges; ++r) {
        if (at[r] >= parts[r].size()) continue;
        std::string_view t = parts[r].term(at[r]);
        if (least == ranges || t < token) {
          least = r;
          token = t;
        }
      }
      if (least == ranges) break;
      std::size_t total = 0;
      for (std::size_t r = least; r < ranges; ++r) {
        if (at[r] < parts[r].size() && parts[r].term(at[r]) == token) total += parts[r].postings(at[r]).size();
      }
      auto slot = target.try_emplace(next, std::string(token));
      next = std::next(slot);
      auto& list = slot->second;
      list.reserve(list.size() + total);
      for (std::size_t r = least; r < ranges; ++r) {
        if (at[r] >= parts[r].size() || (r != least && parts[r].term(at[r]) != token)) continue;
        auto postings = parts[r].postings(at[r]);
        list.insert(list.end(), postings.begin(), postings.end());
        ++at[r];
      }
    }
  });

  if (algorithms) {
    auto paths = json_path_paths(*algorithms);
    if (paths && !paths->empty()) {
      std::string path = join(output_dir, index_file_name(b.segment_id, column_name, "jsonpath.parquet"));
      json_path_index::build_column(text, *paths, row_offset, path, recorded(b, path));
      record(b, path);
      base::log::info(kTarget, "  Built JSON-path index for column '{}' ({} paths)", column_name, paths->size());
    }
  }
  base::log::info(kTarget, "  Buffered tokens for {} rows in column '{}'", strings.length(), column_name);
}

std::string type_name(const arrow::DataType& type) { return type.to_string(); }

}  // namespace

std::string default_analyzer_name(bool has_bm25) { return has_bm25 ? "analyzer:english" : "identity"; }

std::string tokenizer_for(const std::vector<IndexAlgorithm>& algorithms) {
  bool has_bm25 = false;
  for (const auto& a : algorithms) {
    if (const auto* bm25 = std::get_if<IndexAlgorithm::Bm25>(&a.kind)) {
      has_bm25 = true;
      if (!bm25->tokenizer.empty()) return bm25->tokenizer;
    }
  }
  return default_analyzer_name(has_bm25);
}

std::optional<std::vector<std::string>> json_path_paths(const std::vector<IndexAlgorithm>& algorithms) {
  for (const auto& a : algorithms) {
    if (const auto* j = std::get_if<IndexAlgorithm::JsonPath>(&a.kind)) return j->paths;
  }
  return std::nullopt;
}

std::string file_name_part(const std::string& name) { return segment::file_name_part(name); }

std::string index_file_name(const std::string& segment_id, const std::string& column_name, const std::string& suffix) {
  return segment_id + "." + file_name_part(column_name) + "." + suffix;
}

void build_inverted_index(SegmentIndexBuilder& b, const std::string& column_name, const arrow::ArrayPtr& column,
                          std::uint64_t row_offset, const std::string& output_dir) {
  if (row_offset + static_cast<std::uint64_t>(column->length()) > (std::uint64_t{1} << 32)) {
    base::fail("Column '{}' reaches past the 2^32 row positions of a segment", column_name);
  }
  const auto& type = *column->type();
  std::string path;
  switch (column->type_id()) {
    case arrow::Type::Boolean:
      base::log::info(kTarget, "Indexing Boolean column: {} (native boolean index)", column_name);
      path = build_key_file(b, column_name, column, row_offset, output_dir);
      base::log::info(kTarget, "Boolean Inverted Index written to {}", path);
      return;
    case arrow::Type::Int32:
    case arrow::Type::Int64:
    case arrow::Type::Float32:
    case arrow::Type::Float64:
      base::log::info(kTarget, "Indexing {} column: {}", type_name(type), column_name);
      build_key_file(b, column_name, column, row_offset, output_dir);
      return;
    case arrow::Type::Timestamp:
      base::log::info(kTarget, "Indexing Timestamp column: {} (truncated to day)", column_name);
      path = build_key_file(b, column_name, column, row_offset, output_dir, "days");
      base::log::info(kTarget, "Timestamp Inverted Index (day granularity) written to {}", path);
      return;
    case arrow::Type::Date32:
      base::log::info(kTarget, "Indexing Date32 column: {}", column_name);
      path = build_key_file(b, column_name, column, row_offset, output_dir, "dates");
      base::log::info(kTarget, "Date32 Inverted Index written to {}", path);
      return;
    case arrow::Type::Time32:
    case arrow::Type::Time64:
    case arrow::Type::Binary:
    case arrow::Type::LargeBinary:
    case arrow::Type::FixedSizeBinary:
    case arrow::Type::Decimal128: {
      std::string kind = column->type_id() == arrow::Type::Time32       ? "Time32"
                         : column->type_id() == arrow::Type::Time64     ? "Time64"
                         : column->type_id() == arrow::Type::Decimal128 ? "Decimal128"
                                                                        : "Binary";
      base::log::info(kTarget, "Indexing {} column: {}", kind, column_name);
      path = build_key_file(b, column_name, column, row_offset, output_dir);
      base::log::info(kTarget, "Inverted Index written to {}", path);
      return;
    }
    case arrow::Type::Utf8:
    case arrow::Type::LargeUtf8:
      build_string_index(b, column_name, column, row_offset, output_dir);
      return;
    case arrow::Type::Dictionary: {
      const auto& dict = static_cast<const arrow::DictionaryArray&>(*column);
      auto value_type = dict.dictionary()->type();
      base::log::info(kTarget, "Indexing Dictionary column: {} (unpacking to {})", column_name, type_name(*value_type));
      arrow::ArrayPtr unpacked;
      try {
        unpacked = arrow::compute::cast(*column, value_type);
      } catch (const std::exception& e) {
        base::fail("Failed to unpack dictionary: {}", e.what());
      }
      auto hooks = segment::index_builders();
      if (hooks.build_column_index) {
        hooks.build_column_index(b, column_name, unpacked, row_offset);
      } else {
        build_inverted_index(b, column_name, unpacked, row_offset, output_dir);
      }
      return;
    }
    default:
      base::log::warn(kTarget, "Skipping indexing for unsupported type: {}", type_name(type));
      return;
  }
}

void register_index_builder() {
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  segment::IndexBuilders builders = segment::index_builders();
  auto previous = builders.build_column_index;
  builders.build_column_index = [previous](SegmentIndexBuilder& b, const std::string& name,
                                           const arrow::ArrayPtr& column, std::uint64_t row_offset) {
    auto t = column->type_id();
    if (t == arrow::Type::List || t == arrow::Type::LargeList || t == arrow::Type::FixedSizeList) {
      if (previous) previous(b, name, column, row_offset);
      return;
    }
    // The segment's directory is made on first use; column builds run in parallel.
    static std::mutex directory_mutex;
    std::string dir;
    {
      std::lock_guard guard(directory_mutex);
      dir = b.local_directory();
    }
    if (!dir.empty()) {
      std::error_code ec;
      fs::create_directories(dir, ec);
      if (ec) {
        throw base::Error::from(base::IoError::from_errno(ec.value()))
            .add_context("Failed to create directory for inverted index");
      }
    }
    build_inverted_index(b, name, column, row_offset, dir);
  };
  segment::set_index_builders(std::move(builders));
}

void register_all_index_builders() {
  static std::once_flag once;
  std::call_once(once, [] {
    build_vector::register_index_builder();
    register_index_builder();
    graph::csr_graph::register_index_builder();
  });
}

}  // namespace vedirivire::core::index::build_inverted

// Arrow IPC against the apache-arrow npm package: files and streams we write are
// read back there with equal values, and files it writes are read here with equal
// values. Both sides print columns in the canonical JSON form described in
// arrow_oracle.mjs. Body compression: apache-arrow reads and writes LZ4 frame bodies
// through a codec registered by the script; it has no Zstandard codec under this
// Node version, so Zstandard bodies are checked by our own round trip (unit tests).

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>

#include <fmt/format.h>

#include "platform/arrow/builder.h"
#include "platform/arrow/compute/cast.h"
#include "platform/arrow/display.h"
#include "platform/arrow/ipc/reader.h"
#include "platform/arrow/ipc/writer.h"
#include "platform/base/temp_dir.h"

namespace arrow {
namespace {

std::string js_number(double x) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x > 0 ? "Infinity" : "-Infinity";
  if (x == std::trunc(x) && std::fabs(x) < 1e21) return fmt::format("{:.0f}", x);
  std::string s = fmt::format("{}", x);
  auto e = s.find('e');
  if (e != std::string::npos) {
    std::string mant = s.substr(0, e);
    int exp = std::stoi(s.substr(e + 1));
    s = mant + "e" + (exp < 0 ? "-" : "+") + std::to_string(std::abs(exp));
  }
  return s;
}

void json_string(std::string_view s, std::string& out) {
  out += '"';
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        if (c < 0x20) {
          out += fmt::format("\\u{:04x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

void canon(const Array& a, int64_t i, std::string& out);

void canon_range(const Array& values, int64_t off, int64_t len, std::string& out) {
  out += '[';
  for (int64_t k = 0; k < len; ++k) {
    if (k) out += ',';
    canon(values, off + k, out);
  }
  out += ']';
}

void canon(const Array& a, int64_t i, std::string& out) {
  if (a.is_null(i)) {
    out += "null";
    return;
  }
  const DataType& t = *a.type();
  auto quoted = [&](const std::string& s) { out += '"' + s + '"'; };
  switch (t.id()) {
    case Type::Boolean:
      out += a.as<BooleanArray>().value(i) ? "true" : "false";
      return;
    case Type::Int8:
      return quoted(std::to_string(a.as<Int8Array>().value(i)));
    case Type::Int16:
      return quoted(std::to_string(a.as<Int16Array>().value(i)));
    case Type::UInt8:
      return quoted(std::to_string(a.as<UInt8Array>().value(i)));
    case Type::UInt16:
    case Type::Float16:
      return quoted(std::to_string(a.as<UInt16Array>().value(i)));
    case Type::UInt32:
      return quoted(std::to_string(a.as<UInt32Array>().value(i)));
    case Type::UInt64:
      return quoted(std::to_string(a.as<UInt64Array>().value(i)));
    case Type::Int32:
    case Type::Date32:
    case Type::Time32:
      return quoted(std::to_string(a.as<Int32Array>().value(i)));
    case Type::Int64:
    case Type::Date64:
    case Type::Time64:
    case Type::Timestamp:
    case Type::Duration:
      return quoted(std::to_string(a.as<Int64Array>().value(i)));
    case Type::Float32:
      return quoted(js_number(a.as<Float32Array>().value(i)));
    case Type::Float64:
      return quoted(js_number(a.as<Float64Array>().value(i)));
    case Type::Decimal128:
      return quoted(format_decimal(a.as<Decimal128Array>().value(i), 0));
    case Type::Utf8:
    case Type::LargeUtf8:
      return json_string(format_value(a, i), out);
    case Type::Utf8View:
    case Type::Binary:
    case Type::LargeBinary:
    case Type::BinaryView:
    case Type::FixedSizeBinary:
      return json_string(format_value(a, i), out);
    case Type::List: {
      auto& l = a.as<ListArray>();
      return canon_range(*l.values(), l.value_offset(i), l.value_length(i), out);
    }
    case Type::LargeList: {
      auto& l = a.as<LargeListArray>();
      return canon_range(*l.values(), l.value_offset(i), l.value_length(i), out);
    }
    case Type::FixedSizeList: {
      auto& l = a.as<FixedSizeListArray>();
      return canon_range(*l.values(), l.value_offset(i), l.list_size(), out);
    }
    case Type::Struct: {
      auto& s = a.as<StructArray>();
      out += '{';
      for (int k = 0; k < s.num_fields(); ++k) {
        if (k) out += ',';
        json_string(t.field(k)->name(), out);
        out += ':';
        canon(*s.fields_unsliced()[static_cast<size_t>(k)], s.offset() + i, out);
      }
      out += '}';
      return;
    }
    case Type::Map: {
      auto& m = a.as<MapArray>();
      out += '[';
      for (int64_t k = 0; k < m.value_length(i); ++k) {
        if (k) out += ',';
        out += '[';
        canon(*m.keys(), m.value_offset(i) + k, out);
        out += ',';
        canon(*m.items(), m.value_offset(i) + k, out);
        out += ']';
      }
      out += ']';
      return;
    }
    case Type::Dictionary: {
      auto& d = a.as<DictionaryArray>();
      return canon(*d.dictionary(), d.index(i), out);
    }
    default:
      FAIL() << "no canonical form for " << t.to_string();
  }
}

std::string canon_column(const std::vector<RecordBatchPtr>& batches, int c) {
  std::string out = "[";
  bool first = true;
  for (auto& b : batches) {
    auto& col = *b->column(c);
    for (int64_t i = 0; i < col.length(); ++i) {
      if (!first) out += ',';
      first = false;
      canon(col, i, out);
    }
  }
  return out + "]";
}

// file -> (key -> JSON) from the oracle's output lines.
std::map<std::string, std::map<std::string, std::string>> run_oracle(const std::string& args) {
  std::string cmd = fmt::format("cd '{}/tests/interop' && node arrow/arrow_oracle.mjs {} 2>&1", ZV_SOURCE_DIR, args);
  std::map<std::string, std::map<std::string, std::string>> out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  std::string text;
  std::array<char, 65536> buf;
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) text.append(buf.data(), n);
  pclose(p);
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    auto t1 = line.find('\t');
    auto t2 = line.find('\t', t1 + 1);
    if (t1 == std::string::npos || t2 == std::string::npos) {
      out["@output"]["@error"] += line + "\n";
      continue;
    }
    out[line.substr(0, t1)][line.substr(t1 + 1, t2 - t1 - 1)] = line.substr(t2 + 1);
  }
  return out;
}

std::string metadata_json(const KeyValueMetadata& md) {
  std::string out = "{";
  bool first = true;
  for (auto& [k, v] : md) {
    if (!first) out += ',';
    first = false;
    json_string(k, out);
    out += ':';
    json_string(v, out);
  }
  return out + "}";
}

std::string fields_json(const Schema& s) {
  std::string out = "[";
  for (int i = 0; i < s.num_fields(); ++i) {
    if (i) out += ',';
    out += '[';
    json_string(s.field(i)->name(), out);
    out += s.field(i)->nullable() ? ",true," : ",false,";
    out += metadata_json(s.field(i)->metadata()) + "]";
  }
  return out + "]";
}

void expect_same(const std::string& file, const std::vector<RecordBatchPtr>& batches, const SchemaPtr& schema,
                 std::map<std::string, std::string>& oracle) {
  SCOPED_TRACE(file);
  ASSERT_EQ(oracle.count("@error"), 0u) << oracle["@error"];
  EXPECT_EQ(oracle["@fields"], fields_json(*schema));
  EXPECT_EQ(oracle["@metadata"], metadata_json(schema->metadata()));
  for (int c = 0; c < schema->num_fields(); ++c) {
    const auto& name = schema->field(c)->name();
    ASSERT_EQ(oracle.count(name), 1u) << "column " << name << " missing";
    EXPECT_EQ(oracle[name], canon_column(batches, c)) << "column " << name;
  }
}

template <class B>
B* child(ArrayBuilder* b) {
  return static_cast<B*>(b);
}

RecordBatchPtr our_batch() {
  std::vector<std::pair<FieldPtr, ArrayPtr>> cols;
  auto add = [&](std::string name, ArrayPtr a, bool nullable = true) {
    cols.push_back({field(std::move(name), a->type(), nullable), std::move(a)});
  };
  constexpr int kRows = 5;
  auto is_null = [](int r) { return r == 2; };
  {
    BooleanBuilder b;
    for (int r = 0; r < kRows; ++r) is_null(r) ? b.append_null() : b.append(r % 2 == 0);
    add("bool", b.finish());
  }
  {
    Int8Builder b8;
    UInt16Builder b16;
    Int32Builder b32;
    Int64Builder b64;
    UInt64Builder bu64;
    Float16Builder bh;
    Float32Builder bf;
    Float64Builder bd;
    for (int r = 0; r < kRows; ++r) {
      if (is_null(r)) {
        b8.append_null(), b16.append_null(), b32.append_null(), b64.append_null(), bu64.append_null();
        bh.append_null(), bf.append_null(), bd.append_null();
        continue;
      }
      b8.append(static_cast<int8_t>(r == 0 ? -128 : r * 31));
      b16.append(static_cast<uint16_t>(r == 0 ? 65535 : r));
      b32.append(r == 0 ? std::numeric_limits<int32_t>::min() : r * 1000);
      b64.append(r == 0 ? std::numeric_limits<int64_t>::min() : (int64_t{1} << 62) / r);
      bu64.append(r == 0 ? std::numeric_limits<uint64_t>::max() : static_cast<uint64_t>(r));
      bh.append(float_to_half(0.5f * static_cast<float>(r)));
      bf.append(r == 0 ? -1.25f : 0.5f * static_cast<float>(r));
      bd.append(r == 0 ? 0.1 : r == 1 ? std::nan("") : -2.5e300 * r);
    }
    add("i8", b8.finish());
    add("u16", b16.finish());
    add("i32", b32.finish());
    add("i64", b64.finish());
    add("u64", bu64.finish());
    add("f16", bh.finish());
    add("f32", bf.finish());
    add("f64", bd.finish());
  }
  {
    StringBuilder s;
    LargeStringBuilder ls;
    BinaryBuilder bin;
    LargeBinaryBuilder lbin;
    FixedSizeBinaryBuilder fsb(4);
    const char* texts[] = {"plain", "quote \" and \\ and\nnewline", "", "héllo 日本", ""};
    for (int r = 0; r < kRows; ++r) {
      if (is_null(r)) {
        s.append_null(), ls.append_null(), bin.append_null(), lbin.append_null(), fsb.append_null();
        continue;
      }
      s.append(std::string_view(texts[r]));
      ls.append(std::string(static_cast<size_t>(r), 'x'));
      bin.append(std::string_view("\x00\x01\xff", static_cast<size_t>(r % 4)));
      lbin.append(std::string_view("\x7f\x80", 2));
      fsb.append(std::string_view("\x00\x10\x20\x30", 4));
    }
    add("utf8", s.finish());
    add("large_utf8", ls.finish());
    add("binary", bin.finish());
    add("large_binary", lbin.finish());
    add("fixed_binary", fsb.finish());
  }
  {
    Decimal128Builder dec(38, 2);
    Date32Builder d32;
    Date64Builder d64;
    Time32Builder t32(TimeUnit::Millisecond);
    Time64Builder t64(TimeUnit::Nanosecond);
    TimestampBuilder tsu(TimeUnit::Microsecond, "UTC");
    TimestampBuilder tsn(TimeUnit::Nanosecond);
    DurationBuilder dur(TimeUnit::Millisecond);
    for (int r = 0; r < kRows; ++r) {
      if (is_null(r)) {
        dec.append_null(), d32.append_null(), d64.append_null(), t32.append_null(), t64.append_null();
        tsu.append_null(), tsn.append_null(), dur.append_null();
        continue;
      }
      Int128 big = Int128(1) << 100;
      dec.append(r == 0 ? -big : Int128(12345) * r);
      d32.append(r == 0 ? -719162 : 19723 + r);
      d64.append(int64_t{86400000} * (r - 1));
      t32.append(r * 3600000 + 1);
      t64.append(int64_t{86399999999999} - r);
      tsu.append(int64_t{1700000000000000} * (r - 1));
      tsn.append(-int64_t{1} * r);
      dur.append(int64_t{-5000} * r);
    }
    add("decimal", dec.finish());
    add("date32", d32.finish());
    add("date64", d64.finish());
    add("time32", t32.finish());
    add("time64", t64.finish());
    add("ts_utc", tsu.finish());
    add("ts_ns", tsn.finish());
    add("duration", dur.finish());
  }
  {
    LargeListBuilder large(std::make_unique<StringBuilder>());
    ListBuilder l(std::make_unique<Int32Builder>());
    ListBuilder ll(std::make_unique<ListBuilder>(std::make_unique<StringBuilder>()));
    FixedSizeListBuilder fsl(std::make_unique<Float32Builder>(), 3);
    for (int r = 0; r < kRows; ++r) {
      if (is_null(r)) {
        l.append_null(), ll.append_null(), fsl.append_null(), large.append_null();
        continue;
      }
      large.append();
      for (int k = 0; k < 3 - r % 3; ++k) child<StringBuilder>(large.value_builder())->append(fmt::format("e{}", k));
      l.append();
      for (int k = 0; k < r; ++k) {
        k == 1 ? child<Int32Builder>(l.value_builder())->append_null()
               : child<Int32Builder>(l.value_builder())->append(k * 10 + r);
      }
      ll.append();
      auto* inner = child<ListBuilder>(ll.value_builder());
      for (int k = 0; k < r % 3; ++k) {
        inner->append();
        child<StringBuilder>(inner->value_builder())->append(fmt::format("s{}{}", r, k));
      }
      if (r == 4) inner->append_null();
      fsl.append();
      for (int k = 0; k < 3; ++k) child<Float32Builder>(fsl.value_builder())->append(0.25f * static_cast<float>(k + r));
    }
    add("list", l.finish());
    add("large_list", large.finish());
    add("list_of_lists", ll.finish());
    add("vector", fsl.finish(), true);
  }
  {
    auto st_type = struct_({field("a", int64()), field("b", list(utf8())), field("c", boolean(), false)});
    StructBuilder st(st_type);
    MapBuilder m(map(utf8(), float64()));
    for (int r = 0; r < kRows; ++r) {
      if (is_null(r)) {
        st.append_null(), m.append_null();
        continue;
      }
      st.append();
      r == 3 ? child<Int64Builder>(st.field_builder(0))->append_null()
             : child<Int64Builder>(st.field_builder(0))->append(r * 7);
      auto* lb = child<ListBuilder>(st.field_builder(1));
      lb->append();
      child<StringBuilder>(lb->value_builder())->append(fmt::format("v{}", r));
      child<BooleanBuilder>(st.field_builder(2))->append(r > 1);
      m.append();
      for (int k = 0; k < r; ++k) {
        child<StringBuilder>(m.key_builder())->append(fmt::format("k{}", k));
        k == 0 ? m.item_builder()->append_null() : child<Float64Builder>(m.item_builder())->append(k * 1.5);
      }
    }
    add("struct", st.finish());
    add("map", m.finish());
  }
  {
    StringBuilder s;
    for (int r = 0; r < kRows; ++r) is_null(r) ? s.append_null() : s.append(r % 2 ? "green" : "red");
    auto words = s.finish();
    auto dict = compute::cast(*words, dictionary(int8(), utf8()));
    add("dict", dict);
    // A dictionary below a struct gets its own dictionary id.
    auto nested = compute::cast(*words, dictionary(int32(), utf8()));
    add("struct_of_dict", StructArray::make({field("d", nested->type())}, {nested}));
    add("nulls", make_null_array(null(), kRows));
  }
  FieldVector fields;
  ArrayVector arrays;
  for (auto& [f, a] : cols) {
    fields.push_back(f);
    arrays.push_back(a);
  }
  fields[0] = fields[0]->with_metadata({{"iceberg.id", "1"}});
  return RecordBatch::make(schema(fields, {{"origin", "zirodovodora"}}), arrays);
}

TEST(ArrowInterop, FilesAndStreamsWeWriteReadByApacheArrow) {
  auto dir = base::TempDir::create("zv-arrow-interop-");
  auto batch = our_batch();
  auto s = batch->schema();
  struct Output {
    std::string name;
    std::vector<RecordBatchPtr> batches;
    bool file;
    ipc::Compression compression;
  };
  std::vector<Output> outputs = {
      {"us_file.arrow", {batch}, true, ipc::Compression::None},
      {"us_stream.arrows", {batch, batch}, false, ipc::Compression::None},
      {"us_sliced.arrow", {batch->slice(1, 3), batch->slice(3)}, true, ipc::Compression::None},
      {"us_lz4.arrow", {batch, batch->slice(2)}, true, ipc::Compression::Lz4Frame},
      {"us_lz4_stream.arrows", {batch->slice(1)}, false, ipc::Compression::Lz4Frame},
      {"us_empty.arrow", {RecordBatch::make_empty(s)}, true, ipc::Compression::None},
      {"us_aligned64.arrow", {batch}, true, ipc::Compression::None},
      // Custom metadata on the schema message and on each record batch message, as
      // the write-ahead log writes them.
      {"us_message_metadata.arrows", {batch, batch->slice(2)}, false, ipc::Compression::None},
  };
  std::string args = "read";
  for (auto& o : outputs) {
    ipc::IpcWriteOptions opt;
    opt.compression = o.compression;
    if (o.name == "us_aligned64.arrow") opt.alignment = 64;
    auto bytes = o.file ? ipc::write_file(s, o.batches, opt) : ipc::write_stream(s, o.batches, opt);
    if (o.name == "us_message_metadata.arrows") {
      ipc::BufferOutputSink sink;
      ipc::StreamWriter w(sink, s, opt);
      w.begin({{"vedirivire:crc32c", "00000000"}});
      for (std::size_t i = 0; i < o.batches.size(); ++i) {
        w.write(*o.batches[i], {{"vedirivire:seq", std::to_string(i)}, {"vedirivire:crc32c", "0123abcd"}});
      }
      w.finish();
      bytes = sink.take();
    }
    auto path = dir.path() / o.name;
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    args += " '" + path.string() + "'";
  }
  auto oracle = run_oracle(args);
  ASSERT_EQ(oracle.count("@output"), 0u) << oracle["@output"]["@error"];
  for (auto& o : outputs) expect_same(o.name, o.batches, s, oracle[o.name]);
}

TEST(ArrowInterop, FilesApacheArrowWritesReadByUs) {
  auto dir = base::TempDir::create("zv-arrow-interop-");
  auto oracle = run_oracle("write '" + dir.path().string() + "'");
  ASSERT_EQ(oracle.count("@output"), 0u) << oracle["@output"]["@error"];
  for (std::string name : {"js_file.arrow", "js_stream.arrows", "js_lz4.arrow"}) {
    ASSERT_EQ(oracle.count(name), 1u) << name;
    auto path = (dir.path() / name).string();
    std::vector<RecordBatchPtr> batches;
    SchemaPtr schema;
    if (name.ends_with(".arrows")) {
      auto r = ipc::StreamReader::open(ipc::map_file(path));
      schema = r->schema();
      batches = r->read_all();
    } else {
      auto r = ipc::FileReader::open_file(path);
      schema = r->schema();
      batches = r->read_all();
    }
    expect_same(name, batches, schema, oracle[name]);
  }
}

}  // namespace
}  // namespace arrow

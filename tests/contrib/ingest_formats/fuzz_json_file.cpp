// libFuzzer target over what ingest_file does with a JSON file: the whole file read as
// one document (.json), or each line as one (.jsonl), by the server's JSON reader;
// every value read is written back and must read back to itself. Any failure to read
// must be a base::Error. A .json document is also read in pieces (json::DocumentStream,
// as ingest_file reads it), the piece size taken from the input: it must give the
// same elements, or the same failure text, as the whole reading. Built by the fuzz
// preset; scripts/fuzz.sh runs it.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/json/json.h"
#include "platform/json/stream.h"

namespace {

void read_back(std::string_view text) {
  json::Value v;
  try {
    v = json::parse(text);
  } catch (const base::Error& e) {
    if (e.text().empty()) std::abort();
    return;
  }
  std::string out = json::to_compact(v);
  json::Value again = json::parse(out);
  if (!(again == v) || json::to_compact(again) != out) {
    std::fprintf(stderr, "written form does not read back: %s\n", out.c_str());
    std::abort();
  }
}

std::string whole_reading(std::string_view text) {
  try {
    return "value " + json::to_compact(json::parse(text));
  } catch (const base::Error& e) {
    return "failure " + e.text();
  }
}

std::string streamed_reading(std::string_view text, std::size_t piece, std::size_t chunk) {
  std::size_t at = 0;
  json::DocumentStream doc(
      [&](char* buf, std::size_t cap) {
        std::size_t n = std::min(std::min(cap, chunk), text.size() - at);
        std::memcpy(buf, text.data() + at, n);
        at += n;
        return n;
      },
      piece);
  try {
    json::Value v;
    if (doc.peek() == '[') {
      doc.begin_array();
      v = json::Array{};
      json::Value e;
      while (doc.next(e)) v.push_back(std::move(e));
    } else {
      v = doc.read_value();
    }
    doc.finish();
    return "value " + json::to_compact(v);
  } catch (const base::Error& e) {
    if (e.find<json::JsonError>() == nullptr) std::abort();
    return "failure " + e.text();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 1) {
    read_back(text);
    const std::size_t piece = 1 + ((data[0] >> 1) & 7) * ((data[0] >> 4) + 1);
    const std::size_t chunk = (data[0] & 0x80) ? 1 : piece;
    std::string whole = whole_reading(text);
    std::string streamed = streamed_reading(text, piece, chunk);
    if (streamed != whole) {
      std::fprintf(stderr, "streamed (piece %zu): %s\nwhole: %s\n", piece, streamed.c_str(), whole.c_str());
      std::abort();
    }
    return 0;
  }
  while (!text.empty()) {
    std::size_t lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    read_back(line);
    if (lf == std::string_view::npos) break;
    text.remove_prefix(lf + 1);
  }
  return 0;
}

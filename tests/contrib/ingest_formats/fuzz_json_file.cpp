// libFuzzer target over what ingest_file does with a JSON file: the whole file read as
// one document (.json), or each line as one (.jsonl), by the server's JSON reader;
// every value read is written back and must read back to itself. Any failure to read
// must be a base::Error. Built by the fuzz preset; scripts/fuzz.sh runs it.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/json/json.h"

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 1) {
    read_back(text);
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

// libFuzzer entry over the protocol loop: the input is fed as standard input to one
// server on a throwaway warehouse, so every line goes through the request reader and,
// when it reads as a request, through dispatch and the tools. Built only by the fuzz
// preset (see CMakeLists.txt); scripts/fuzz.sh runs it.
//
// Inputs naming subscribe_events are skipped: that tool waits for as long as the request
// asks, which a fuzzer would report as a hang. The engine's memory pool is kept small so
// that runaway queries end in their resource error rather than exhausting the process.

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "platform/base/log.h"
#include "platform/base/temp_dir.h"
#include "run.h"
#include "server/config.h"
#include "server/state.h"

namespace {

struct Harness {
  base::TempDir dir = base::TempDir::create("mcp-fuzz-");
  std::shared_ptr<zirodovodora_mcp::McpServer> server;
  std::FILE* sink = nullptr;

  Harness() {
    ::setenv("ROZU_DATAFUSION_MEMORY_GB", "0.25", 1);
    ::unsetenv("ROZU_EMBEDDING_URL");
    base::log::set_level(base::log::Level::Off);
    zirodovodora_mcp::McpServerOptions options;
    options.config = zirodovodora_mcp::McpServerConfig{};
    options.warehouse_override = (dir.path() / "wh").string();
    server = zirodovodora_mcp::McpServer::create(std::move(options));
    sink = std::fopen("/dev/null", "w");
  }
};

// The input lower-cased with JSON escapes of ASCII letters decoded, for the skip test.
std::string folded(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\\' && i + 5 < text.size() && text[i + 1] == 'u') {
      char* end = nullptr;
      std::string hex(text.substr(i + 2, 4));
      long code = std::strtol(hex.c_str(), &end, 16);
      if (end == hex.c_str() + 4 && code > 0 && code < 0x80) {
        c = static_cast<char>(code);
        i += 5;
      }
    }
    out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Harness harness;
  if (size == 0 || size > 8192) return 0;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (folded(text).find("subscribe") != std::string::npos) return 0;
  std::FILE* in = ::fmemopen(const_cast<uint8_t*>(data), size, "r");
  if (in == nullptr) return 0;
  zirodovodora_mcp::main::serve(*harness.server, in, harness.sink);
  std::fclose(in);
  return 0;
}

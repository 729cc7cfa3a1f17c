#pragma once

// A tool call on the server in the benchmark's own process, as a client would make
// it: the answer's text, or the benchmark ends with the error.

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/json/json.h"
#include "server/state.h"

namespace bench_ingest {

inline std::string call_tool(zirodovodora_mcp::McpServer& server, const std::string& tool, json::Value args) {
  json::Value params;
  params["name"] = tool;
  params["arguments"] = std::move(args);
  json::Value result = server.handle_request("tools/call", params);
  const json::Value* content = result.find("content");
  std::string text = content && content->is_array() && !content->as_array().empty()
                         ? content->as_array()[0].find("text")->as_string()
                         : json::to_compact(result);
  if (const json::Value* err = result.find("isError"); err && err->is_bool() && err->as_bool()) {
    std::fprintf(stderr, "%s failed: %s\n", tool.c_str(), text.c_str());
    std::exit(1);
  }
  return text;
}

}  // namespace bench_ingest

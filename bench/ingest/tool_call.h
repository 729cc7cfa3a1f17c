#pragma once

// A tool call on the server in the benchmark's own process, as a client would make
// it: the answer's text, or the benchmark ends with the error.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "platform/json/json.h"
#include "server/config.h"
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

inline std::string run_sql(zirodovodora_mcp::McpServer& server, const std::string& query) {
  json::Value args;
  args["query"] = query;
  return call_tool(server, "execute_sql", args);
}

// A server with the default settings over `warehouse`.
inline std::shared_ptr<zirodovodora_mcp::McpServer> make_server(const std::filesystem::path& warehouse) {
  zirodovodora_mcp::McpServerOptions options;
  options.config = zirodovodora_mcp::McpServerConfig{};
  options.warehouse_override = warehouse.string();
  return zirodovodora_mcp::McpServer::create(std::move(options));
}

}  // namespace bench_ingest

#pragma once

// The fixture of the server's tool tests: a server over a warehouse in a temporary
// directory, and helpers that call its methods and tools.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>

#include "core/table/handle/mod.h"
#include "platform/base/error.h"
#include "platform/base/temp_dir.h"
#include "platform/json/json.h"
#include "server/state.h"

namespace zirodovodora_mcp {

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    McpServerOptions options;
    options.config = McpServerConfig{};
    options.warehouse_override = (dir_.path() / "wh").string();
    server_ = McpServer::create(std::move(options));
  }

  json::Value call(std::string_view method, std::string_view params = "{}") {
    return server_->handle_request(method, json::parse(params));
  }
  std::string error_of(std::string_view method, std::string_view params = "{}") {
    try {
      call(method, params);
    } catch (const base::Error& e) {
      return e.text();
    }
    return "<no error>";
  }
  // A tool's text; `is_error` receives the flag.
  std::string tool(std::string_view name, std::string_view arguments, bool* is_error = nullptr) {
    json::Value params;
    params["name"] = std::string(name);
    params["arguments"] = json::parse(arguments);
    json::Value r = server_->handle_request("tools/call", params);
    const json::Value* flag = r.find("isError");
    if (flag) {
      EXPECT_TRUE(flag->as_bool()) << "isError is never written false";
    }
    if (is_error) *is_error = flag != nullptr;
    // One text (a graph answer cut by top_k adds a second, a note saying so).
    const std::size_t items = r.find("content")->as_array().size();
    EXPECT_TRUE(items == 1 || (items == 2 && name == "graph_rag_search")) << items;
    return r.find("content")->as_array()[0].find("text")->as_string();
  }
  // Runs each statement through execute_sql, each expected to succeed.
  void sql_each(std::initializer_list<const char*> statements) {
    for (const char* q : statements) ok_text("execute_sql", json::to_compact(json::Value(json::Object{{"query", q}})));
  }
  std::string ok_text(std::string_view name, std::string_view arguments) {
    bool err = false;
    std::string t = tool(name, arguments, &err);
    EXPECT_FALSE(err) << t;
    return t;
  }
  std::string error_text(std::string_view name, std::string_view arguments) {
    bool err = false;
    std::string t = tool(name, arguments, &err);
    EXPECT_TRUE(err) << t;
    return t;
  }

  // The server goes first, then the index builds its tables queued end (they outlive
  // the server's handles), then the directory: a build still running would write
  // into it again.
  ~ServerTest() override {
    server_.reset();
    vedirivire::core::table::Table::wait_for_every_index_build(std::chrono::steady_clock::now() +
                                                               std::chrono::seconds(60));
  }

  base::TempDir dir_ = base::TempDir::create("mcp-server-");
  std::shared_ptr<McpServer> server_;
};

}  // namespace zirodovodora_mcp

#include "run.h"

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/catalog/policy.h"

#include "platform/base/error.h"
#include "platform/base/log.h"
#include "platform/base/log_filter.h"
#include "platform/runtime/request_token.h"
#include "platform/runtime/runtime.h"
#include "server/config.h"
#include "server/protocol.h"
#include "server/state.h"
#include "server/text_util.h"

namespace zirodovodora_mcp::main {

namespace {

constexpr const char* kMainTarget = "zirodovodora_mcp";
constexpr const char* kServerTarget = "zirodovodora_mcp::server";

void write_stderr(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// INFO and above unless ROZU_LOG holds a filter ("debug", "warn,zirodovodora_mcp=info");
// a value that does not read keeps the default. Colours the level word of each line
// unless NO_COLOR is set to a non-empty value.
void install_logging() {
  base::log::set_level(base::log::Level::Info);
  if (const char* spec = std::getenv("ROZU_LOG"); spec != nullptr) {
    if (auto filter = base::log::parse_filter(spec)) base::log::set_filter(std::move(*filter));
  }
  const char* no_color = std::getenv("NO_COLOR");
  if (no_color != nullptr && no_color[0] != '\0') {
    base::log::set_sink({});
    return;
  }
  base::log::set_sink([](std::string_view line) {
    // "<time> <LEVEL> <target>: <message>": the level is the second word.
    std::size_t first = line.find(' ');
    if (first == std::string_view::npos) {
      write_stderr(line);
      return;
    }
    std::size_t start = line.find_first_not_of(' ', first);
    std::size_t end = line.find(' ', start);
    if (start == std::string_view::npos || end == std::string_view::npos) {
      write_stderr(line);
      return;
    }
    std::string_view level = line.substr(start, end - start);
    const char* colour = "\x1b[0m";
    if (level == "ERROR") colour = "\x1b[31m";
    else if (level == "WARN") colour = "\x1b[33m";
    else if (level == "INFO") colour = "\x1b[32m";
    else if (level == "DEBUG") colour = "\x1b[34m";
    else if (level == "TRACE") colour = "\x1b[35m";
    std::string out;
    out.reserve(line.size() + 16);
    out.append(line.substr(0, start));
    out.append(colour);
    out.append(level);
    out.append("\x1b[0m");
    out.append(line.substr(end));
    write_stderr(out);
  });
}

}  // namespace

namespace {

// What the reader thread hands the loop: requests and unreadable lines in arrival
// order, then the end of the input. Notifications never queue: the reader acts on
// them at once, so a cancellation reaches the request that is running.
struct Inbox {
  struct Item {
    std::optional<JsonRpcRequest> request;  // empty: the line was not a request
    JsonRpcResponse answer;                 // then this is its answer
    std::size_t bytes = 0;
  };

  std::mutex mu;
  std::condition_variable changed;
  std::deque<Item> items;
  std::size_t queued_bytes = 0;
  bool ended = false;
  bool stopping = false;  // the loop has left; the reader stops at its next line
  // The request being handled, and whether its client cancelled it.
  std::optional<json::Value> running_id;
  std::optional<rt::CancellationToken> running_token;
  bool running_cancelled = false;
};

// Lines read ahead while a request runs wait here; past this many bytes the reader
// waits for the loop to take some.
constexpr std::size_t kMaxQueuedBytes = std::size_t{64} << 20;

// notifications/cancelled: stops the running request with that id, or drops it from
// the queue. Unknown or finished ids are ignored, as are cancellations of initialize.
void cancel_request(Inbox& inbox, const json::Value& params) {
  const json::Value* id = params.find("requestId");
  if (id == nullptr || id->is_null()) return;
  std::lock_guard lock(inbox.mu);
  if (inbox.running_id && *inbox.running_id == *id && inbox.running_token) {
    base::log::info(kServerTarget, "Cancelling request {} at the client's request", json::to_compact(*id));
    inbox.running_cancelled = true;
    inbox.running_token->cancel();
    return;
  }
  for (auto it = inbox.items.begin(); it != inbox.items.end(); ++it) {
    if (it->request && it->request->id && *it->request->id == *id && it->request->method != "initialize") {
      base::log::info(kServerTarget, "Dropping queued request {} at the client's request", json::to_compact(*id));
      inbox.queued_bytes -= it->bytes;
      inbox.items.erase(it);
      inbox.changed.notify_all();
      return;
    }
  }
}

void read_lines(const std::shared_ptr<Inbox>& inbox, std::FILE* in) {
  char* buf = nullptr;
  std::size_t cap = 0;
  while (true) {
    errno = 0;
    ssize_t n = ::getline(&buf, &cap, in);
    if (n < 0) {
      if (std::ferror(in)) {
        base::log::error(kServerTarget, "Error reading from stdin, exiting: {}", std::strerror(errno));
      } else {
        base::log::info(kServerTarget, "Stdin closed by client, exiting event loop.");
      }
      break;
    }
    std::string_view line(buf, static_cast<std::size_t>(n));
    if (!line.empty() && line.back() == '\n') {
      line.remove_suffix(1);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    }
    // The line itself is never logged: it may hold a whole ingest's rows.
    server::LineOutcome read = server::read_request_line(line);
    if (!read.request) {
      if (read.answer.error->code == server::kParseError) {
        base::log::error(kServerTarget, "Failed to parse JSON-RPC request");
      } else {
        base::log::error(kServerTarget, "Invalid JSON-RPC request: {}", read.answer.error->message);
      }
    } else if (!read.request->id) {
      // Like requests, a notification shows only its (shortened) method, at debug level.
      base::log::debug(kServerTarget, "Handling notification method: {}",
                       std::string_view(read.request->method).substr(0, 64));
      if (read.request->method == "notifications/cancelled" && read.request->params) {
        cancel_request(*inbox, *read.request->params);
      }
      continue;
    }
    std::unique_lock lock(inbox->mu);
    inbox->changed.wait(lock, [&] { return inbox->stopping || inbox->queued_bytes < kMaxQueuedBytes; });
    if (inbox->stopping) break;
    inbox->items.push_back(Inbox::Item{std::move(read.request), std::move(read.answer), static_cast<std::size_t>(n)});
    inbox->queued_bytes += static_cast<std::size_t>(n);
    inbox->changed.notify_all();
  }
  std::free(buf);
  std::lock_guard lock(inbox->mu);
  inbox->ended = true;
  inbox->changed.notify_all();
}

// One request under its own cancellation token; nullopt when its client cancelled
// it (a cancelled request gets no answer).
std::optional<JsonRpcResponse> handle_one(McpServer& server, Inbox& inbox, JsonRpcRequest& request) {
  rt::CancellationToken token;
  {
    std::lock_guard lock(inbox.mu);
    inbox.running_id = *request.id;
    // initialize is never cancelled.
    if (request.method != "initialize") inbox.running_token = token;
    inbox.running_cancelled = false;
  }
  JsonRpcResponse response;
  response.id = *request.id;
  response.id_text = request.id_text;
  if (base::log::enabled(base::log::Level::Debug)) {
    std::string id = request.id_text ? *request.id_text : json::to_compact(*request.id);
    if (id.size() > 64) id = id.substr(0, 64) + "...";
    base::log::debug(kServerTarget, "Received request method={} id={}", std::string_view(request.method).substr(0, 64),
                     id);
  }
  try {
    rt::CancellationScope scope(token);
    // The parameters (a whole ingest's rows) are handed over, not copied.
    json::Value params = request.params ? std::move(*request.params) : json::Value(json::Object{});
    response.result = server.handle_request(request.method, std::move(params), request.records.get());
  } catch (const base::Error& e) {
    response.error = server::rpc_error_of(e);
  } catch (const std::exception& e) {
    // A failure that is not an error report still ends only this request.
    response.error = JsonRpcError{server::kInternalError, e.what()};
  }
  std::lock_guard lock(inbox.mu);
  bool cancelled = inbox.running_cancelled;
  inbox.running_id.reset();
  inbox.running_token.reset();
  inbox.running_cancelled = false;
  if (cancelled) return std::nullopt;
  return response;
}

}  // namespace

void serve(McpServer& server, std::FILE* in, std::FILE* out) {
  // The reader keeps reading while a request runs, so that a cancellation reaches
  // it; requests are still handled one at a time and answered in order.
  auto inbox = std::make_shared<Inbox>();
  std::thread reader([inbox, in] { read_lines(inbox, in); });
  while (true) {
    Inbox::Item item;
    {
      std::unique_lock lock(inbox->mu);
      inbox->changed.wait(lock, [&] { return !inbox->items.empty() || inbox->ended; });
      if (inbox->items.empty()) break;
      item = std::move(inbox->items.front());
      inbox->items.pop_front();
      inbox->queued_bytes -= item.bytes;
      inbox->changed.notify_all();
    }
    std::optional<JsonRpcResponse> response;
    if (!item.request) {
      response = std::move(item.answer);
    } else {
      response = handle_one(server, *inbox, *item.request);
      if (!response) continue;
    }
    try {
      server::write_response_line(out, *response);
    } catch (const base::Error& e) {
      base::log::error(kServerTarget, "Stdout closed or write failed, exiting loop: {}", e.text());
      break;
    }
  }
  bool ended;
  {
    std::lock_guard lock(inbox->mu);
    inbox->stopping = true;
    ended = inbox->ended;
    inbox->changed.notify_all();
  }
  // A reader still blocked on its input is left to the process's end; it owns what
  // it uses.
  if (ended) {
    reader.join();
  } else {
    reader.detach();
  }
}

// Schemas configured as read-write are granted by the warehouse's catalog policy file:
// a configured schema the effective policy leaves read-only stops the start, rather
// than leaving the server running with less than it was told.
static void refuse_ungranted_schemas(const std::optional<std::vector<std::string>>& configured, const SchemaPolicy& policy,
                              const std::string& warehouse) {
  if (!configured) return;
  auto lower = [](std::string text) {
    for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
  };
  std::vector<std::string> refused;
  for (const auto& name : *configured) {
    if (name == "*") continue;
    bool granted = std::any_of(policy.writable_schemas.begin(), policy.writable_schemas.end(),
                               [&](const std::string& w) { return w == "*" || lower(w) == lower(name); });
    if (!granted) refused.push_back(name);
  }
  if (refused.empty()) return;
  std::error_code ec;
  bool has_file = std::filesystem::exists(
      std::filesystem::path(warehouse) / std::string(vedirivire::core::catalog::policy::kPolicyFileName), ec);
  std::string listed;
  for (const auto& r : refused) listed += (listed.empty() ? "'" : ", '") + r + "'";
  throw base::Error(fmt::format(
      "read-write schema(s) {} are not writable: {}. Writable schemas: {}. Grant them in {} "
      "(\"readwrite_schemas\") or leave them out of --readwrite-schemas / ROZU_READWRITE_SCHEMAS.",
      listed,
      has_file ? "the warehouse's catalog policy file does not grant them, or locks them"
               : "the warehouse has no catalog policy file, and without one only 'scratch' is writable",
      fmt::join(policy.writable_schemas, ", "),
      (std::filesystem::path(warehouse) / std::string(vedirivire::core::catalog::policy::kPolicyFileName)).string()));
}

void run(const std::vector<std::string>& args, std::FILE* in, std::FILE* out) {
  install_logging();
  base::log::info(kMainTarget, "ZirodoVodoRA MCP Server initializing...");
  for (const auto& a : args) {
    if (a == "-h" || a == "--help") {
      write_stderr(kUsageText);
      return;
    }
  }
  server::set_process_args(args);
  McpServerConfig env = McpServerConfig::from_env();
  McpServerConfig cli = McpServerConfig::from_args(args);
  McpServerConfig config = McpServerConfig::merge(std::move(env), std::move(cli));
  if (!config.warehouse && !config.ephemeral.value_or(false)) {
    config.warehouse = server::resolve_warehouse_dir(args);
    base::log::info(kMainTarget, "Defaulted warehouse path to: {}", *config.warehouse);
  }
  std::optional<std::vector<std::string>> configured_writable = config.readwrite_schemas;
  McpServerOptions options;
  options.config = std::move(config);
  {
    auto state = McpServer::create(std::move(options));
    refuse_ungranted_schemas(configured_writable, state->schema_policy(), state->warehouse_dir());
    state->load_existing_tables();
    serve(*state, in, out);
  }
  // Background work already running (index builds, uploads) finishes while everything
  // it uses still exists; work not yet started is dropped.
  rt::shutdown_process_pools();
  base::log::info(kMainTarget, "Server loop exited");
}

}  // namespace zirodovodora_mcp::main

#pragma once

// JSON-RPC framing: the request record read from one line, and the answer line.

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/json/json.h"

namespace zirodovodora_mcp {

namespace server {
class RecordColumns;

// When a request line came in, on the steady clock (nanoseconds; 0 when not known):
// its first bytes were read, its end was read, it was read into a request, the loop
// took it in its turn, and the loop had classified it (and then handed it on).
struct LineTimes {
  std::int64_t first_byte_ns = 0;
  std::int64_t end_ns = 0;
  std::int64_t parsed_ns = 0;
  std::int64_t taken_ns = 0;
  std::int64_t prepared_ns = 0;
};
}  // namespace server

struct JsonRpcRequest {
  std::string jsonrpc;
  std::optional<json::Value> id;  // null reads as absent
  // The object form named an "id" member, null included: the line is a request, not a
  // notification.
  bool id_given = false;
  // The id as written when it is a number no 64-bit integer holds exactly (a fraction,
  // an exponent, more digits): the answer gives it back unchanged.
  std::optional<std::string> id_text;
  std::string method;
  std::optional<json::Value> params;  // null reads as absent
  // The records of an ingest_records call, read from the line straight into columns;
  // params then holds a stand-in for them (RecordColumns::stand_in).
  std::shared_ptr<server::RecordColumns> records;
  server::LineTimes times;
};

struct JsonRpcError {
  std::int32_t code;
  std::string message;
};

struct JsonRpcResponse {
  json::Value id;  // null for a line that was not a request
  std::optional<std::string> id_text;  // written instead of `id` when set
  std::optional<json::Value> result;
  std::optional<JsonRpcError> error;
};

namespace server {

// A failure of a request that carries its JSON-RPC error code (method not found,
// invalid params, resource not found); every other failure is answered -32603.
class RpcError final : public base::ErrorValue {
 public:
  RpcError(std::int32_t code, std::string message) : code_(code), message_(std::move(message)) {}
  std::string display() const override { return message_; }
  std::int32_t code() const { return code_; }

 private:
  std::int32_t code_;
  std::string message_;
};
inline constexpr std::int32_t kParseError = -32700;
inline constexpr std::int32_t kInvalidRequest = -32600;
inline constexpr std::int32_t kMethodNotFound = -32601;
inline constexpr std::int32_t kInvalidParams = -32602;
inline constexpr std::int32_t kInternalError = -32603;
inline constexpr std::int32_t kResourceNotFound = -32002;  // MCP's code for an unknown resource URI

[[noreturn]] void fail_rpc(std::int32_t code, std::string message);
// The error member of the answer to a failed request.
JsonRpcError rpc_error_of(const base::Error& e);

// What one line of input is: a request to serve, or the error answer it gets:
// -32700 when it is not JSON (or not UTF-8), -32600 when it is JSON but no valid
// request (no method, "jsonrpc" other than "2.0", a batch), carrying the id where one
// could be read. An id must be a string or a number (one no 64-bit integer holds is
// given back as written); any other id, and an "id" member that is null, is answered
// -32600 under a null id and the request is not run.
struct LineOutcome {
  std::optional<JsonRpcRequest> request;
  JsonRpcResponse answer;  // when there is no request
};
LineOutcome read_request_line(std::string_view line);

// The id of a request line too long to be read, from what was kept of it: its first
// bytes `head` and its last bytes `tail`. Only members of the top-level object that
// come before its first nested value, or after its last one, are looked at (clients
// write "id" first or last); nullopt when it is not among them, or is neither a
// string nor a number.
std::optional<json::Value> id_of_cut_request(std::string_view head, std::string_view tail);

// One line (without its terminator) as a request: an object, or the positional array
// [jsonrpc, id, method, params?]. Throws base::Error for anything else.
JsonRpcRequest parse_request_line(std::string_view line);

// The wire form: compact JSON, members jsonrpc, id, result | error, then a line feed.
std::string response_line(const JsonRpcResponse& response);

// Writes one answer line with one write and flushes; throws base::Error when standard
// output fails.
void write_response_line(std::FILE* out, const JsonRpcResponse& response);
// The same for whole lines already written out (answers, notifications), one after
// another.
void write_lines(std::FILE* out, std::string_view lines);

// The line of a notifications/progress for `token`: `progress` so far, and `total`
// when it is known (0: not known).
std::string progress_line(const json::Value& token, double progress, std::uint64_t total);

}  // namespace server
}  // namespace zirodovodora_mcp

#pragma once

// The tool handlers of tools/call and their shared argument readers. Internal to the
// server library.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/json.h"
#include "server/policy.h"

namespace zirodovodora_mcp {

class McpServer;
struct PreparedStatement;
namespace server {
class RecordColumns;
// Writes the paths inside `warehouse` that the text of a tool result names as
// "<warehouse>/schema/table/...": an error names the table and the file within it,
// not where the server keeps its warehouse.
void relative_to_warehouse(json::Value& result, const std::string& warehouse);
}

namespace tools {

// The tool result: one text element, and isError true on failure (never false).
json::Value ok(std::string text);
json::Value fail(std::string text);
// `result` with a content item "Warning: <text>" after its answer for each warning:
// the call succeeded, and a step after its write's commit failed.
json::Value with_warnings(json::Value result, const std::vector<std::string>& warnings);

// Argument readers: a member missing or of another JSON type counts as absent.
std::string arg_string(const json::Value& args, std::string_view name, std::string_view fallback = "");
// The same read in place (a text may be megabytes): the view lasts as long as `args`.
std::string_view arg_view(const json::Value& args, std::string_view name, std::string_view fallback = "");
std::optional<std::string> arg_opt_string(const json::Value& args, std::string_view name);
// A JSON integer that fits an unsigned 64-bit value; anything else gives the fallback.
std::uint64_t arg_uint(const json::Value& args, std::string_view name, std::uint64_t fallback);
const json::Array* arg_array(const json::Value& args, std::string_view name);
bool arg_bool(const json::Value& args, std::string_view name, bool fallback);
// The numbers of an array as 32-bit floats; other elements skipped, and so is a
// number no finite 32-bit float holds (1e39 would become infinity, and every distance
// to it infinite or NaN).
std::vector<float> numbers_of(const json::Array& array);

// The catalogue of tools/list (without the extra tools).
json::Array tool_catalogue();
// The input schema of a catalogue tool, or nullptr.
const json::Value* input_schema(std::string_view name);
// The product name of the embedded query engine, as the descriptions name it.
extern const char* const kEngineProductName;

using Handler = json::Value (*)(McpServer& server, const json::Value& args, const SchemaPolicy& policy);
// The handler of a tool name, or nullptr.
Handler find_tool(std::string_view name);

json::Value execute_sql(McpServer& server, const json::Value& args, const SchemaPolicy& policy);
// execute_sql with its statement read beforehand (read again when the argument differs).
json::Value execute_prepared_sql(McpServer& server, const json::Value& args, const SchemaPolicy& policy,
                                 PreparedStatement& statement);
// execute_sql of a text taken for a read without parsing: one that writes is refused.
json::Value execute_read_sql(McpServer& server, const json::Value& args, const SchemaPolicy& policy);
json::Value create_scratch_table(McpServer& server, const json::Value& args, const SchemaPolicy& policy);
json::Value export_table(McpServer& server, const json::Value& args, const SchemaPolicy& policy);
json::Value hybrid_search(McpServer& server, const json::Value& args, const SchemaPolicy& policy);
json::Value store_memory(McpServer& server, const json::Value& args, const SchemaPolicy& policy);
json::Value recall_memory(McpServer& server, const json::Value& args, const SchemaPolicy& policy);
json::Value list_graph_tables(McpServer& server, const json::Value& args, const SchemaPolicy& policy);
json::Value graph_rag_search(McpServer& server, const json::Value& args, const SchemaPolicy& policy);
json::Value subscribe_events(McpServer& server, const json::Value& args, const SchemaPolicy& policy);
json::Value ingest_records(McpServer& server, const json::Value& args, const SchemaPolicy& policy);
// ingest_records with its records already read into columns (the stand-in in `args`).
json::Value ingest_record_columns(McpServer& server, const json::Value& args, const SchemaPolicy& policy,
                                  server::RecordColumns& records);
json::Value ingest_file(McpServer& server, const json::Value& args, const SchemaPolicy& policy);

}  // namespace tools

namespace server {

// The identity of a fused row: its id, key, or path and chunk index, else its whole
// text.
std::string fusion_row_key(const json::Value& row);
// Reciprocal rank fusion of the BM25 and the vector list (the system's one fusion,
// in single precision): one entry per row identity (the score column of each list
// left out of the identity), scored by 1/(rank + rrf_k) per list, highest first, at
// most top_k rows. A BM25 row whose "_bm25_score" is not above zero holds no query
// word and takes no rank.
std::vector<json::Value> rrf_fuse(const std::vector<json::Value>& bm25, const std::vector<json::Value>& vec,
                                  std::uint64_t top_k, std::uint64_t rrf_k);

}  // namespace server

// resources/list, resources/read, prompts/list, prompts/get.
json::Value list_resources(const McpServer& server);
json::Value read_resource(const McpServer& server, const json::Value& params);
json::Value list_resource_templates();
json::Value list_prompts();
json::Value get_prompt(const json::Value& params);
// The SQL manual resource's text.
const std::string& sql_manual_text();

}  // namespace zirodovodora_mcp

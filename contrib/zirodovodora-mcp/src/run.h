#pragma once

// The server's main body: logging, the usage text, configuration, the server state,
// the warehouse's tables, then the protocol loop over `in` and `out`.

#include <cstdio>
#include <string>
#include <vector>

namespace zirodovodora_mcp {

class McpServer;

namespace main {

// Returns when the input ends, a read or a write fails, or after the usage text.
// Throws base::Error for a configuration error of the command line.
void run(const std::vector<std::string>& args, std::FILE* in, std::FILE* out);

// The protocol loop alone: a reader thread takes lines from `in` while requests are
// handled one at a time, in order, so that notifications/cancelled reaches the
// running request.
void serve(McpServer& server, std::FILE* in, std::FILE* out);

}  // namespace main
}  // namespace zirodovodora_mcp

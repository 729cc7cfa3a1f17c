#pragma once

// Checks a tool call's arguments against the tool's own input schema before the tool
// runs, so that every tool answers a wrong call the same way: a tool error naming the
// argument and what was expected.

#include <string>
#include <string_view>
#include <variant>

#include "platform/json/json.h"

namespace zirodovodora_mcp::server {

// The arguments as the tool should read them, or the message of the first fault.
// Understood schema words: type (one name or a list), properties, required,
// additionalProperties (false refuses other names), items.type, enum, minimum,
// maximum, minLength. Normalised: a null optional argument is dropped (it counts as
// absent) and a number with an integral value where an integer is wanted becomes
// that integer. The arguments are moved out of `arguments`, not copied.
struct CheckedArguments {
  json::Value arguments;
  std::string fault;  // empty when the arguments passed
};
CheckedArguments check_arguments(std::string_view tool, const json::Value& schema, json::Value* arguments);

}  // namespace zirodovodora_mcp::server

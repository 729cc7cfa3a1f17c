#pragma once

// Per-target level filters for the log (kept out of log.h, which nearly every file
// includes). level() stays the cheap first check: the most verbose level any target
// has.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/log.h"

namespace base::log {

// A filter in the common "directives" form: comma-separated items, each a level
// ("info") or a target with a level ("zirodovodora_mcp::server=debug") or a bare
// target (all of its events). A target matches itself and the targets below it
// ("a" matches "a::b"); the longest match decides, a bare level is the default.
// Level names: off, error, warn, info, debug, trace (any letter case). Items that do
// not read are skipped; a text with no readable item gives nullopt.
struct Filter {
  Level default_level = Level::Info;
  std::vector<std::pair<std::string, Level>> targets;
};
std::optional<Filter> parse_filter(std::string_view spec);
// Replaces the level or filter in force; set_level() replaces a filter in turn.
void set_filter(Filter filter);
// Whether an event of this level and target passes.
bool enabled_for(Level l, std::string_view target);

}  // namespace base::log

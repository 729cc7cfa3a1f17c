#pragma once

// The constant a written list of numbers plans to, for a caller that reads such a
// list from a statement's tokens rather than from its tree.

#include <string_view>
#include <vector>

#include "platform/engine/logical/expr.h"

namespace engine {

// One item of a written list: the text of its Number token and whether a minus
// sign stands before it (a plus sign changes nothing).
struct WrittenNumber {
  std::string_view text;
  bool negative = false;
};

// The literal the planner makes of `[items...]` when each item is a number written
// as above (the same value, type and name); null when the planner would plan the
// list otherwise (items out of range, spellings it does not read as list numbers).
ExprPtr written_number_list(const std::vector<WrittenNumber>& items);

}  // namespace engine

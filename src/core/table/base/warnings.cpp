#include "core/table/base/warnings.h"

#include <utility>

#include <fmt/format.h>

#include "platform/base/log.h"

namespace vedirivire::core::table {

namespace {

constexpr const char* kTarget = "zirodovodora::core::table::write";

thread_local WarningScope* tl_scope = nullptr;

}  // namespace

WarningScope::WarningScope() : outer_(tl_scope) { tl_scope = this; }

WarningScope::~WarningScope() { tl_scope = outer_; }

std::vector<std::string> WarningScope::take() { return std::exchange(warnings_, {}); }

void report_warning(std::string text) {
  base::log::warn(kTarget, "{}", text);
  if (tl_scope != nullptr) tl_scope->warnings_.push_back(std::move(text));
}

std::string committed_but(std::uint64_t version, std::string_view step, std::string_view error) {
  return fmt::format("The write is committed (table version {}), but {} failed afterwards: {}", version, step, error);
}

}  // namespace vedirivire::core::table

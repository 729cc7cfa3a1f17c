#pragma once

// Warnings a call answers with beside its result: a step after a write's commit point
// that failed (the write stands, so the call answers its success). They are logged
// and kept by the innermost WarningScope of the thread that reports them; a caller
// that answers a client opens one around the call and adds what it took.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vedirivire::core::table {

class WarningScope {
 public:
  WarningScope();
  ~WarningScope();
  WarningScope(const WarningScope&) = delete;
  WarningScope& operator=(const WarningScope&) = delete;

  // The warnings reported so far, in order; the scope is empty afterwards.
  std::vector<std::string> take();

 private:
  friend void report_warning(std::string text);
  std::vector<std::string> warnings_;
  WarningScope* outer_;
};

// Logs `text` as a warning and keeps it in the thread's innermost scope, if any.
void report_warning(std::string text);

// The warning of a write committed as table version `version` whose step `step`
// failed after the commit point with `error`.
std::string committed_but(std::uint64_t version, std::string_view step, std::string_view error);

}  // namespace vedirivire::core::table

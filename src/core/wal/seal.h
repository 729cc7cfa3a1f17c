#pragma once

#include <filesystem>
#include <memory>
#include <vector>

namespace vedirivire::core::wal {

// The log files holding the records of a flush's rows, sealed when the flush took
// them: those on disk at that moment and those the writer closes behind the records
// still queued before the seal. The writer drains while the flush writes its
// segments; `files` waits for it only when the files are to be removed. Copies share
// one answer.
class WalSeal {
 public:
  WalSeal() = default;
  // Files known at once (no writer to wait for).
  explicit WalSeal(std::vector<std::filesystem::path> files);
  // Every sealed file, sorted, once the writer has closed them; throws when the
  // writer went away before it answered. Thread-safe.
  std::vector<std::filesystem::path> files() const;

 private:
  friend class Wal;
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace vedirivire::core::wal

#pragma once

// Which processes have a table's log directory open. A process that opens the table
// takes a shared lock on the log directory itself, through a descriptor it keeps open
// while it runs, and one on the file "open.lock" in it (kept for processes of earlier
// builds, which look only at the file): one lock each a process, however many
// handles; the locks go with the process, also when it is killed. Removing the lock
// file by hand does not hide a live process: its lock on the directory stays. A process alone on the log may keep acknowledged rows in
// its write buffer and log for a while, as nobody else reads the table; a process
// that opens the table while another holds it leaves the log's records to their
// writer, which commits them.

#include <filesystem>
#include <memory>

namespace vedirivire::core::table {

class LogPresence {
 public:
  // This process's lock on the log directory `dir` (made when missing), taken at the
  // first call and again when the lock file was made anew (the table dropped and made
  // again at its place); null when the file cannot be made or locked (the caller then
  // counts others as present). Without `make`, a missing directory or lock file is
  // not made: null.
  static std::shared_ptr<LogPresence> join(const std::filesystem::path& dir, bool make = true,
                                           const char* name = "open.lock");

  ~LogPresence();
  LogPresence(const LogPresence&) = delete;
  LogPresence& operator=(const LogPresence&) = delete;

  // Whether no other process holds the log directory open now. A failed test answers
  // false.
  bool alone() const;

  struct Key {
    unsigned long long dev;
    unsigned long long ino;
    bool operator==(const Key&) const = default;
  };
  struct DirLock;
  LogPresence(int fd, Key key, std::shared_ptr<DirLock> dir) : fd_(fd), key_(key), dir_(std::move(dir)) {}

 private:
  int fd_;
  Key key_;
  // This process's lock on the directory (shared by its presences there).
  std::shared_ptr<DirLock> dir_;
};

}  // namespace vedirivire::core::table

#pragma once

// Which directory a path names now. A directory removed and made again under the
// same name is another one: the inode number alone does not tell (a new directory
// often gets the freed number), with the birth time, where the file system keeps
// one, it does.

#include <cstdint>
#include <string>

namespace base {

struct DirIdentity {
  bool exists = false;
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  std::int64_t born = 0;  // nanoseconds since the epoch; 0 where unknown
  bool operator==(const DirIdentity&) const = default;
  // A short text naming the directory, empty when there is none.
  std::string text() const;
};

// The directory at `path` (links followed); `exists` is false when there is none.
DirIdentity dir_identity(const std::string& path);

}  // namespace base

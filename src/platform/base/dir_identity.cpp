#include "platform/base/dir_identity.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>

namespace base {

std::string DirIdentity::text() const {
  if (!exists) return {};
  return fmt::format("{:x}.{:x}.{:x}", dev, ino, born);
}

DirIdentity dir_identity(const std::string& path) {
  struct statx st {};
  if (::statx(AT_FDCWD, path.c_str(), 0, STATX_TYPE | STATX_INO | STATX_BTIME, &st) != 0 || !S_ISDIR(st.stx_mode)) {
    return {};
  }
  std::int64_t born = (st.stx_mask & STATX_BTIME) != 0
                          ? static_cast<std::int64_t>(st.stx_btime.tv_sec) * 1'000'000'000 + st.stx_btime.tv_nsec
                          : 0;
  return {true, (std::uint64_t{st.stx_dev_major} << 32) | st.stx_dev_minor, st.stx_ino, born};
}

}  // namespace base

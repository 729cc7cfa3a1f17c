// Files as writer outputs: appends, and runs of pieces written side by side.

#include <fcntl.h>
#include <limits.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "platform/base/file_io.h"
#include "platform/base/process.h"
#include "platform/parquet/error.h"
#include "platform/parquet/writer.h"

namespace parquet {

FileOutputStream::FileOutputStream(const std::string& path) : path_(path) {
  fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd_ < 0) {
    throw base::Error::from(base::IoError::from_errno(errno)).add_context(fmt::format("Failed to create {}", path));
  }
}

FileOutputStream::~FileOutputStream() {
  if (fd_ >= 0) ::close(fd_);  // an unclosed writer was abandoned; its file is incomplete anyway
}

void FileOutputStream::write(const uint8_t* data, size_t n) {
  if (n >= (1u << 20)) {
    // Large pieces (whole column chunks) go out as they are, without a copy.
    flush();
    std::span<const uint8_t> piece(data, n);
    write_at(std::span<const std::span<const uint8_t>>(&piece, 1), position_);
    position_ += static_cast<int64_t>(n);
    return;
  }
  position_ += static_cast<int64_t>(n);
  buffer_.insert(buffer_.end(), data, data + n);
  if (buffer_.size() >= (1u << 20)) flush();
}

void FileOutputStream::write_at(std::span<const std::span<const uint8_t>> pieces, int64_t offset) {
  std::vector<iovec> iov;
  size_t next = 0;   // first piece not yet wholly in `iov`
  size_t taken = 0;  // bytes of pieces[next] already in `iov` or written
  for (;;) {
    // At most base::kMaxWriteBytes per call: a large piece goes out in parts.
    size_t batch = 0;
    for (const auto& v : iov) batch += v.iov_len;
    while (iov.size() < IOV_MAX && next < pieces.size() && batch < base::kMaxWriteBytes) {
      size_t len = std::min(pieces[next].size() - taken, base::kMaxWriteBytes - batch);
      if (len > 0) iov.push_back({const_cast<uint8_t*>(pieces[next].data()) + taken, len});
      batch += len;
      taken += len;
      if (taken == pieces[next].size()) {
        ++next;
        taken = 0;
      }
    }
    if (iov.empty()) break;
    ssize_t w = ::pwritev(fd_, iov.data(), static_cast<int>(iov.size()), offset);
    if (w < 0) {
      if (errno == EINTR) continue;
      throw base::Error::from(base::IoError::from_errno(errno)).add_context(fmt::format("Failed to write {}", path_));
    }
    offset += w;
    // Drop what was written; a partly written piece stays with its rest.
    size_t left = static_cast<size_t>(w);
    size_t k = 0;
    while (k < iov.size() && left >= iov[k].iov_len) left -= iov[k++].iov_len;
    iov.erase(iov.begin(), iov.begin() + static_cast<ptrdiff_t>(k));
    if (left > 0) {
      iov.front().iov_base = static_cast<uint8_t*>(iov.front().iov_base) + left;
      iov.front().iov_len -= left;
    }
  }
}

void FileOutputStream::write_runs(const std::vector<std::vector<std::span<const uint8_t>>>& runs) {
  flush();
  std::vector<int64_t> at(runs.size());
  int64_t total = 0;
  for (size_t r = 0; r < runs.size(); ++r) {
    at[r] = position_ + total;
    for (const auto& piece : runs[r]) total += static_cast<int64_t>(piece.size());
  }
  // Copying into the page cache is most of a large write's cost: runs of several
  // mebibytes are written by several threads at once.
  const size_t threads =
      total < (8 << 20) ? 1 : std::min(runs.size(), base::process::available_parallelism().value_or(1));
  std::atomic<size_t> next{0};
  std::vector<std::exception_ptr> failures(runs.size());
  auto work = [&] {
    for (size_t r; (r = next.fetch_add(1)) < runs.size();) {
      try {
        write_at(runs[r], at[r]);
      } catch (...) {
        failures[r] = std::current_exception();
      }
    }
  };
  {
    std::vector<std::jthread> helpers;
    for (size_t t = 1; t < threads; ++t) helpers.emplace_back(work);
    work();
  }
  for (auto& f : failures) {
    if (f) std::rethrow_exception(f);
  }
  position_ += total;
}

void FileOutputStream::flush() {
  if (buffer_.empty()) return;
  std::span<const uint8_t> piece(buffer_.data(), buffer_.size());
  write_at(std::span<const std::span<const uint8_t>>(&piece, 1), position_ - static_cast<int64_t>(buffer_.size()));
  buffer_.clear();
}

void FileOutputStream::close() {
  if (fd_ < 0) return;
  flush();
  int rc = ::close(fd_);
  fd_ = -1;
  if (rc != 0) throw base::Error::from(base::IoError::from_errno(errno)).add_context(fmt::format("Failed to close {}", path_));
}

void OutputStream::write_runs(const std::vector<std::vector<std::span<const uint8_t>>>& runs) {
  for (const auto& run : runs) {
    for (const auto& piece : run) write(piece.data(), piece.size());
  }
}

}  // namespace parquet

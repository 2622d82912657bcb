/*
 * Implements the POSIX helpers: the offset reads and writes loop until the whole range is done,
 * and UniqueFd closes whatever descriptor it held before taking another.
 */
#include "base/posix.hpp"

#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace zavo::base {

std::string os_error_text(int code) {
  return std::system_category().message(code) + " (os error " + std::to_string(code) + ")";
}

int read_all_at(int fd, std::uint64_t offset, void* out, std::size_t size) {
  auto* to = static_cast<std::uint8_t*>(out);
  for (std::size_t done = 0; done < size;) {
    // pread leaves the file position alone, so the offset is advanced by hand after each partial
    // read.
    const ssize_t n = ::pread(fd, to + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return kEndOfFile;
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

int write_all_at(int fd, std::uint64_t offset, const void* data, std::size_t size) {
  const auto* from = static_cast<const std::uint8_t*>(data);
  for (std::size_t done = 0; done < size;) {
    const ssize_t n = ::pwrite(fd, from + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    // A write of zero bytes would otherwise loop forever.
    if (n == 0) return EIO;
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

void UniqueFd::reset(int fd) {
  // Closes the old descriptor before storing the new one.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

}  // namespace zavo::base

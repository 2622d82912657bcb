#pragma once
// Small POSIX helpers every module may use: an owning file descriptor, whole reads and writes at an offset,
// which file a descriptor is open on, and the system's error texts.
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

namespace zavo::base {

// "{strerror(code)} (os error {code})", the form every system failure is reported in.
std::string os_error_text(int code);

// The text for something that is not a regular file where only one will do (a FIFO, a device, a socket).
inline constexpr const char* kNotARegularFile = "not a regular file";

// Which file an open descriptor or a name holds: its device and inode.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool operator==(const FileIdentity&) const = default;
};

// The identity of the file a stat (fstat, fstatat) describes.
inline FileIdentity identity_of(const struct stat& st) {
  return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

// Reads exactly `size` bytes at `offset`, going on after interrupted and short reads: 0, the failure's
// errno, or kEndOfFile when the file ends first.
constexpr int kEndOfFile = -1;
int read_all_at(int fd, std::uint64_t offset, void* out, std::size_t size);
// Writes all `size` bytes at `offset`, going on after interrupted and short writes: 0 or the failure's errno
// (EIO when the system writes nothing and reports nothing).
int write_all_at(int fd, std::uint64_t offset, const void* data, std::size_t size);

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset(int fd = -1);
  // Gives up ownership.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

}  // namespace zavo::base

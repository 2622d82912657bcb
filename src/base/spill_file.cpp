#include "base/spill_file.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zavo::base {

std::unique_ptr<SpillFile> SpillFile::open(const std::filesystem::path& dir) {
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) {
    // A file system without unnamed files: a fresh name, removed at once.
    std::string path = (dir / ".zavo-spill-XXXXXX").string();
    fd = ::mkostemp(path.data(), O_CLOEXEC);
    if (fd >= 0) ::unlink(path.c_str());
  }
  if (fd < 0) return nullptr;
  return std::make_unique<SpillFile>(fd);
}

std::unique_ptr<SpillFile> SpillFile::open_in_temp() {
  std::error_code no_temp;
  const auto temp = std::filesystem::temp_directory_path(no_temp);
  if (no_temp) return nullptr;
  return open(temp);
}

SpillFile::~SpillFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<void, std::string> SpillFile::write(std::uint64_t offset, const std::uint8_t* data, std::size_t size) {
  for (std::size_t done = 0; done < size;) {
    const ssize_t n = ::pwrite(fd_, data + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(std::string(std::strerror(errno)));
    if (n == 0) return std::unexpected(std::string("nothing could be written"));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

std::expected<void, std::string> SpillFile::read(std::uint64_t offset, std::uint8_t* out, std::size_t size) const {
  for (std::size_t done = 0; done < size;) {
    const ssize_t n = ::pread(fd_, out + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(std::string(std::strerror(errno)));
    if (n == 0) return std::unexpected(std::string("the temporary file ends early"));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace zavo::base

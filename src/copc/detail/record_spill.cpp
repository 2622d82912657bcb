#include "copc/detail/record_spill.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>


namespace zavo::copc::detail {

std::unique_ptr<RecordSpill> RecordSpill::open(const std::filesystem::path& dir, std::uint64_t budget) {
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) {
    // A file system without unnamed files: a fresh name, removed at once.
    std::string path = (dir / ".zavo-records-XXXXXX").string();
    fd = ::mkostemp(path.data(), O_CLOEXEC);
    if (fd >= 0) ::unlink(path.c_str());
  }
  if (fd < 0) return nullptr;
  return std::make_unique<RecordSpill>(fd, budget);
}

RecordSpill::RecordSpill(int fd, std::uint64_t budget) : fd_(fd), budget_(budget) {}

RecordSpill::~RecordSpill() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<std::uint64_t> RecordSpill::write(const std::uint8_t* data, std::size_t size) {
  if (broken_.load()) return std::nullopt;
  const std::uint64_t offset = end_.fetch_add(size);
  for (std::size_t done = 0; done < size;) {
    const ssize_t n = ::pwrite(fd_, data + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      broken_ = true;  // a full disk, say: what is left stays in memory
      return std::nullopt;
    }
    done += static_cast<std::size_t>(n);
  }
  return offset;
}

std::expected<void, std::string> RecordSpill::read(std::uint64_t offset, std::uint8_t* out, std::size_t size) const {
  for (std::size_t done = 0; done < size;) {
    const ssize_t n = ::pread(fd_, out + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(std::string(std::strerror(errno)));
    if (n == 0) return std::unexpected(std::string("the temporary file ends early"));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace zavo::copc::detail

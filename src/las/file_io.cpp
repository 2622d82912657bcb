/*
 * POSIX-backed file access for the LAS readers and writers. FileReader opens only regular files,
 * records their size and identity, and reads through a position-tagged buffer that serves repeated
 * small reads, while read_at reads at an offset without touching the position or buffer.
 * FileWriter keeps one buffer of pending bytes starting at buffer_start_ and writes it with
 * positional writes on flush, seek, close or when a write would overflow it. Both own their
 * descriptor, move it out leaving -1, and close it on destruction.
 */
#include "las/file_io.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/posix.hpp"

namespace zavo::io {

static_assert(std::endian::native == std::endian::little, "little-endian machines only");

IoError os_error(int code) { return {base::os_error_text(code), code}; }

IoError unexpected_eof() { return {"failed to fill whole buffer", 0}; }

IoError not_regular_file() {
  return {base::kNotARegularFile, 0};
}

// ---- FileReader ----

FileReader::FileReader(int fd, std::uint64_t size, base::FileIdentity identity, std::size_t buffer_size)
    : fd_(fd), size_(size), identity_(identity), buffer_(std::max<std::size_t>(buffer_size, 1)) {}

IoResult<FileReader> FileReader::open(const std::filesystem::path& path, std::size_t buffer_size) {
  // Without O_NONBLOCK, opening a FIFO waits for a writer where no cancel reaches it.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return std::unexpected(os_error(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return std::unexpected(os_error(err));
  }
  if (S_ISDIR(st.st_mode)) {
    ::close(fd);
    return std::unexpected(os_error(EISDIR));
  }
  // Only a regular file has the size and the random access the readers rely on; a FIFO or a device may
  // never end (/dev/zero) or never deliver.
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected(not_regular_file());
  }
  // Once the file is known to be regular the descriptor goes back to blocking mode; a failing
  // fcntl is ignored.
  if (const int flags = ::fcntl(fd, F_GETFL); flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return FileReader(fd, static_cast<std::uint64_t>(st.st_size), base::identity_of(st), buffer_size);
}

FileReader::FileReader(FileReader&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      size_(other.size_),
      identity_(other.identity_),
      position_(other.position_),
      buffer_(std::move(other.buffer_)),
      buffer_start_(other.buffer_start_),
      buffer_len_(std::exchange(other.buffer_len_, 0)) {}

FileReader& FileReader::operator=(FileReader&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    size_ = other.size_;
    identity_ = other.identity_;
    position_ = other.position_;
    buffer_ = std::move(other.buffer_);
    buffer_start_ = other.buffer_start_;
    buffer_len_ = std::exchange(other.buffer_len_, 0);
  }
  return *this;
}

FileReader::~FileReader() {
  if (fd_ >= 0) ::close(fd_);
}

IoResult<std::size_t> FileReader::read_some(void* dst, std::size_t size) {
  auto* out = static_cast<std::uint8_t*>(dst);
  // Serve from the buffer when the position lies inside it.
  if (position_ >= buffer_start_ && position_ < buffer_start_ + buffer_len_) {
    std::size_t at = static_cast<std::size_t>(position_ - buffer_start_);
    // A hit copies only up to the buffer's end, so a read spanning that end returns fewer bytes
    // than asked; read_exact loops over this.
    std::size_t n = std::min(size, buffer_len_ - at);
    std::memcpy(out, buffer_.data() + at, n);
    position_ += n;
    return n;
  }
  if (size == 0) return 0;
  // Large reads bypass the buffer.
  if (size >= buffer_.size()) {
    for (;;) {
      ssize_t got = ::pread(fd_, out, size, static_cast<off_t>(position_));
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return std::unexpected(os_error(errno));
      position_ += static_cast<std::uint64_t>(got);
      return static_cast<std::size_t>(got);
    }
  }
  ssize_t got;
  do {
    got = ::pread(fd_, buffer_.data(), buffer_.size(), static_cast<off_t>(position_));
  } while (got < 0 && errno == EINTR);
  if (got < 0) return std::unexpected(os_error(errno));
  // The buffer now tags its bytes with the position they came from; 0 bytes marks end of file.
  buffer_start_ = position_;
  buffer_len_ = static_cast<std::size_t>(got);
  if (buffer_len_ == 0) return 0;
  std::size_t n = std::min(size, buffer_len_);
  std::memcpy(out, buffer_.data(), n);
  position_ += n;
  return n;
}

IoResult<void> FileReader::read_exact(void* dst, std::size_t size) {
  auto* out = static_cast<std::uint8_t*>(dst);
  while (size > 0) {
    auto got = read_some(out, size);
    if (!got) return std::unexpected(got.error());
    // A zero-byte read means the file ended before size bytes arrived; bytes already copied stay
    // in dst and the position has moved past them.
    if (*got == 0) return std::unexpected(unexpected_eof());
    out += *got;
    size -= *got;
  }
  return {};
}

IoResult<void> FileReader::read_at(std::uint64_t offset, void* dst, std::size_t size) const {
  const int failed = base::read_all_at(fd_, offset, dst, size);
  if (failed == base::kEndOfFile) return std::unexpected(unexpected_eof());
  if (failed != 0) return std::unexpected(os_error(failed));
  return {};
}

IoResult<void> FileReader::seek(std::uint64_t offset) {
  // Only the position moves; the buffer is kept and serves again if the new position falls inside
  // it.
  if (offset > static_cast<std::uint64_t>(INT64_MAX)) return std::unexpected(os_error(EINVAL));
  position_ = offset;
  return {};
}

// ---- FileWriter ----

FileWriter::FileWriter(int fd, std::size_t buffer_size) : fd_(fd), buffer_(std::max<std::size_t>(buffer_size, 1)) {}

IoResult<FileWriter> FileWriter::create(const std::filesystem::path& path, std::size_t buffer_size) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(os_error(errno));
  return FileWriter(fd, buffer_size);
}

FileWriter::FileWriter(FileWriter&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      position_(other.position_),
      buffer_(std::move(other.buffer_)),
      buffer_start_(other.buffer_start_),
      buffer_len_(std::exchange(other.buffer_len_, 0)) {}

FileWriter& FileWriter::operator=(FileWriter&& other) noexcept {
  if (this != &other) {
    (void)close();
    fd_ = std::exchange(other.fd_, -1);
    position_ = other.position_;
    buffer_ = std::move(other.buffer_);
    buffer_start_ = other.buffer_start_;
    buffer_len_ = std::exchange(other.buffer_len_, 0);
  }
  return *this;
}

FileWriter::~FileWriter() { (void)close(); }

IoResult<void> FileWriter::flush() {
  if (const int failed = base::write_all_at(fd_, buffer_start_, buffer_.data(), buffer_len_); failed != 0)
    return std::unexpected(os_error(failed));
  buffer_len_ = 0;
  buffer_start_ = position_;
  return {};
}

IoResult<void> FileWriter::write(const void* src, std::size_t size) {
  if (fd_ < 0) return std::unexpected(os_error(EBADF));
  const auto* in = static_cast<const std::uint8_t*>(src);
  // An empty buffer is re-anchored at the position, so bytes appended after a seek or large write
  // are flushed to the right offset.
  if (buffer_len_ == 0) buffer_start_ = position_;
  // With a 4096-byte buffer holding 4000 bytes, a 200-byte write flushes the 4000 and is then
  // buffered; a 5000-byte write flushes and then goes straight to the file.
  if (buffer_len_ + size > buffer_.size()) {
    if (auto r = flush(); !r) return r;
    if (size >= buffer_.size()) {
      if (const int failed = base::write_all_at(fd_, position_, in, size); failed != 0)
        return std::unexpected(os_error(failed));
      position_ += size;
      buffer_start_ = position_;
      return {};
    }
  }
  std::memcpy(buffer_.data() + buffer_len_, in, size);
  buffer_len_ += size;
  position_ += size;
  return {};
}

IoResult<void> FileWriter::seek(std::uint64_t offset) {
  if (fd_ < 0) return std::unexpected(os_error(EBADF));
  if (offset > static_cast<std::uint64_t>(INT64_MAX)) return std::unexpected(os_error(EINVAL));
  // Pending bytes are written at their own offset before the position moves, so they are not lost
  // or misplaced.
  if (auto r = flush(); !r) return r;
  position_ = offset;
  buffer_start_ = offset;
  return {};
}

IoResult<void> FileWriter::close() {
  if (fd_ < 0) return {};
  auto flushed = flush();
  // The descriptor is closed and marked -1 even when the flush failed, and a flush error takes
  // precedence over a close error; a later close returns success at once.
  int rc = ::close(fd_);
  int err = errno;
  fd_ = -1;
  if (!flushed) return flushed;
  if (rc != 0) return std::unexpected(os_error(err));
  return {};
}

}  // namespace zavo::io

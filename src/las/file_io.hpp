#pragma once
// Plain file input and output with the system's own error texts ("{} (os error {})").
// Every layer that touches files goes through these two classes, so that an I/O failure reads
// the same wherever it surfaces.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "base/posix.hpp"

namespace zavo::io {

struct IoError {
  std::string message;  // "No such file or directory (os error 2)", or "failed to fill whole buffer"
  int code = 0;         // errno, 0 when the failure is not the system's
};

template <class T>
using IoResult = std::expected<T, IoError>;

// "{strerror(code)} (os error {code})".
IoError os_error(int code);
// The error of a read that ended before the requested bytes were there.
IoError unexpected_eof();
// The error of opening for reading something that is not a regular file (a FIFO, a device, a socket).
IoError not_regular_file();

// Buffered reader over a regular file, with random access.
class FileReader {
 public:
  static IoResult<FileReader> open(const std::filesystem::path& path, std::size_t buffer_size = 1 << 16);
  FileReader(FileReader&& other) noexcept;
  FileReader& operator=(FileReader&& other) noexcept;
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;
  ~FileReader();

  // Exactly `size` bytes, or unexpected_eof() when the file ends first.
  IoResult<void> read_exact(void* dst, std::size_t size);
  // Up to `size` bytes; 0 at the end of the file.
  IoResult<std::size_t> read_some(void* dst, std::size_t size);
  // Reads exactly `size` bytes at `offset` without moving the stream position.
  IoResult<void> read_at(std::uint64_t offset, void* dst, std::size_t size) const;
  IoResult<void> seek(std::uint64_t offset);
  std::uint64_t tell() const { return position_; }
  std::uint64_t size() const { return size_; }
  // Which file this reader is open on.
  base::FileIdentity identity() const { return identity_; }

 private:
  FileReader(int fd, std::uint64_t size, base::FileIdentity identity, std::size_t buffer_size);
  int fd_ = -1;
  std::uint64_t size_ = 0;
  base::FileIdentity identity_;
  std::uint64_t position_ = 0;      // logical position of the next byte handed out
  std::vector<std::uint8_t> buffer_;
  std::uint64_t buffer_start_ = 0;  // file offset of buffer_[0]
  std::size_t buffer_len_ = 0;
};

// Buffered writer with seek support. Bytes reach the file at flush(), close() or when the buffer fills.
class FileWriter {
 public:
  // Creates the file, or truncates it when it exists.
  static IoResult<FileWriter> create(const std::filesystem::path& path, std::size_t buffer_size = 1 << 16);
  FileWriter(FileWriter&& other) noexcept;
  FileWriter& operator=(FileWriter&& other) noexcept;
  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;
  // Flushes what is buffered; failures at this point are lost, so call close() to see them.
  ~FileWriter();

  IoResult<void> write(const void* src, std::size_t size);
  IoResult<void> write(std::span<const std::uint8_t> bytes) { return write(bytes.data(), bytes.size()); }
  IoResult<void> seek(std::uint64_t offset);
  std::uint64_t tell() const { return position_; }
  IoResult<void> flush();
  IoResult<void> close();
  bool is_open() const { return fd_ >= 0; }

 private:
  FileWriter(int fd, std::size_t buffer_size);
  int fd_ = -1;
  std::uint64_t position_ = 0;      // logical position where the next byte goes
  std::vector<std::uint8_t> buffer_;
  std::uint64_t buffer_start_ = 0;  // file offset of buffer_[0]
  std::size_t buffer_len_ = 0;
};

// Little-endian loads and stores for record parsing.
template <class T>
inline T load_le(const std::uint8_t* p) {
  T value;
  __builtin_memcpy(&value, p, sizeof(T));
  return value;  // this code base targets little-endian machines only
}
template <class T>
inline void store_le(std::uint8_t* p, T value) {
  __builtin_memcpy(p, &value, sizeof(T));
}

}  // namespace zavo::io

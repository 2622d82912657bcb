#pragma once
// Room on disk for data that would take too much memory while it waits: an unnamed file in a folder (the
// system's temporary folder, TMPDIR else /tmp, unless told otherwise), gone when it is closed and with the
// process whatever way that ends. Written and read at offsets, from any thread.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "base/posix.hpp"

namespace zavo::base {

class SpillFile {
 public:
  // Null when no file can be made there.
  static std::unique_ptr<SpillFile> open(const std::filesystem::path& dir);
  static std::unique_ptr<SpillFile> open_in_temp();
  // Over an open file, which it owns.
  explicit SpillFile(int fd) : fd_(fd) {}

  // The system's message on failure (a full disk, say).
  std::expected<void, std::string> write(std::uint64_t offset, const std::uint8_t* data, std::size_t size);
  std::expected<void, std::string> read(std::uint64_t offset, std::uint8_t* out, std::size_t size) const;

 private:
  UniqueFd fd_;
};

}  // namespace zavo::base

/*
 * Makes a read-write file in a folder that has no name, or loses its name at once, and wraps its
 * descriptor. Reads and writes go to offsets through the positional helpers and turn their error
 * codes into the system's message.
 */
#include "base/spill_file.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>


namespace zavo::base {

std::unique_ptr<SpillFile> SpillFile::open(const std::filesystem::path& dir) {
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) {
    // A file system without unnamed files: a fresh name, removed at once.
    std::string path = (dir / ".zavo-spill-XXXXXX").string();
    // mkostemp fills in the trailing X's of the buffer itself, which is why the path is held in a
    // mutable string.
    fd = ::mkostemp(path.data(), O_CLOEXEC);
    // Once unlinked, the file lives only through this descriptor. If creation fails, fd stays
    // negative and open answers null.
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

std::expected<void, std::string> SpillFile::write(std::uint64_t offset, const std::uint8_t* data, std::size_t size) {
  if (const int failed = write_all_at(fd_.get(), offset, data, size); failed != 0)
    return std::unexpected(os_error_text(failed));
  return {};
}

std::expected<void, std::string> SpillFile::read(std::uint64_t offset, std::uint8_t* out, std::size_t size) const {
  const int failed = read_all_at(fd_.get(), offset, out, size);
  // A read past the data written so far is reported as an early end, not as a system error.
  if (failed == kEndOfFile) return std::unexpected(std::string("the temporary file ends early"));
  if (failed != 0) return std::unexpected(os_error_text(failed));
  return {};
}

}  // namespace zavo::base

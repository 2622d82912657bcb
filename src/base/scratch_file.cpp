#include "base/scratch_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>
#include <utility>

#include "base/random.hpp"

namespace zavo::base {
namespace {

std::string os_error_text(int code) {
  return std::system_category().message(code) + " (os error " + std::to_string(code) + ")";
}

std::string random_hex(std::size_t digits) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(digits, '0');
  for (char& c : out) c = kDigits[random_index(16)];
  return out;
}

// The file a symbolic link names (the link's own path when it cannot be resolved); any other path as given.
std::filesystem::path resolved(const std::filesystem::path& destination) {
  std::error_code ec;
  if (!std::filesystem::is_symlink(destination, ec)) return destination;
  auto target = std::filesystem::weakly_canonical(destination, ec);
  return ec ? destination : target;
}

}  // namespace

std::expected<ScratchFile, std::string> ScratchFile::create(const std::filesystem::path& destination,
                                                            std::string_view ending) {
  const auto target = resolved(destination);
  const std::string prefix = target.filename().native() + ".";
  int error = EEXIST;
  // A clash with an existing name (vanishingly rare with 64 random bits) draws a new name.
  for (int attempt = 0; attempt < 16 && error == EEXIST; ++attempt) {
    auto path = target.parent_path() / (prefix + random_hex(16) + std::string(ending));
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd >= 0) {
      ::close(fd);
      return ScratchFile(std::move(path), target);
    }
    error = errno;
  }
  return std::unexpected(os_error_text(error));
}

ScratchFile::ScratchFile(std::filesystem::path path, std::filesystem::path destination)
    : path_(std::move(path)), destination_(std::move(destination)) {}

ScratchFile::ScratchFile(ScratchFile&& other) noexcept
    : path_(std::exchange(other.path_, {})), destination_(std::move(other.destination_)) {}

ScratchFile& ScratchFile::operator=(ScratchFile&& other) noexcept {
  if (this != &other) {
    remove();
    path_ = std::exchange(other.path_, {});
    destination_ = std::move(other.destination_);
  }
  return *this;
}

ScratchFile::~ScratchFile() {
  remove();
}

void ScratchFile::remove() noexcept {
  if (path_.empty()) return;
  (void)::unlink(path_.c_str());
  path_.clear();
}

std::expected<void, std::string> ScratchFile::commit() {
  if (std::rename(path_.c_str(), destination_.c_str()) != 0) return std::unexpected(os_error_text(errno));
  path_.clear();
  return {};
}

}  // namespace zavo::base

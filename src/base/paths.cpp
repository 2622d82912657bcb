#include "base/paths.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

namespace zavo::base {
namespace {

// The system's own limit on the links one path name may pass through.
constexpr int kMaxLinks = 40;

}  // namespace

bool path_exists(const std::filesystem::path& path) {
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  return !ec && std::filesystem::exists(status);
}

bool same_file(const std::filesystem::path& a, const std::filesystem::path& b) {
  std::error_code ec;
  const bool same = std::filesystem::equivalent(a, b, ec);
  return !ec && same;
}

std::expected<std::filesystem::path, std::string> link_target(const std::filesystem::path& path) {
  std::filesystem::path current = path;
  for (int links = 0;; ++links) {
    struct stat st {};
    if (::lstat(current.c_str(), &st) != 0) {
      if (errno == ENOENT) return current;  // nothing there yet: the name a new file takes
      return std::unexpected(os_error_text(errno));
    }
    if (!S_ISLNK(st.st_mode)) return current;
    if (links == kMaxLinks) return std::unexpected(os_error_text(ELOOP));
    std::error_code ec;
    std::filesystem::path next = std::filesystem::read_symlink(current, ec);
    if (ec) return std::unexpected(os_error_text(ec.value()));
    // Joined, never normalised: "../" after a folder that is itself a link is the system's to resolve.
    current = next.is_absolute() ? std::move(next) : current.parent_path() / next;
  }
}

}  // namespace zavo::base

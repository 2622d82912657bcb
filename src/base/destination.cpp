#include "base/destination.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

namespace zavo::base {
namespace {

// The system's own limit on the links one path name may pass through.
constexpr int kMaxLinks = 40;

std::unexpected<std::string> os_failure(int code) {
  return std::unexpected(os_error_text(code));
}

// A path descriptor of `folder` (the current folder when empty), looked up from `at`.
std::expected<std::shared_ptr<UniqueFd>, int> open_folder(int at, const std::filesystem::path& folder) {
  const int fd = ::openat(at, folder.empty() ? "." : folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  return std::make_shared<UniqueFd>(fd);
}

std::expected<std::string, int> read_link(int folder, const std::string& name) {
  char target[PATH_MAX];
  const ssize_t n = ::readlinkat(folder, name.c_str(), target, sizeof target);
  if (n < 0) return std::unexpected(errno);
  // A target that fills the buffer may be cut short; the system follows none that long either.
  if (static_cast<std::size_t>(n) >= sizeof target) return std::unexpected(ENAMETOOLONG);
  return std::string(target, static_cast<std::size_t>(n));
}

// A final name that is a folder's whatever the folder holds.
bool names_a_folder(const std::string& name) {
  return name.empty() || name == "." || name == "..";
}

}  // namespace

std::expected<Destination, std::string> Destination::decide(const std::filesystem::path& path,
                                                            std::optional<FileIdentity> kept) {
  auto folder = open_folder(AT_FDCWD, path.parent_path());
  if (!folder) return os_failure(folder.error());
  std::string name = path.filename().native();
  std::filesystem::path shown = path;
  for (int links = 0;; ++links) {
    if (names_a_folder(name)) return os_failure(EISDIR);
    struct stat st {};
    if (::fstatat((*folder)->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) break;  // nothing there yet: the name a new file takes
      return os_failure(errno);
    }
    if (!S_ISLNK(st.st_mode)) break;
    if (links == kMaxLinks) return os_failure(ELOOP);
    auto target = read_link((*folder)->get(), name);
    if (!target && target.error() == EINVAL) continue;  // no longer a link: looked at again
    if (!target) return os_failure(target.error());
    const std::filesystem::path next(*target);
    // A relative target counts from the folder of its link, whatever that folder is called by now.
    auto next_folder = open_folder(next.is_absolute() ? AT_FDCWD : (*folder)->get(), next.parent_path());
    if (!next_folder) return os_failure(next_folder.error());
    shown = next.is_absolute() ? next : shown.parent_path() / next;
    folder = std::move(next_folder);
    name = next.filename().native();
  }
  return Destination(std::move(*folder), std::move(name), std::move(shown), kept);
}

bool Destination::holds_kept() const {
  struct stat st {};
  if (!kept_ || ::fstatat(folder(), name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  return identity_of(st) == *kept_;
}

std::expected<std::optional<mode_t>, std::string> Destination::replaceable() const {
  struct stat st {};
  if (::fstatat(folder(), name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return std::optional<mode_t>{};
    return os_failure(errno);
  }
  if (S_ISLNK(st.st_mode))
    return std::unexpected(path_.string() + " changed into a symbolic link while the job ran");
  if (S_ISDIR(st.st_mode)) return os_failure(EISDIR);
  // A FIFO or a device is no file to replace: it stays what it is.
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::string(kNotARegularFile));
  if (kept_ == identity_of(st)) return std::unexpected(path_.string() + " now names the job's input file");
  // Replacing a file its owner may not write would defeat that protection.
  if (::faccessat(folder(), name_.c_str(), W_OK, AT_EACCESS) != 0) return os_failure(errno);
  return std::optional<mode_t>{st.st_mode & 0777};
}

}  // namespace zavo::base

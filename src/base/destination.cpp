#include "base/destination.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <vector>

namespace zavo::base {
namespace {

// The system's own limit on the links one path may pass through.
constexpr int kMaxLinks = 40;

std::unexpected<std::string> os_failure(int code) {
  return std::unexpected(os_error_text(code));
}

// Puts the names of `path` on top of `names`, a stack whose top is the next name to walk. A path that ends
// in "/" ends in an empty name, a folder's.
void push_names(const std::string& path, std::vector<std::string>& names) {
  std::vector<std::string> forward;
  std::size_t at = path.find_first_not_of('/');
  if (at == std::string::npos) at = path.size();
  for (;;) {
    const std::size_t end = path.find('/', at);
    forward.push_back(path.substr(at, end == std::string::npos ? std::string::npos : end - at));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  names.insert(names.end(), forward.rbegin(), forward.rend());
}

std::expected<std::shared_ptr<UniqueFd>, int> open_folder(int at, const char* name) {
  const int fd = ::openat(at, name, O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  return std::make_shared<UniqueFd>(fd);
}

// A link in a sticky folder that others may write is followed only when the folder's owner or this process
// made it: another user may plant links there, never replace ours.
std::expected<bool, int> may_follow(int folder, const struct stat& link) {
  struct stat st {};
  if (::fstat(folder, &st) != 0) return std::unexpected(errno);
  if ((st.st_mode & (S_ISVTX | S_IWOTH)) != (S_ISVTX | S_IWOTH)) return true;
  return link.st_uid == st.st_uid || link.st_uid == ::geteuid();
}

// The target of the link `fd` is open on (O_PATH | O_NOFOLLOW): the one that was looked at, whatever its
// name holds by now.
std::expected<std::string, int> read_link(int fd) {
  char target[PATH_MAX];
  const ssize_t n = ::readlinkat(fd, "", target, sizeof target);
  if (n < 0) return std::unexpected(errno);
  // A target that fills the buffer may be cut short; the system follows none that long either.
  if (static_cast<std::size_t>(n) >= sizeof target) return std::unexpected(ENAMETOOLONG);
  if (n == 0) return std::unexpected(ENOENT);  // as the system takes an empty target
  return std::string(target, static_cast<std::size_t>(n));
}

}  // namespace

std::expected<Destination, std::string> Destination::decide(const std::filesystem::path& path,
                                                            std::optional<FileIdentity> kept) {
  const std::string& text = path.native();
  auto folder = open_folder(AT_FDCWD, text.starts_with('/') ? "/" : ".");
  if (!folder) return os_failure(folder.error());
  std::vector<std::string> names;
  push_names(text, names);
  std::filesystem::path shown = path;
  for (int links = 0;;) {
    std::string name = std::move(names.back());
    names.pop_back();
    const bool last = names.empty();
    if (name.empty() || name == "." || name == "..") {
      if (last) return os_failure(EISDIR);  // whatever the folder holds, the name is a folder's
      if (name.empty() || name == ".") continue;
    }
    // A folder on the way is opened as one, which mounts it where it is mounted on demand (autofs); anything
    // else, a link above all, is opened without following, so that what is judged below is what the name
    // held when it was opened.
    int fd = -1;
    if (!last) {
      fd = ::openat((*folder)->get(), name.c_str(), O_PATH | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC);
      if (fd >= 0) {
        *folder = std::make_shared<UniqueFd>(fd);
        continue;
      }
      if (errno != ENOTDIR) return os_failure(errno);
    }
    fd = ::openat((*folder)->get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ENOENT && last) return Destination(std::move(*folder), std::move(name), shown, kept);
      return os_failure(errno);
    }
    auto opened = std::make_shared<UniqueFd>(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) return os_failure(errno);
    if (S_ISLNK(st.st_mode)) {
      auto allowed = may_follow((*folder)->get(), st);
      if (!allowed) return os_failure(allowed.error());
      if (!*allowed) return os_failure(EACCES);
      if (++links > kMaxLinks) return os_failure(ELOOP);
      auto target = read_link(fd);
      if (!target) return os_failure(target.error());
      if (target->starts_with('/')) {
        folder = open_folder(AT_FDCWD, "/");
        if (!folder) return os_failure(folder.error());
      }
      if (last)
        shown = target->starts_with('/') ? std::filesystem::path(*target) : shown.parent_path() / *target;
      push_names(*target, names);
      continue;
    }
    // What the final name holds is judged when it is to be replaced.
    if (last) return Destination(std::move(*folder), std::move(name), shown, kept);
    if (!S_ISDIR(st.st_mode)) return os_failure(ENOTDIR);
    *folder = std::move(opened);
  }
}

std::expected<void, std::string> Destination::folder_writable() const {
  if (::faccessat(folder(), ".", W_OK | X_OK, AT_EACCESS) != 0) return os_failure(errno);
  return {};
}

bool Destination::holds_kept() const {
  struct stat st {};
  if (!kept_ || ::fstatat(folder(), name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  return identity_of(st) == *kept_;
}

std::expected<std::optional<mode_t>, std::string> Destination::replaceable(const std::string& name) const {
  struct stat st {};
  if (::fstatat(folder(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return std::optional<mode_t>{};
    return os_failure(errno);
  }
  if (S_ISLNK(st.st_mode))
    return std::unexpected(path_.string() + " changed into a symbolic link while the job ran");
  if (S_ISDIR(st.st_mode)) return os_failure(EISDIR);
  // A FIFO or a device is no file to replace: it stays what it is.
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::string(kNotARegularFile));
  if (kept_ == identity_of(st)) return std::unexpected(path_.string() + " now names the job's input file");
  // Replacing a file this process may not write would defeat that protection. Not following: a name that
  // became a link since the look above is judged by what an exchange takes out.
  if (::faccessat(folder(), name.c_str(), W_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW) != 0)
    return os_failure(errno);
  return std::optional<mode_t>{st.st_mode & 0777};
}

}  // namespace zavo::base

#include "base/beneath.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <vector>

namespace zavo::base {
namespace {

std::atomic<bool> walk_forced{false};

bool kernel_has_openat2() {
  static const bool has = [] {
    open_how how{};
    how.flags = O_PATH | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH;
    const long fd = ::syscall(SYS_openat2, AT_FDCWD, ".", &how, sizeof how);
    if (fd >= 0) ::close(static_cast<int>(fd));
    // Without openat2 the kernel says ENOSYS; some sandboxes' system call filters say EPERM.
    return fd >= 0 || (errno != ENOSYS && errno != EPERM);
  }();
  return has;
}

// The components of `relative`, or EXDEV for an absolute path or a ".." component.
std::expected<std::vector<std::string_view>, int> components(std::string_view relative) {
  if (relative.starts_with('/')) return std::unexpected(EXDEV);
  std::vector<std::string_view> parts;
  while (!relative.empty()) {
    const std::size_t slash = relative.find('/');
    const std::string_view part = relative.substr(0, slash);
    relative = slash == std::string_view::npos ? std::string_view() : relative.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") return std::unexpected(EXDEV);
    parts.push_back(part);
  }
  return parts;
}

int retry_openat(int directory, const std::string& name, int flags) {
  int fd;
  do {
    fd = ::openat(directory, name.c_str(), flags);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// ELOOP when `name` in `directory` is a symbolic link, else `error` (an open that failed on it).
int link_or(int directory, const std::string& name, int error) {
  struct stat st;
  if (::fstatat(directory, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) return ELOOP;
  return error;
}

std::expected<UniqueFd, int> open_by_kernel(int directory, const std::vector<std::string_view>& parts, int flags) {
  // The components again, without the empty and "." ones; "." for the directory itself.
  std::string path = ".";
  for (const auto part : parts) {
    path.push_back('/');
    path.append(part.data(), part.size());
  }
  open_how how{};
  how.flags = static_cast<unsigned long long>(flags | O_CLOEXEC);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  // EAGAIN: a rename elsewhere raced the resolution; worth a few more tries, not an endless loop.
  long fd;
  int tries = 0;
  do {
    fd = ::syscall(SYS_openat2, directory, path.c_str(), &how, sizeof how);
  } while (fd < 0 && (errno == EINTR || (errno == EAGAIN && ++tries < 16)));
  if (fd < 0) return std::unexpected(errno);
  return UniqueFd(static_cast<int>(fd));
}

std::expected<UniqueFd, int> open_by_walk(int directory, const std::vector<std::string_view>& parts, int flags) {
  if (parts.empty()) {
    const int fd = retry_openat(directory, ".", flags | O_CLOEXEC);
    if (fd < 0) return std::unexpected(errno);
    return UniqueFd(fd);
  }
  UniqueFd current;
  int at = directory;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    const std::string name(parts[i]);
    const int fd = retry_openat(at, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // O_PATH | O_NOFOLLOW opens a link itself, which O_DIRECTORY then refuses as no directory.
    if (fd < 0) return std::unexpected(errno == ENOTDIR ? link_or(at, name, ENOTDIR) : errno);
    current.reset(fd);
    at = fd;
  }
  const std::string last(parts.back());
  const int fd = retry_openat(at, last, flags | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno == ENOTDIR ? link_or(at, last, ENOTDIR) : errno);
  UniqueFd opened(fd);
  if (flags & O_PATH) {
    // O_PATH opens a link itself instead of failing on it.
    struct stat st;
    if (::fstat(fd, &st) != 0) return std::unexpected(errno);
    if (S_ISLNK(st.st_mode)) return std::unexpected(ELOOP);
  }
  return opened;
}

}  // namespace

BeneathResolver beneath_resolver() {
  return !walk_forced.load() && kernel_has_openat2() ? BeneathResolver::Kernel : BeneathResolver::Walk;
}

void force_beneath_walk(bool on) {
  walk_forced.store(on);
}

std::expected<UniqueFd, int> open_beneath(int directory, std::string_view relative, int flags) {
  if (flags & O_CREAT) return std::unexpected(EINVAL);
  auto parts = components(relative);
  if (!parts) return std::unexpected(parts.error());
  return beneath_resolver() == BeneathResolver::Kernel ? open_by_kernel(directory, *parts, flags)
                                                       : open_by_walk(directory, *parts, flags);
}

}  // namespace zavo::base

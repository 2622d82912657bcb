#include "base/scratch_file.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <utility>

#include "base/paths.hpp"
#include "base/random.hpp"

namespace zavo::base {
namespace {

constexpr int kNotListed = -1;
constexpr int kClosed = -2;

// The names of the live named scratch files, for removal when the process ends. Lock-free, so that a
// signal handler may sweep it: a name is written into a claimed slot before the slot shows it live, and a
// slot the sweep took is never written again.
class LiveNames {
 public:
  // A slot for the name about to be created: kNotListed when none is free (the file then goes with its
  // job only), kClosed once the sweep ran (the process is ending: no new file).
  int add(const char* name) noexcept {
    if (closed_.load()) return kClosed;
    const std::size_t len = std::strlen(name);
    if (len >= sizeof(Slot::name)) return kNotListed;
    for (int i = 0; i < kSlots; ++i) {
      int expected = kFree;
      if (!slots_[i].state.compare_exchange_strong(expected, kFilling)) continue;
      std::memcpy(slots_[i].name, name, len + 1);
      slots_[i].state.store(kLive);
      if (closed_.load()) {
        drop(i);
        return kClosed;
      }
      return i;
    }
    return kNotListed;
  }

  // False when the sweep took the slot, perhaps before the file existed: its creator removes it then.
  bool live(int slot) const noexcept { return slot < 0 || slots_[slot].state.load() == kLive; }

  // After the file was renamed or removed; a slot the sweep took stays taken.
  void drop(int slot) noexcept {
    if (slot < 0) return;
    int expected = kLive;
    slots_[slot].state.compare_exchange_strong(expected, kFree);
  }

  void sweep() noexcept {
    closed_.store(true);
    for (auto& slot : slots_) {
      int expected = kLive;
      if (slot.state.compare_exchange_strong(expected, kSwept)) (void)::unlink(slot.name);
    }
  }

 private:
  enum : int { kFree, kFilling, kLive, kSwept };
  // Two files a job at most (its temporary LAZ file and its output), and a third while it commits.
  static constexpr int kSlots = 64;
  struct Slot {
    std::atomic<int> state{kFree};
    char name[PATH_MAX]{};
  };
  static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free);

  std::atomic<bool> closed_{false};
  Slot slots_[kSlots];
};

constinit LiveNames live_names;
constinit std::atomic<bool> force_named{false};

std::string random_hex(std::size_t digits) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(digits, '0');
  for (char& c : out) c = kDigits[random_index(16)];
  return out;
}

// "{name}.{16 random hex digits}{ending}" beside `destination`.
std::filesystem::path fresh_name(const std::filesystem::path& destination, std::string_view ending) {
  return destination.parent_path() /
         (destination.filename().native() + "." + random_hex(16) + std::string(ending));
}

std::unexpected<std::string> os_failure(int code) {
  return std::unexpected(os_error_text(code));
}

void remove_then_end(int signal) {
  remove_live_scratch_files();
  // The action is the default again (SA_RESETHAND): the signal ends the process as the handler returns.
  (void)::raise(signal);
}

}  // namespace

std::expected<ScratchFile, std::string> ScratchFile::create(const std::filesystem::path& destination,
                                                            std::string_view ending) {
  auto target = link_target(destination);
  if (!target) return std::unexpected(std::move(target.error()));
  if (!force_named.load()) {
    const std::filesystem::path folder = target->has_parent_path() ? target->parent_path() : ".";
    const int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0644);
    if (fd >= 0) {
      // Writers and readers reopen the file by this path; without /proc it takes a name instead.
      std::string path = "/proc/self/fd/" + std::to_string(fd);
      if (::access(path.c_str(), F_OK) == 0)
        return ScratchFile(fd, std::move(path), std::move(*target), ending, false, kNotListed);
      ::close(fd);
    } else if (errno != EOPNOTSUPP && errno != EISDIR) {
      // EISDIR: a kernel without unnamed files.
      return os_failure(errno);
    }
  }
  return create_named(*target, ending);
}

std::expected<ScratchFile, std::string> ScratchFile::create_named(const std::filesystem::path& destination,
                                                                  std::string_view ending) {
  int error = EEXIST;
  // A clash with an existing name (vanishingly rare with 64 random bits) draws a new name.
  for (int attempt = 0; attempt < 16 && error == EEXIST; ++attempt) {
    auto path = fresh_name(destination, ending);
    // Listed before it exists, so that no moment passes in which the process could end and leave it.
    const int listed = live_names.add(path.c_str());
    if (listed == kClosed) return os_failure(ECANCELED);
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd >= 0) {
      if (live_names.live(listed)) return ScratchFile(fd, std::move(path), destination, ending, true, listed);
      (void)::unlink(path.c_str());  // swept while it was being made
      ::close(fd);
      return os_failure(ECANCELED);
    }
    error = errno;
    live_names.drop(listed);
  }
  return os_failure(error);
}

ScratchFile::ScratchFile(int fd, std::filesystem::path path, std::filesystem::path destination,
                         std::string_view ending, bool named, int listed)
    : fd_(fd),
      path_(std::move(path)),
      destination_(std::move(destination)),
      ending_(ending),
      named_(named),
      listed_(listed) {}

ScratchFile::ScratchFile(ScratchFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      path_(std::move(other.path_)),
      destination_(std::move(other.destination_)),
      ending_(std::move(other.ending_)),
      named_(other.named_),
      committed_(other.committed_),
      listed_(std::exchange(other.listed_, kNotListed)) {}

ScratchFile& ScratchFile::operator=(ScratchFile&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
    destination_ = std::move(other.destination_);
    ending_ = std::move(other.ending_);
    named_ = other.named_;
    committed_ = other.committed_;
    listed_ = std::exchange(other.listed_, kNotListed);
  }
  return *this;
}

ScratchFile::~ScratchFile() {
  release();
}

void ScratchFile::release() noexcept {
  if (fd_ < 0) return;
  // An unnamed file goes with its last descriptor.
  if (named_ && !committed_) (void)::unlink(path_.c_str());
  live_names.drop(std::exchange(listed_, kNotListed));
  ::close(std::exchange(fd_, -1));
}

std::expected<void, std::string> ScratchFile::commit() {
  if (fd_ < 0 || committed_) return os_failure(EBADF);
  // On the disk before it has the name: after a power cut the name holds the old file or the whole new one.
  if (::fdatasync(fd_) != 0) return os_failure(errno);
  if (named_) {
    if (std::rename(path_.c_str(), destination_.c_str()) != 0) return os_failure(errno);
    live_names.drop(std::exchange(listed_, kNotListed));
  } else if (auto linked = link_over_destination(); !linked) {
    return linked;
  }
  committed_ = true;
  return {};
}

std::expected<void, std::string> ScratchFile::link_over_destination() {
  if (::linkat(AT_FDCWD, path_.c_str(), AT_FDCWD, destination_.c_str(), AT_SYMLINK_FOLLOW) == 0) return {};
  if (errno != EEXIST) return os_failure(errno);
  // A file holds the name: the new one takes a fresh name beside it and is renamed over it in one step.
  int error = EEXIST;
  for (int attempt = 0; attempt < 16 && error == EEXIST; ++attempt) {
    const auto fresh = fresh_name(destination_, ending_);
    const int listed = live_names.add(fresh.c_str());
    if (listed == kClosed) return os_failure(ECANCELED);
    if (::linkat(AT_FDCWD, path_.c_str(), AT_FDCWD, fresh.c_str(), AT_SYMLINK_FOLLOW) != 0) {
      error = errno;
      live_names.drop(listed);
      continue;
    }
    if (!live_names.live(listed)) {
      (void)::unlink(fresh.c_str());
      return os_failure(ECANCELED);
    }
    const int renamed = std::rename(fresh.c_str(), destination_.c_str()) == 0 ? 0 : errno;
    if (renamed != 0) (void)::unlink(fresh.c_str());
    live_names.drop(listed);
    if (renamed != 0) return os_failure(renamed);
    return {};
  }
  return os_failure(error);
}

void remove_live_scratch_files() noexcept {
  live_names.sweep();
}

void remove_scratch_files_on_termination_signals() {
  for (int signal : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) {
    struct sigaction current {};
    if (::sigaction(signal, nullptr, &current) != 0) continue;
    // Ignored, or handled by someone else: left as it is.
    if ((current.sa_flags & SA_SIGINFO) != 0 || current.sa_handler != SIG_DFL) continue;
    struct sigaction action {};
    action.sa_handler = remove_then_end;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESETHAND;
    (void)::sigaction(signal, &action, nullptr);
  }
}

void force_named_scratch_files(bool on) {
  force_named.store(on);
}

}  // namespace zavo::base

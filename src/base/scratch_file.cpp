#include "base/scratch_file.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "base/random.hpp"

namespace zavo::base {
namespace {

constexpr int kNotListed = -1;
constexpr int kClosed = -2;

// The names of the live named scratch files, each with the descriptor of its folder, for removal when the
// process ends. Lock-free, so that a signal handler may sweep it: a name is written into a claimed slot
// before the slot shows it live, and a slot the sweep took is never written again.
class LiveNames {
 public:
  // A slot for the name about to be created in `folder`: kNotListed when none is free (the file then goes
  // with its job only), kClosed once the sweep ran (the process is ending: no new file).
  int add(int folder, const char* name) noexcept {
    if (closed_.load()) return kClosed;
    const std::size_t len = std::strlen(name);
    if (len >= sizeof(Slot::name)) return kNotListed;
    for (int i = 0; i < kSlots; ++i) {
      int expected = kFree;
      if (!slots_[i].state.compare_exchange_strong(expected, kFilling)) continue;
      slots_[i].folder = folder;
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

  // After the file was renamed or removed; a slot the sweep took stays taken. On return the sweep is done
  // with the slot's folder descriptor, which its owner may close then.
  void drop(int slot) noexcept {
    if (slot < 0) return;
    int expected = kLive;
    if (slots_[slot].state.compare_exchange_strong(expected, kFree)) return;
    while (slots_[slot].state.load() == kSweeping) std::this_thread::yield();
  }

  void sweep() noexcept {
    closed_.store(true);
    for (auto& slot : slots_) {
      int expected = kLive;
      if (!slot.state.compare_exchange_strong(expected, kSweeping)) continue;
      (void)::unlinkat(slot.folder, slot.name, 0);
      slot.state.store(kSwept);
    }
  }

 private:
  enum : int { kFree, kFilling, kLive, kSweeping, kSwept };
  // Two files a job at most (its temporary LAZ file and its output), and a third while it commits.
  static constexpr int kSlots = 64;
  struct Slot {
    std::atomic<int> state{kFree};
    int folder = -1;
    char name[NAME_MAX + 1]{};
  };
  static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free);

  std::atomic<bool> closed_{false};
  Slot slots_[kSlots];
};

constinit LiveNames live_names;
constinit std::atomic<bool> force_named{false};

std::mutex commit_hook_mutex;
std::function<void(CommitStep)> commit_hook;

void run_commit_hook(CommitStep step) {
  std::function<void(CommitStep)> hook;
  {
    std::lock_guard lock(commit_hook_mutex);
    hook = commit_hook;
  }
  if (hook) hook(step);
}

std::string random_hex(std::size_t digits) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(digits, '0');
  for (char& c : out) c = kDigits[random_index(16)];
  return out;
}

// "{final name}.{16 random hex digits}{ending}", a name for the destination's folder.
std::string fresh_name(const Destination& destination, std::string_view ending) {
  return destination.name() + "." + random_hex(16) + std::string(ending);
}

std::unexpected<std::string> os_failure(int code) {
  return std::unexpected(os_error_text(code));
}

// Where writers and readers open the file `fd` again: its /proc path, or nothing on a system without /proc.
std::optional<std::filesystem::path> proc_path(int fd) {
  std::string path = "/proc/self/fd/" + std::to_string(fd);
  if (::access(path.c_str(), F_OK) != 0) return std::nullopt;
  return path;
}

void remove_then_end(int signal) {
  remove_live_scratch_files();
  // The action is the default again (SA_RESETHAND): the signal ends the process as the handler returns.
  (void)::raise(signal);
}

}  // namespace

std::expected<ScratchFile, std::string> ScratchFile::create(const Destination& destination,
                                                            std::string_view ending) {
  if (!force_named.load()) {
    const int fd = ::openat(destination.folder(), ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0644);
    if (fd >= 0) {
      // Without /proc nothing could open the file again: it takes a name instead.
      if (auto path = proc_path(fd))
        return ScratchFile(fd, std::move(*path), destination, {}, ending, kNotListed);
      ::close(fd);
    } else if (errno != EOPNOTSUPP && errno != EISDIR) {
      // EISDIR: a kernel without unnamed files.
      return os_failure(errno);
    }
  }
  return create_named(destination, ending);
}

std::expected<ScratchFile, std::string> ScratchFile::create_named(const Destination& destination,
                                                                  std::string_view ending) {
  int error = EEXIST;
  // A clash with an existing name (vanishingly rare with 64 random bits) draws a new name.
  for (int attempt = 0; attempt < 16 && error == EEXIST; ++attempt) {
    std::string name = fresh_name(destination, ending);
    // Listed before it exists, so that no moment passes in which the process could end and leave it.
    const int listed = live_names.add(destination.folder(), name.c_str());
    if (listed == kClosed) return os_failure(ECANCELED);
    const int fd = ::openat(destination.folder(), name.c_str(),
                            O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd >= 0) {
      if (live_names.live(listed)) {
        auto path = proc_path(fd).value_or(destination.path().parent_path() / name);
        return ScratchFile(fd, std::move(path), destination, std::move(name), ending, listed);
      }
      (void)::unlinkat(destination.folder(), name.c_str(), 0);  // swept while it was being made
      live_names.drop(listed);
      ::close(fd);
      return os_failure(ECANCELED);
    }
    error = errno;
    live_names.drop(listed);
  }
  return os_failure(error);
}

ScratchFile::ScratchFile(int fd, std::filesystem::path path, Destination destination, std::string name,
                         std::string_view ending, int listed)
    : fd_(fd),
      path_(std::move(path)),
      destination_(std::move(destination)),
      name_(std::move(name)),
      ending_(ending),
      named_(!name_.empty()),
      listed_(listed) {}

ScratchFile::ScratchFile(ScratchFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      path_(std::move(other.path_)),
      destination_(std::move(other.destination_)),
      name_(std::move(other.name_)),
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
    name_ = std::move(other.name_);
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
  if (named_ && !committed_) (void)::unlinkat(destination_.folder(), name_.c_str(), 0);
  live_names.drop(std::exchange(listed_, kNotListed));
  ::close(std::exchange(fd_, -1));
}

std::expected<void, std::string> ScratchFile::commit() {
  if (fd_ < 0 || committed_) return os_failure(EBADF);
  // On the disk before it has the name: after a power cut the name holds the old file or the whole new one.
  if (::fdatasync(fd_) != 0) return os_failure(errno);
  run_commit_hook(CommitStep::Start);
  if (!named_) {
    // A link is made only where nothing is, a link included: nothing to look at first.
    if (::linkat(AT_FDCWD, path_.c_str(), destination_.folder(), destination_.name().c_str(),
                 AT_SYMLINK_FOLLOW) == 0) {
      committed_ = true;
      return {};
    }
    if (errno != EEXIST) return os_failure(errno);
  }
  auto replaced = replace_final_name();
  if (!replaced) return replaced;
  committed_ = true;
  return {};
}

// The named file, or the unnamed one under a fresh name beside it, renamed over the final name once that is
// known to hold nothing or a file that may be replaced. Only the rename stands between the fresh name and the
// final one: a process killed just then leaves the new file under the fresh name (the system has no call
// that gives an unnamed file a name held by another file).
std::expected<void, std::string> ScratchFile::replace_final_name() {
  const int folder = destination_.folder();
  auto held = destination_.replaceable();
  if (!held) return std::unexpected(std::move(held.error()));
  // The permission bits of the file replaced, set before the new file has a name others could open it by.
  if (*held && ::fchmod(fd_, **held) != 0) return os_failure(errno);

  std::string from = name_;
  int listed = kNotListed;
  if (!named_) {
    int error = EEXIST;
    for (int attempt = 0; attempt < 16 && error == EEXIST && from.empty(); ++attempt) {
      std::string fresh = fresh_name(destination_, ending_);
      listed = live_names.add(folder, fresh.c_str());
      if (listed == kClosed) return os_failure(ECANCELED);
      if (::linkat(AT_FDCWD, path_.c_str(), folder, fresh.c_str(), AT_SYMLINK_FOLLOW) == 0) {
        from = std::move(fresh);
      } else {
        error = errno;
        live_names.drop(listed);
      }
    }
    if (from.empty()) return os_failure(error);
    if (!live_names.live(listed)) {
      // Swept while it was being linked: the process is ending.
      (void)::unlinkat(folder, from.c_str(), 0);
      live_names.drop(listed);
      return os_failure(ECANCELED);
    }
  }
  run_commit_hook(CommitStep::BeforeRename);
  // A rename never follows a link at its destination: one put there since the look is replaced.
  if (::renameat(folder, from.c_str(), folder, destination_.name().c_str()) != 0) {
    const int error = errno;
    // An unnamed file's fresh name goes now; a named file stays for release() to remove.
    if (!named_) {
      (void)::unlinkat(folder, from.c_str(), 0);
      live_names.drop(listed);
    }
    return os_failure(error);
  }
  live_names.drop(named_ ? std::exchange(listed_, kNotListed) : listed);
  return {};
}

void set_commit_hook(std::function<void(CommitStep)> hook) {
  std::lock_guard lock(commit_hook_mutex);
  commit_hook = std::move(hook);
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

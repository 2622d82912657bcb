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
constinit std::atomic<bool> force_rename{false};

// Ends the process by `signal`'s default action, the live named scratch files removed first.
// Async-signal-safe.
[[noreturn]] void end_by(int signal) noexcept {
  live_names.sweep();
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  (void)::sigaction(signal, &action, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signal);
  (void)::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  (void)::raise(signal);
  ::_exit(128 + signal);  // not reached: the default action of these signals ends the process
}

// The commits under way, and the termination signal that came meanwhile. A commit settles its names in a
// few system calls (the fresh name, the exchange, the removal of what it took out); a signal that would end
// the process in between would leave a fresh name behind, so it waits for the last commit under way and then
// acts. Lock-free and sequentially consistent: a signal handler uses it, and of a commit that enters while
// a signal comes, either the handler sees the commit and leaves the end to it, or the commit sees the
// signal and does nothing.
class Commits {
 public:
  // False when the process is ending: nothing more is committed.
  bool enter() noexcept {
    active_.fetch_add(1);
    if (!closing_.load() && signal_.load() == 0) return true;
    leave();
    return false;
  }

  void leave() noexcept {
    if (active_.fetch_sub(1) != 1) return;
    if (const int signal = signal_.load(); signal != 0) end_by(signal);
  }

  // In the handler of a termination signal, on whatever thread it came to.
  void signalled(int signal) noexcept {
    int none = 0;
    signal_.compare_exchange_strong(none, signal);
    if (active_.load() == 0) end_by(signal);
  }

  // The process ends without a signal: no commit starts from now on, and those under way finish first.
  void close() noexcept {
    closing_.store(true);
    while (active_.load() != 0) std::this_thread::yield();
  }

 private:
  std::atomic<int> active_{0};
  std::atomic<int> signal_{0};
  std::atomic<bool> closing_{false};
};

constinit Commits commits;

// A commit's part that termination signals wait for.
class CommitGate {
 public:
  CommitGate() : open_(commits.enter()) {}
  ~CommitGate() {
    if (open_) commits.leave();
  }
  CommitGate(const CommitGate&) = delete;
  CommitGate& operator=(const CommitGate&) = delete;
  explicit operator bool() const { return open_; }

 private:
  bool open_;
};

void on_termination_signal(int signal) {
  commits.signalled(signal);
}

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

// "{final name}.{16 random hex digits}{ending}", a name for the destination's folder, within the system's
// 255 bytes: a longer final name is cut short (between characters of UTF-8 text).
std::string fresh_name(const Destination& destination, std::string_view ending) {
  const std::string suffix = "." + random_hex(16) + std::string(ending);
  const std::string& name = destination.name();
  std::size_t keep = std::min(name.size(), NAME_MAX - suffix.size());
  while (keep > 0 && keep < name.size() && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
  return name.substr(0, keep) + suffix;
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
  const CommitGate gate;
  if (!gate) return os_failure(ECANCELED);  // the process is ending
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

// The named file, or the unnamed one under a fresh name beside it, put at the final name once that is known
// to hold nothing or a file that may be replaced. Between the fresh name and the end only the exchange and
// the removal of what it took out remain: a process killed in between leaves the new file, or the one it
// replaced, under the fresh name (the system has no call that gives an unnamed file a name another holds).
std::expected<void, std::string> ScratchFile::replace_final_name() {
  const int folder = destination_.folder();
  auto held = destination_.replaceable();
  if (!held) return std::unexpected(std::move(held.error()));
  // The permission bits of the file replaced, set before the new file has a name others could open it by.
  // A file system that keeps none (FAT through FUSE) has none to keep.
  if (*held && ::fchmod(fd_, **held) != 0 && errno != ENOSYS && errno != EOPNOTSUPP) return os_failure(errno);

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
  }
  run_commit_hook(CommitStep::BeforeRename);
  std::optional<std::expected<void, std::string>> placed;
  if (!force_rename.load()) placed = exchange_into_place(from);
  if (!placed) {
    // No exchange here: a rename, which never follows a link at its destination; one put there since the
    // look is replaced.
    placed = ::renameat(folder, from.c_str(), folder, destination_.name().c_str()) == 0
                 ? std::expected<void, std::string>{}
                 : os_failure(errno);
  }
  if (*placed) {
    live_names.drop(named_ ? std::exchange(listed_, kNotListed) : listed);
    return {};
  }
  // The fresh name holds the new file again, unless another exchange came between: then what it holds now
  // keeps that name.
  if (!holds_this_file(from)) {
    live_names.drop(named_ ? std::exchange(listed_, kNotListed) : listed);
    if (named_) name_.clear();  // release() removes nothing
  } else if (!named_) {
    (void)::unlinkat(folder, from.c_str(), 0);
    live_names.drop(listed);
  }  // a named file stays for release() to remove
  return std::unexpected(std::move(placed->error()));
}

// Exchanges the file under `from` with what the final name holds, in one step, and judges what came out
// under `from` by the rule the look applied: a file that may be replaced is removed, anything else is
// exchanged back and refused. Where the final name holds nothing, the file takes it only while nothing
// does. Nothing when the file system exchanges no names.
std::optional<std::expected<void, std::string>> ScratchFile::exchange_into_place(const std::string& from) {
  const int folder = destination_.folder();
  const char* final_name = destination_.name().c_str();
  for (int attempt = 0; attempt < 16; ++attempt) {
    if (::renameat2(folder, from.c_str(), folder, final_name, RENAME_EXCHANGE) == 0) {
      auto taken_out = destination_.replaceable(from);
      if (taken_out) {
        (void)::unlinkat(folder, from.c_str(), 0);  // the file the output replaces
        return std::expected<void, std::string>{};
      }
      // Back where it was; should the final name be empty by now, it goes there alone.
      if (::renameat2(folder, from.c_str(), folder, final_name, RENAME_EXCHANGE) != 0 && errno == ENOENT)
        (void)::renameat2(folder, from.c_str(), folder, final_name, RENAME_NOREPLACE);
      return std::unexpected(std::move(taken_out.error()));
    }
    if (errno == EINVAL || errno == ENOSYS) return std::nullopt;
    if (errno != ENOENT) return os_failure(errno);
    if (::renameat2(folder, from.c_str(), folder, final_name, RENAME_NOREPLACE) == 0)
      return std::expected<void, std::string>{};
    if (errno == EINVAL || errno == ENOSYS) return std::nullopt;
    if (errno != EEXIST) return os_failure(errno);
    // Something took the final name meanwhile: exchanged with, and judged, as well.
  }
  return os_failure(EAGAIN);
}

bool ScratchFile::holds_this_file(const std::string& name) const {
  struct stat mine {};
  struct stat there {};
  return ::fstat(fd_, &mine) == 0 &&
         ::fstatat(destination_.folder(), name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 &&
         identity_of(mine) == identity_of(there);
}

void set_commit_hook(std::function<void(CommitStep)> hook) {
  std::lock_guard lock(commit_hook_mutex);
  commit_hook = std::move(hook);
}

void remove_live_scratch_files() noexcept {
  commits.close();
  live_names.sweep();
}

void handle_termination_signals() {
  sigset_t all;
  sigemptyset(&all);
  for (int signal : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) sigaddset(&all, signal);
  for (int signal : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) {
    struct sigaction current {};
    if (::sigaction(signal, nullptr, &current) != 0) continue;
    // Ignored, or handled by someone else: left as it is.
    if ((current.sa_flags & SA_SIGINFO) != 0 || current.sa_handler != SIG_DFL) continue;
    struct sigaction action {};
    action.sa_handler = on_termination_signal;
    action.sa_mask = all;
    // Interrupted calls of other threads go on: a signal that waits for a commit lets the process run on.
    action.sa_flags = SA_RESTART;
    (void)::sigaction(signal, &action, nullptr);
  }
}

void force_named_scratch_files(bool on) {
  force_named.store(on);
}

void force_rename_without_exchange(bool on) {
  force_rename.store(on);
}

}  // namespace zavo::base

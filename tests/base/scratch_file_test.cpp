#include "base/scratch_file.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstring>
#include <functional>
#include <set>
#include <thread>

#include "base/destination.hpp"
#include "base/paths.hpp"
#include "base/utf8.hpp"
#include "support/commit_seam.hpp"
#include "support/test_support.hpp"

namespace zavo::base {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool unnamed_files_here(const fs::path& dir) {
  const int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

Destination decided(const fs::path& path, std::optional<FileIdentity> kept = std::nullopt) {
  auto destination = Destination::decide(path, kept);
  EXPECT_TRUE(destination) << destination.error();
  return std::move(*destination);
}

FileIdentity identity_of_file(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return identity_of(st);
}

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

// How the file system at hand treats scratch files: unnamed ones, or names (as FAT and exFAT drives); an
// exchange of two names at commit, or a rename (as file systems without RENAME_EXCHANGE).
struct FileSystem {
  bool named;
  bool exchange;
};

std::string file_system_name(const ::testing::TestParamInfo<FileSystem>& info) {
  return std::string(info.param.named ? "Named" : "Unnamed") +
         (info.param.exchange ? "Exchanged" : "Renamed");
}

class ScratchFileModes : public ::testing::TestWithParam<FileSystem> {
 protected:
  void SetUp() override {
    if (!GetParam().named && !unnamed_files_here(dir.path()))
      GTEST_SKIP() << "no unnamed files in the temp folder";
    force_named_scratch_files(GetParam().named);
    force_rename_without_exchange(!GetParam().exchange);
  }
  void TearDown() override {
    force_named_scratch_files(false);
    force_rename_without_exchange(false);
  }
  test::TempDir dir;
};

TEST_P(ScratchFileModes, WrittenAsideAndRemovedUnlessCommitted) {
  const bool named = GetParam().named;
  test::write_bytes(dir / "out.copc.laz", {1, 2, 3});
  {
    const Destination out = decided(dir / "out.copc.laz");
    auto a = ScratchFile::create(out, ".tmp.copc.laz");
    auto b = ScratchFile::create(out, ".tmp.copc.laz");
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->named(), named);
    EXPECT_NE(a->path(), b->path());
    EXPECT_TRUE(a->path().native().starts_with("/proc/self/fd/"));
    test::write_bytes(a->path(), {7, 7});
    EXPECT_EQ(test::read_bytes(a->path()), (std::vector<std::uint8_t>{7, 7}));  // read back by its path
    ScratchFile moved = std::move(*a);
    EXPECT_EQ(test::read_bytes(moved.path()), (std::vector<std::uint8_t>{7, 7}));
    if (named) {
      EXPECT_EQ(test::names_in(dir.path()).size(), 3u);
      for (const auto& name : test::names_in(dir.path())) {
        if (name == "out.copc.laz") continue;
        EXPECT_TRUE(name.starts_with("out.copc.laz.") && name.ends_with(".tmp.copc.laz")) << name;
        EXPECT_EQ(name.size(), std::string("out.copc.laz.0123456789abcdef.tmp.copc.laz").size()) << name;
      }
    } else {
      EXPECT_EQ(test::names_in(dir.path()), std::set<std::string>{"out.copc.laz"});
    }
  }
  // Both went on the way out; the destination was never touched.
  EXPECT_EQ(test::names_in(dir.path()), std::set<std::string>{"out.copc.laz"});
  EXPECT_EQ(test::read_bytes(dir / "out.copc.laz"), (std::vector<std::uint8_t>{1, 2, 3}));

  // Committed over an existing file, and to a name nothing holds.
  for (const char* name : {"out.copc.laz", "new.copc.laz"}) {
    auto c = ScratchFile::create(decided(dir / name), ".tmp.copc.laz");
    ASSERT_TRUE(c);
    test::write_bytes(c->path(), {9});
    ASSERT_TRUE(c->commit());
    EXPECT_FALSE(c->commit());  // once only
  }
  EXPECT_EQ(test::names_in(dir.path()), (std::set<std::string>{"out.copc.laz", "new.copc.laz"}));
  EXPECT_EQ(test::read_bytes(dir / "out.copc.laz"), std::vector<std::uint8_t>{9});
  EXPECT_EQ(test::read_bytes(dir / "new.copc.laz"), std::vector<std::uint8_t>{9});
}

TEST_P(ScratchFileModes, ALinkIsFollowedAndStaysALink) {
  fs::create_directory(dir / "data");
  test::write_bytes(dir / "data" / "real.copc.laz", {1});
  fs::create_symlink(dir / "data" / "real.copc.laz", dir / "link.copc.laz");
  fs::create_symlink("data/real.copc.laz", dir / "relative.copc.laz");
  fs::create_symlink("relative.copc.laz", dir / "chain.copc.laz");
  std::uint8_t byte = 1;
  for (const char* link : {"link.copc.laz", "relative.copc.laz", "chain.copc.laz"}) {
    SCOPED_TRACE(link);
    auto scratch = ScratchFile::create(decided(dir / link), ".tmp.copc.laz");
    ASSERT_TRUE(scratch);
    EXPECT_EQ(fs::canonical(scratch->destination().path()), fs::canonical(dir / "data" / "real.copc.laz"));
    test::write_bytes(scratch->path(), {++byte});
    ASSERT_TRUE(scratch->commit());
    EXPECT_TRUE(fs::is_symlink(dir / link));
    EXPECT_EQ(test::read_bytes(dir / "data" / "real.copc.laz"), std::vector<std::uint8_t>{byte});
  }
  EXPECT_EQ(test::names_in(dir / "data"), std::set<std::string>{"real.copc.laz"});
}

// What the final name came to hold after every check before the commit, or after the commit's last look just
// before the exchange (which takes it out under the fresh name, judges it and puts it back): each is refused,
// and stays where and what it was; no fresh name is left.
TEST_P(ScratchFileModes, AFinalNameChangedBeforeItIsTakenIsLeftAsItIs) {
  const fs::path out = dir / "out.copc.laz";
  test::write_bytes(dir / "victim.copc.laz", {'v'});
  test::write_bytes(dir / "input.laz", {'i', 'n'});
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  const FileIdentity input = identity_of_file(dir / "input.laz");
  auto replace_by = [&](std::function<void()> make) {
    return [&out, make] {
      fs::remove_all(out);  // a link itself, never what it leads to
      make();
    };
  };
  const std::string link_message = out.string() + " changed into a symbolic link while the job ran";
  struct Case {
    const char* what;
    std::function<void()> change;
    std::string message;
  };
  const Case cases[] = {
      {"a link to another file", replace_by([&] { fs::create_symlink("victim.copc.laz", out); }),
       link_message},
      {"a link to the input", replace_by([&] { fs::create_symlink(dir / "input.laz", out); }), link_message},
      {"a link to a FIFO", replace_by([&] { fs::create_symlink("pipe", out); }), link_message},
      {"a dangling link", replace_by([&] { fs::create_symlink("elsewhere/new.copc.laz", out); }),
       link_message},
      {"a FIFO", replace_by([&] { ASSERT_EQ(::mkfifo(out.c_str(), 0600), 0); }), "not a regular file"},
      {"a folder", replace_by([&] { fs::create_directory(out); }), "Is a directory (os error 21)"},
      {"the input moved there", [&] { fs::rename(dir / "input.laz", out); },
       out.string() + " now names the job's input file"},
  };
  for (const CommitStep step : {CommitStep::Start, CommitStep::BeforeRename}) {
    // Without an exchange the rename takes what it finds (below).
    if (step == CommitStep::BeforeRename && !GetParam().exchange) continue;
    for (const bool existed : {true, false}) {
      // An unnamed file takes a free name in one link: no step comes between a look and the act.
      if (step == CommitStep::BeforeRename && !existed && !GetParam().named) continue;
      for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.what) + (existed ? ", over an output" : ", where none was") +
                     (step == CommitStep::Start ? ", as the commit starts" : ", just before the exchange"));
        if (!fs::exists(dir / "input.laz")) fs::rename(out, dir / "input.laz");  // the input moved back
        fs::remove_all(out);
        if (existed) test::write_bytes(out, {'o', 'l', 'd'});
        auto scratch = ScratchFile::create(decided(out, input), ".tmp.copc.laz");
        ASSERT_TRUE(scratch);
        test::write_bytes(scratch->path(), {'n', 'e', 'w'});
        std::map<std::string, std::string> changed;
        {
          test::AtCommit seam(step, [&] {
            c.change();
            changed = test::folder_contents(dir.path());
            std::erase_if(changed, [](const auto& entry) { return entry.first.ends_with(".tmp.copc.laz"); });
          });
          auto committed = scratch->commit();
          ASSERT_FALSE(committed);
          EXPECT_EQ(committed.error(), c.message);
        }
        scratch = std::unexpected(std::string());  // gone, as with a failed job
        EXPECT_EQ(test::folder_contents(dir.path()), changed);
        EXPECT_EQ(test::read_bytes(dir / "victim.copc.laz"), std::vector<std::uint8_t>{'v'});
        EXPECT_EQ(test::read_bytes(fs::exists(dir / "input.laz") ? dir / "input.laz" : out),
                  (std::vector<std::uint8_t>{'i', 'n'}));
      }
    }
  }
}

// The earlier output removed after the commit's last look: the name is free, and taken.
TEST_P(ScratchFileModes, AnOutputRemovedJustBeforeTheExchangeIsStillWritten) {
  const fs::path out = dir / "out.copc.laz";
  test::write_bytes(out, {'o', 'l', 'd'});
  auto scratch = ScratchFile::create(decided(out), ".tmp.copc.laz");
  ASSERT_TRUE(scratch);
  test::write_bytes(scratch->path(), {'n', 'e', 'w'});
  test::AtCommit seam(CommitStep::BeforeRename, [&] { fs::remove(out); });
  ASSERT_TRUE(scratch->commit());
  EXPECT_EQ(test::read_bytes(out), (std::vector<std::uint8_t>{'n', 'e', 'w'}));
  EXPECT_EQ(test::names_in(dir.path()), std::set<std::string>{"out.copc.laz"});
}

// Without an exchange, a link put at the final name after its last look is replaced by the rename, never
// written through.
TEST_P(ScratchFileModes, ALinkPutThereJustBeforeTheRenameIsReplaced) {
  if (GetParam().exchange) GTEST_SKIP() << "an exchange puts the link back";
  const fs::path out = dir / "out.copc.laz";
  test::write_bytes(dir / "victim.copc.laz", {'v'});
  test::write_bytes(out, {'o', 'l', 'd'});
  auto scratch = ScratchFile::create(decided(out), ".tmp.copc.laz");
  ASSERT_TRUE(scratch);
  test::write_bytes(scratch->path(), {'n', 'e', 'w'});
  test::AtCommit seam(CommitStep::BeforeRename, [&] {
    fs::remove(out);
    fs::create_symlink("victim.copc.laz", out);
  });
  ASSERT_TRUE(scratch->commit());
  EXPECT_FALSE(fs::is_symlink(out));
  EXPECT_EQ(test::read_bytes(out), (std::vector<std::uint8_t>{'n', 'e', 'w'}));
  EXPECT_EQ(test::read_bytes(dir / "victim.copc.laz"), std::vector<std::uint8_t>{'v'});
  EXPECT_EQ(test::names_in(dir.path()), (std::set<std::string>{"out.copc.laz", "victim.copc.laz"}));
}

// The longest names the system allows, replaced again and again: the fresh name beside each stays within
// 255 bytes, the name cut short between its characters, never inside one.
TEST_P(ScratchFileModes, AnOutputOfTheLongestNameIsReplaced) {
  struct Case {
    const char* what;
    std::string name;
    std::size_t kept;  // bytes of the name that begin the fresh name
  };
  // ".{16 hex digits}.tmp.copc.laz" takes 30 bytes: 225 of the name's bytes are kept, less a character cut
  // there.
  const Case cases[] = {
      {"characters of one byte", std::string(NAME_MAX - 9, 'a') + ".copc.laz", 225},
      {"a character of four bytes across the cut",
       std::string(223, 'a') + "\U0001D11E" + std::string(19, 'b') + ".copc.laz", 223},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(c.name.size(), 255u);
    std::set<std::string> fresh;
    auto note_fresh_names = [&] {
      for (const auto& name : test::names_in(dir.path()))
        if (name != c.name) fresh.insert(name);
    };
    test::AtCommit seam(CommitStep::BeforeRename, note_fresh_names);
    for (const std::uint8_t byte : {1, 2, 3}) {
      auto scratch = ScratchFile::create(decided(dir / c.name), ".tmp.copc.laz");
      ASSERT_TRUE(scratch) << scratch.error();
      note_fresh_names();
      test::write_bytes(scratch->path(), {byte});
      auto committed = scratch->commit();
      ASSERT_TRUE(committed) << committed.error();
      EXPECT_EQ(test::read_bytes(dir / c.name), std::vector<std::uint8_t>{byte});
    }
    EXPECT_FALSE(fresh.empty());
    for (const auto& name : fresh) {
      EXPECT_TRUE(is_valid_utf8(name)) << name;
      EXPECT_EQ(name.size(), c.kept + 30) << name;
      EXPECT_TRUE(name.starts_with(c.name.substr(0, c.kept) + ".")) << name;
    }
    EXPECT_EQ(test::names_in(dir.path()), std::set<std::string>{c.name});
    fs::remove(dir / c.name);
  }
}

// A replaced file keeps its permission bits: a private output stays private. A new one has the default.
TEST_P(ScratchFileModes, TheReplacedFilesPermissionsAreKept) {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  for (const mode_t mode : {0600, 0640, 0755}) {
    SCOPED_TRACE(mode);
    test::write_bytes(dir / "out.copc.laz", {1});
    ASSERT_EQ(::chmod((dir / "out.copc.laz").c_str(), mode), 0);
    auto scratch = ScratchFile::create(decided(dir / "out.copc.laz"), ".tmp.copc.laz");
    ASSERT_TRUE(scratch && scratch->commit());
    EXPECT_EQ(mode_of(dir / "out.copc.laz"), mode);
  }
  auto fresh = ScratchFile::create(decided(dir / "new.copc.laz"), ".tmp.copc.laz");
  ASSERT_TRUE(fresh && fresh->commit());
  EXPECT_EQ(mode_of(dir / "new.copc.laz"), 0644 & ~mask);
}

// Has the system answer `error` to every fchmod of this process from now on (a child's), as a file system
// that keeps no permission bits does.
bool fail_fchmod_with(int error) {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_fchmod, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<unsigned>(error) & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// Where the file system keeps no permission bits (fchmod answers ENOSYS or EOPNOTSUPP, as FUSE drivers of
// FAT drives do), an existing output is replaced without them; any other failure refuses the commit.
TEST_P(ScratchFileModes, AFileSystemWithoutPermissionBitsStillReplaces) {
  const fs::path out = dir / "out.copc.laz";
  const std::pair<int, std::string> cases[] = {
      {ENOSYS, ""}, {EOPNOTSUPP, ""}, {EPERM, "Operation not permitted (os error 1)"}};
  for (const auto& [error, refusal] : cases) {
    SCOPED_TRACE(error);
    test::write_bytes(out, {'o', 'l', 'd'});
    ASSERT_EQ(::chmod(out.c_str(), 0600), 0);
    const auto status = test::in_child(
        [&] {
          auto scratch = ScratchFile::create(decided(out), ".tmp.copc.laz");
          if (!scratch) return 2;
          test::write_bytes(scratch->path(), {'n', 'e', 'w'});
          if (!fail_fchmod_with(error)) return 3;
          auto committed = scratch->commit();
          if (refusal.empty()) return committed ? 0 : 4;
          return !committed && committed.error() == refusal ? 0 : 5;
        },
        "the commit without fchmod");
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    EXPECT_EQ(test::read_bytes(out), (refusal.empty() ? std::vector<std::uint8_t>{'n', 'e', 'w'}
                                                      : std::vector<std::uint8_t>{'o', 'l', 'd'}));
    EXPECT_EQ(test::names_in(dir.path()), std::set<std::string>{"out.copc.laz"});
  }
}

// A termination signal that comes while a commit settles its names waits for it, whichever thread it comes
// to, then ends the process: the whole new output, and no fresh name left. One that comes before the commit
// ends the process at once, the old output kept and nothing left either.
TEST_P(ScratchFileModes, ATerminationSignalWaitsForTheCommitsNames) {
  const fs::path out = dir / "out.copc.laz";
  for (const CommitStep step : {CommitStep::Start, CommitStep::BeforeRename}) {
    for (const bool other_thread : {false, true}) {
      for (const int signal : {SIGTERM, SIGINT}) {
        const std::string what =
            fmt::format("{} at the {}, to {} thread", strsignal(signal),
                        step == CommitStep::Start ? "start" : "exchange", other_thread ? "another" : "its");
        SCOPED_TRACE(what);
        test::write_bytes(out, {'o', 'l', 'd'});
        const auto status = test::in_child(
            [&] {
              ::signal(signal, SIG_DFL);  // as in the foreground (a background process ignores SIGINT)
              handle_termination_signals();
              // The other thread keeps the signal blocked but while it waits in sigsuspend, which unblocks
              // and waits in one step: a signal sent before it got there waits for it, never lost.
              static std::atomic<bool> ready{false};
              static std::atomic<int> interruptions{0};
              std::thread idle([signal] {
                sigset_t blocked, waiting;
                sigemptyset(&blocked);
                sigaddset(&blocked, signal);
                ::pthread_sigmask(SIG_BLOCK, &blocked, &waiting);
                ready = true;
                for (;;) {
                  ::sigsuspend(&waiting);  // returns once a handler ran on this thread
                  ++interruptions;
                }
              });
              const pthread_t idle_thread = idle.native_handle();
              idle.detach();
              auto scratch = ScratchFile::create(decided(out), ".tmp.copc.laz");
              auto temp = ScratchFile::create(decided(out), ".tmp.laz");  // the job's other file, swept
              if (!scratch || !temp) return 2;
              test::write_bytes(scratch->path(), {'n', 'e', 'w'});
              set_commit_hook([&](CommitStep now) {
                if (now != step) return;
                if (!other_thread) {
                  ::pthread_kill(::pthread_self(), signal);  // handled before the call returns
                  return;
                }
                // Handled on the other thread before the commit goes on.
                if (!test::eventually([] { return ready.load(); }, "the other thread ready for the signal",
                                      10s))
                  ::_exit(4);
                const int before = interruptions.load();
                ::pthread_kill(idle_thread, signal);
                if (!test::eventually([&] { return interruptions.load() != before; },
                                      "the signal handled on the other thread", 10s))
                  ::_exit(5);
              });
              (void)scratch->commit();
              return 3;  // the signal should have ended the process by now
            },
            what);
        ASSERT_TRUE(status);
        EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == signal) << *status;
        EXPECT_EQ(test::read_bytes(out),
                  (step == CommitStep::Start ? std::vector<std::uint8_t>{'o', 'l', 'd'}
                                             : std::vector<std::uint8_t>{'n', 'e', 'w'}));
        EXPECT_EQ(test::names_in(dir.path()), std::set<std::string>{"out.copc.laz"});
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(FileSystems, ScratchFileModes,
                         ::testing::Values(FileSystem{false, true}, FileSystem{true, true},
                                           FileSystem{false, false}, FileSystem{true, false}),
                         file_system_name);

TEST(Destination, FollowsEveryLinkOnThePathOnce) {
  test::TempDir dir;
  fs::create_directory(dir / "sub");
  test::write_bytes(dir / "sub" / "file", {1});
  fs::create_symlink("sub/file", dir / "relative");
  fs::create_symlink(dir / "relative", dir / "absolute");
  fs::create_symlink("../sub/missing", dir / "sub" / "dangling");
  fs::create_symlink("sub", dir / "folder");
  fs::create_symlink("folder/file", dir / "through_folder");
  fs::create_symlink("loop_b", dir / "loop_a");
  fs::create_symlink("loop_a", dir / "loop_b");
  fs::create_symlink("sub/", dir / "slash");
  const std::pair<fs::path, fs::path> cases[] = {
      {dir / "sub" / "file", dir / "sub" / "file"},
      {dir / "none", dir / "none"},
      {dir / "relative", dir / "sub" / "file"},
      {dir / "absolute", dir / "sub" / "file"},
      {dir / "sub" / "dangling", dir / "sub" / "missing"},
      {dir / "through_folder", dir / "sub" / "file"},
      {dir / "folder" / "file", dir / "sub" / "file"},  // a link on the way
      {dir / "folder" / ".." / "none", dir / "none"},   // ".." from where the link led
      {dir / "folder" / "dangling", dir / "sub" / "missing"},
      {dir / "folder", dir / "sub"},  // a folder is what the name holds: refused when replaced
  };
  for (const auto& [path, end] : cases) {
    SCOPED_TRACE(path.string());
    const Destination destination = decided(path);
    EXPECT_EQ(fs::weakly_canonical(destination.path()), fs::weakly_canonical(end));
    EXPECT_EQ(destination.name(), end.filename().string());
  }
  const std::pair<fs::path, std::string> refused[] = {
      {dir / "loop_a", "Too many levels of symbolic links (os error 40)"},
      {dir / "sub" / "file" / "x", "Not a directory (os error 20)"},
      {dir / "nowhere" / "out.copc.laz", "No such file or directory (os error 2)"},
      {dir / "slash", "Is a directory (os error 21)"},
      {dir.path() / "", "Is a directory (os error 21)"},
  };
  for (const auto& [path, message] : refused) {
    SCOPED_TRACE(path.string());
    auto destination = Destination::decide(path);
    ASSERT_FALSE(destination);
    EXPECT_EQ(destination.error(), message);
  }
  // Decided once: a link made afterwards at the same path leads nowhere new.
  const Destination before = decided(dir / "later");
  fs::create_symlink("sub/file", dir / "later");
  EXPECT_EQ(before.name(), "later");
  EXPECT_FALSE(before.replaceable());
}

// A link that another user planted in a sticky folder that others may write (/tmp) is not followed, at the
// final name or on the way to it: the rule Linux applies there when fs.protected_symlinks is on, applied
// whatever that setting. The superuser makes links of another user.
TEST(Destination, ALinkAnotherUserPlantedInASharedStickyFolderIsNotFollowed) {
  if (::geteuid() != 0) GTEST_SKIP() << "only the superuser makes links of another user";
  constexpr uid_t kNobody = 65534;
  test::TempDir dir;
  test::write_bytes(dir / "important.copc.laz", {'i'});
  fs::create_directory(dir / "maps");
  struct Case {
    const char* what;
    mode_t folder_mode;
    uid_t folder_owner;
    uid_t link_owner;
    bool followed;
  };
  const Case cases[] = {
      {"another user's link in a shared sticky folder", 01777, 0, kNobody, false},
      {"this user's own link there", 01777, 0, 0, true},
      {"the folder owner's link there", 01777, kNobody, kNobody, true},
      {"another user's link in a sticky folder others may not write", 01755, 0, kNobody, true},
      {"another user's link in a sticky folder only its group may write", 01775, 0, kNobody, true},
      {"another user's link in a shared folder without the sticky bit", 0777, 0, kNobody, true},
  };
  const fs::path shared = dir / "shared";
  auto plant = [&](const fs::path& target, const fs::path& link, uid_t owner) {
    fs::create_symlink(target, link);
    ASSERT_EQ(::lchown(link.c_str(), owner, owner), 0);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(shared);
    fs::create_directory(shared);
    ASSERT_EQ(::chown(shared.c_str(), c.folder_owner, c.folder_owner), 0);
    ASSERT_EQ(::chmod(shared.c_str(), c.folder_mode), 0);
    plant(dir / "important.copc.laz", shared / "out.copc.laz", c.link_owner);
    plant(dir / "maps" / "new.copc.laz", shared / "dangling.copc.laz", c.link_owner);
    plant(dir / "maps", shared / "folder", c.link_owner);
    fs::create_symlink(shared / "out.copc.laz", dir / "mine.copc.laz");  // this user's, elsewhere
    const std::pair<fs::path, fs::path> paths[] = {
        {shared / "out.copc.laz", dir / "important.copc.laz"},
        {shared / "dangling.copc.laz", dir / "maps" / "new.copc.laz"},
        {shared / "folder" / "x.copc.laz", dir / "maps" / "x.copc.laz"},
        {dir / "mine.copc.laz", dir / "important.copc.laz"},
    };
    for (const auto& [path, target] : paths) {
      SCOPED_TRACE(path.string());
      auto destination = Destination::decide(path);
      if (c.followed) {
        ASSERT_TRUE(destination) << destination.error();
        EXPECT_EQ(fs::weakly_canonical(destination->path()), fs::weakly_canonical(target));
      } else {
        ASSERT_FALSE(destination);
        EXPECT_EQ(destination.error(), "Permission denied (os error 13)");
      }
    }
    fs::remove(dir / "mine.copc.laz");
  }
  EXPECT_EQ(test::read_bytes(dir / "important.copc.laz"), std::vector<std::uint8_t>{'i'});
}

TEST(Destination, HoldsAFileByItsIdentityThroughLinksAndHardLinks) {
  test::TempDir dir;
  test::write_bytes(dir / "a", {1});
  test::write_bytes(dir / "b", {1});
  fs::create_symlink(dir / "a", dir / "link");
  fs::create_hard_link(dir / "a", dir / "hard");
  fs::create_symlink(dir / "gone", dir / "dangling");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  const FileIdentity a = identity_of_file(dir / "a");
  EXPECT_TRUE(decided(dir / "a", a).holds_kept());
  EXPECT_TRUE(decided(dir / "link", a).holds_kept());
  EXPECT_TRUE(decided(dir / "hard", a).holds_kept());
  EXPECT_TRUE(decided(dir.path() / "." / "a", a).holds_kept());
  EXPECT_FALSE(decided(dir / "b", a).holds_kept());
  EXPECT_FALSE(decided(dir / "dangling", a).holds_kept());
  EXPECT_TRUE(path_exists(dir / "link"));
  EXPECT_TRUE(path_exists(dir / "fifo"));
  EXPECT_FALSE(path_exists(dir / "dangling"));
}

// A file its owner may not write is not replaced, as opening it for writing would be refused. The superuser
// may write anything, so the check runs as an ordinary user: this one, or "nobody" in a child of root.
TEST(Destination, AFileItsOwnerMayNotWriteIsRefused) {
  test::TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
  const auto status = test::in_child(
      [&] {
        if (::geteuid() == 0 && !test::become_nobody()) return 2;
        test::write_bytes(dir / "locked.copc.laz", {1});
        test::write_bytes(dir / "open.copc.laz", {1});
        if (::chmod((dir / "locked.copc.laz").c_str(), 0444) != 0) return 3;
        auto locked = Destination::decide(dir / "locked.copc.laz");
        if (!locked) return 4;
        auto refused = locked->replaceable();
        if (refused || refused.error() != "Permission denied (os error 13)") return 5;
        auto open = Destination::decide(dir / "open.copc.laz");
        if (!open || !open->replaceable()) return 6;
        // And a commit over it is refused the same way, the file left as it was.
        auto scratch = ScratchFile::create(*locked, ".tmp.copc.laz");
        if (!scratch) return 7;
        auto committed = scratch->commit();
        if (committed || committed.error() != "Permission denied (os error 13)") return 8;
        if (test::read_bytes(dir / "locked.copc.laz") != std::vector<std::uint8_t>{1}) return 9;
        return 0;
      },
      "the checks as an ordinary user");
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
}

TEST(LiveScratchFiles, NamedOnesGoWhenTheProcessEnds) {
  test::TempDir dir;
  test::write_bytes(dir / "keep.copc.laz", {1});
  // Ended on purpose, as the window's close ends it: nothing is left, and nothing new is made after.
  const auto closed = test::in_child(
      [&] {
        force_named_scratch_files(true);
        const Destination keep = decided(dir / "keep.copc.laz");
        auto output = ScratchFile::create(keep, ".tmp.copc.laz");
        auto temp = ScratchFile::create(keep, ".tmp.laz");
        if (!output || !temp || test::names_in(dir.path()).size() != 3) return 2;
        remove_live_scratch_files();
        auto late = ScratchFile::create(keep, ".tmp.laz");
        if (late || late.error() != "Operation canceled (os error 125)") return 3;
        std::_Exit(0);  // no destructor runs: the process ends here
      },
      "the process closed on purpose");
  ASSERT_TRUE(closed);
  EXPECT_TRUE(WIFEXITED(*closed) && WEXITSTATUS(*closed) == 0) << *closed;
  EXPECT_EQ(test::names_in(dir.path()), std::set<std::string>{"keep.copc.laz"});

  // Ended by a termination signal.
  const auto signalled = test::in_child(
      [&] {
        force_named_scratch_files(true);
        handle_termination_signals();
        auto output = ScratchFile::create(decided(dir / "keep.copc.laz"), ".tmp.copc.laz");
        if (!output || test::names_in(dir.path()).size() != 2) return 2;
        ::raise(SIGTERM);
        return 4;
      },
      "the process ended by a signal");
  ASSERT_TRUE(signalled);
  EXPECT_TRUE(WIFSIGNALED(*signalled) && WTERMSIG(*signalled) == SIGTERM) << *signalled;
  EXPECT_EQ(test::names_in(dir.path()), std::set<std::string>{"keep.copc.laz"});
  EXPECT_EQ(test::read_bytes(dir / "keep.copc.laz"), std::vector<std::uint8_t>{1});
}

}  // namespace
}  // namespace zavo::base

#include "base/scratch_file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <set>

#include "base/paths.hpp"
#include "support/test_support.hpp"

namespace zavo::base {
namespace {

namespace fs = std::filesystem;

bool unnamed_files_here(const fs::path& dir) {
  const int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// Scratch files as this machine makes them, then as on a file system without unnamed files.
class ScratchFileModes : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (!GetParam() && !unnamed_files_here(dir.path())) GTEST_SKIP() << "no unnamed files in the temp folder";
    force_named_scratch_files(GetParam());
  }
  void TearDown() override { force_named_scratch_files(false); }
  test::TempDir dir;
};

TEST_P(ScratchFileModes, WrittenAsideAndRemovedUnlessCommitted) {
  const bool named = GetParam();
  test::write_bytes(dir / "out.copc.laz", {1, 2, 3});
  {
    auto a = ScratchFile::create(dir / "out.copc.laz", ".tmp.copc.laz");
    auto b = ScratchFile::create(dir / "out.copc.laz", ".tmp.copc.laz");
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->named(), named);
    EXPECT_NE(a->path(), b->path());
    test::write_bytes(a->path(), {7, 7});
    EXPECT_EQ(test::read_bytes(a->path()), (std::vector<std::uint8_t>{7, 7}));  // read back by its path
    ScratchFile moved = std::move(*a);
    EXPECT_EQ(test::read_bytes(moved.path()), (std::vector<std::uint8_t>{7, 7}));
    if (named) {
      const auto name = moved.path().filename().string();
      EXPECT_EQ(moved.path().parent_path(), dir.path());
      EXPECT_TRUE(name.starts_with("out.copc.laz.") && name.ends_with(".tmp.copc.laz")) << name;
      EXPECT_EQ(test::names_in(dir.path()).size(), 3u);
    } else {
      EXPECT_TRUE(moved.path().native().starts_with("/proc/self/fd/"));
      EXPECT_EQ(test::names_in(dir.path()), std::set<std::string>{"out.copc.laz"});
    }
  }
  // Both went on the way out; the destination was never touched.
  EXPECT_EQ(test::names_in(dir.path()), std::set<std::string>{"out.copc.laz"});
  EXPECT_EQ(test::read_bytes(dir / "out.copc.laz"), (std::vector<std::uint8_t>{1, 2, 3}));

  // Committed over an existing file, and to a name nothing holds.
  for (const char* name : {"out.copc.laz", "new.copc.laz"}) {
    auto c = ScratchFile::create(dir / name, ".tmp.copc.laz");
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
    auto scratch = ScratchFile::create(dir / link, ".tmp.copc.laz");
    ASSERT_TRUE(scratch);
    EXPECT_EQ(fs::canonical(scratch->destination()), fs::canonical(dir / "data" / "real.copc.laz"));
    test::write_bytes(scratch->path(), {++byte});
    ASSERT_TRUE(scratch->commit());
    EXPECT_TRUE(fs::is_symlink(dir / link));
    EXPECT_EQ(test::read_bytes(dir / "data" / "real.copc.laz"), std::vector<std::uint8_t>{byte});
  }
  EXPECT_EQ(test::names_in(dir / "data"), std::set<std::string>{"real.copc.laz"});

  auto missing = ScratchFile::create(dir / "nowhere" / "out.copc.laz", ".tmp.copc.laz");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
}

INSTANTIATE_TEST_SUITE_P(Unnamed, ScratchFileModes, ::testing::Values(false));
INSTANTIATE_TEST_SUITE_P(Named, ScratchFileModes, ::testing::Values(true));

TEST(LinkTarget, FollowsEveryLinkAtTheFinalName) {
  test::TempDir dir;
  fs::create_directory(dir / "sub");
  test::write_bytes(dir / "sub" / "file", {1});
  fs::create_symlink("sub/file", dir / "relative");
  fs::create_symlink(dir / "relative", dir / "absolute");
  fs::create_symlink("../sub/missing", dir / "sub" / "dangling");
  fs::create_symlink("sub", dir / "folder");
  fs::create_symlink("loop_b", dir / "loop_a");
  fs::create_symlink("loop_a", dir / "loop_b");
  const std::pair<fs::path, fs::path> cases[] = {
      {dir / "sub" / "file", dir / "sub" / "file"},
      {dir / "none", dir / "none"},
      {dir / "relative", dir / "sub" / "file"},
      {dir / "absolute", dir / "sub" / "file"},
      {dir / "sub" / "dangling", dir / "sub" / "missing"},
      {dir / "folder", dir / "sub"},
  };
  for (const auto& [path, end] : cases) {
    SCOPED_TRACE(path.string());
    auto target = link_target(path);
    ASSERT_TRUE(target) << target.error();
    EXPECT_EQ(target->lexically_normal(), end.lexically_normal());
  }
  EXPECT_EQ(link_target(dir / "loop_a").error(), "Too many levels of symbolic links (os error 40)");
  EXPECT_EQ(link_target(dir / "sub" / "file" / "x").error(), "Not a directory (os error 20)");
}

TEST(PathTests, ExistenceAndSameFileSeeThroughLinks) {
  test::TempDir dir;
  test::write_bytes(dir / "a", {1});
  test::write_bytes(dir / "b", {1});
  fs::create_symlink(dir / "a", dir / "link");
  fs::create_symlink(dir / "gone", dir / "dangling");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  EXPECT_TRUE(path_exists(dir / "link"));
  EXPECT_TRUE(path_exists(dir / "fifo"));
  EXPECT_FALSE(path_exists(dir / "dangling"));
  EXPECT_TRUE(same_file(dir / "a", dir / "link"));
  EXPECT_TRUE(same_file(dir / "a", dir.path() / "." / "a"));
  EXPECT_FALSE(same_file(dir / "a", dir / "b"));
  EXPECT_FALSE(same_file(dir / "dangling", dir / "gone"));
}

// Runs `work` in a child process of this one; its wait status.
int in_child(const std::function<int()>& work) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(work());
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

TEST(LiveScratchFiles, NamedOnesGoWhenTheProcessEnds) {
  test::TempDir dir;
  test::write_bytes(dir / "keep.copc.laz", {1});
  // Ended on purpose, as the window's close ends it: nothing is left, and nothing new is made after.
  const int closed = in_child([&] {
    force_named_scratch_files(true);
    auto output = ScratchFile::create(dir / "keep.copc.laz", ".tmp.copc.laz");
    auto temp = ScratchFile::create(dir / "keep.copc.laz", ".tmp.laz");
    if (!output || !temp || test::names_in(dir.path()).size() != 3) return 2;
    remove_live_scratch_files();
    auto late = ScratchFile::create(dir / "keep.copc.laz", ".tmp.laz");
    if (late || late.error() != "Operation canceled (os error 125)") return 3;
    std::_Exit(0);  // no destructor runs: the process ends here
  });
  EXPECT_TRUE(WIFEXITED(closed) && WEXITSTATUS(closed) == 0) << closed;
  EXPECT_EQ(test::names_in(dir.path()), std::set<std::string>{"keep.copc.laz"});

  // Ended by a termination signal.
  const int signalled = in_child([&] {
    force_named_scratch_files(true);
    remove_scratch_files_on_termination_signals();
    auto output = ScratchFile::create(dir / "keep.copc.laz", ".tmp.copc.laz");
    if (!output || test::names_in(dir.path()).size() != 2) return 2;
    ::raise(SIGTERM);
    return 4;
  });
  EXPECT_TRUE(WIFSIGNALED(signalled) && WTERMSIG(signalled) == SIGTERM) << signalled;
  EXPECT_EQ(test::names_in(dir.path()), std::set<std::string>{"keep.copc.laz"});
  EXPECT_EQ(test::read_bytes(dir / "keep.copc.laz"), std::vector<std::uint8_t>{1});
}

}  // namespace
}  // namespace zavo::base

// Opening beneath a directory: what each resolver opens and refuses, compared with the same table on both
// (the kernel's openat2 and the walk used where the kernel has none).
#include "base/beneath.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "support/test_support.hpp"

namespace zavo::base {
namespace {

namespace fs = std::filesystem;

// Reads at most 64 bytes from offset 0 with pread, so the descriptor's position does not matter.
// An error or an empty file gives "".
std::string contents(int fd) {
  char buffer[64];
  const ssize_t got = ::pread(fd, buffer, sizeof buffer, 0);
  return got > 0 ? std::string(buffer, static_cast<std::size_t>(got)) : std::string();
}

// A parameter of true forces the walk and false keeps the kernel resolver. Kernel runs are skipped
// when beneath_resolver reports another resolver.
class Beneath : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    force_beneath_walk(GetParam());
    if (!GetParam() && beneath_resolver() != BeneathResolver::Kernel) GTEST_SKIP() << "no openat2 here";
  }
  // Undoes the forcing so the walk does not carry into later tests.
  void TearDown() override { force_beneath_walk(false); }
};

// Builds scope/sub/in.txt with out.txt beside scope. Links inside scope stay in, lead out by an
// absolute or a relative path, lead to a folder outside, or dangle. Every case is then opened
// relative to a descriptor on scope.
TEST_P(Beneath, OpensInsideAndRefusesTheWayOut) {
  const bool walk = GetParam();
  test::TempDir dir;
  const fs::path scope = dir / "scope";
  fs::create_directories(scope / "sub");
  test::write_bytes(scope / "sub" / "in.txt", {'i', 'n'});
  test::write_bytes(dir / "out.txt", {'o', 'u', 't'});
  fs::create_symlink("sub/in.txt", scope / "near");          // relative, stays inside
  fs::create_symlink(dir / "out.txt", scope / "far");        // absolute, leads out
  fs::create_symlink("../out.txt", scope / "up");            // relative, leads out
  fs::create_symlink(dir.path(), scope / "sub" / "escape");  // a folder outside
  fs::create_symlink("missing", scope / "dangling");
  const UniqueFd root(::open(scope.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(root);

  struct Case {
    const char* path;
    int flags;
    int error;  // 0: opens; for the kernel, then the walk when they differ
    // The expected errno when the parameter selects the walk.
    int walk_error;
    const char* text;
  };
  // The kernel follows links that stay inside and answers EXDEV for links leading out, and ENOENT
  // for the dangling one. The walk refuses every link with ELOOP. For both, "..", even one that
  // returns inside, and absolute paths give EXDEV. An empty path with O_DIRECTORY opens scope
  // itself.
  const Case cases[] = {
      {"sub/in.txt", O_RDONLY, 0, 0, "in"},
      {"./sub//in.txt", O_RDONLY, 0, 0, "in"},
      {"", O_RDONLY | O_DIRECTORY, 0, 0, ""},
      {"sub", O_PATH | O_DIRECTORY, 0, 0, ""},
      {"near", O_RDONLY, 0, ELOOP, "in"},  // the walk follows no link at all
      {"near", O_PATH, 0, ELOOP, ""},
      {"far", O_RDONLY, EXDEV, ELOOP, nullptr},
      {"up", O_RDONLY, EXDEV, ELOOP, nullptr},
      {"far", O_PATH, EXDEV, ELOOP, nullptr},
      {"sub/escape/out.txt", O_RDONLY, EXDEV, ELOOP, nullptr},
      {"sub/escape", O_RDONLY | O_DIRECTORY, EXDEV, ELOOP, nullptr},
      {"dangling", O_RDONLY, ENOENT, ELOOP, nullptr},
      {"../out.txt", O_RDONLY, EXDEV, EXDEV, nullptr},
      {"sub/../sub/in.txt", O_RDONLY, EXDEV, EXDEV, nullptr},
      {"/etc/passwd", O_RDONLY, EXDEV, EXDEV, nullptr},
      {"nothing/here", O_RDONLY, ENOENT, ENOENT, nullptr},
      {"sub/in.txt/x", O_RDONLY, ENOTDIR, ENOTDIR, nullptr},
      {"sub/in.txt", O_RDONLY | O_DIRECTORY, ENOTDIR, ENOTDIR, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto opened = open_beneath(root.get(), c.path, c.flags);
    // Picks the column for the resolver under test.
    const int error = walk ? c.walk_error : c.error;
    if (error != 0) {
      ASSERT_FALSE(opened);
      EXPECT_EQ(opened.error(), error) << std::strerror(opened.error());
      continue;
    }
    ASSERT_TRUE(opened) << std::strerror(opened.error());
    // Descriptors opened with O_PATH or O_DIRECTORY are not read, so their text goes unchecked.
    if (!(c.flags & (O_PATH | O_DIRECTORY))) {
      EXPECT_EQ(contents(opened->get()), c.text);
    }
  }
}

// Names the two instances Kernel and Walk rather than by their index.
INSTANTIATE_TEST_SUITE_P(Resolvers, Beneath, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& resolver) { return resolver.param ? "Walk" : "Kernel"; });

}  // namespace
}  // namespace zavo::base

#include "base/scratch_file.hpp"

#include <gtest/gtest.h>

#include <set>

#include "support/test_support.hpp"

namespace zavo::base {
namespace {

namespace fs = std::filesystem;

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
  return names;
}

TEST(ScratchFile, ANewNameBesideTheDestinationRemovedUnlessCommitted) {
  test::TempDir dir;
  test::write_bytes(dir / "out.copc.laz", {1, 2, 3});
  fs::path seen;
  {
    auto a = ScratchFile::create(dir / "out.copc.laz", ".tmp.copc.laz");
    auto b = ScratchFile::create(dir / "out.copc.laz", ".tmp.copc.laz");
    ASSERT_TRUE(a && b);
    EXPECT_NE(a->path(), b->path());
    seen = a->path();
    EXPECT_EQ(seen.parent_path(), dir.path());
    EXPECT_TRUE(seen.filename().string().starts_with("out.copc.laz."));
    EXPECT_TRUE(seen.filename().string().ends_with(".tmp.copc.laz"));
    EXPECT_EQ(fs::file_size(seen), 0u);
    ScratchFile moved = std::move(*a);
    EXPECT_EQ(moved.path(), seen);
    EXPECT_EQ(names_in(dir.path()).size(), 3u);
  }
  // Both went on the way out; the destination was never touched.
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"out.copc.laz"});
  EXPECT_EQ(test::read_bytes(dir / "out.copc.laz"), (std::vector<std::uint8_t>{1, 2, 3}));

  auto c = ScratchFile::create(dir / "out.copc.laz", ".tmp.copc.laz");
  ASSERT_TRUE(c);
  test::write_bytes(c->path(), {9});
  ASSERT_TRUE(c->commit());
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"out.copc.laz"});
  EXPECT_EQ(test::read_bytes(dir / "out.copc.laz"), std::vector<std::uint8_t>{9});
}

TEST(ScratchFile, ALinkIsWrittenThroughAndAMissingFolderFails) {
  test::TempDir dir;
  fs::create_directory(dir / "data");
  test::write_bytes(dir / "data" / "real.copc.laz", {1});
  fs::create_symlink(dir / "data" / "real.copc.laz", dir / "link.copc.laz");
  auto scratch = ScratchFile::create(dir / "link.copc.laz", ".tmp.copc.laz");
  ASSERT_TRUE(scratch);
  EXPECT_EQ(scratch->path().parent_path(), dir / "data");
  test::write_bytes(scratch->path(), {2});
  ASSERT_TRUE(scratch->commit());
  EXPECT_TRUE(fs::is_symlink(dir / "link.copc.laz"));
  EXPECT_EQ(test::read_bytes(dir / "data" / "real.copc.laz"), std::vector<std::uint8_t>{2});

  auto missing = ScratchFile::create(dir / "nowhere" / "out.copc.laz", ".tmp.copc.laz");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace zavo::base

// Where a COPC output may go: links at the output path are followed, and only a regular file (or nothing)
// whose name the writer would write is replaced.
#include "copc/scratch_output.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>

#include "copc/reader.hpp"
#include "fixtures.hpp"
#include "support/test_support.hpp"

namespace zavo::copc {
namespace {

namespace fs = std::filesystem;
using testing::make_header;
using testing::random_points;
using testing::source_of;

// Only the header's point count is read; a path that does not open as COPC counts as 0, so the
// checks below compare exact non-zero counts.
std::uint64_t points_in(const fs::path& path) {
  auto reader = CopcReader::open(path);
  return reader ? reader->header().number_of_points : 0;
}

// As a job makes it: the destination decided, then the scratch file there.
Result<ScratchOutput> create_at(const fs::path& path) {
  // Destination::decide runs first, and its failure is wrapped as an I/O CopcError, so a refusal
  // from either step reaches the test as the message of a failed Result.
  auto destination = base::Destination::decide(path);
  if (!destination) return fail(CopcError::io(destination.error()));
  return ScratchOutput::create(path, *destination);
}

TEST(ScratchOutput, RefusesWhatALinkOrThePathLeadsToUnlessARegularCopcFile) {
  test::TempDir dir;
  test::write_bytes(dir / "notes.txt", {'n', 'o', 't', 'e', 's'});
  test::write_bytes(dir / "real.copc.laz", {'o', 'l', 'd'});
  fs::create_directory(dir / "folder.copc.laz");
  ASSERT_EQ(::mkfifo((dir / "pipe.copc.laz").c_str(), 0600), 0);
  fs::create_symlink("notes.txt", dir / "to_notes.copc.laz");
  // Two links in a row still end at notes.txt, whose name lacks .copc.laz, so the refusal comes
  // from the final target's name and not from the link's.
  fs::create_symlink("to_notes.copc.laz", dir / "chain_to_notes.copc.laz");
  fs::create_symlink("pipe.copc.laz", dir / "to_pipe.copc.laz");
  fs::create_symlink("folder.copc.laz", dir / "to_folder.copc.laz");
  fs::create_symlink("/dev/null", dir / "to_device.copc.laz");
  // A two-link cycle, so resolving it fails with the OS loop error expected in the last case.
  fs::create_symlink("loop_b.copc.laz", dir / "loop_a.copc.laz");
  fs::create_symlink("loop_a.copc.laz", dir / "loop_b.copc.laz");
  fs::create_symlink("real.copc.laz", dir / "named_wrong.laz");
  const std::string wrong_name = "The extension of the file to write does not match .copc.laz";
  const std::pair<const char*, std::string> cases[] = {
      {"to_notes.copc.laz", wrong_name},
      {"chain_to_notes.copc.laz", wrong_name},
      {"named_wrong.laz", wrong_name},  // the name given must be right too
      {"pipe.copc.laz", "not a regular file"},
      {"to_pipe.copc.laz", "not a regular file"},
      {"to_device.copc.laz", "not a regular file"},
      {"folder.copc.laz", "Is a directory (os error 21)"},
      {"to_folder.copc.laz", "Is a directory (os error 21)"},
      {"loop_a.copc.laz", "Too many levels of symbolic links (os error 40)"},
  };
  // This snapshot is taken before any attempt, and the folder must match it afterwards, so no
  // refused case may create, remove or replace an entry.
  const auto before = test::folder_contents(dir.path());
  for (const auto& [name, message] : cases) {
    SCOPED_TRACE(name);
    auto output = create_at(dir / name);
    ASSERT_FALSE(output);
    EXPECT_EQ(output.error().message, message);
  }
  EXPECT_EQ(test::folder_contents(dir.path()), before);
  // The FIFO must still be a FIFO, so a refusal did not swap it for a regular file.
  struct stat st {};
  ASSERT_EQ(::stat((dir / "pipe.copc.laz").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

TEST(ScratchOutput, ALinkToARegularCopcFileOrToNothingYetIsWrittenThrough) {
  test::TempDir dir;
  fs::create_directory(dir / "kept");
  // These three bytes are not a COPC file, yet writing through the links below must replace them
  // with the new output.
  test::write_bytes(dir / "kept" / "real.copc.laz", {'o', 'l', 'd'});
  fs::create_symlink("kept/real.copc.laz", dir / "relative.copc.laz");
  fs::create_symlink(dir / "relative.copc.laz", dir / "chain.copc.laz");
  // The target does not exist yet, and committing creates kept/new.copc.laz through the link.
  fs::create_symlink("kept/new.copc.laz", dir / "dangling.copc.laz");
  const std::pair<const char*, fs::path> cases[] = {
      {"relative.copc.laz", dir / "kept" / "real.copc.laz"},
      {"chain.copc.laz", dir / "kept" / "real.copc.laz"},
      {"dangling.copc.laz", dir / "kept" / "new.copc.laz"},
      {"plain.copc.laz", dir / "plain.copc.laz"},
  };
  const auto header = make_header();
  // Counts run from 11 to 14, one per case, so a count left behind by an earlier case cannot
  // satisfy the checks.
  std::uint64_t n = 10;
  for (const auto& [name, target] : cases) {
    SCOPED_TRACE(name);
    auto output = create_at(dir / name);
    ASSERT_TRUE(output) << output.error().message;
    auto writer = output->writer(header);
    ASSERT_TRUE(writer) << writer.error().message;
    ++n;  // a count of its own for each case
    ASSERT_TRUE(writer->write(source_of(random_points(header, n)), static_cast<std::int32_t>(n)));
    ASSERT_TRUE(output->commit());
    EXPECT_EQ(points_in(dir / name), n);
    EXPECT_EQ(points_in(target), n);
    // Links are still links after commit, and the plain path is a regular file, so the output went
    // to the resolved target rather than replacing the link.
    EXPECT_EQ(fs::is_symlink(dir / name), target != dir / name);
  }
  // The kept folder holds just the two targets, so no scratch file is left beside them.
  EXPECT_EQ((std::set<fs::path>{fs::directory_iterator(dir / "kept"), fs::directory_iterator()}),
            (std::set<fs::path>{dir / "kept" / "real.copc.laz", dir / "kept" / "new.copc.laz"}));
}

}  // namespace
}  // namespace zavo::copc

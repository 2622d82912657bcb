#pragma once
// The seam between what a job checked and the commit that puts its output in place: a change made there is
// one the job could not have seen, made at the worst moment, every time.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include "base/scratch_file.hpp"
#include "support/test_support.hpp"

namespace zavo::test {

// While it lives, `change` runs at `step` of every commit (once per commit).
class AtCommit {
 public:
  AtCommit(base::CommitStep step, std::function<void()> change) {
    base::set_commit_hook([step, change = std::move(change)](base::CommitStep now) {
      if (now == step) change();
    });
  }
  ~AtCommit() { base::set_commit_hook(nullptr); }
  AtCommit(const AtCommit&) = delete;
  AtCommit& operator=(const AtCommit&) = delete;
};

// Runs `job` (nothing on success, else its message) once per change the output path may undergo while the
// job runs, each made as its commit starts: the output, a file, turned into a link to another file, into a
// link to a FIFO, into a link to the job's input, and the input moved onto the output's name. Each time the
// job must answer "Failed to save output file: " and the refusal, and leave the folder as the change left
// it: the other file, the FIFO and the input as they were. `input` and `output` lie in `dir`.
inline void expect_output_changes_refused(const std::filesystem::path& dir,
                                          const std::filesystem::path& input,
                                          const std::filesystem::path& output,
                                          const std::function<std::optional<std::string>()>& job) {
  namespace fs = std::filesystem;
  const std::vector<std::uint8_t> other{'o', 't', 'h', 'e', 'r'};
  write_bytes(dir / "other.copc.laz", other);
  ASSERT_EQ(::mkfifo((dir / "pipe.copc.laz").c_str(), 0600), 0);
  const auto input_bytes = read_bytes(input);
  auto relink = [&](const fs::path& target) {
    return [&output, target] {
      fs::remove(output);
      fs::create_symlink(target, output);
    };
  };
  const std::string refused = "Failed to save output file: " + output.string();
  const std::tuple<const char*, std::function<void()>, std::string> changes[] = {
      {"a link to another file", relink(dir / "other.copc.laz"),
       refused + " changed into a symbolic link while the job ran"},
      {"a link to a FIFO", relink(dir / "pipe.copc.laz"),
       refused + " changed into a symbolic link while the job ran"},
      {"a link to the input", relink(input), refused + " changed into a symbolic link while the job ran"},
      {"the input moved there", [&] { fs::rename(input, output); },
       refused + " now names the job's input file"},
  };
  for (const auto& [what, change, message] : changes) {
    SCOPED_TRACE(what);
    if (!fs::exists(input)) fs::rename(output, input);  // back from where the last case moved it
    fs::remove(output);
    write_bytes(output, {'o', 'l', 'd'});
    std::map<std::string, std::string> changed;
    {
      AtCommit seam(base::CommitStep::Start, [&] {
        change();
        changed = folder_contents(dir);
        // A scratch file that has a name goes with the job.
        std::erase_if(changed,
                      [](const auto& entry) { return entry.first.find(".tmp.") != std::string::npos; });
      });
      const auto error = job();
      ASSERT_TRUE(error) << "the job wrote its output";
      EXPECT_EQ(*error, message);
    }
    EXPECT_EQ(folder_contents(dir), changed);
    EXPECT_EQ(read_bytes(dir / "other.copc.laz"), other);
    EXPECT_EQ(fs::status(dir / "pipe.copc.laz").type(), fs::file_type::fifo);
    EXPECT_EQ(read_bytes(fs::exists(input) ? input : output), input_bytes);
  }
  if (!fs::exists(input)) fs::rename(output, input);
}

}  // namespace zavo::test

#pragma once
// The seam between what a job checked and the commit that puts its output in place: a change made there is
// one the job could not have seen, made at the worst moment, every time.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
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
// job runs, each made at `step` of its commit (as the commit starts, or between the last look at the final
// name and the exchange): the output, a file, turned into a link to another file, into a link to a FIFO,
// into a link to the job's input, into a FIFO, and the input moved onto the output's name. Each time the job
// must answer "Failed to save output file: " and the refusal, and leave the folder as the change left it: the
// other file, the FIFO and the input as they were, no fresh name left. `input` and `output` lie in `dir`.
inline void expect_output_changes_refused(const std::filesystem::path& dir,
                                          const std::filesystem::path& input,
                                          const std::filesystem::path& output,
                                          const std::function<std::optional<std::string>()>& job,
                                          base::CommitStep step = base::CommitStep::Start) {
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
      {"a FIFO",
       [&] {
         fs::remove(output);
         ASSERT_EQ(::mkfifo(output.c_str(), 0600), 0);
       },
       "Failed to save output file: not a regular file"},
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
      AtCommit seam(step, [&] {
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
  fs::remove(dir / "other.copc.laz");
  fs::remove(dir / "pipe.copc.laz");
}

// Runs `job` (given the output path; nothing on success, else its message) with its output in `dir`/out,
// and as the commit starts moves that folder to `dir`/moved and puts a link to the empty folder `dir`/other
// in its place. The output lands in the folder decided as the job started, by whatever name it has now:
// answers the path it has there. `other` stays empty.
inline std::filesystem::path expect_output_in_the_folder_decided(
    const std::filesystem::path& dir,
    const std::function<std::optional<std::string>(const std::filesystem::path&)>& job) {
  namespace fs = std::filesystem;
  fs::create_directory(dir / "out");
  fs::create_directory(dir / "other");
  {
    AtCommit seam(base::CommitStep::Start, [&] {
      fs::rename(dir / "out", dir / "moved");
      fs::create_directory_symlink("other", dir / "out");
    });
    const auto error = job(dir / "out" / "out.copc.laz");
    EXPECT_FALSE(error) << *error;
  }
  EXPECT_TRUE(names_in(dir / "other").empty());
  EXPECT_EQ(names_in(dir / "moved"), std::set<std::string>{"out.copc.laz"});
  return dir / "moved" / "out.copc.laz";
}

// Runs `job` in a child process that handles termination signals as the programs do, with `signal` sent to
// the process (to whichever of its threads) just before its commit exchanges the output's names. The wait
// status of the child, which the signal should end once the output has its name (none when it did not end
// within the tests' patience: the test failed).
inline std::optional<int> signalled_at_commit(int signal, const std::function<void()>& job) {
  return in_child(
      [&] {
        // As in a program started in the foreground (a background one ignores SIGINT).
        ::signal(signal, SIG_DFL);
        base::handle_termination_signals();
        base::set_commit_hook([signal](base::CommitStep now) {
          if (now == base::CommitStep::BeforeRename) ::kill(::getpid(), signal);
        });
        job();
        // A signal sent to the process may come to a thread that runs its handler a moment later.
        for (int waited = 0; waited < 500; ++waited) ::usleep(10'000);
        return 3;
      },
      "the job signalled at its commit");
}

// Makes `link` to `target` as a link that the user "nobody" planted: owned by that user. Only the superuser
// can; false otherwise.
inline bool plant_link_of_another_user(const std::filesystem::path& target,
                                       const std::filesystem::path& link) {
  if (::geteuid() != 0) return false;
  std::filesystem::create_symlink(target, link);
  return ::lchown(link.c_str(), 65534, 65534) == 0;
}

}  // namespace zavo::test

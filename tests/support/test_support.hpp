#pragma once
// Helpers shared by the module tests: fixture paths, scratch directories, and waits on other threads and
// processes that end with a failure saying what was awaited instead of running into ctest's limit.
#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <set>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

namespace zavo::test {

// Path of a file under the shared test data folder, e.g. testdata("pdal/simple.las").
std::filesystem::path testdata(const std::string& relative);

// Whole file as bytes (empty when it cannot be read).
std::vector<std::uint8_t> read_bytes(const std::filesystem::path& path);
void write_bytes(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes);

// The names in a folder (not in its sub-folders).
std::set<std::string> names_in(const std::filesystem::path& dir);

// What a folder holds, sub-folders included, by relative name: "file {bytes}", "link {target}" (never
// followed), "folder" or "other {type}". To see that a job left a folder as it was.
std::map<std::string, std::string> folder_contents(const std::filesystem::path& dir);

// The outputs a job may be pointed at through links, made in `dir`: notes.txt ("notes"), a FIFO
// pipe.copc.laz, kept/real.copc.laz ("old"), and the links to_notes.copc.laz, to_pipe.copc.laz and
// to_real.copc.laz to them. False when the FIFO cannot be made.
bool make_output_links(const std::filesystem::path& dir);

// How long a test waits on another thread or process for what comes at once or after a little work: long
// enough on a machine busy with several times its cores' work, far short of ctest's limit.
inline constexpr std::chrono::seconds kPatience{60};

// Waits until `done()` holds, looking every millisecond or so, for at most `bound`. Past it the test fails
// with "{what}: not within {n} s" (at the caller's line) and the answer is false.
bool eventually(const std::function<bool()>& done, std::string_view what,
                std::chrono::seconds bound = kPatience,
                std::source_location where = std::source_location::current());

// The wait status of the child process `pid` once it ends. Past `bound` the child is killed and reaped, the
// test fails with "{what}: not ended within {n} s" and nothing is returned.
std::optional<int> wait_for_child(pid_t pid, std::string_view what, std::chrono::seconds bound = kPatience,
                                  std::source_location where = std::source_location::current());

// Runs `work` in a child process of this one, its answer the child's exit status; the wait status, as
// wait_for_child gives it. A failed expectation in the child is shown but fails only the child: have `work`
// answer ::testing::Test::HasFailure().
std::optional<int> in_child(const std::function<int()>& work, std::string_view what,
                            std::chrono::seconds bound = kPatience,
                            std::source_location where = std::source_location::current());

// Makes this process the user and group "nobody" (65534) with no other groups: an ordinary user, for the
// checks that the superuser passes by its rights. False when that cannot be done (not the superuser).
bool become_nobody();

// Fails the test with "{what}: not within {n} s" and ends the process at once: a thread that was to answer
// may still use what the test would otherwise unwind.
[[noreturn]] void give_up(std::string_view what, std::chrono::seconds bound, std::source_location where);

// The value of `future` once it is ready, for at most `bound` (see give_up).
template <class T>
T settled(std::future<T> future, std::string_view what, std::chrono::seconds bound = kPatience,
          std::source_location where = std::source_location::current()) {
  if (future.wait_for(bound) != std::future_status::ready) give_up(what, bound, where);
  return future.get();
}

// A fresh directory under the system temp folder, removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

}  // namespace zavo::test

// A conversion process killed while it writes (SIGKILL: nothing of it runs after) leaves the output's folder
// as it was: its scratch files never had names.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <nlohmann/json.hpp>
#include <set>

#include "las/writer.hpp"
#include "support/test_support.hpp"

extern char** environ;

namespace zavo::convert {
namespace {

namespace fs = std::filesystem;

// Points enough that each stage of the job lasts a good while after its first event.
void write_large_las(const fs::path& path, std::uint32_t points) {
  las::LasHeader header;
  header.version = {1, 2};
  header.point_format = *las::PointFormat::from_number(1);
  header.transforms = {{0.01, 0}, {0.01, 0}, {0.01, 0}};
  auto writer = las::LasWriter::create(path, header);
  ASSERT_TRUE(writer) << writer.error().message;
  las::LasPoint p;
  p.return_number = 1;
  p.number_of_returns = 1;
  std::uint64_t s = 1;
  for (std::uint32_t i = 0; i < points; ++i) {
    s = s * 6364136223846793005ull + 1442695040888963407ull;
    p.x = 600000 + static_cast<double>((s >> 20) % 100000) / 100;
    p.y = 4000000 + static_cast<double>((s >> 40) % 100000) / 100;
    p.z = static_cast<double>(i % 5000) / 100;
    p.gps_time = i;
    ASSERT_TRUE(writer->write(p));
  }
  ASSERT_TRUE(writer->close());
}

// Runs zavo-convert on `input` and kills it at the first event `when` accepts; true when it was killed there
// (false when it ended before).
bool convert_and_kill(const fs::path& input, const fs::path& output,
                      const std::function<bool(const nlohmann::json&)>& when) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  const std::string tool = ZAVO_CONVERT_TOOL, in = input.string(), to = output.string();
  const char* argv[] = {tool.c_str(), in.c_str(), "-o", to.c_str(), "--source", "2992", nullptr};
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, tool.c_str(), &actions, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (spawned != 0) {
    ::close(out[0]);
    ADD_FAILURE() << "cannot start " << tool;
    return false;
  }
  FILE* lines = ::fdopen(out[0], "r");
  char* line = nullptr;
  std::size_t size = 0;
  bool killed = false;
  while (!killed && ::getline(&line, &size, lines) > 0) {
    const auto event = nlohmann::json::parse(line, nullptr, false);
    if (!event.is_discarded() && event.contains("message") && when(event)) killed = ::kill(pid, SIGKILL) == 0;
  }
  std::free(line);
  std::fclose(lines);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return killed && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

TEST(KilledConversion, LeavesTheOutputsFolderAsItWas) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a test of processes, not threads, and minutes long with the tool under the thread checker";
#endif
  test::TempDir dir;
  const int probe = ::open(dir.path().c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (probe < 0) GTEST_SKIP() << "no unnamed files in the temp folder: a killed process would leave names";
  ::close(probe);
  write_large_las(dir / "large.las", 3'000'000);
  const std::vector<std::uint8_t> kept{'k', 'e', 'p', 't'};
  test::write_bytes(dir / "out.copc.laz", kept);

  auto message_is = [](std::string text, std::uint64_t processed = 0) {
    return [text, processed](const nlohmann::json& e) {
      return e["message"] == text && e["pointsProcessed"].get<std::uint64_t>() >= processed;
    };
  };
  const std::pair<const char*, std::function<bool(const nlohmann::json&)>> cases[] = {
      {"copying into the temporary LAZ file", message_is("Updating CRS metadata...")},
      {"placing points, the temporary file open", message_is("Writing COPC...", 1)},
      {"writing the last nodes", message_is("Writing COPC...", 3'000'000)},
  };
  for (const auto& [stage, when] : cases) {
    SCOPED_TRACE(stage);
    ASSERT_TRUE(convert_and_kill(dir / "large.las", dir / "out.copc.laz", when))
        << "the conversion ended before it could be killed";
    EXPECT_EQ(test::names_in(dir.path()), (std::set<std::string>{"large.las", "out.copc.laz"}));
    EXPECT_EQ(test::read_bytes(dir / "out.copc.laz"), kept);
  }
}

}  // namespace
}  // namespace zavo::convert

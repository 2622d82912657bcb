// A conversion process killed while it writes (SIGKILL: nothing of it runs after) leaves the output's folder
// as it was: its scratch files never had names.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <set>

#include "las/writer.hpp"
#include "support/test_support.hpp"

// The environment passed to posix_spawn, so the tool runs with the test's own environment.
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
  // A fixed seed and a linear congruential step give the same pseudo-random points on every run.
  std::uint64_t s = 1;
  for (std::uint32_t i = 0; i < points; ++i) {
    s = s * 6364136223846793005ull + 1442695040888963407ull;
    // Bits from 20 up spread x over 0 to 999.99 above 600000; for example, a remainder of 12345
    // gives x = 600123.45. Bits from 40 up do the same for y.
    p.x = 600000 + static_cast<double>((s >> 20) % 100000) / 100;
    p.y = 4000000 + static_cast<double>((s >> 40) % 100000) / 100;
    // z cycles through 0 to 49.99 every 5000 points.
    p.z = static_cast<double>(i % 5000) / 100;
    p.gps_time = i;
    ASSERT_TRUE(writer->write(p));
  }
  ASSERT_TRUE(writer->close());
}

// Runs zavo-convert on `input` and kills it at the first event `when` accepts; true when it was killed there
// (false when it ended before). Its events come every hundredth of the file: one that stays silent for the
// tests' patience is stuck, and is killed with the test failed.
bool convert_and_kill(const fs::path& input, const fs::path& output,
                      const std::function<bool(const nlohmann::json&)>& when) {
  int out[2];
  // Both ends are close-on-exec, so the child keeps only its dup2'd stdout and never holds the
  // read end.
  if (::pipe2(out, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  // stderr goes to /dev/null, so only stdout's event lines reach the pipe.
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
  std::string lines;
  bool killed = false;
  for (bool ended = false; !killed && !ended;) {
    pollfd ready{out[0], POLLIN, 0};
    const int polled =
        ::poll(&ready, 1, static_cast<int>(std::chrono::milliseconds(test::kPatience).count()));
    // A poll interrupted by a signal is retried without counting as silence.
    if (polled < 0 && errno == EINTR) continue;
    // Zero means the patience ran out and a negative value means poll failed. Either way the child
    // is killed, `killed` stays false, and the call returns false.
    if (polled <= 0) {
      ADD_FAILURE() << "zavo-convert: no event within " << test::kPatience.count() << " s";
      ::kill(pid, SIGKILL);
      break;
    }
    char buffer[4096];
    const ssize_t got = ::read(out[0], buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    // Zero bytes means end of file. A read error that is not EINTR also ends the loop.
    ended = got <= 0;
    if (got > 0) lines.append(buffer, static_cast<std::size_t>(got));
    // Only complete lines are parsed. A partial last line stays in `lines` until later reads
    // finish it, and scanning stops as soon as the kill is sent.
    for (std::size_t end; !killed && (end = lines.find('\n')) != std::string::npos; lines.erase(0, end + 1)) {
      // Parsing without exceptions turns a non-JSON line into a discarded value, which is skipped.
      const auto event = nlohmann::json::parse(lines.substr(0, end), nullptr, false);
      if (!event.is_discarded() && event.contains("message") && when(event))
        killed = ::kill(pid, SIGKILL) == 0;
    }
  }
  ::close(out[0]);
  // The child is reaped on every path, including after a timeout.
  const auto status = test::wait_for_child(pid, "zavo-convert");
  // True only when this function's own SIGKILL is what ended the child.
  return killed && status && WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL;
}

TEST(KilledConversion, LeavesTheOutputsFolderAsItWas) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a test of processes, not threads, and minutes long with the tool under the thread checker";
#endif
  test::TempDir dir;
  // An O_TMPFILE probe checks that the folder supports unnamed files, since the test relies on
  // scratch files without names.
  const int probe = ::open(dir.path().c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (probe < 0) GTEST_SKIP() << "no unnamed files in the temp folder: a killed process would leave names";
  ::close(probe);
  write_large_las(dir / "large.las", 3'000'000);
  const std::vector<std::uint8_t> kept{'k', 'e', 'p', 't'};
  // A pre-existing output with known bytes, which must survive every kill unchanged.
  test::write_bytes(dir / "out.copc.laz", kept);

  // Builds a matcher for an exact message whose pointsProcessed is at least `processed`. The
  // default of 0 accepts the first event with that message.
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
  // All cases share one folder, so anything an earlier kill left behind also fails the later
  // checks.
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

/*
 * Test helpers for fixture paths, byte files, folder snapshots, bounded waits and child processes,
 * and scratch directories. folder_contents reads files with read_bytes and make_output_links
 * writes with write_bytes, so a test can snapshot a folder built with these helpers and compare it
 * after a job. eventually is the single polling loop: wait_for_child drives it with a non-blocking
 * waitpid, and in_child forks and then waits through wait_for_child. Every failure goes through
 * fail_at, so gtest reports it at the caller's source line rather than here.
 */
#include "support/test_support.hpp"

#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace zavo::test {

std::filesystem::path testdata(const std::string& relative) {
  // The relative part is appended to the compile-time ZAVO_TESTDATA_DIR with the path join
  // operator.
  return std::filesystem::path(ZAVO_TESTDATA_DIR) / relative;
}

std::vector<std::uint8_t> read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_bytes(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
  // trunc replaces whatever the file held, so a shorter write leaves no old tail behind.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::set<std::string> names_in(const std::filesystem::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir))
    names.insert(entry.path().filename().string());
  return names;
}

bool make_output_links(const std::filesystem::path& dir) {
  namespace fs = std::filesystem;
  write_bytes(dir / "notes.txt", {'n', 'o', 't', 'e', 's'});
  // Returns before the folder, file and links are made, so a false answer leaves only notes.txt.
  if (::mkfifo((dir / "pipe.copc.laz").c_str(), 0600) != 0) return false;
  fs::create_directory(dir / "kept");
  write_bytes(dir / "kept" / "real.copc.laz", {'o', 'l', 'd'});
  // The link targets are relative and resolve against the link's own folder, so the set works
  // wherever dir is.
  fs::create_symlink("notes.txt", dir / "to_notes.copc.laz");
  fs::create_symlink("pipe.copc.laz", dir / "to_pipe.copc.laz");
  fs::create_symlink("kept/real.copc.laz", dir / "to_real.copc.laz");
  return true;
}

std::map<std::string, std::string> folder_contents(const std::filesystem::path& dir) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> out;
  // The folders still to visit are kept on an explicit stack; a sub-folder is pushed when its
  // entry is seen and visited later.
  std::vector<fs::path> folders{dir};
  while (!folders.empty()) {
    const fs::path folder = folders.back();
    folders.pop_back();
    for (const auto& entry : fs::directory_iterator(folder)) {
      // Names are relative to the top folder, e.g. "kept/real.copc.laz", so they match across
      // different temporary roots.
      const auto name = entry.path().lexically_relative(dir).string();
      // symlink_status describes the link itself and not its target, so a link to a folder is
      // recorded but never walked into.
      switch (const auto type = entry.symlink_status().type()) {
        case fs::file_type::symlink:
          out[name] = "link " + fs::read_symlink(entry.path()).string();
          break;
        case fs::file_type::regular: {
          const auto bytes = read_bytes(entry.path());
          out[name] = "file " + std::string(bytes.begin(), bytes.end());
          break;
        }
        case fs::file_type::directory:
          out[name] = "folder";
          folders.push_back(entry.path());
          break;
        default:
          out[name] = "other " + std::to_string(static_cast<int>(type));
      }
    }
  }
  return out;
}

namespace {

void fail_at(const std::source_location& where, std::string_view what, std::string_view how) {
  ADD_FAILURE_AT(where.file_name(), static_cast<int>(where.line())) << what << ": " << how;
}

std::string not_within(std::chrono::seconds bound) {
  return "not within " + std::to_string(bound.count()) + " s";
}

}  // namespace

bool eventually(const std::function<bool()>& done, std::string_view what, std::chrono::seconds bound,
                std::source_location where) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  // done is checked before the deadline, so a condition that holds when time runs out still counts
  // as success.
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      fail_at(where, what, not_within(bound));
      return false;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  return true;
}

std::optional<int> wait_for_child(pid_t pid, std::string_view what, std::chrono::seconds bound,
                                  std::source_location where) {
  int status = 0;
  pid_t ended = 0;
  const bool done = eventually(
      [&] {
        // With WNOHANG, waitpid answers 0 while the child still runs, its pid once the child has
        // ended, or -1 on error, retried only for EINTR; any non-zero value stops the polling.
        do ended = ::waitpid(pid, &status, WNOHANG);
        while (ended < 0 && errno == EINTR);
        return ended != 0;
      },
      what, bound, where);
  if (!done) {
    ::kill(pid, SIGKILL);
    // A blocking wait after SIGKILL reaps the child, so no zombie is left behind.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return std::nullopt;
  }
  if (ended < 0) {
    fail_at(where, what, std::string("cannot wait: ") + std::strerror(errno));
    return std::nullopt;
  }
  return status;
}

std::optional<int> in_child(const std::function<int()>& work, std::string_view what,
                            std::chrono::seconds bound, std::source_location where) {
  std::fflush(nullptr);  // nothing buffered is written twice
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The child runs the work and leaves with _exit, which skips the atexit handlers and the
    // static destructors it inherited from the parent; stdio is flushed first because _exit does
    // not flush.
    const int code = work();
    std::fflush(nullptr);
    ::_exit(code);
  }
  if (pid < 0) {
    fail_at(where, what, std::string("cannot start: ") + std::strerror(errno));
    return std::nullopt;
  }
  return wait_for_child(pid, what, bound, where);
}

bool become_nobody() {
  constexpr uid_t kNobody = 65534;
  // Short-circuiting makes a process that is not the superuser return false with nothing changed.
  // The groups and gid are dropped before the uid, because once the uid is dropped the process no
  // longer has the right to change them.
  return ::geteuid() == 0 && ::setgroups(0, nullptr) == 0 && ::setgid(kNobody) == 0 && ::setuid(kNobody) == 0;
}

void give_up(std::string_view what, std::chrono::seconds bound, std::source_location where) {
  fail_at(where, what, not_within(bound));
  std::fflush(nullptr);
  // _Exit ends the process without unwinding or destructors, so objects a still-running thread
  // uses are never destroyed under it.
  std::_Exit(1);
}

TempDir::TempDir() {
  static std::atomic<unsigned> counter{0};
  std::random_device rd;
  // Each candidate name combines the pid, a per-process counter and a random number;
  // create_directory answers false for an existing name, which leads to another try, up to 100 in
  // all.
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto candidate = std::filesystem::temp_directory_path() /
                     ("zavo-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + "-" +
                      std::to_string(rd() % 1000000));
    std::error_code ec;
    if (std::filesystem::create_directory(candidate, ec)) {
      path_ = candidate;
      return;
    }
  }
  throw std::runtime_error("cannot create a temporary directory");
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload does not throw, so a failed removal cannot escape the destructor.
  std::filesystem::remove_all(path_, ec);
}

}  // namespace zavo::test

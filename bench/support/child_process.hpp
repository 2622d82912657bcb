#pragma once
// Whole-job benchmarks run each job in a child process, so that its peak memory is its own.
#include <fmt/format.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "events/app_handle.hpp"

namespace zavo::bench {

using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

struct Measure {
  bool ok = false;
  double seconds = 0;      // wall
  double cpu_seconds = 0;  // user + system of the child
  long peak_kib = 0;
  std::string message;  // what the child reported; "ok ..." on success
};

// Runs `work` (returning "ok ..." on success, else why not) in a child process.
template <class Work>
Measure in_child(Work work) {
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return {false, 0, 0, 0, "pipe failed"};
  std::fflush(stdout);
  const pid_t pid = fork();
  if (pid == 0) {
    close(pipe_fds[0]);
    const std::string result = work();
    (void)!write(pipe_fds[1], result.data(), result.size());
    _exit(0);
  }
  close(pipe_fds[1]);
  const auto start = Clock::now();
  std::string message;
  char buffer[4096];
  ssize_t n;
  while ((n = read(pipe_fds[0], buffer, sizeof buffer)) > 0) message.append(buffer, static_cast<std::size_t>(n));
  close(pipe_fds[0]);
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  Measure m;
  m.seconds = seconds_since(start);
  m.cpu_seconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                  static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  m.peak_kib = usage.ru_maxrss;
  m.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0 && message.starts_with("ok");
  m.message = message;
  return m;
}

// Drops every event and diagnostic line.
class NullSink : public events::EventSink {
 public:
  std::expected<void, std::string> emit(std::string_view, const events::Payload&) override { return {}; }
  void diagnostic(std::string_view) override {}
};

}  // namespace zavo::bench

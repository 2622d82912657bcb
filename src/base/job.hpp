#pragma once
// What the long jobs (conversion, classification) share in how they end: a typed outcome, and the thread
// each job runs on, started and joined by its command.
#include <exception>
#include <expected>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>

namespace zavo::base {

// Why a job stopped without its answer. A cancel is told apart by its kind, never by its wording.
struct JobFailure {
  enum class Kind { Failed, Cancelled };
  Kind kind = Kind::Failed;
  std::string message;

  bool cancelled() const { return kind == Kind::Cancelled; }
  bool operator==(const JobFailure&) const = default;
};

template <class T>
using JobResult = std::expected<T, JobFailure>;

inline std::unexpected<JobFailure> job_failed(std::string message) {
  return std::unexpected(JobFailure{JobFailure::Kind::Failed, std::move(message)});
}
inline std::unexpected<JobFailure> job_cancelled(std::string message) {
  return std::unexpected(JobFailure{JobFailure::Kind::Cancelled, std::move(message)});
}

// How a job's thread ended: with the job's result; abnormally (something escaped the job); or never,
// because the system would not start a thread (`reason` says why).
struct ThreadPanicked {};
struct ThreadNotStarted {
  std::string reason;
};
template <class R>
using ThreadEnd = std::variant<R, ThreadPanicked, ThreadNotStarted>;

// Runs `body` on a new thread and waits for it. Nothing the body throws reaches the caller.
template <class R, class Body>
ThreadEnd<R> run_job_thread(Body&& body) {
  ThreadEnd<R> end = ThreadPanicked{};
  try {
    std::thread worker([&body, &end] {
      try {
        end = body();
      } catch (...) {
        end = ThreadPanicked{};
      }
    });
    worker.join();
  } catch (const std::system_error& e) {
    end = ThreadNotStarted{e.what()};
  }
  return end;
}

}  // namespace zavo::base

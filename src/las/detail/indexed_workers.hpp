#pragma once
// A fixed set of worker threads that run submitted jobs and hand each result back under the index it was
// submitted with, so a caller can keep several jobs in flight and still consume results in order. Each
// worker builds its own work function on its own thread (for example around its own codec state).
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <stop_token>
#include <thread>
#include <utility>
#include <vector>

namespace zavo::las::detail {

template <class Job, class Result>
class IndexedWorkers {
 public:
  using Work = std::move_only_function<Result(Job&)>;

  IndexedWorkers(unsigned threads, std::function<Work()> make_work) : make_work_(std::move(make_work)) {
    for (unsigned i = 0; i < threads; ++i) {
      workers_.emplace_back([this](std::stop_token stop) { run(stop); });
    }
  }
  IndexedWorkers(const IndexedWorkers&) = delete;
  IndexedWorkers& operator=(const IndexedWorkers&) = delete;
  ~IndexedWorkers() {
    for (auto& w : workers_) w.request_stop();
    cv_.notify_all();
  }

  void submit(std::size_t index, Job job) {
    {
      std::lock_guard lock(mutex_);
      jobs_.emplace_back(index, std::move(job));
    }
    cv_.notify_one();
  }

  // Waits for the result of the job submitted under `index`.
  Result take(std::size_t index) {
    std::unique_lock lock(mutex_);
    done_cv_.wait(lock, [&] { return results_.contains(index); });
    auto node = results_.extract(index);
    return std::move(node.mapped());
  }

 private:
  void run(std::stop_token stop) {
    Work work = make_work_();
    for (;;) {
      std::pair<std::size_t, Job> job;
      {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, stop, [&] { return !jobs_.empty(); });
        if (stop.stop_requested()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      Result result = work(job.second);
      {
        std::lock_guard lock(mutex_);
        results_.emplace(job.first, std::move(result));
      }
      done_cv_.notify_all();
    }
  }

  std::function<Work()> make_work_;
  std::mutex mutex_;
  std::condition_variable_any cv_;
  std::condition_variable done_cv_;
  std::deque<std::pair<std::size_t, Job>> jobs_;
  std::map<std::size_t, Result> results_;
  std::vector<std::jthread> workers_;  // last member: joined before the rest goes away
};

}  // namespace zavo::las::detail

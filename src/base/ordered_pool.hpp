#pragma once
// The one pool of worker threads of the project: jobs are submitted in order and their results taken back in
// the same order, so a caller keeps several jobs in flight (decoding chunks ahead, compressing nodes, querying
// poles) and still consumes results one after the other. Each worker owns a state made on its own thread (a
// codec, a file reader), so jobs share nothing. Nothing a job throws leaves the pool: it becomes that job's
// error. When no thread can be started, take() runs the jobs on the caller's thread instead.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

namespace zavo::base {

// The one rule for how many workers a pool gets: the number asked for, or the machine's hardware threads
// when 0 is asked for, never more than there are jobs and never fewer than one.
unsigned worker_count(unsigned requested, std::size_t jobs);

template <class Job, class Result, class State = std::monostate>
class OrderedPool {
 public:
  using MakeState = std::function<State()>;
  using Work = std::function<Result(State&, Job&)>;
  using Item = std::expected<Result, std::string>;

  // Starts `threads` workers (as many as can be started; none is fine).
  OrderedPool(unsigned threads, MakeState make_state, Work work)
      : make_state_(std::move(make_state)), work_(std::move(work)) {
    try {
      workers_.reserve(threads);
      for (unsigned i = 0; i < threads; ++i) workers_.emplace_back([this] { run(); });
    } catch (...) {
      // Fewer workers than asked for; with none at all, take() does the work itself.
    }
  }
  OrderedPool(const OrderedPool&) = delete;
  OrderedPool& operator=(const OrderedPool&) = delete;
  ~OrderedPool() { stop(); }

  // Queues a job behind the ones submitted before.
  void submit(Job job) {
    {
      std::lock_guard lock(mutex_);
      queue_.emplace_back(submitted_++, std::move(job));
    }
    changed_.notify_one();
  }

  // The result of the oldest job not taken yet (one must be pending); waits for it.
  Item take() {
    std::unique_lock lock(mutex_);
    const std::size_t index = taken_++;
    if (workers_.empty()) {
      auto job = std::move(queue_.front().second);
      queue_.pop_front();
      lock.unlock();
      return guarded(inline_state_, job);
    }
    done_changed_.wait(lock, [&] { return results_.contains(index); });
    auto node = results_.extract(index);
    return std::move(node.mapped());
  }

  // Jobs submitted and not taken yet.
  std::size_t pending() const {
    std::lock_guard lock(mutex_);
    return submitted_ - taken_;
  }
  std::size_t workers() const { return workers_.size(); }

  // Drops the jobs not started yet and waits for the running ones; the pool takes nothing more.
  void stop() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      queue_.clear();
    }
    changed_.notify_all();
    workers_.clear();  // joins
  }

 private:
  // Runs one job with the worker's state, made on first use; what either throws becomes the job's error.
  Item guarded(std::optional<State>& state, Job& job) {
    try {
      if (!state) state.emplace(make_state_());
      return work_(*state, job);
    } catch (const std::exception& e) {
      return std::unexpected(std::string(e.what()));
    } catch (...) {
      return std::unexpected(std::string("unknown failure"));
    }
  }

  void run() {
    std::optional<State> state;
    for (;;) {
      std::optional<std::pair<std::size_t, Job>> job;
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        if (stopping_) return;
        job.emplace(std::move(queue_.front()));
        queue_.pop_front();
      }
      Item result = guarded(state, job->second);
      {
        std::lock_guard lock(mutex_);
        results_.emplace(job->first, std::move(result));
      }
      done_changed_.notify_all();
    }
  }

  MakeState make_state_;
  Work work_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::condition_variable done_changed_;
  std::deque<std::pair<std::size_t, Job>> queue_;
  std::map<std::size_t, Item> results_;
  std::size_t submitted_ = 0;
  std::size_t taken_ = 0;
  bool stopping_ = false;
  std::optional<State> inline_state_;
  std::vector<std::jthread> workers_;  // last: joined before the state above goes away
};

}  // namespace zavo::base

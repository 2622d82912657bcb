#pragma once
// A pool of worker threads that runs numbered tasks ahead of a consumer and hands their results back in
// task order. Each worker owns a state made on its own thread (a file reader, a codec), so tasks share
// nothing. Nothing a task throws leaves the pool: it becomes that task's error. When no thread can be
// started, the tasks run on the consumer's thread instead.
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace zavo::base {

// The one rule for how many workers a pool gets: the number asked for, or the machine's hardware threads
// when 0 is asked for, never more than there are tasks and never fewer than one.
unsigned worker_count(unsigned requested, std::size_t tasks);

template <class State, class Result>
class OrderedPool {
 public:
  using MakeState = std::function<State()>;
  using Task = std::function<Result(State&, std::size_t)>;
  using Item = std::expected<Result, std::string>;

  // Tasks 0 to count - 1; workers run at most `window` tasks ahead of the consumer.
  OrderedPool(std::size_t count, unsigned threads, std::size_t window, MakeState make_state, Task task)
      : count_(count),
        window_(window == 0 ? 1 : window),
        make_state_(std::move(make_state)),
        task_(std::move(task)) {
    const unsigned n = worker_count(threads, count);
    try {
      workers_.reserve(n);
      for (unsigned i = 0; i < n; ++i) workers_.emplace_back([this] { work(); });
    } catch (...) {
      // Fewer workers than asked for; with none at all, next() runs the tasks itself.
    }
  }
  OrderedPool(const OrderedPool&) = delete;
  OrderedPool& operator=(const OrderedPool&) = delete;
  ~OrderedPool() { stop(); }

  // The next task's result, in task order; nothing once every task was handed out (or after stop()).
  std::optional<Item> next() {
    if (consumed_ >= count_ || stopped_) return std::nullopt;
    if (workers_.empty()) return run_inline();
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return done_.contains(consumed_); });
    auto node = done_.extract(consumed_);
    ++consumed_;
    lock.unlock();
    changed_.notify_all();
    return std::move(node.mapped());
  }

  // Stops handing out tasks and waits for the running ones to end.
  void stop() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    workers_.clear();  // joins
    stopped_ = true;
  }

 private:
  // Runs one task with the worker's state, made on first use; what either throws becomes the task's error.
  Item guarded(std::optional<State>& state, std::size_t index) {
    try {
      if (!state) state.emplace(make_state_());
      return task_(*state, index);
    } catch (const std::exception& e) {
      return std::unexpected(std::string(e.what()));
    } catch (...) {
      return std::unexpected(std::string("unknown failure"));
    }
  }

  std::optional<Item> run_inline() { return guarded(inline_state_, consumed_++); }

  void work() {
    std::optional<State> state;
    for (;;) {
      std::size_t index;
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return stopping_ || claimed_ >= count_ || claimed_ < consumed_ + window_; });
        if (stopping_ || claimed_ >= count_) return;
        index = claimed_++;
      }
      Item result = guarded(state, index);
      {
        std::lock_guard lock(mutex_);
        done_.emplace(index, std::move(result));
      }
      changed_.notify_all();
    }
  }

  std::size_t count_;
  std::size_t window_;
  MakeState make_state_;
  Task task_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::size_t, Item> done_;
  std::size_t claimed_ = 0;
  std::size_t consumed_ = 0;
  bool stopping_ = false;
  bool stopped_ = false;
  std::optional<State> inline_state_;
  std::vector<std::jthread> workers_;  // last: joined before the state above goes away
};

}  // namespace zavo::base

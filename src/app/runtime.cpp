#include "app/runtime.hpp"

#include "base/ordered_pool.hpp"

namespace zavo::app {

Runtime::Runtime(unsigned workers_per_lane) : limit_(base::worker_count(workers_per_lane, static_cast<std::size_t>(-1))) {}

Runtime::~Runtime() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  for (Queue& lane : lanes_)
    for (std::thread& worker : lane.workers) worker.join();
}

void Runtime::spawn(Lane lane, std::move_only_function<void()> task) {
  Queue& queue = lanes_[lane == Lane::Long ? 1 : 0];
  std::unique_lock lock(mutex_);
  queue.tasks.push_back(std::move(task));
  ++unfinished_;
  // Workers start as tasks need them (more waiting tasks than idle workers), up to the lane's limit.
  if (queue.tasks.size() > queue.idle && queue.workers.size() < limit_) {
    try {
      queue.workers.emplace_back([this, &queue] { work(queue); });
    } catch (...) {
      if (queue.workers.empty()) {
        // Not even one worker: run the task here rather than never.
        auto now = std::move(queue.tasks.back());
        queue.tasks.pop_back();
        lock.unlock();
        try {
          now();
        } catch (...) {
        }
        lock.lock();
        --unfinished_;
        changed_.notify_all();
        return;
      }
    }
  }
  lock.unlock();
  changed_.notify_all();
}

void Runtime::work(Queue& queue) {
  std::unique_lock lock(mutex_);
  for (;;) {
    ++queue.idle;
    changed_.wait(lock, [&] { return stopping_ || !queue.tasks.empty(); });
    --queue.idle;
    if (stopping_) return;
    auto task = std::move(queue.tasks.front());
    queue.tasks.pop_front();
    lock.unlock();
    try {
      task();
    } catch (...) {
      // A body's own failures are answered by its task; nothing ends the worker.
    }
    task = nullptr;  // what the task held goes before the call counts as finished
    lock.lock();
    --unfinished_;
    changed_.notify_all();
  }
}

void Runtime::wait_idle() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return unfinished_ == 0; });
}

bool Runtime::wait_idle(std::chrono::milliseconds bound) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, bound, [&] { return unfinished_ == 0; });
}

}  // namespace zavo::app

#pragma once
// The asynchronous runtime that runs the command bodies off the UI thread. Tasks go to one of two lanes of
// workers: long jobs (a conversion or classification holds its worker until the job ends) and everything
// else, so that a cancel or a file check is answered at once even while long jobs fill their lane.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace zavo::app {

class Runtime {
 public:
  enum class Lane { Short, Long };

  // Workers per lane; 0 gives the machine's hardware threads.
  explicit Runtime(unsigned workers_per_lane = 0);
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  // Waits for the running tasks; queued ones are dropped unrun.
  ~Runtime();

  // Queues the task and returns at once. Nothing a task throws leaves it.
  void spawn(Lane lane, std::move_only_function<void()> task);
  // Waits until every task spawned so far has ended.
  void wait_idle();
  // The same for at most `bound`: false when some still run then.
  bool wait_idle(std::chrono::milliseconds bound);

 private:
  struct Queue {
    std::deque<std::move_only_function<void()>> tasks;
    std::vector<std::thread> workers;
    std::size_t idle = 0;
  };
  void work(Queue& queue);

  unsigned limit_;
  std::mutex mutex_;
  std::condition_variable changed_;
  Queue lanes_[2];
  std::size_t unfinished_ = 0;
  bool stopping_ = false;
};

}  // namespace zavo::app

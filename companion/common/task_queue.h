// A task of its own that runs the jobs handed to it, one after another.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

namespace presence {

/// Runs each job handed to `post` on its own task, in the order posted. The task is started by
/// `start`, through whatever starts tasks (a detached thread in the program); it waits for jobs for
/// as long as the program runs, so a TaskQueue is never destroyed while started.
class TaskQueue {
 public:
  /// Starts the task through `startTask`, which returns whether it could.
  template <class Starter>
  bool start(Starter&& startTask) {
    return startTask([this] { run(); });
  }

  void post(std::function<void()> job) {
    {
      std::lock_guard lock(mu_);
      jobs_.push_back(std::move(job));
    }
    changed_.notify_one();
  }

 private:
  [[noreturn]] void run() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mu_);
        changed_.wait(lock, [&] { return !jobs_.empty(); });
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }

  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> jobs_;
};

}  // namespace presence

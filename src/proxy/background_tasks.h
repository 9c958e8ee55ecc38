// The proxy's background tasks (the next-period credential prefetch and the
// update watcher) and how they end when the proxy stops.
//
// Contract:
//   - Every task is a coroutine on the tasks' context (the proxy's first io
//     context), started by BackgroundTasks::start, and every method of both
//     classes is called on that context's thread.
//   - A task waits in two ways only: TaskStop::sleep, and blocking jobs
//     through run_blocking (proxy/blocking_job.h).
//   - stop() asks every task to end: a sleep in progress returns false at
//     once, and so does every later one, so a task ends at its next wait. A
//     task inside a blocking job is left alone until the job returns (nothing
//     is cut mid-way: a credential being stored, a file being written), and
//     ends when it looks at the stop after the job. The job's own time-outs
//     (the relay client's) bound that.
//   - ended() completes once every task has ended on its own thread, with its
//     frames and timers; nothing of a task is left for the contexts' teardown.
//   - No Asio cancellation is used here: in Boost 1.81 a cancellation that
//     reaches a co_spawn onto another executor (the blocking pool) throws on
//     the pool's thread once the job returns, and the handler that forwards it
//     there can run after it is freed.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <list>
#include <memory>

// The stop as a task sees it. Shared by the tasks and BackgroundTasks.
class TaskStop {
 public:
  bool requested() const { return requested_; }
  // Sleeps on the calling coroutine's executor; false when the stop was
  // requested before or during the sleep.
  boost::asio::awaitable<bool> sleep(std::chrono::steady_clock::duration duration);
  // Ends every sleep in progress and every later one at once.
  void request();

 private:
  bool requested_ = false;
  std::list<boost::asio::steady_timer*> sleeping_;
};

class BackgroundTasks {
 public:
  explicit BackgroundTasks(boost::asio::any_io_executor executor);
  BackgroundTasks(const BackgroundTasks&) = delete;
  BackgroundTasks& operator=(const BackgroundTasks&) = delete;

  // The stop to hand to each task.
  const std::shared_ptr<TaskStop>& task_stop() const { return stop_; }
  // Starts `task`, detached, on the tasks' context.
  void start(boost::asio::awaitable<void> task);
  void stop() { stop_->request(); }
  // Completes when every task started has ended.
  boost::asio::awaitable<void> ended();

 private:
  // Shared with each task's completion.
  struct Running {
    std::size_t count = 0;
    boost::asio::steady_timer* waiter = nullptr;  // ended()'s, while it waits
  };
  boost::asio::any_io_executor executor_;
  std::shared_ptr<TaskStop> stop_ = std::make_shared<TaskStop>();
  std::shared_ptr<Running> running_ = std::make_shared<Running>();
};

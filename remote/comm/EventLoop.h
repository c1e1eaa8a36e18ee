// A plain event loop for programs and tests without a window system: the
// serial component's dispatcher posts hand-overs into it, timers tick in it,
// and the main thread runs both when it pumps.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include "Comm.h"

namespace varlo {

class EventLoop {
 public:
  using Duration = std::chrono::milliseconds;

  // Queues a function for the loop's thread; safe from any thread.
  void Post(std::function<void()> fn);
  // A dispatcher for TThreadComm that posts into this loop.
  TCommDispatcher Dispatcher();

  // A timer that runs fn on the loop's thread every interval; returns its id.
  int AddTimer(Duration interval, std::function<void()> fn);
  void RemoveTimer(int id);

  // Runs what is pending now (posted functions and due timers); never blocks.
  // Returns the number of functions run.
  int ProcessMessages();
  // Blocks until something is pending or a timer is due (or the time-out
  // has passed, when one is given), then runs what is pending.
  int WaitMessage(Duration timeout = Duration(-1));

 private:
  struct Timer {
    int id;
    Duration interval;
    std::chrono::steady_clock::time_point due;
    std::function<void()> fn;
  };
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::vector<Timer> timers_;
  int nextTimer_ = 1;
};

}  // namespace varlo

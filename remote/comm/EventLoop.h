// A plain event loop for programs and tests without a window system: the
// serial component's dispatcher posts hand-overs into it, timers tick in it,
// descriptors it watches wake it, and the main thread runs all of them when
// it pumps.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include "Comm.h"

namespace varlo {

class EventLoop {
 public:
  using Duration = std::chrono::milliseconds;

  EventLoop();
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Queues a function for the loop's thread; safe from any thread.
  void Post(std::function<void()> fn);
  // A dispatcher for TThreadComm that posts into this loop.
  TCommDispatcher Dispatcher();

  // A timer that runs fn on the loop's thread every interval; returns its id.
  int AddTimer(Duration interval, std::function<void()> fn);
  void RemoveTimer(int id);

  // Runs fn(revents) on the loop's thread whenever a blocking wait finds fd
  // readable (or hung up, or in error); returns its id. The descriptor is
  // level-triggered: fn must take what is waiting, or it runs again at the
  // next wait. Safe from any thread.
  int WatchReadable(int fd, std::function<void(short revents)> fn);
  void Unwatch(int id);
  // Watches for TThreadComm, through this loop.
  TCommWatcher Watcher();

  // Runs what is pending now (posted functions and due timers); never blocks.
  // Returns the number of functions run.
  int ProcessMessages();
  // Blocks until something is pending, a timer is due or a watched
  // descriptor is ready (or the time-out has passed, when one is given),
  // then runs what is pending.
  int WaitMessage(Duration timeout = Duration(-1));

 private:
  struct Timer {
    int id;
    Duration interval;
    std::chrono::steady_clock::time_point due;
    std::function<void()> fn;
  };
  struct Watch {
    int id;
    int fd;
    std::function<void(short)> fn;
  };
  // Wakes a wait in progress on the loop's thread; with m_ held.
  void WakeLocked();
  int RunWatch(int id, short revents);

  std::mutex m_;
  std::deque<std::function<void()>> queue_;
  std::vector<Timer> timers_;
  std::vector<Watch> watches_;
  int nextTimer_ = 1;
  int nextWatch_ = 1;
  int wake_ = -1;          // eventfd: written when the sleeping loop has work
  bool sleeping_ = false;  // the loop's thread is in its wait
};

}  // namespace varlo

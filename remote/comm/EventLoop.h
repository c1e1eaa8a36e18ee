// The one event loop of a connection: the port's events (libgensio's, served
// by a selector of this loop), timers, and functions posted from other
// threads all wake the same wait on the loop's thread.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

struct gensio_os_funcs;
struct selector_s;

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

  // A timer that runs fn on the loop's thread every interval; returns its id.
  int AddTimer(Duration interval, std::function<void()> fn);
  void RemoveTimer(int id);

  // Runs what is pending now (port events, due timers, posted functions);
  // never blocks. Returns the number of timers and functions run.
  int RunPending();
  // Blocks until a port event, a due timer or a posted function (or the
  // time-out, when one is given), then runs what is pending.
  int WaitAndRun(Duration timeout = Duration(-1));
  // Serves the ports alone (no timers, nothing posted) until done() holds or
  // the time limit has passed: for a close that must finish before the port
  // may be opened again.
  void ServePortsUntil(const std::function<bool()>& done, Duration limit);

  // The operating-system functions libgensio runs its ports on: single
  // threaded, serviced by this loop only.
  gensio_os_funcs* Os() const { return os_; }

 private:
  struct Timer {
    int id;
    Duration interval;
    std::chrono::steady_clock::time_point due;
    std::function<void()> fn;
  };
  static void WakeReadable(int fd, void* data);
  // One pass of the selector, waiting up to waitMs (-1: no limit).
  void Serve(int waitMs);
  int RunDue();

  std::mutex m_;
  std::deque<std::function<void()>> queue_;
  std::vector<Timer> timers_;
  int nextTimer_ = 1;
  int wake_ = -1;  // eventfd: written whenever work is posted
  selector_s* sel_ = nullptr;
  gensio_os_funcs* os_ = nullptr;
};

}  // namespace varlo

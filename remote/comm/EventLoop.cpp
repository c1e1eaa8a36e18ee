#include "EventLoop.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

namespace varlo {

EventLoop::EventLoop() : wake_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
  if (wake_ < 0) throw std::runtime_error("event loop: no eventfd");
}

EventLoop::~EventLoop() { close(wake_); }

void EventLoop::WakeLocked() {
  if (!sleeping_) return;
  const uint64_t one = 1;
  const ssize_t n = write(wake_, &one, sizeof one);
  (void)n;  // the counter is already set: the wait wakes all the same
}

void EventLoop::Post(std::function<void()> fn) {
  std::lock_guard g(m_);
  queue_.push_back(std::move(fn));
  WakeLocked();
}

TCommDispatcher EventLoop::Dispatcher() {
  return [this](std::function<void()> fn) { Post(std::move(fn)); };
}

int EventLoop::AddTimer(Duration interval, std::function<void()> fn) {
  std::lock_guard g(m_);
  int id = nextTimer_++;
  timers_.push_back(Timer{id, interval, std::chrono::steady_clock::now() + interval, std::move(fn)});
  WakeLocked();
  return id;
}

void EventLoop::RemoveTimer(int id) {
  std::lock_guard g(m_);
  std::erase_if(timers_, [id](const Timer& t) { return t.id == id; });
}

int EventLoop::WatchReadable(int fd, std::function<void(short)> fn) {
  std::lock_guard g(m_);
  int id = nextWatch_++;
  watches_.push_back(Watch{id, fd, std::move(fn)});
  WakeLocked();
  return id;
}

void EventLoop::Unwatch(int id) {
  std::lock_guard g(m_);
  std::erase_if(watches_, [id](const Watch& w) { return w.id == id; });
  WakeLocked();
}

TCommWatcher EventLoop::Watcher() {
  TCommWatcher w;
  w.Watch = [this](int fd, std::function<void(short)> fn) { return WatchReadable(fd, std::move(fn)); };
  w.Unwatch = [this](int id) { Unwatch(id); };
  return w;
}

int EventLoop::ProcessMessages() {
  int ran = 0;
  // Due timers first, each at most once per pass.
  std::vector<int> due;
  {
    std::lock_guard g(m_);
    auto now = std::chrono::steady_clock::now();
    for (auto& t : timers_) {
      if (t.due <= now) {
        due.push_back(t.id);
        t.due = std::max(t.due + t.interval, now);
      }
    }
  }
  for (int id : due) {
    std::function<void()> fn;
    {
      std::lock_guard g(m_);
      auto it = std::find_if(timers_.begin(), timers_.end(), [id](const Timer& t) { return t.id == id; });
      if (it == timers_.end()) continue;
      fn = it->fn;
    }
    fn();
    ++ran;
  }
  // Then what was posted up to now; what handlers post meanwhile waits for the next pass.
  size_t count;
  {
    std::lock_guard g(m_);
    count = queue_.size();
  }
  for (size_t i = 0; i < count; ++i) {
    std::function<void()> fn;
    {
      std::lock_guard g(m_);
      if (queue_.empty()) break;
      fn = std::move(queue_.front());
      queue_.pop_front();
    }
    fn();
    ++ran;
  }
  return ran;
}

// A watch removed by an earlier handler of the same pass is not run.
int EventLoop::RunWatch(int id, short revents) {
  std::function<void(short)> fn;
  {
    std::lock_guard g(m_);
    auto it = std::find_if(watches_.begin(), watches_.end(), [id](const Watch& w) { return w.id == id; });
    if (it == watches_.end()) return 0;
    fn = it->fn;
  }
  fn(revents);
  return 1;
}

int EventLoop::WaitMessage(Duration timeout) {
  using Clock = std::chrono::steady_clock;
  std::vector<pollfd> fds;
  std::vector<int> ids;
  int waitMs = 0;
  {
    std::lock_guard g(m_);
    auto now = Clock::now();
    auto until = timeout.count() < 0 ? Clock::time_point::max() : now + timeout;
    for (auto& t : timers_) until = std::min(until, t.due);
    const bool pending = !queue_.empty() || until <= now;
    if (until == Clock::time_point::max()) {
      waitMs = -1;
    } else if (!pending) {
      // Rounded up: a wait that ends a little early would only wait again.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
      waitMs = left > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(left);
    }
    if (pending) waitMs = 0;
    fds.push_back(pollfd{wake_, POLLIN, 0});
    for (auto& w : watches_) {
      fds.push_back(pollfd{w.fd, POLLIN, 0});
      ids.push_back(w.id);
    }
    sleeping_ = waitMs != 0;
  }
  int r = poll(fds.data(), fds.size(), waitMs);
  {
    std::lock_guard g(m_);
    sleeping_ = false;
  }
  if (r > 0 && (fds[0].revents & POLLIN)) {
    uint64_t v;
    const ssize_t n = read(wake_, &v, sizeof v);
    (void)n;
  }
  int ran = 0;
  if (r > 0) {
    for (size_t i = 1; i < fds.size(); ++i)
      if (fds[i].revents != 0) ran += RunWatch(ids[i - 1], fds[i].revents);
  }
  return ran + ProcessMessages();
}

}  // namespace varlo

#include "EventLoop.h"

#include <algorithm>

namespace varlo {

void EventLoop::Post(std::function<void()> fn) {
  {
    std::lock_guard g(m_);
    queue_.push_back(std::move(fn));
  }
  cv_.notify_all();
}

TCommDispatcher EventLoop::Dispatcher() {
  return [this](std::function<void()> fn) { Post(std::move(fn)); };
}

int EventLoop::AddTimer(Duration interval, std::function<void()> fn) {
  std::lock_guard g(m_);
  int id = nextTimer_++;
  timers_.push_back(Timer{id, interval, std::chrono::steady_clock::now() + interval, std::move(fn)});
  cv_.notify_all();
  return id;
}

void EventLoop::RemoveTimer(int id) {
  std::lock_guard g(m_);
  std::erase_if(timers_, [id](const Timer& t) { return t.id == id; });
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

int EventLoop::WaitMessage(Duration timeout) {
  {
    std::unique_lock lk(m_);
    auto now = std::chrono::steady_clock::now();
    auto until = timeout.count() < 0 ? std::chrono::steady_clock::time_point::max() : now + timeout;
    for (auto& t : timers_) until = std::min(until, t.due);
    auto ready = [&] {
      if (!queue_.empty()) return true;
      auto n = std::chrono::steady_clock::now();
      for (auto& t : timers_)
        if (t.due <= n) return true;
      return false;
    };
    if (until == std::chrono::steady_clock::time_point::max())
      cv_.wait(lk, ready);
    else
      cv_.wait_until(lk, until, ready);
  }
  return ProcessMessages();
}

}  // namespace varlo

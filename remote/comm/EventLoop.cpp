#include "remote/comm/EventLoop.h"

#include <gensio/gensio.h>
#include <gensio/gensio_unix.h>
#include <gensio/selector.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

namespace varlo {

namespace {

// libgensio keeps process-wide state (the lock of its gensio count, the
// registry of gensio types, the table of defaults) that it makes with the
// first set of OS functions it is handed, and reaches through that set for
// the rest of the process. So the first set must outlive every port: it is
// made here once, before any loop makes its own, is never freed, and makes
// that state at once. Each loop still has OS functions of its own, over its
// own selector, so that its ports' handlers run on its own thread; libgensio
// allows any number of sets beside the first.
struct GensioProcess {
  selector_s* sel = nullptr;
  gensio_os_funcs* os = nullptr;

  GensioProcess() {
    // A peer that closes a socket while we write to it must give an error,
    // not end the program.
    struct sigaction old{};
    if (sigaction(SIGPIPE, nullptr, &old) == 0 && old.sa_handler == SIG_DFL) signal(SIGPIPE, SIG_IGN);
    if (sel_alloc_selector_nothread(&sel) != 0) throw std::runtime_error("gensio: no selector");
    if (gensio_unix_funcs_alloc(sel, 0, &os) != 0) throw std::runtime_error("gensio: no OS functions");
    // The state is made on first use: a gensio made (never opened) and
    // freed, and the defaults read, make all of it.
    gensio* io = nullptr;
    if (str_to_gensio("echo", os, nullptr, nullptr, &io) == 0 && io) gensio_free(io);
    gensio_reset_defaults(os);
  }
};

void SetUpGensio() {
  // Made by the first loop, under the guard of a function's static.
  static GensioProcess* const process = new GensioProcess;
  (void)process;
}

}  // namespace

EventLoop::EventLoop() {
  SetUpGensio();
  wake_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake_ < 0) throw std::runtime_error("event loop: no eventfd");
  if (sel_alloc_selector_nothread(&sel_) != 0) {
    close(wake_);
    throw std::runtime_error("event loop: no selector");
  }
  if (gensio_unix_funcs_alloc(sel_, 0, &os_) != 0) {
    sel_free_selector(sel_);
    close(wake_);
    throw std::runtime_error("event loop: no gensio functions");
  }
  sel_set_fd_handlers(sel_, wake_, this, &EventLoop::WakeReadable, nullptr, nullptr, nullptr);
  sel_set_fd_read_handler(sel_, wake_, SEL_FD_HANDLER_ENABLED);
}

EventLoop::~EventLoop() {
  // The selector lets go of a descriptor's handlers at its next pass.
  sel_clear_fd_handlers(sel_, wake_);
  timeval none{};
  sel_select(sel_, nullptr, 0, nullptr, &none);
  gensio_os_funcs_free(os_);
  sel_free_selector(sel_);
  close(wake_);
}

void EventLoop::WakeReadable(int fd, void*) {
  uint64_t v;
  const ssize_t n = read(fd, &v, sizeof v);
  (void)n;  // already emptied: nothing to clear
}

void EventLoop::Post(std::function<void()> fn) {
  std::lock_guard g(m_);
  queue_.push_back(std::move(fn));
  const uint64_t one = 1;
  const ssize_t n = write(wake_, &one, sizeof one);
  (void)n;  // the counter is already set: the wait wakes all the same
}

int EventLoop::AddTimer(Duration interval, std::function<void()> fn) {
  std::lock_guard g(m_);
  int id = nextTimer_++;
  timers_.push_back(Timer{id, interval, std::chrono::steady_clock::now() + interval, std::move(fn)});
  const uint64_t one = 1;
  const ssize_t n = write(wake_, &one, sizeof one);
  (void)n;
  return id;
}

void EventLoop::RemoveTimer(int id) {
  std::lock_guard g(m_);
  std::erase_if(timers_, [id](const Timer& t) { return t.id == id; });
}

void EventLoop::Serve(int waitMs) {
  timeval tv{};
  timeval* limit = nullptr;
  if (waitMs >= 0) {
    tv.tv_sec = waitMs / 1000;
    tv.tv_usec = (waitMs % 1000) * 1000;
    limit = &tv;
  }
  // The selector waits with a signal mask: unless it is handed one, it asks
  // the kernel for the thread's on every wait. The loop's thread keeps the
  // mask it started with (the signals a program takes through a descriptor
  // are blocked before its threads start), so it is asked once per thread.
  thread_local const sigset_t mask = [] {
    sigset_t m;
    pthread_sigmask(SIG_SETMASK, nullptr, &m);
    return m;
  }();
  sigset_t wait = mask;  // the selector edits what it is given
  sel_select_intr_sigmask(sel_, nullptr, 0, nullptr, limit, &wait);
}

int EventLoop::RunDue() {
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

int EventLoop::RunPending() {
  Serve(0);
  return RunDue();
}

int EventLoop::WaitAndRun(Duration timeout) {
  using Clock = std::chrono::steady_clock;
  int waitMs = -1;
  {
    std::lock_guard g(m_);
    auto now = Clock::now();
    auto until = timeout.count() < 0 ? Clock::time_point::max() : now + timeout;
    for (auto& t : timers_) until = std::min(until, t.due);
    if (!queue_.empty() || until <= now) {
      waitMs = 0;
    } else if (until != Clock::time_point::max()) {
      // Rounded up: a wait that ends a little early would only wait again.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
      waitMs = left > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(left);
    }
  }
  Serve(waitMs);
  return RunDue();
}

void EventLoop::ServePortsUntil(const std::function<bool()>& done, Duration limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  sel_set_fd_read_handler(sel_, wake_, SEL_FD_HANDLER_DISABLED);
  while (!done()) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
    if (left <= 0) break;
    Serve(static_cast<int>(std::min<long>(left, 50)));
  }
  sel_set_fd_read_handler(sel_, wake_, SEL_FD_HANDLER_ENABLED);
}

}  // namespace varlo

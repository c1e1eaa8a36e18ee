#include "remote/lab/ServiceNotify.h"

#include <systemd/sd-daemon.h>
#include <time.h>

#include <algorithm>

namespace varlo::lab {

ServiceNotify::ServiceNotify() {
  uint64_t usec = 0;
  if (sd_watchdog_enabled(0, &usec) > 0 && usec > 0) every_ = std::chrono::microseconds(usec / 2);
  next_ = std::chrono::steady_clock::now();
}

void ServiceNotify::Send(const std::string& state) {
  // Without NOTIFY_SOCKET sd_notify returns 0 and sends nothing; a failed
  // send is no reason to stop serving the boards.
  (void)sd_notify(0, state.c_str());
}

void ServiceNotify::Ready(const std::string& status) { Send("READY=1\nSTATUS=" + status); }

void ServiceNotify::Reloading() {
  // systemd 253 and later match the reload by the time it began (CLOCK_MONOTONIC);
  // older ones ignore the field.
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  const uint64_t usec = static_cast<uint64_t>(now.tv_sec) * 1000000u + static_cast<uint64_t>(now.tv_nsec) / 1000u;
  Send("RELOADING=1\nMONOTONIC_USEC=" + std::to_string(usec));
}

void ServiceNotify::Status(const std::string& status) { Send("STATUS=" + status); }

void ServiceNotify::Stopping() { Send("STOPPING=1"); }

std::chrono::milliseconds ServiceNotify::Watchdog(std::chrono::milliseconds idle) {
  if (every_.count() == 0) return idle;
  const auto now = std::chrono::steady_clock::now();
  if (now >= next_) {
    Send("WATCHDOG=1");
    next_ = now + every_;
  }
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(next_ - now);
  return std::clamp(left, std::chrono::milliseconds(1), idle);
}

}  // namespace varlo::lab

// The service manager's notifications (sd_notify): ready, reloading,
// stopping, a status line and the watchdog's keep-alive. Outside systemd
// (no NOTIFY_SOCKET) every call does nothing.
//
// Threads: used from the main loop only, so that a hung loop stops the
// keep-alives and the service manager restarts the service.
#pragma once

#include <chrono>
#include <string>

namespace varlo::lab {

class ServiceNotify {
 public:
  // Reads the manager's watchdog interval (WatchdogSec=) from the environment.
  ServiceNotify();

  void Ready(const std::string& status);
  // Before a reload of the configuration; Ready again once it is done.
  void Reloading();
  void Status(const std::string& status);
  void Stopping();

  // Sends the keep-alive when half the watchdog interval has passed since
  // the last one. Returns how long the caller may wait before calling again
  // (wait at most this long); `idle` when the watchdog is off.
  std::chrono::milliseconds Watchdog(std::chrono::milliseconds idle);

  // Half the watchdog interval; zero when the manager watches nothing.
  std::chrono::microseconds KeepAliveEvery() const { return every_; }

 private:
  void Send(const std::string& state);
  std::chrono::microseconds every_{0};
  std::chrono::steady_clock::time_point next_{};
};

}  // namespace varlo::lab

// The client side of the control socket: `remotevarlo ctl PATH COMMAND` for
// shell scripts and `remotevarlo attach PATH` for a terminal. Neither needs a
// display: both run before any Qt code.
#pragma once

#include <cstdio>
#include <optional>
#include <string>

namespace varlo::control {

// Exit statuses of ctl and attach.
inline constexpr int kExitDone = 0;
inline constexpr int kExitFailed = 1;  // failed or timed out
inline constexpr int kExitUsage = 2;
inline constexpr int kExitNoServer = 3;  // no RemoteVarlo answering at PATH

// One connection to a control socket, a line at a time.
class ControlConnection {
 public:
  ControlConnection() = default;
  ~ControlConnection();
  ControlConnection(const ControlConnection&) = delete;
  ControlConnection& operator=(const ControlConnection&) = delete;

  // False with the reason in error when nothing answers at path.
  bool Open(const std::string& path, std::string& error);
  bool SendLine(const std::string& line);
  // The next line (without "\n"); nothing when the server closed the
  // connection or timeoutMs (-1: no limit) passed without one.
  std::optional<std::string> ReadLine(int timeoutMs = -1);
  // A line already read but not yet taken.
  bool HasLine() const { return in_.find('\n') != std::string::npos; }
  // The server closed the connection (seen by ReadLine).
  bool Closed() const { return closed_; }
  int Fd() const { return fd_; }

 private:
  int fd_ = -1;
  bool closed_ = false;
  std::string in_;
};

// Turns \n \t \e \\ into Enter, Tab, Esc and a backslash; false with the
// reason in error for any other escape.
bool UnescapeTypedText(const std::string& text, std::string& out, std::string& error);

// remotevarlo ctl: args are what follows "ctl" (PATH COMMAND ...).
int RunCtl(int argc, const char* const* args, FILE* out, FILE* err);

// remotevarlo attach: args are what follows "attach" (PATH [--raw]).
int RunAttach(int argc, const char* const* args);

extern const char* const kCtlUsage;

}  // namespace varlo::control

// What a front end of a running Session hears: the window, the headless
// program, the web console, a test. Each registers with the Session
// (Session::AddFrontEnd) and is told directly; none relays for another.
//
// Every call runs on the connection thread, one at a time, and must not
// wait for the thread that removes a front end: a front end hands what it
// hears over to its own thread (a queued call, a post, a flag) and returns.
// Each has a default that does nothing, so a front end overrides only what
// it shows.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace varlo::session {

class Session;

// The connection as the user should see it.
enum class ConnectionState {
  Idle,        // not connected
  Waiting,     // the port is open; no frame from the board yet
  Connected,   // the board's frames arrive
  NoProtocol,  // bytes arrive, but they make no frames: not a board, or the wrong speed
  PortLost,    // the device went away; waiting for it to come back
  OsConsole,   // the board's OS owns the line: its text console is shown
};
const char* StateText(ConnectionState state);

// What the screen shows: the BIOS console the board's frames draw, or the
// terminal that the OS's text console drives.
enum class ConsoleMode { Bios, Terminal };

class FrontEnd {
 public:
  virtual ~FrontEnd() = default;
  // The connection has moved to another state (also between the BIOS
  // console and the OS console: Session::Mode()).
  virtual void StateChanged(ConnectionState /*state*/) {}
  // The status line: "Ping!", "Timeout!", the byte count, ...
  virtual void Status(const std::string& /*text*/) {}
  // One line of RemoteVarlo's own ("Port lost: ...", the floppy server's,
  // "unknown cmd 20"); never part of the board's screen.
  virtual void Message(const std::string& /*text*/) {}
  // A handler failed: text for a message box.
  virtual void Exception(const std::string& /*what*/) {}
  // The log cannot be written (said as a message too).
  virtual void LogFailed(const std::string& /*text*/) {}
  // A new screen snapshot can be taken (Session::TakeScreen).
  virtual void ScreenPublished() {}
  // The OS console's bytes as they came from the line (terminal mode only),
  // escape sequences and all: for a script's waits and a raw attach.
  virtual void TerminalText(std::string_view /*bytes*/) {}
  // The main cycle has ended; the image is released.
  virtual void Disconnected() {}
};

// Starts a front end on a session; on failure nothing, with the reason in error.
using FrontEndMaker = std::function<std::unique_ptr<FrontEnd>(Session&, std::string& error)>;

}  // namespace varlo::session

// The control socket: a Unix stream socket through which scripts drive a
// session (Protocol.h gives the lines). It is a front end of the session
// like the window.
//
// Threads: the server has a thread of its own running one poll(2) loop over
// the listening socket, its clients and an eventfd. The session's calls
// (FrontEnd.h) only set flags, append a message under a short lock and wake
// that loop: the connection thread never waits for a client. Every client
// has a bounded queue of lines to send; a client that lets it fill up (it
// stopped reading) is closed, and that is said through OnNote. Keys go to the
// session's keyboard from the server's thread, paced as a paste is, so the
// board's key queue never overflows and keys from the window still find room.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "remote/session/FrontEnd.h"
#include "remote/session/Session.h"

namespace varlo::control {

struct ControlOptions {
  std::string Path;  // the socket
  std::string Port;  // the port the session connects to, for status
  std::string LogPath;  // the board's log, whose last lines "log" gives; empty: none kept
  // Run on the server's thread: the number of clients connected changed.
  std::function<void(int clients)> OnClients;
  // Run on the server's thread: a line about the socket for the user.
  std::function<void(const std::string& text)> OnNote;
  // Most bytes waiting for one client before it is closed.
  size_t MaxQueued = 1024 * 1024;
};

// Whether a socket may be made at path: its directory must be the user's
// own and closed to group and others. Empty when it may; else the reason.
std::string UnsafeSocketPlace(const std::string& path);

class ControlServer;

// Makes the socket (mode 0600) and starts serving; nothing, with the reason
// in error, when the place is unsafe, another server answers there, or the
// socket cannot be made. The server registers with the session and leaves
// it, removing the socket, when it goes.
std::unique_ptr<ControlServer> StartControlServer(session::Session& session, ControlOptions options,
                                                  std::string& error);

class ControlServer : public session::FrontEnd {
 public:
  struct Impl;
  explicit ControlServer(std::unique_ptr<Impl> impl);
  ~ControlServer() override;
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  // Terminal mode's output as it arrives (any thread): waits search it, and
  // subscribers get it as "text" events. The session's TerminalText calls it;
  // nothing does in BIOS mode.
  void ConsoleText(std::string_view bytes);
  int Clients() const;

  void StateChanged(session::ConnectionState state) override;
  void Message(const std::string& text) override;
  void ScreenPublished() override;
  void TerminalText(std::string_view bytes) override { ConsoleText(bytes); }
  void Disconnected() override;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace varlo::control

// remotevarlo --lab: many boards served by one process, each with a session
// of its own, its floppy, its control socket (control-dir/NAME.sock) and its
// console log with time stamps (log-dir/NAME.log), rotated within the lab
// file's limits.
//
// A board whose port cannot be opened stays listed (its socket answers) and
// is tried again every few seconds; a port lost once connected is opened
// again by the session itself. Applying a changed lab file starts the boards
// added, stops the boards removed, restarts the boards whose entry changed
// and leaves the others' connections untouched.
//
// Threads: a Lab is used from one thread (the program's main loop); each
// board's session and control socket run on threads of their own.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "remote/comm/PortName.h"
#include "remote/lab/LabFile.h"
#include "remote/session/CommandLine.h"
#include "remote/session/Session.h"

namespace varlo::lab {

// What goes with every board besides its entry.
struct LabOptions {
  TlsFiles Tls;  // for tls:// and rfc2217+tls:// ports
  bool EnaKeyboard = true;
  bool EnaVideo = true;
  int TickMs = 100;  // the sessions' tick (tests may use less)
  std::chrono::milliseconds RetryAfter{5000};  // a port that failed to open is tried again after this
  // A line for the user (any thread): "NAME: text" for a board's own.
  std::function<void(const std::string&)> Note;
};

class Lab {
 public:
  explicit Lab(LabOptions options);
  // Every board disconnected, its control socket removed.
  ~Lab();
  Lab(const Lab&) = delete;
  Lab& operator=(const Lab&) = delete;

  struct Changes {
    int Added = 0, Removed = 0, Restarted = 0, Kept = 0;
  };
  // Serves the boards of file from now on (see above).
  Changes Apply(const LabFile& file);
  // Takes the outcome of the connects begun, and begins again those whose
  // time has come. Called from the main loop now and then.
  void Poll();

  std::vector<std::string> Names() const;
  // The board's session; nullptr for a name not served.
  session::Session* SessionOf(const std::string& name);

 private:
  struct Board;
  LabOptions options_;
  std::vector<std::unique_ptr<Board>> boards_;
};

// Serves the lab file until SIGINT or SIGTERM; SIGHUP reads the file again.
// Exit status: 0 after every board's disconnect, 1 when the file is bad at start.
int RunLab(const session::CommandLine& line);

}  // namespace varlo::lab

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
#include <string_view>
#include <vector>

#include "remote/comm/PortName.h"
#include "remote/lab/LabFile.h"
#include "remote/lab/Metrics.h"
#include "remote/session/CommandLine.h"
#include "remote/session/Session.h"

namespace varlo::lab {

// A front of the whole lab (its web server): told of each board once its
// session runs and, before that session goes, that the board stops. Told
// on the lab's thread.
class LabFront {
 public:
  virtual ~LabFront() = default;
  virtual void BoardStarted(const BoardEntry& entry, session::Session& session) = 0;
  virtual void BoardStopping(const std::string& name) = 0;
  // The web pages watching the board (any thread).
  virtual int PagesWatching(const std::string& name) const = 0;
};

// What goes with every board besides its entry.
struct LabOptions {
  TlsFiles Tls;  // for tls:// and rfc2217+tls:// ports
  bool EnaKeyboard = true;
  bool EnaVideo = true;
  int TickMs = 100;  // the sessions' tick (tests may use less)
  std::chrono::milliseconds RetryAfter{5000};  // a port that failed to open is tried again after this
  // A line for the user (any thread): "NAME: text" for a board's own.
  std::function<void(const std::string&)> Note;
  // Told of the boards that start and stop; outlives the Lab.
  LabFront* Front = nullptr;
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
  // Every board's state and counters, in the order of the file (WebPages 0:
  // the web server knows its own pages).
  std::vector<BoardMetrics> Metrics() const;

 private:
  struct Board;
  LabOptions options_;
  std::vector<std::unique_ptr<Board>> boards_;
};

// What RunLab gives the lab's front: the metrics text, and a board's last
// log lines (newest last). Both safe from any thread.
struct LabServices {
  std::function<std::string()> Metrics;
  // Whether a token is the lab file's own token for /metrics alone.
  std::function<bool(std::string_view)> MetricsToken;
  std::function<std::vector<std::string>(const std::string& board, size_t count)> LastLines;
};
// Starts the lab's front (the web server, with --web); nullptr with the
// reason in error.
using LabFrontMaker = std::function<std::unique_ptr<LabFront>(const LabServices& services, std::string& error)>;

// Serves the lab file until SIGINT or SIGTERM; SIGHUP reads the file again.
// Exit status: 0 after every board's disconnect, 1 when the file is bad at
// start or the front cannot start.
int RunLab(const session::CommandLine& line, const LabFrontMaker& makeFront = {});

}  // namespace varlo::lab

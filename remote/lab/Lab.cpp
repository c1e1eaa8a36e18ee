/*
 * Runs many board sessions from one process. RunLab reads the lab file, starts the web front if
 * asked, and builds a Lab. The Lab's Apply turns the file's entries into Board objects, each
 * owning a session, its control server and a pending connect. The main loop waits on a signal
 * descriptor, rereads the file on SIGHUP and applies it, and calls Lab::Poll, which collects
 * finished connects and schedules retries. LabFigures carries a snapshot of the boards' metrics,
 * the log directory and the metrics token from that loop to the front's threads under a mutex.
 */
#include "remote/lab/Lab.h"

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <future>
#include <mutex>

#include <openssl/crypto.h>

#include "remote/control/ControlServer.h"
#include "remote/lab/ServiceNotify.h"
#include "remote/session/LogTail.h"
#include "remote/session/SignalFd.h"

namespace varlo::lab {

namespace {

// A board's own lines for the user, named by the board.
class BoardNotes : public session::FrontEnd {
 public:
  BoardNotes(std::string name, std::function<void(const std::string&)> note)
      : name_(std::move(name)), note_(std::move(note)) {}
  void Message(const std::string& text) override { Say(text); }
  void Exception(const std::string& what) override { Say(what); }

 private:
  // Messages and exceptions take the same path; with no note function set, the text is dropped.
  void Say(const std::string& text) {
    if (note_) note_(name_ + ": " + text);
  }
  std::string name_;
  std::function<void(const std::string&)> note_;
};

// Copies the lab file's limits into the session's form, turning the age in seconds into a chrono
// duration; zero values pass through unchanged.
session::LogRotation RotationOf(const LogLimits& limits) {
  session::LogRotation r;
  r.MaxBytes = limits.MaxBytes;
  r.MaxAge = std::chrono::seconds(limits.MaxAgeSeconds);
  r.Keep = limits.Keep;
  return r;
}

}  // namespace

// One served board. Options refers to the Lab's options_, which outlives every board because
// boards_ is declared after it. Entry is declared before Notes, so Notes is built with the name
// already in place.
struct Lab::Board {
  Board(BoardEntry e, std::string logDir, std::string controlDir, const LabOptions& options)
      : Entry(std::move(e)), LogDir(std::move(logDir)), ControlDir(std::move(controlDir)), Options(options),
        Sess(options.TickMs), Notes(Entry.Name, options.Note) {}

  // The order matters: the disconnect cancels a connect under way, and the wait lets it end before
  // anything it uses goes. The front end is taken off by hand because Notes, declared after Sess,
  // is destroyed before it.
  ~Board() {
    Sess.Disconnect();  // a connect still under way ends as cancelled
    if (Pending.valid()) Pending.wait();
    Control.reset();  // removes the socket
    Sess.RemoveFrontEnd(&Notes);
  }
  Board(const Board&) = delete;
  Board& operator=(const Board&) = delete;

  void Note(const std::string& text) const {
    if (Options.Note) Options.Note(Entry.Name + ": " + text);
  }

  // Registers the front end before the control server and the first connect, so their notes reach
  // the user; a control server that fails to start is only noted, and the board still connects.
  void Start() {
    Sess.AddFrontEnd(&Notes);
    control::ControlOptions co;
    co.Path = ControlDir + "/" + Entry.Name + ".sock";
    co.Port = Entry.Port;
    co.OnNote = [this](const std::string& text) { Note(text); };
    co.LogPath = LogDir + "/" + Entry.Name + ".log";
    std::string error;
    Control = control::StartControlServer(Sess, std::move(co), error);
    if (!Control) Note(error);
    Connect();
  }

  // Each call begins a new open with the latest Rotation; Poll takes its outcome through Pending.
  void Connect() {
    session::ConnectOptions o;
    o.Device = Entry.Port;
    o.Tls = Options.Tls;
    o.EnaKeyboard = Options.EnaKeyboard;
    o.EnaVideo = Options.EnaVideo;
    o.EnaFloppy = !Entry.Floppy.empty();
    o.FloppyFile = Entry.Floppy;
    o.LogFile = LogDir + "/" + Entry.Name + ".log";
    o.LogStamps = true;
    o.LogRotate = Rotation;
    Pending = Sess.StartConnect(o);
  }

  // Returns at once while the connect is unfinished, since wait_for with zero only checks. get()
  // empties Pending, so the next call falls through to the retry check below.
  void Poll(std::chrono::steady_clock::time_point now) {
    if (Pending.valid()) {
      if (Pending.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return;
      const session::OpenResult r = Pending.get();
      if (r.Ok()) {
        // The reconnection is noted only after an earlier failure was reported.
        if (!LastFailure.empty()) Note("connected to " + Entry.Port);
        LastFailure.clear();
        return;
      }
      // A cancelled open, as after Disconnect, neither records a failure nor sets a retry time.
      if (r.Failure == session::OpenFailure::Cancelled) return;
      // Said once while the reason stays the same: a port that is missing
      // for hours does not fill the journal.
      if (r.Reason != LastFailure) {
        std::string text = PortFailureHeading(Entry.Port) + ": " + r.Reason;
        // Ends the reason with a full stop before the retry sentence; text is never empty here, as
        // it holds at least ": ". With RetryAfter at 5000 ms the note ends "Tried again every 5
        // seconds."
        if (text.back() != '.') text += '.';
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(Options.RetryAfter).count();
        Note(text + " Tried again every " + std::to_string(seconds) + " seconds.");
      }
      LastFailure = r.Reason;
      RetryAt = now + Options.RetryAfter;
      return;
    }
    // Retries only after a failure and once RetryAt has passed; a board that is open, or has never
    // failed, is left alone.
    if (!LastFailure.empty() && now >= RetryAt) Connect();
  }

  BoardEntry Entry;
  std::string LogDir, ControlDir;
  session::LogRotation Rotation;  // from the next connection on
  const LabOptions& Options;
  session::Session Sess;
  BoardNotes Notes;
  std::unique_ptr<control::ControlServer> Control;
  std::future<session::OpenResult> Pending;
  std::string LastFailure;  // why the last open failed; empty once open
  std::chrono::steady_clock::time_point RetryAt{};
};

Lab::Lab(LabOptions options) : options_(std::move(options)) {}

// Tells the front of each board before destroying it, so the front lets go of that board's session
// while it still exists.
Lab::~Lab() {
  for (auto& b : boards_) {
    if (options_.Front) options_.Front->BoardStopping(b->Entry.Name);
    b.reset();
  }
  boards_.clear();
}

// Old boards matched by SameAs with the same log and control directories carry over untouched.
// Every other old board is destroyed before any new one starts.
Lab::Changes Lab::Apply(const LabFile& file) {
  Changes changes;
  std::vector<std::unique_ptr<Board>> kept;
  // The boards that go, or change, stop first: their sockets, ports and
  // images are free again before the new entries take them.
  for (auto& b : boards_) {
    bool same = false;
    for (const BoardEntry& e : file.Boards)
      if (e.SameAs(b->Entry) && b->LogDir == file.LogDir && b->ControlDir == file.ControlDir) same = true;
    if (same) {
      kept.push_back(std::move(b));
    } else {
      bool named = false;
      for (const BoardEntry& e : file.Boards) named = named || e.Name == b->Entry.Name;
      // An old board whose name is still in the file counts as restarted, otherwise as removed.
      ++(named ? changes.Restarted : changes.Removed);
      if (options_.Front) options_.Front->BoardStopping(b->Entry.Name);
      b.reset();
    }
  }
  boards_.clear();
  for (const BoardEntry& e : file.Boards) {
    std::unique_ptr<Board> board;
    for (auto& k : kept)
      if (k && k->Entry.Name == e.Name) board = std::move(k);
    if (board) {
      // Only the line and the rotation limits are refreshed on a kept board; its session and
      // connection stay.
      board->Entry.Line = e.Line;
      board->Rotation = RotationOf(file.Log);  // changed limits: at the board's next connection
      ++changes.Kept;
    } else {
      board = std::make_unique<Board>(e, file.LogDir, file.ControlDir, options_);
      board->Rotation = RotationOf(file.Log);
      // A new or restarted board starts first and only then is handed to the front, which is told
      // once the session runs.
      board->Start();
      if (options_.Front) options_.Front->BoardStarted(board->Entry, board->Sess);
    }
    boards_.push_back(std::move(board));
  }
  // Restarted boards are rebuilt in the loop above, so they are taken out here. Example: old a, b,
  // c; new file with a unchanged, b changed and d new gives Kept 1, Restarted 1, Removed 1, and
  // Added 3 - 1 - 1 = 1.
  changes.Added = static_cast<int>(boards_.size()) - changes.Kept - changes.Restarted;
  return changes;
}

void Lab::Poll() {
  const auto now = std::chrono::steady_clock::now();
  for (auto& b : boards_) b->Poll(now);
}

std::vector<std::string> Lab::Names() const {
  std::vector<std::string> names;
  for (const auto& b : boards_) names.push_back(b->Entry.Name);
  return names;
}

// The pointer stays valid until an Apply removes or restarts that board.
session::Session* Lab::SessionOf(const std::string& name) {
  for (auto& b : boards_)
    if (b->Entry.Name == name) return &b->Sess;
  return nullptr;
}

std::vector<BoardMetrics> Lab::Metrics() const {
  std::vector<BoardMetrics> all;
  all.reserve(boards_.size());
  for (const auto& b : boards_) {
    BoardMetrics m;
    m.Name = b->Entry.Name;
    m.Connected = b->Sess.Connected();
    m.PortLost = b->Sess.PortLost();
    m.Mode = b->Sess.Mode();
    m.State = b->Sess.State();
    m.Counters = b->Sess.Counters();
    all.push_back(std::move(m));
  }
  return all;
}

namespace {

// Why the file's control-dir cannot hold the boards' sockets (a directory
// open to other users would let them drive every board); empty when it can.
std::string UnsafeControlDir(const LabFileResult& read, const std::string& path) {
  // A file that failed to read already carries its errors, so nothing is added.
  if (!read.Ok()) return {};
  // The check is made on a socket path inside the control directory; a non-empty reason comes back
  // prefixed with the lab file's path.
  const std::string why = control::UnsafeSocketPlace(read.Lab.ControlDir + "/NAME.sock");
  return why.empty() ? why : path + ": " + why;
}

// The service's status line.
std::string ServingStatus(const Lab& lab) {
  const size_t n = lab.Names().size();
  // Gives "serving 1 board" or, for example, "serving 3 boards".
  return "serving " + std::to_string(n) + (n == 1 ? " board" : " boards");
}

// The boards as they stand, for /metrics and the pages' last lines: renewed
// by the main loop while the lab has a web server, read from its thread.
class LabFigures {
 public:
  // Gathers the metrics and page counts before taking the lock, so the web threads wait only for
  // the swap.
  void Renew(const Lab& lab, const LabFile& file, const LabFront* front) {
    std::vector<BoardMetrics> now = lab.Metrics();
    if (front)
      for (BoardMetrics& b : now) b.WebPages = front->PagesWatching(b.Name);
    std::lock_guard lock(mutex_);
    boards_ = std::move(now);
    logDir_ = file.LogDir;
    metricsToken_ = file.MetricsToken;
  }

  std::string Text() const {
    std::lock_guard lock(mutex_);
    return MetricsText(boards_);
  }

  // Whether given is the lab file's token for the metrics alone.
  bool MetricsTokenOk(std::string_view given) const {
    std::lock_guard lock(mutex_);
    // An empty token accepts nothing. The lengths are compared first, then CRYPTO_memcmp compares
    // the bytes in a time that does not depend on where they differ.
    return !metricsToken_.empty() && given.size() == metricsToken_.size() &&
           CRYPTO_memcmp(given.data(), metricsToken_.data(), given.size()) == 0;
  }

  // The board's log, its last count lines (newest last, its rotated files
  // too); none for a board not served.
  std::vector<std::string> LastLines(const std::string& board, size_t count) const {
    // Only a board in the latest snapshot gets a path, so only a served board's log is read; the
    // file is read after the lock is released.
    std::string path;
    {
      std::lock_guard lock(mutex_);
      for (const BoardMetrics& b : boards_)
        if (b.Name == board) path = logDir_ + "/" + board + ".log";
    }
    if (path.empty()) return {};
    return session::LastLogLines(path, count);
  }

 private:
  mutable std::mutex mutex_;
  std::vector<BoardMetrics> boards_;
  std::string logDir_;
  std::string metricsToken_;
};

}  // namespace

int RunLab(const session::CommandLine& line, const LabFrontMaker& makeFront) {
  // Taken through a descriptor, never delivered: every thread started from
  // here on inherits the mask.
  const session::SignalFd taken{SIGINT, SIGTERM, SIGHUP};
  // A negative descriptor ends the run with the errno text.
  const int signals = taken.Fd();
  if (signals < 0) {
    std::fprintf(stderr, "remotevarlo: %s\n", std::strerror(errno));
    return 1;
  }

  LabFileResult read = ReadLabFile(line.Lab);
  // An unsafe control directory is reported like any other file error and stops the start.
  if (std::string why = UnsafeControlDir(read, line.Lab); !why.empty()) read.Errors.push_back(why);
  for (const std::string& e : read.Errors) std::fprintf(stderr, "remotevarlo: %s\n", e.c_str());
  if (!read.Ok()) return 1;

  // The front (the web server) outlives the lab, which tells it of every
  // board that stops, to the last.
  LabFigures figures;
  // figures is declared before front, and front before lab, so the lab goes first, then the front,
  // and last the figures its callbacks read.
  std::unique_ptr<LabFront> front;
  if (makeFront) {
    LabServices services;
    services.Metrics = [&figures] { return figures.Text(); };
    services.MetricsToken = [&figures](std::string_view given) { return figures.MetricsTokenOk(given); };
    services.LastLines = [&figures](const std::string& board, size_t count) { return figures.LastLines(board, count); };
    std::string error;
    front = makeFront(services, error);
    if (!front) {
      std::fprintf(stderr, "remotevarlo: %s\n", error.c_str());
      return 1;
    }
  }

  LabOptions options;
  options.Tls = TlsFiles{line.Ca, line.Cert, line.Key};
  options.EnaKeyboard = !line.NoKeyboard;
  options.EnaVideo = !line.NoVideo;
  options.Note = [](const std::string& text) { std::fprintf(stderr, "remotevarlo: %s\n", text.c_str()); };
  options.Front = front.get();
  ServiceNotify service;
  Lab lab(options);
  lab.Apply(read.Lab);
  // served is the file the boards now follow; Renew reads its log directory and token.
  LabFile served = read.Lab;
  if (front) figures.Renew(lab, served, front.get());
  std::fprintf(stderr, "remotevarlo: lab %s: %zu boards\n", line.Lab.c_str(), read.Lab.Boards.size());
  service.Ready(ServingStatus(lab));

  for (;;) {
    pollfd wait{signals, POLLIN, 0};
    // The timeout comes from service.Watchdog given 250 ms; each wake, signal or not, ends in
    // lab.Poll below.
    const int n = poll(&wait, 1, static_cast<int>(service.Watchdog(std::chrono::milliseconds(250)).count()));
    // An interrupted poll is not an error and falls through to lab.Poll; any other poll failure
    // ends the loop as a stop would.
    if (n < 0 && errno != EINTR) break;
    if (n > 0 && (wait.revents & POLLIN)) {
      signalfd_siginfo info{};
      // A short read is skipped without polling the lab this round.
      if (::read(signals, &info, sizeof info) != sizeof info) continue;
      // Besides SIGHUP, only SIGINT and SIGTERM are taken, and both stop the service.
      if (info.ssi_signo != SIGHUP) break;
      service.Reloading();
      LabFileResult again = ReadLabFile(line.Lab);
      if (std::string why = UnsafeControlDir(again, line.Lab); !why.empty()) again.Errors.push_back(why);
      // A bad file leaves the current boards and served unchanged; continue skips lab.Poll this
      // round.
      if (!again.Ok()) {
        for (const std::string& e : again.Errors) std::fprintf(stderr, "remotevarlo: %s\n", e.c_str());
        std::fprintf(stderr, "remotevarlo: lab %s not reloaded: the boards stay as they were\n", line.Lab.c_str());
        service.Ready(ServingStatus(lab) + " (" + line.Lab + " not reloaded: see the journal)");
        continue;
      }
      const Lab::Changes c = lab.Apply(again.Lab);
      // served changes only after a successful Apply, so the figures never show a log directory
      // the boards do not use.
      served = again.Lab;
      std::fprintf(stderr, "remotevarlo: lab %s reloaded: %d added, %d removed, %d restarted, %d unchanged\n",
                   line.Lab.c_str(), c.Added, c.Removed, c.Restarted, c.Kept);
      service.Ready(ServingStatus(lab));
    }
    lab.Poll();
    if (front) figures.Renew(lab, served, front.get());
  }
  // Returning destroys lab first, which disconnects every board and tells the front of each.
  service.Stopping();
  return 0;
}

}  // namespace varlo::lab

/*
 * Serves line requests on a Unix socket from a thread of its own, acting on one session: status,
 * screen, log, floppy, waits for text, typed keys and reboots. StartControlServer checks that the
 * socket's directory is the user's own, takes over a socket left by an ended program, binds it
 * with mode 0600, makes an eventfd and starts Run. The session's calls on ControlServer set atomic
 * flags or append under EventMutex, then write the eventfd to wake the loop. Each pass of Run
 * reads clients, takes those events, pumps queued key jobs, checks waits, flushes output and
 * closes dead clients. Clients, jobs and waits are touched only on the server thread, and replies
 * find their client by serial, so a client that left meanwhile is skipped.
 */
#include "remote/control/ControlServer.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <list>
#include <mutex>
#include <optional>
#include <regex>
#include <thread>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "remote/control/ConsoleMode.h"
#include "remote/control/Protocol.h"
#include "remote/keyboard/PasteTyper.h"
#include "remote/session/LogTail.h"
#include "remote/video/Terminal.h"

namespace varlo::control {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using json = nlohmann::json;

namespace {

// Accept still takes connections past this count, but each such connection gets a "too many
// clients" error and is closed once that error is sent.
constexpr size_t kMaxClients = 64;
// Caps each wait's text to its last this many bytes; PendingText stops growing once it reaches
// this size.
constexpr size_t kMaxWaitText = 64 * 1024;  // terminal output a wait keeps
// A log answer is held to the smaller of this and half of Options.MaxQueued, so that Send never
// drops it for being too large.
constexpr size_t kMaxLogAnswer = 512 * 1024;  // a log answer's lines at most
// Run's poll timeout while any key job is queued, so that jobs move even when no event comes.
constexpr auto kPumpEvery = 10ms;           // while keys wait to be queued
constexpr auto kCtrlAltHold = 100ms;        // Ctrl and Alt held before and after Delete
constexpr auto kRebootLimit = 2s;           // the board takes the Delete within this, or Ctrl+Alt go up
// The key code a Type request gives each ESC character in its text.
constexpr uint16_t kEscCode = 0x011B;

// A line of the OS console's output as it reads: escape sequences (colours,
// cursor moves, titles) taken out, so that a pattern matches across them.
std::string WithoutEscapes(const std::string& line) {
  std::string out;
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] != '\x1b') {
      out += line[i];
      continue;
    }
    // A lone ESC at the end of the line is dropped.
    if (++i >= line.size()) break;
    if (line[i] == '[') {  // CSI: parameters up to a final byte 0x40..0x7E
      // Skips parameter bytes until the final byte, which the outer loop's ++i then skips:
      // "\x1b[31mred" leaves "red".
      while (++i < line.size() && !(line[i] >= 0x40 && line[i] <= 0x7E)) {
      }
    } else if (line[i] == ']') {  // OSC: up to BEL or ESC backslash
      while (++i < line.size() && line[i] != '\a' && !(line[i] == '\x1b' && i + 1 < line.size() && line[i + 1] == '\\')) {
      }
      // When the OSC ends with ESC backslash, this steps onto the backslash so the outer ++i skips
      // it as well.
      if (i < line.size() && line[i] == '\x1b') ++i;
    } else if (line[i] >= 0x20 && line[i] <= 0x2F && i + 1 < line.size()) {  // a designation: ESC ( B
      ++i;
    }
  }
  return out;
}

// Terminal mode: the key a stroke names, sent as an xterm sends it (the
// terminal makes the bytes). Keys without a character of their own by scan code.
bool SendToTerminal(session::Session& sess, const KeyStroke& k) {
  // Ctrl, Alt and either Shift of the stroke turn into terminal modifiers.
  unsigned mods = video::ModNone;
  if (k.Modifiers & keyboard::kCtrl) mods |= video::ModCtrl;
  if (k.Modifiers & keyboard::kAlt) mods |= video::ModAlt;
  if (k.Modifiers & keyboard::kShiftKeys) mods |= video::ModShift;
  static constexpr std::pair<uint8_t, video::TermKey> kNamed[] = {
      {0x1C, video::TermKey::Enter},  {0x0F, video::TermKey::Tab},      {0x0E, video::TermKey::Backspace},
      {0x01, video::TermKey::Escape}, {0x48, video::TermKey::Up},       {0x50, video::TermKey::Down},
      {0x4B, video::TermKey::Left},   {0x4D, video::TermKey::Right},    {0x52, video::TermKey::Insert},
      {0x53, video::TermKey::Delete}, {0x47, video::TermKey::Home},     {0x4F, video::TermKey::End},
      {0x49, video::TermKey::PageUp}, {0x51, video::TermKey::PageDown}, {0x57, video::TermKey::F11},
      {0x58, video::TermKey::F12}};
  // Keys that type no character are found by scan code and sent as named keys with the modifiers.
  for (auto [scan, key] : kNamed) {
    if (k.Scan == scan) {
      sess.SendTerminalKey(key, mods);
      return true;
    }
  }
  // Counts from F1 by the scan code's distance from 0x3B: 0x3D sends F1 + 2.
  if (k.Scan >= 0x3B && k.Scan <= 0x44) {  // F1..F10
    sess.SendTerminalKey(static_cast<video::TermKey>(static_cast<int>(video::TermKey::F1) + (k.Scan - 0x3B)), mods);
    return true;
  }
  // A character key: the character it types with Shift alone, then Ctrl and Alt.
  const auto code = KeyCode(KeyStroke{k.Scan, false, static_cast<uint8_t>(k.Modifiers & keyboard::kShiftKeys)});
  if (!code || (*code & 0xFF) == 0) return false;
  sess.SendTerminalChar(static_cast<char32_t>(*code & 0xFF), mods & ~video::ModShift);
  return true;
}
// PumpJobs gives up a job whose Mark stayed the same for longer than this.
constexpr auto kKeysStuck = 60s;            // no key taken by the board for this long: the keys are given up

std::string ErrnoText(int err) { return std::strerror(err); }

// "a/b/s" gives "a/b", "/s" gives "/", and a bare "s" gives ".".
std::string DirectoryOf(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Serial picks out a client in later replies, since jobs and waits keep the serial and not a
// pointer. In holds a partial line; Out holds bytes not yet sent.
struct Client {
  int Fd = -1;
  uint64_t Serial = 0;
  std::string In;
  std::string Out;
  bool Subscribed = false;
  bool Closing = false;  // closed once Out is sent
  bool Dead = false;     // closed now
};

// One keys request working its way into the board's key queue.
struct KeyJob {
  // Paste types Text through a PasteTyper, Code queues one KeyCode, and Reboot presses
  // Ctrl+Alt+Delete over several pumps.
  struct Step {
    enum Kind { Paste, Code, Reboot } What = Code;
    std::string Text;
    uint16_t KeyCode = 0;
  };
  uint64_t Client = 0;
  std::string Id;
  std::vector<Step> Steps;
  // Index of the step being worked on; it goes up only once a step is fully in.
  size_t At = 0;
  // Keys queued so far, sent in the reply; a Reboot counts as one.
  size_t Keys = 0;
  keyboard::PasteTyper Typer;
  // True while Typer has been started for the Paste step at At.
  bool Typing = false;
  int Phase = 0;  // of a reboot
  // The shift flags found when the reboot began; keys held then are neither pressed nor released
  // by the job.
  uint8_t HeldBefore = 0;
  Clock::time_point PhaseEnd{};
  Clock::time_point Moved = Clock::now();  // when a key last went in

  // Where the job stands; it changes whenever a key goes in.
  std::tuple<size_t, size_t, int> Mark() const { return {At, Typing ? Typer.Left() : SIZE_MAX, Phase}; }
};

// Gone waits for the pattern to leave the screen instead of appearing; Text is filled by
// TakeEvents.
struct Wait {
  uint64_t Client = 0;
  std::string Id;
  std::regex Re;
  bool Gone = false;
  Clock::time_point Deadline{};
  std::string Text;  // terminal output since the wait began
};

}  // namespace

// Empty when the socket's directory exists, is a directory, belongs to the effective user and has
// no group or other bits; otherwise the reason. Mode 0755 is refused since 0755 & 077 is 055.
std::string UnsafeSocketPlace(const std::string& path) {
  const std::string dir = DirectoryOf(path);
  struct stat st{};
  if (stat(dir.c_str(), &st) != 0) return "control socket " + path + ": " + dir + ": " + ErrnoText(errno);
  if (!S_ISDIR(st.st_mode)) return "control socket " + path + ": " + dir + " is not a directory";
  if (st.st_uid != geteuid())
    return "control socket " + path + ": the directory " + dir +
           " belongs to another user; use a directory of your own that only you can enter";
  if (st.st_mode & 077) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return "control socket " + path + ": the directory " + dir + " is open to other users (mode " + mode +
           "); use a directory only you can enter (chmod 700)";
  }
  return {};
}

struct ControlServer::Impl {
  Impl(session::Session& s, ControlOptions o) : Sess(s), Options(std::move(o)) {}
  // Runs after ControlServer's destructor has joined the thread, so no loop still uses these
  // descriptors.
  ~Impl() {
    if (Listen >= 0) close(Listen);
    if (WakeFd >= 0) close(WakeFd);
    for (Client& c : ClientList)
      if (c.Fd >= 0) close(c.Fd);
  }

  // Adding 1 to the eventfd makes Run's poll see POLLIN on fds[0]; Run reads the counter back to
  // zero.
  void Wake() {
    const uint64_t one = 1;
    const ssize_t n = write(WakeFd, &one, sizeof one);
    (void)n;  // already set: the loop wakes all the same
  }

  void Run();
  void Accept();
  void ReadClient(Client& c);
  void Handle(Client& c, std::string_view line);
  void Send(Client& c, const std::string& line);
  void Flush(Client& c);
  Client* Find(uint64_t serial);
  // Nothing is sent when the client is gone, dead or closing.
  void Reply(uint64_t serial, const std::string& line) {
    if (Client* c = Find(serial)) Send(*c, line);
  }
  void TakeEvents();
  void RenewScreen();
  void CheckWaits(Clock::time_point now);
  std::optional<std::string> Match(Wait& w, std::string& error);
  bool PumpJob(KeyJob& job, Clock::time_point now);
  void PumpJobs(Clock::time_point now);
  std::string Status() const;

  session::Session& Sess;
  ControlOptions Options;
  int Listen = -1;
  int WakeFd = -1;
  // SocketDev and SocketIno identify the file this server bound, so that the destructor unlinks
  // only that file.
  dev_t SocketDev = 0;
  ino_t SocketIno = 0;
  std::thread Thread;
  std::atomic<bool> Stop{false};
  // Read from the session's threads through Clients and ScreenPublished; written only by Run.
  std::atomic<int> ClientCount{0};

  // Set by the session's calls, taken by the loop.
  std::atomic<bool> ScreenDirty{true};
  std::atomic<bool> StateDirty{true};
  std::mutex EventMutex;
  std::vector<std::string> Messages;  // under EventMutex
  std::string PendingText;            // under EventMutex

  // Server thread only.
  std::list<Client> ClientList;
  uint64_t NextSerial = 1;
  std::deque<KeyJob> Jobs;
  std::list<Wait> Waits;
  session::ScreenSnapshot Snap;
  // A view of the still empty snapshot with the cursor at 0,0 until RenewScreen takes a screen.
  ScreenView Screen = MakeScreenView(Snap.Cells.data(), 0, 0);
  // The last state text subscribers were told, so that only a change is sent.
  std::string SentState;
};

// A closing client counts as gone too, so replies, waits and unstarted jobs treat it as left.
Client* ControlServer::Impl::Find(uint64_t serial) {
  for (Client& c : ClientList)
    if (c.Serial == serial && !c.Dead && !c.Closing) return &c;
  return nullptr;
}

void ControlServer::Impl::Send(Client& c, const std::string& line) {
  if (c.Dead || c.Closing) return;
  // A line that would take Out past Options.MaxQueued is dropped and the client is marked dead, to
  // be closed at the end of the pass.
  if (c.Out.size() + line.size() > Options.MaxQueued) {
    // It stopped reading: it goes, so that it holds up no one.
    c.Dead = true;
    if (Options.OnNote)
      Options.OnNote("control socket: a client stopped reading (" + std::to_string(c.Out.size()) +
                     " bytes waiting for it); it was closed");
    return;
  }
  c.Out += line;
}

void ControlServer::Impl::Flush(Client& c) {
  // Sends until Out is empty or the socket is full; a partial send keeps the rest for the next
  // POLLOUT, and a return of zero or any error other than EINTR and EAGAIN marks the client dead.
  while (!c.Dead && !c.Out.empty()) {
    const ssize_t n = send(c.Fd, c.Out.data(), c.Out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      c.Out.erase(0, static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      return;
    } else {
      c.Dead = true;
    }
  }
  // A closing client is closed once its last line has gone.
  if (c.Closing && c.Out.empty()) c.Dead = true;
}

void ControlServer::Impl::Accept() {
  for (;;) {
    // The listening socket is non-blocking, so this loops until no connection is left to take.
    const int fd = accept4(Listen, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;
    Client c;
    c.Fd = fd;
    c.Serial = NextSerial++;
    // Over the limit the connection is still kept, only to deliver the error line; Closing stops
    // it from being read.
    if (ClientList.size() >= kMaxClients) {
      c.Out = ErrorLine({}, "too many clients");
      c.Closing = true;
    }
    ClientList.push_back(std::move(c));
  }
}

void ControlServer::Impl::ReadClient(Client& c) {
  char buffer[16384];
  for (;;) {
    // Reads until the socket would block; zero means the peer closed.
    const ssize_t n = recv(c.Fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n == 0) {
      c.Dead = true;
      return;
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) c.Dead = true;
      return;
    }
    c.In.append(buffer, static_cast<size_t>(n));
    size_t start = 0;
    // Handles each complete line in turn, and stops as soon as a request made the client dead or
    // closing.
    for (size_t nl; !c.Dead && !c.Closing && (nl = c.In.find('\n', start)) != std::string::npos; start = nl + 1) {
      std::string_view line(c.In.data() + start, nl - start);
      // A line ending in CRLF is taken like one ending in LF; empty lines are ignored.
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (!line.empty()) Handle(c, line);
    }
    // Only the handled bytes go; the rest is the start of a line still to come.
    c.In.erase(0, start);
    // A partial line that has already grown past kMaxLine gets an error and the client is closed
    // after it.
    if (c.In.size() > kMaxLine) {
      Send(c, ErrorLine({}, "line too long"));
      c.Closing = true;
    }
    if (c.Dead || c.Closing) return;
  }
}

std::string ControlServer::Impl::Status() const {
  const session::FloppyStatus floppy = Sess.FloppyServed();
  // floppy_on is true only when serving is on and the mode is not NotServed.
  json o = {{"state", session::StateText(Sess.State())},
            {"mode", ConsoleMode(Sess)},
            {"port", Options.Port},
            {"floppy", floppy.Image},
            {"floppy_on", floppy.On && floppy.Mode != session::FloppyMode::NotServed},
            {"clients", ClientCount.load()}};
  // The replace handler puts U+FFFD in place of invalid UTF-8, as in an image path, instead of
  // throwing.
  return o.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Each request gets one answer, except that Subscribe also gets a state and a screen event, and a
// Wait or a BIOS-mode key request is answered later by CheckWaits or PumpJobs.
void ControlServer::Impl::Handle(Client& c, std::string_view line) {
  DecodedRequest d = DecodeRequest(line);
  if (!d.Req) return Send(c, ErrorLine(d.Id, d.Error));
  Request& rq = *d.Req;
  switch (rq.Cmd) {
    case Command::Status:
      return Send(c, OkLine(rq.Id, Status()));
    case Command::Screen:
      // Takes a fresh snapshot only when the session published one since the last.
      RenewScreen();
      return Send(c, OkLine(rq.Id, ScreenJson(Screen, ConsoleMode(Sess), session::StateText(Sess.State()))));
    case Command::Subscribe:
      RenewScreen();
      c.Subscribed = true;
      Send(c, OkLine(rq.Id));
      Send(c, StateEvent(session::StateText(Sess.State()), ConsoleMode(Sess)));
      return Send(c, ScreenEvent(Screen));
    case Command::Log: {
      if (Options.LogPath.empty())
        return Send(c, ErrorLine(rq.Id, "no log is kept of this board (--log FILE, or a lab)"));
      // Half the client's queue at most, so the answer always goes.
      return Send(c, OkLine(rq.Id, LogLinesJson(session::LastLogLines(Options.LogPath, rq.Lines),
                                                std::min(kMaxLogAnswer, Options.MaxQueued / 2))));
    }
    case Command::Floppy: {
      if (!Sess.Connected()) return Send(c, ErrorLine(rq.Id, "not connected"));
      // A request with On switches serving; one without it changes the image, which must be a
      // regular file first.
      if (rq.On) {
        Sess.ServeFloppy(*rq.On);
        return Send(c, OkLine(rq.Id));
      }
      struct stat st{};
      if (stat(rq.Image.c_str(), &st) != 0) return Send(c, ErrorLine(rq.Id, rq.Image + ": " + ErrnoText(errno)));
      if (!S_ISREG(st.st_mode)) return Send(c, ErrorLine(rq.Id, rq.Image + ": not an image file"));
      Sess.ChangeImage(rq.Image);
      return Send(c, OkLine(rq.Id));
    }
    case Command::Wait: {
      Wait w;
      w.Client = c.Serial;
      w.Id = rq.Id;
      w.Gone = rq.Gone;
      try {
        // A pattern that does not compile is answered at once and no wait is kept.
        w.Re = std::regex(rq.Regex, std::regex::ECMAScript);
      } catch (const std::regex_error& e) {
        return Send(c, ErrorLine(rq.Id, "bad regular expression: " + std::string(e.what())));
      }
      // The timeout in seconds becomes a deadline on the steady clock: 2.5 gives now plus 2500 ms.
      w.Deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                      std::chrono::duration<double>(rq.TimeoutSeconds));
      RenewScreen();
      Waits.push_back(std::move(w));
      // Checked at once, so that text already on the screen answers in the same pass.
      return CheckWaits(Clock::now());
    }
    case Command::Type:
    case Command::Key:
    case Command::Reboot: {
      if (!Sess.Connected()) return Send(c, ErrorLine(rq.Id, "not connected"));
      // The OS console takes bytes, not the BIOS's key codes: sent at once
      // (the OS reads its line as fast as it comes).
      if (Sess.Mode() == session::ConsoleMode::Terminal) {
        if (rq.Cmd == Command::Reboot)
          return Send(c, ErrorLine(rq.Id, "the OS console has the line: the board's BIOS takes no keys until it starts again"));
        if (rq.Cmd == Command::Type) {
          std::string bytes = rq.Text;
          // Unless Raw, each "\n" goes as "\r"; the reply counts bytes of the request's text.
          if (!rq.Raw) std::replace(bytes.begin(), bytes.end(), '\n', '\r');  // Enter, as a terminal sends it
          Sess.SendTerminalBytes(std::move(bytes));
          return Send(c, OkLine(rq.Id, json{{"keys", rq.Text.size()}}.dump()));
        }
        // Keys go in order; at the first key without bytes the rest are not sent and an error is
        // answered, while those before it are already sent.
        for (const KeyStroke& k : rq.Keys)
          if (!SendToTerminal(Sess, k)) return Send(c, ErrorLine(rq.Id, "that key gives the OS console no bytes"));
        return Send(c, OkLine(rq.Id, json{{"keys", rq.Keys.size()}}.dump()));
      }
      // In the BIOS console keys go through the board's key queue, so they can only be sent when
      // the keyboard is offered.
      if (!(Sess.FeatureFlags() & session::kOfferKeyboard))
        return Send(c, ErrorLine(rq.Id, "the keyboard is not offered to the board"));
      KeyJob job;
      job.Client = c.Serial;
      job.Id = rq.Id;
      if (rq.Cmd == Command::Type) {
        size_t skipped = 0;
        // Splits the text at each ESC: "ab\x1bc" gives Paste "ab", Code kEscCode and Paste "c".
        // The loop runs while at is at most the size, and a trailing ESC adds no empty Paste.
        for (size_t at = 0; at <= rq.Text.size();) {
          const size_t esc = std::min(rq.Text.find('\x1b', at), rq.Text.size());
          if (esc > at) {
            KeyJob::Step step{KeyJob::Step::Paste, rq.Text.substr(at, esc - at), 0};
            // A throwaway typer sums the counts that Start returns, so that text with a character
            // lacking a key is refused before any key is queued.
            keyboard::PasteTyper check;
            skipped += check.Start(step.Text);
            job.Steps.push_back(std::move(step));
          }
          if (esc < rq.Text.size()) job.Steps.push_back({KeyJob::Step::Code, {}, kEscCode});
          at = esc + 1;
        }
        if (skipped)
          return Send(c, ErrorLine(rq.Id, std::to_string(skipped) +
                                              " characters of the text have no key on a US keyboard; nothing typed"));
      } else if (rq.Cmd == Command::Reboot) {
        job.Steps.push_back({KeyJob::Step::Reboot, {}, 0});
      } else {
        for (const KeyStroke& k : rq.Keys) {
          // A Ctrl+Alt+Delete stroke becomes a Reboot step, because it has to be pressed over
          // time.
          if (IsReboot(k)) {
            job.Steps.push_back({KeyJob::Step::Reboot, {}, 0});
          } else if (auto code = KeyCode(k)) {
            job.Steps.push_back({KeyJob::Step::Code, {}, *code});
          } else {
            return Send(c, ErrorLine(rq.Id, "that key gives the board no code"));
          }
        }
      }
      // The reply comes from PumpJobs once every key of the job is queued.
      Jobs.push_back(std::move(job));
      return;
    }
  }
}

void ControlServer::Impl::RenewScreen() {
  if (!ScreenDirty.exchange(false)) return;
  // The view is rebuilt when TakeScreen returns true, or while the snapshot's generation is still
  // zero; it is made from Snap's cells and cursor.
  if (Sess.TakeScreen(Snap) || Snap.Generation == 0) Screen = MakeScreenView(Snap.Cells.data(), Snap.CurX, Snap.CurY);
}

// Returns the matching line, or an empty string for a Gone wait whose pattern is on no screen
// line; nothing means no match yet or an error set in error.
std::optional<std::string> ControlServer::Impl::Match(Wait& w, std::string& error) {
  try {
    std::optional<std::string> found;
    for (const std::string& line : Screen.Lines) {
      if (std::regex_search(line, w.Re)) {
        found = line;
        break;
      }
    }
    // A Gone wait looks only at the screen, never at the text that scrolled away.
    if (w.Gone) return found ? std::nullopt : std::optional<std::string>(std::string());
    if (found) return found;
    // Terminal output since the wait began: a line that scrolled away
    // between two looks at the screen is found here.
    for (size_t at = 0; at < w.Text.size();) {
      size_t nl = w.Text.find('\n', at);
      if (nl == std::string::npos) nl = w.Text.size();
      std::string line = WithoutEscapes(w.Text.substr(at, nl - at));
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (std::regex_search(line, w.Re)) return line;
      at = nl + 1;
    }
  } catch (const std::regex_error& e) {
    error = std::string("the regular expression failed: ") + e.what();
  }
  return std::nullopt;
}

// Waits of a client that left are dropped with no answer. Otherwise a wait ends on a match, an
// error or its deadline, in that order, and stays until one of these comes.
void ControlServer::Impl::CheckWaits(Clock::time_point now) {
  for (auto it = Waits.begin(); it != Waits.end();) {
    if (!Find(it->Client)) {
      it = Waits.erase(it);
      continue;
    }
    std::string error;
    std::optional<std::string> line = Match(*it, error);
    if (line) {
      Reply(it->Client, OkLine(it->Id, json{{"line", *line}}.dump(-1, ' ', false, json::error_handler_t::replace)));
    } else if (!error.empty()) {
      Reply(it->Client, ErrorLine(it->Id, error));
    } else if (now >= it->Deadline) {
      // The timeout error carries the current screen lines, for the client to see what was there
      // instead.
      json screen = {{"screen", Screen.Lines}};
      Reply(it->Client, ErrorLine(it->Id, "timed out", screen.dump(-1, ' ', false, json::error_handler_t::replace)));
    } else {
      ++it;
      continue;
    }
    it = Waits.erase(it);
  }
}

// Moves the job's keys into the board's queue as far as it takes them;
// true once every key is in.
bool ControlServer::Impl::PumpJob(KeyJob& job, Clock::time_point now) {
  keyboard::Keyboard& kbd = Sess.Keys();
  while (job.At < job.Steps.size()) {
    const KeyJob::Step& step = job.Steps[job.At];
    switch (step.What) {
      case KeyJob::Step::Paste:
        if (!job.Typing) {
          job.Typer.Start(step.Text);
          job.Typing = true;
        }
        // Pump puts in as many keys as the queue takes; the step is done once the typer is no
        // longer active.
        job.Typer.Pump(kbd);
        if (job.Typer.Active()) return false;
        job.Keys += job.Typer.Total();
        job.Typing = false;
        break;
      case KeyJob::Step::Code:
        // TypeKey refuses while the queue is filled to PasteTyper's fill level; the same step is
        // tried again on the next pump.
        if (!kbd.TypeKey(step.KeyCode, keyboard::PasteTyper::kQueueFill)) return false;
        ++job.Keys;
        break;
      case KeyJob::Step::Reboot:
        // Ctrl+Alt+Delete as a user presses it: Ctrl and Alt go down, then
        // Delete; they stay held until the board has taken the Delete, so
        // that its look at the shift state finds them.
        if (job.Phase == 0) {
          // Waits for the queue to empty so that keys typed before are read before Ctrl and Alt go
          // down.
          if (kbd.WaitingCount() > 0) return false;
          job.HeldBefore = kbd.ShiftFlags();
          if (!(job.HeldBefore & keyboard::kCtrl)) kbd.KeyDown(0x1D, false, false);
          if (!(job.HeldBefore & keyboard::kAlt)) kbd.KeyDown(0x38, false, false);
          job.Phase = 1;
          job.PhaseEnd = now + kCtrlAltHold;
          return false;
        }
        // After kCtrlAltHold, Delete is pressed and released. Phase 2 waits until the queue is
        // empty or kRebootLimit passed; phase 3 holds Ctrl and Alt for kCtrlAltHold more, then
        // releases them. That is at least 200 ms for the reboot.
        if (job.Phase == 1) {
          if (now < job.PhaseEnd) return false;
          kbd.KeyDown(0x53, true, false);
          kbd.KeyUp(0x53, false);
          job.Phase = 2;
          job.PhaseEnd = now + kRebootLimit;
          return false;
        }
        if (job.Phase == 2) {
          if (kbd.WaitingCount() > 0 && now < job.PhaseEnd) return false;
          job.Phase = 3;
          job.PhaseEnd = now + kCtrlAltHold;
          return false;
        }
        if (now < job.PhaseEnd) return false;
        if (!(job.HeldBefore & keyboard::kAlt)) kbd.KeyUp(0x38, false);
        if (!(job.HeldBefore & keyboard::kCtrl)) kbd.KeyUp(0x1D, false);
        job.Phase = 0;
        ++job.Keys;
        break;
    }
    // At goes up only after a step is finished, so a step cut short restarts in the same place.
    ++job.At;
  }
  return true;
}

// Only the front job is pumped; later jobs wait until it ends.
void ControlServer::Impl::PumpJobs(Clock::time_point now) {
  while (!Jobs.empty()) {
    KeyJob& job = Jobs.front();
    const bool midReboot = job.At < job.Steps.size() && job.Steps[job.At].What == KeyJob::Step::Reboot &&
                           job.Phase > 0;
    // A lost connection fails the job, except in the middle of a reboot, which goes on so that
    // Ctrl and Alt are released.
    if (!Sess.Connected() && !midReboot) {
      Reply(job.Client, ErrorLine(job.Id, "not connected"));
      Jobs.pop_front();
      continue;
    }
    // A client that went: its keys go no further (a reboot begun ends).
    const bool started = job.At > 0 || job.Typing || midReboot;
    // A job of a client that left is dropped only if it has not started; a started one runs on and
    // its reply finds no one.
    if (!Find(job.Client) && !started) {
      Jobs.pop_front();
      continue;
    }
    const auto before = job.Mark();
    if (!PumpJob(job, now)) {
      // Any change of Mark counts as progress; a job with none for kKeysStuck is failed, its held
      // Ctrl and Alt released and the job dropped.
      if (job.Mark() != before) {
        job.Moved = now;
      } else if (now - job.Moved > kKeysStuck) {
        Reply(job.Client, ErrorLine(job.Id, "the board took no key for a minute; the rest was not typed"));
        if (job.Phase > 0) {  // Ctrl and Alt go up again
          if (!(job.HeldBefore & keyboard::kAlt)) Sess.Keys().KeyUp(0x38, false);
          if (!(job.HeldBefore & keyboard::kCtrl)) Sess.Keys().KeyUp(0x1D, false);
        }
        Jobs.pop_front();
        continue;
      }
      // The front job is not finished, so the jobs behind it wait for the next pass.
      return;
    }
    Reply(job.Client, OkLine(job.Id, json{{"keys", job.Keys}}.dump()));
    Jobs.pop_front();
  }
}

void ControlServer::Impl::TakeEvents() {
  std::vector<std::string> messages;
  std::string text;
  {
    // The session's events are swapped out under the lock, so that the session's threads are held
    // up only briefly.
    std::lock_guard lock(EventMutex);
    messages.swap(Messages);
    text.swap(PendingText);
  }
  for (const std::string& m : messages)
    for (Client& c : ClientList)
      if (c.Subscribed) Send(c, MessageEvent(m));
  if (!text.empty()) {
    for (Wait& w : Waits) {
      // Each wait keeps only the last kMaxWaitText bytes: 70000 bytes keep the last 65536.
      w.Text += text;
      if (w.Text.size() > kMaxWaitText) w.Text.erase(0, w.Text.size() - kMaxWaitText);
    }
    for (Client& c : ClientList)
      if (c.Subscribed) Send(c, TextEvent(text));
  }
  // A state event goes out only when the state text differs from the one last sent.
  if (StateDirty.exchange(false)) {
    const std::string state = session::StateText(Sess.State());
    if (state != SentState) {
      SentState = state;
      for (Client& c : ClientList)
        if (c.Subscribed) Send(c, StateEvent(state, ConsoleMode(Sess)));
    }
  }
  // The screen is turned into text only for someone: a subscribed client or
  // a wait. A request that shows it renews it first.
  const bool watched = !Waits.empty() || std::any_of(ClientList.begin(), ClientList.end(),
                                                     [](const Client& c) { return c.Subscribed; });
  if (watched && ScreenDirty.load()) {
    const uint64_t before = Snap.Generation;
    RenewScreen();
    // A screen event goes out only when the snapshot's generation changed.
    if (Snap.Generation != before)
      for (Client& c : ClientList)
        if (c.Subscribed) Send(c, ScreenEvent(Screen));
  }
}

void ControlServer::Impl::Run() {
  std::vector<pollfd> fds;
  SentState = session::StateText(Sess.State());
  while (!Stop) {
    Clock::time_point now = Clock::now();
    // Poll without limit when idle, every kPumpEvery while jobs are queued, and no later than the
    // nearest wait's deadline, held between 0 ms and one day.
    int timeout = -1;
    if (!Jobs.empty()) timeout = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(kPumpEvery).count());
    for (const Wait& w : Waits) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(w.Deadline - now).count();
      const int ms = static_cast<int>(std::clamp<long long>(left, 0, 24 * 3600 * 1000));
      if (timeout < 0 || ms < timeout) timeout = ms;
    }
    fds.clear();
    fds.push_back({WakeFd, POLLIN, 0});
    fds.push_back({Listen, POLLIN, 0});
    for (const Client& c : ClientList)
      fds.push_back({c.Fd, static_cast<short>((c.Closing ? 0 : POLLIN) | (c.Out.empty() ? 0 : POLLOUT)), 0});
    // Any poll error other than EINTR ends the loop.
    if (poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) break;
    if (fds[0].revents & POLLIN) {
      uint64_t v;
      const ssize_t n = read(WakeFd, &v, sizeof v);
      (void)n;
    }
    if (Stop) break;
    if (fds[1].revents & POLLIN) Accept();
    size_t i = 2;
    for (Client& c : ClientList) {
      // Clients accepted in this pass were appended after the polled ones, so they have no pollfd
      // yet.
      if (i >= fds.size()) break;  // accepted just now
      const short ev = fds[i++].revents;
      if (ev & (POLLIN | POLLHUP | POLLERR)) {
        // A closing client that hung up or errs is closed at once, with whatever output it still
        // had.
        if (c.Closing) c.Dead = true;
        else ReadClient(c);
      }
    }
    // Events are taken before jobs and waits, so waits see the newest text and screen; the output
    // is flushed afterwards.
    now = Clock::now();
    TakeEvents();
    PumpJobs(now);
    CheckWaits(now);
    for (Client& c : ClientList) Flush(c);
    const size_t before = ClientList.size();
    for (auto it = ClientList.begin(); it != ClientList.end();) {
      if (it->Dead) {
        close(it->Fd);
        it = ClientList.erase(it);
      } else {
        ++it;
      }
    }
    const int count = static_cast<int>(ClientList.size());
    // OnClients is told the count whenever clients joined or left in this pass.
    if (count != ClientCount.exchange(count) || before != ClientList.size()) {
      if (Options.OnClients) Options.OnClients(count);
    }
  }
}

std::unique_ptr<ControlServer> StartControlServer(session::Session& session, ControlOptions options,
                                                  std::string& error) {
  const std::string path = options.Path;
  // Each failure sets error and returns nullptr through the comma operator.
  if (path.empty()) return error = "control socket: no path", nullptr;
  if (std::string why = UnsafeSocketPlace(path); !why.empty()) return error = why, nullptr;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path and its terminating NUL must fit sun_path.
  if (path.size() >= sizeof address.sun_path)
    return error = "control socket " + path + ": the path is too long for a socket", nullptr;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);

  auto impl = std::make_unique<ControlServer::Impl>(session, std::move(options));
  struct stat st{};
  // An existing path is used only if it is a socket nobody answers on.
  if (lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return error = "control socket " + path + ": the file exists and is no socket", nullptr;
    // A socket left by a program that ended: taken over. One that answers
    // belongs to a program that runs.
    const int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool answers = probe >= 0 && connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    if (probe >= 0) close(probe);
    if (answers) return error = "control socket " + path + ": another program serves it", nullptr;
    unlink(path.c_str());
  }
  impl->Listen = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (impl->Listen < 0) return error = "control socket: " + ErrnoText(errno), nullptr;
  if (bind(impl->Listen, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    return error = "control socket " + path + ": " + ErrnoText(errno), nullptr;
  // The directory admits no one else, so the moment before the mode is set
  // gives no one a way in.
  if (chmod(path.c_str(), 0600) != 0 || listen(impl->Listen, 16) != 0 || lstat(path.c_str(), &st) != 0) {
    error = "control socket " + path + ": " + ErrnoText(errno);
    unlink(path.c_str());
    return nullptr;
  }
  impl->SocketDev = st.st_dev;
  impl->SocketIno = st.st_ino;
  impl->WakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (impl->WakeFd < 0) {
    error = "control socket: " + ErrnoText(errno);
    unlink(path.c_str());
    return nullptr;
  }
  ControlServer::Impl* raw = impl.get();
  // The raw pointer stays valid since the server owns the Impl, and its destructor joins the
  // thread before the Impl goes.
  raw->Thread = std::thread([raw] { raw->Run(); });
  auto server = std::make_unique<ControlServer>(std::move(impl));
  // From here on the session calls ConsoleText, StateChanged, Message, ScreenPublished and
  // Disconnected.
  session.AddFrontEnd(server.get());
  return server;
}

ControlServer::ControlServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

ControlServer::~ControlServer() {
  // Removed first so that no session call reaches the Impl while the thread stops.
  impl_->Sess.RemoveFrontEnd(this);
  impl_->Stop = true;
  impl_->Wake();
  if (impl_->Thread.joinable()) impl_->Thread.join();
  struct stat st{};
  // Unlinks the path only if it is still the file this server bound.
  if (lstat(impl_->Options.Path.c_str(), &st) == 0 && st.st_dev == impl_->SocketDev && st.st_ino == impl_->SocketIno)
    unlink(impl_->Options.Path.c_str());
}

void ControlServer::ConsoleText(std::string_view bytes) {
  if (bytes.empty()) return;
  {
    std::lock_guard lock(impl_->EventMutex);
    // Text past the cap is dropped until the loop takes the pending text.
    if (impl_->PendingText.size() < kMaxWaitText) impl_->PendingText.append(bytes);
  }
  impl_->Wake();
}

int ControlServer::Clients() const { return impl_->ClientCount.load(); }

// The state itself is read from the session by TakeEvents; only the flag is set here.
void ControlServer::StateChanged(session::ConnectionState) {
  impl_->StateDirty = true;
  impl_->Wake();
}

void ControlServer::Message(const std::string& text) {
  {
    std::lock_guard lock(impl_->EventMutex);
    // At most 256 messages wait between two passes; more are dropped.
    if (impl_->Messages.size() < 256) impl_->Messages.push_back(text);
  }
  impl_->Wake();
}

void ControlServer::ScreenPublished() {
  impl_->ScreenDirty = true;
  // With no client the thread sleeps on: a lab's boards mostly have none.
  if (impl_->ClientCount.load() > 0) impl_->Wake();
}

void ControlServer::Disconnected() {
  impl_->StateDirty = true;
  impl_->Wake();
}

}  // namespace varlo::control

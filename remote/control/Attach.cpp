// remotevarlo attach: the board's console in the terminal this runs in.
//
// The BIOS screen is drawn with ANSI colours and cursor moves from the
// control socket's screen events, redrawing only the cells that changed
// since the last drawing; the last terminal row is a status line. A resize
// (SIGWINCH) draws everything again, clipped to the terminal. Keys typed go
// to the board as key requests; Ctrl+] then q leaves and restores the
// terminal. Ctrl+] then l shows the last lines of the board's log as
// conserver's replay does: on the terminal's own screen, so they stay in its
// scrollback, until a key brings the board's screen back. With --raw,
// terminal mode's bytes pass unchanged both ways (a terminal on standard
// input is put in raw mode for it).
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/Cp437.h"
#include "remote/control/Client.h"
#include "remote/control/Protocol.h"
#include "remote/control/TerminalKeys.h"

namespace varlo::control {

using json = nlohmann::json;

namespace {

constexpr int kCols = 80, kRows = 25;

void WriteAll(int fd, std::string_view s) {
  while (!s.empty()) {
    const ssize_t n = write(fd, s.data(), s.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    s.remove_prefix(static_cast<size_t>(n));
  }
}

// The terminal's settings, put back however attach ends.
class RawTerminal {
 public:
  bool Enter() {
    if (tcgetattr(0, &saved_) != 0) return false;
    termios raw = saved_;
    cfmakeraw(&raw);
    if (tcsetattr(0, TCSAFLUSH, &raw) != 0) return false;
    active_ = true;
    return true;
  }
  ~RawTerminal() {
    if (active_) tcsetattr(0, TCSAFLUSH, &saved_);
  }

 private:
  termios saved_{};
  bool active_ = false;
};

// The SGR of a BIOS attribute: the CGA colours in ANSI's order, bright
// foregrounds as 90-97, blink as blink.
std::string Sgr(uint8_t attr) {
  static constexpr int kAnsi[8] = {0, 4, 2, 6, 1, 5, 3, 7};
  const int fg = attr & 0x0F, bg = (attr >> 4) & 0x07;
  std::string s = "\x1b[0;";
  s += std::to_string(fg & 8 ? 90 + kAnsi[fg & 7] : 30 + kAnsi[fg & 7]);
  s += ';' + std::to_string(40 + kAnsi[bg]);
  if (attr & 0x80) s += ";5";
  return s + "m";
}

class AttachView {
 public:
  void Resize() {
    winsize ws{};
    if (ioctl(1, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 && ws.ws_row > 0) {
      termCols_ = ws.ws_col;
      termRows_ = ws.ws_row;
    }
    full_ = true;
  }

  // A screen event: the cells it holds become what is shown.
  void Screen(const json& event) {
    const auto& lines = event.at("lines");
    const std::string& attrs = event.at("attrs").get_ref<const std::string&>();
    for (int row = 0; row < kRows && row < static_cast<int>(lines.size()); ++row) {
      const std::string& text = lines[static_cast<size_t>(row)].get_ref<const std::string&>();
      // The line is UTF-8 from code page 437 with its trailing blanks cut.
      size_t at = 0;
      for (int col = 0; col < kCols; ++col) {
        uint8_t ch = ' ';
        if (at < text.size()) {
          const size_t start = at;
          const auto b = static_cast<unsigned char>(text[at++]);
          int more = b < 0x80 ? 0 : (b & 0xE0) == 0xC0 ? 1 : (b & 0xF0) == 0xE0 ? 2 : 3;
          char32_t c = more == 0 ? b : more == 1 ? (b & 0x1F) : more == 2 ? (b & 0x0F) : (b & 0x07);
          for (; more > 0 && at < text.size(); --more) c = (c << 6) | (static_cast<unsigned char>(text[at++]) & 0x3F);
          const int code = common::Cp437OfUnicode(c);
          ch = code < 0 ? '?' : static_cast<uint8_t>(code);
          (void)start;
        }
        const size_t cell = static_cast<size_t>(row * kCols + col);
        uint8_t attr = 0x07;
        if (cell * 2 + 1 < attrs.size()) attr = static_cast<uint8_t>(std::stoi(attrs.substr(cell * 2, 2), nullptr, 16));
        want_[cell] = {ch, attr};
      }
    }
    const auto& cursor = event.at("cursor");
    curX_ = cursor.at(0).get<int>();
    curY_ = cursor.at(1).get<int>();
  }

  void SetState(std::string state, std::string mode) {
    state_ = std::move(state);
    mode_ = std::move(mode);
  }
  void SetNote(std::string note) { note_ = std::move(note); }
  int TermRows() const { return termRows_; }

  // The cells that differ from the terminal's, the status line, the cursor.
  std::string Draw() {
    std::string out = "\x1b[?25l";
    if (full_) out += "\x1b[0m\x1b[2J";
    const int rows = std::min(kRows, termRows_ - 1), cols = std::min(kCols, termCols_);
    int lastAttr = -1;
    for (int row = 0; row < rows; ++row) {
      int col = 0;
      while (col < cols) {
        const size_t cell = static_cast<size_t>(row * kCols + col);
        if (!full_ && want_[cell] == shown_[cell]) {
          ++col;
          continue;
        }
        out += "\x1b[" + std::to_string(row + 1) + ';' + std::to_string(col + 1) + 'H';
        for (; col < cols; ++col) {
          const size_t c = static_cast<size_t>(row * kCols + col);
          if (!full_ && want_[c] == shown_[c]) break;
          if (want_[c][1] != lastAttr) {
            lastAttr = want_[c][1];
            out += Sgr(want_[c][1]);
          }
          const uint8_t ch = want_[c][0];
          common::AppendUtf8(out, ch == 0 ? U' ' : common::Cp437ToUnicode(ch));
          shown_[c] = want_[c];
        }
      }
    }
    // The status line: the last row of the terminal.
    std::string status = " RemoteVarlo: " + state_ + " \xC2\xB7 " + mode_;
    if (!note_.empty()) status += " \xC2\xB7 " + note_;
    const std::string leave = "Ctrl+] q: leave, l: log ";
    std::string line = status;
    const size_t width = static_cast<size_t>(termCols_);
    if (line.size() + leave.size() + 1 <= width) line += std::string(width - line.size() - leave.size(), ' ') + leave;
    if (line.size() > width) line.resize(width);
    if (line != shownStatus_ || full_) {
      out += "\x1b[" + std::to_string(termRows_) + ";1H\x1b[0;7m" + line + "\x1b[0m\x1b[K";
      shownStatus_ = line;
    }
    out += "\x1b[0m";
    if (curX_ >= 0 && curX_ < cols && curY_ >= 0 && curY_ < rows)
      out += "\x1b[" + std::to_string(curY_ + 1) + ';' + std::to_string(curX_ + 1) + "H\x1b[?25h";
    full_ = false;
    return out;
  }

 private:
  std::array<std::array<uint8_t, 2>, kCols * kRows> want_{};
  std::array<std::array<uint8_t, 2>, kCols * kRows> shown_{};
  int curX_ = 0, curY_ = 0;
  int termCols_ = 80, termRows_ = 26;
  bool full_ = true;
  std::string state_ = "...", mode_ = "bios", note_, shownStatus_;
};

// The log's lines as the terminal's own screen shows them: control
// characters and escape sequences (a raw log's) made harmless.
std::string ReplayText(const json& lines) {
  std::string out = "\x1b[0m\r\n";
  for (const json& l : lines) {
    if (!l.is_string()) continue;
    const std::string& text = l.get_ref<const std::string&>();
    for (size_t i = 0; i < text.size(); ++i) {
      const auto c = static_cast<unsigned char>(text[i]);
      const bool c1 = c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xA0;
      if ((c < 0x20 && c != '\t') || c == 0x7F || c1) {
        out += '?';
        i += c1 ? 1 : 0;
      } else {
        out += static_cast<char>(c);
      }
    }
    out += "\r\n";
  }
  out += "\x1b[7m -- the last " + std::to_string(lines.size()) +
         " lines of the board's log; any key goes back to the board -- \x1b[0m";
  return out;
}

// Sends what the user typed: text to type, keys by name.
void SendActions(ControlConnection& c, const std::vector<TerminalAction>& actions) {
  for (const TerminalAction& a : actions) {
    if (a.What == TerminalAction::Text) c.SendLine(json{{"cmd", "type"}, {"text", a.Value}, {"id", "input"}}.dump(
                                            -1, ' ', false, json::error_handler_t::replace) + "\n");
    else if (a.What == TerminalAction::Key)
      c.SendLine(json{{"cmd", "key"}, {"keys", {a.Value}}, {"id", "input"}}.dump() + "\n");
  }
}

int RunRaw(ControlConnection& c) {
  // A terminal on standard input (pexpect's, expect's) would otherwise turn
  // CR into LF, Ctrl+C into a signal and echo the input itself: in raw mode
  // every byte goes to the board as typed.
  RawTerminal terminal;
  if (isatty(0) && !terminal.Enter()) {
    std::fprintf(stderr, "remotevarlo attach: cannot set up the terminal: %s\n", std::strerror(errno));
    return kExitFailed;
  }
  c.SendLine(json{{"cmd", "subscribe"}}.dump() + "\n");
  std::string mode;
  int unanswered = 0;  // input sent, its answer not yet come
  bool inputEnded = false;
  for (;;) {
    // At the end of the input, what was sent is typed before attach ends.
    if (inputEnded && unanswered == 0) return kExitDone;
    pollfd fds[2] = {{inputEnded ? -1 : 0, POLLIN, 0}, {c.Fd(), POLLIN, 0}};
    if (!c.HasLine() && poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return kExitFailed;
    }
    if (fds[0].revents & (POLLIN | POLLHUP)) {
      char buffer[4096];
      const ssize_t n = read(0, buffer, sizeof buffer);
      if (n <= 0) {
        inputEnded = true;
        continue;
      }
      c.SendLine(json{{"cmd", "type"}, {"text", std::string(buffer, static_cast<size_t>(n))}, {"raw", true}, {"id", "input"}}.dump(
                     -1, ' ', false, json::error_handler_t::replace) + "\n");
      ++unanswered;
    }
    if ((fds[1].revents & (POLLIN | POLLHUP)) || c.HasLine()) {
      fds[1].revents = 0;
      std::optional<std::string> line = c.ReadLine(0);
      if (!line) {
        if (c.Closed()) return kExitFailed;
        continue;
      }
      const json e = json::parse(*line, nullptr, false);
      if (!e.is_object()) continue;
      if (e.contains("id") && e["id"] == "input") {
        --unanswered;
        if (auto error = e.find("error"); error != e.end() && error->is_string())
          std::fprintf(stderr, "remotevarlo attach: %s\n", error->get<std::string>().c_str());
        continue;
      }
      const std::string event = e.value("event", std::string());
      if (event == "text") {
        WriteAll(1, e.value("data", std::string()));
      } else if (event == "state") {
        const std::string now = e.value("mode", std::string());
        if (now != mode && now != "terminal")
          std::fprintf(stderr, "remotevarlo attach: the console is in %s mode: --raw passes terminal mode's bytes only\n",
                       now.c_str());
        mode = now;
      }
    }
  }
}

}  // namespace

int RunAttach(int argc, const char* const* args) {
  std::string path;
  bool raw = false;
  for (int i = 0; i < argc; ++i) {
    const std::string_view a = args[i];
    if (a == "--raw") raw = true;
    else if (a == "--help" || a == "-h") return std::fputs(kCtlUsage, stdout), kExitDone;
    else if (path.empty() && !a.empty() && a[0] != '-') path = a;
    else return std::fprintf(stderr, "remotevarlo attach: unexpected %s (see remotevarlo ctl --help)\n", args[i]), kExitUsage;
  }
  if (path.empty()) {
    std::fprintf(stderr, "remotevarlo attach: PATH needed (see remotevarlo ctl --help)\n");
    return kExitUsage;
  }
  if (!raw && (!isatty(0) || !isatty(1))) {
    std::fprintf(stderr, "remotevarlo attach: standard input and output must be a terminal (or use --raw)\n");
    return kExitUsage;
  }
  ControlConnection c;
  std::string error;
  if (!c.Open(path, error)) {
    std::fprintf(stderr, "remotevarlo attach: no RemoteVarlo at %s: %s\n", path.c_str(), error.c_str());
    return kExitNoServer;
  }
  if (raw) return RunRaw(c);

  // Resizes and the signals that end attach are read, never delivered.
  sigset_t set;
  sigemptyset(&set);
  for (int s : {SIGWINCH, SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&set, s);
  sigprocmask(SIG_BLOCK, &set, nullptr);
  const int signals = signalfd(-1, &set, SFD_CLOEXEC);
  RawTerminal terminal;
  if (signals < 0 || !terminal.Enter()) {
    std::fprintf(stderr, "remotevarlo attach: cannot set up the terminal: %s\n", std::strerror(errno));
    return kExitFailed;
  }
  WriteAll(1, "\x1b[?1049h");
  AttachView view;
  view.Resize();
  TerminalKeys keys(std::getenv("TERM"));
  c.SendLine(json{{"cmd", "subscribe"}}.dump() + "\n");
  int status = kExitDone;
  bool replaying = false;  // the log's lines are shown until a key is pressed
  for (bool going = true; going;) {
    pollfd fds[3] = {{0, POLLIN, 0}, {c.Fd(), POLLIN, 0}, {signals, POLLIN, 0}};
    if (!c.HasLine() && poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    bool draw = false;
    if (fds[2].revents & POLLIN) {
      signalfd_siginfo info{};
      if (read(signals, &info, sizeof info) == sizeof info) {
        if (info.ssi_signo == SIGWINCH) {
          view.Resize();
          draw = true;
        } else {
          going = false;
        }
      }
    }
    if (fds[0].revents & (POLLIN | POLLHUP)) {
      char buffer[256];
      const ssize_t n = read(0, buffer, sizeof buffer);
      if (n <= 0) break;
      if (replaying) {
        // Any key: the board's screen again, drawn whole.
        replaying = false;
        WriteAll(1, "\x1b[?1049h");
        view.Resize();
        draw = true;
      } else {
        std::vector<TerminalAction> actions = keys.Feed(std::string_view(buffer, static_cast<size_t>(n)));
        if (!actions.empty() && actions.back().What == TerminalAction::Leave) going = false;
        for (const TerminalAction& a : actions) {
          if (a.What != TerminalAction::Replay) continue;
          // As many lines as the terminal shows, under them the way back.
          view.Resize();
          const int rows = std::clamp(view.TermRows() - 2, 1, 10000);
          c.SendLine(json{{"cmd", "log"}, {"lines", rows}, {"id", "replay"}}.dump() + "\n");
        }
        SendActions(c, actions);
      }
    }
    // Every line that has come, then one drawing.
    while ((fds[1].revents & (POLLIN | POLLHUP)) || c.HasLine()) {
      fds[1].revents = 0;
      std::optional<std::string> line = c.ReadLine(0);
      if (!line) {
        if (c.Closed()) {
          going = false;
          status = kExitFailed;
        }
        break;
      }
      const json e = json::parse(*line, nullptr, false);
      if (!e.is_object()) continue;
      try {
        const std::string event = e.value("event", std::string());
        if (e.contains("id") && e["id"] == "replay" && e.contains("lines")) {
          // The terminal's own screen (and scrollback) takes the lines.
          WriteAll(1, "\x1b[0m\x1b[?25h\x1b[?1049l" + ReplayText(e.at("lines")));
          replaying = true;
          continue;
        }
        if (event == "screen") {
          view.Screen(e);
        } else if (event == "state") {
          view.SetState(e.value("state", std::string()), e.value("mode", std::string()));
        } else if (event == "message") {
          view.SetNote(e.value("text", std::string()));
        } else if (e.contains("error")) {
          view.SetNote(e.value("error", std::string()));
        }
      } catch (const json::exception&) {
        continue;
      }
      draw = true;
    }
    if (draw && !replaying) WriteAll(1, view.Draw());
  }
  WriteAll(1, "\x1b[0m\x1b[?25h\x1b[?1049l");
  if (status != kExitDone) std::fprintf(stderr, "remotevarlo attach: %s: the connection ended\n", path.c_str());
  return status;
}

}  // namespace varlo::control

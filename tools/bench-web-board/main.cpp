// bench-web-board: the board side of the web console's benchmark. It plays a
// board over a new pseudo-terminal (its host end printed as "pty PATH") and
// does what it is told on standard input, one command a line:
//
//   idle         sends nothing: a board that has stopped
//   echo         waits for keys as a BIOS does, checking the keyboard (int 16h
//                AH 01h) again and again, and echoes each key it reads by
//                teletype (int 10h AH 0Eh; Enter as CR LF and a prompt "> ")
//   scroll       teletype output as fast as the line allows, line after line,
//                so the screen scrolls
//   line         teletype output as fast as the line allows on one line,
//                rewritten after a carriage return (no scrolling)
//   pace RATE    models a serial line of RATE baud: each exchange takes the
//                time its bytes (both ways, 10 bits a byte) take on such a
//                line; 0 lets the pseudo-terminal go as fast as it can
//   quit
//
// A pseudo-terminal has no baud rate of its own: without pacing, teletype
// output goes as fast as the host answers. While echoing unpaced, the board
// checks the keyboard every millisecond.
//
// After each command the board answers with one line, "ok", the mode it
// left and that mode's figures: characters printed, bytes moved both ways,
// seconds. "connected" is printed once the host has answered the hello.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

#include "tools/boardsim/BoardSim.h"

namespace {

using Clock = std::chrono::steady_clock;

const char* kHelp =
    "Usage: bench-web-board [--pace RATE]\n"
    "\n"
    "Plays a board over a new pseudo-terminal whose host end it prints as\n"
    "\"pty PATH\", for the web console's benchmark. Commands on standard input,\n"
    "one a line: idle, echo, scroll, line, pace RATE, quit (see the source).\n"
    "  --pace RATE   the baud rate modelled from the start (default 0: unpaced)\n";

enum class Mode { Idle, Echo, Scroll, Line };

const char* Name(Mode m) {
  switch (m) {
    case Mode::Idle: return "idle";
    case Mode::Echo: return "echo";
    case Mode::Scroll: return "scroll";
    case Mode::Line: return "line";
  }
  return "?";
}

struct LineLost {};

class BenchBoard {
 public:
  BenchBoard(boardsim::BoardLine& line, unsigned pace) : line_(line), board_(line, 3000), pace_(pace) {}

  int Run() {
    Connect();
    StartMode(Mode::Idle);
    for (;;) {
      try {
        if (!Commands()) return 0;
        Step();
      } catch (const LineLost&) {
        std::cerr << "bench-web-board: the host stopped answering; waiting for it" << std::endl;
        Connect();
      }
    }
  }

 private:
  void Connect() {
    for (;;) {
      auto r = board_.HelloUntilAnswered(1000, 2000);
      if (r.ok) break;
      if (!Commands()) std::exit(0);
    }
    std::cout << "connected" << std::endl;
  }

  void StartMode(Mode m) {
    mode_ = m;
    chars_ = 0;
    column_ = 0;
    lineNo_ = 0;
    start_ = Clock::now();
    bytes0_ = line_.BytesSent() + line_.BytesReceived();
  }

  // Reads what has come on standard input and acts on whole lines; false on quit or end of input.
  bool Commands() {
    pollfd p{0, POLLIN, 0};
    const int wait = mode_ == Mode::Idle ? 100 : 0;
    while (::poll(&p, 1, wait) > 0 && (p.revents & (POLLIN | POLLHUP))) {
      char buf[256];
      const ssize_t n = ::read(0, buf, sizeof buf);
      if (n <= 0) return false;
      input_.append(buf, static_cast<size_t>(n));
      size_t nl;
      while ((nl = input_.find('\n')) != std::string::npos) {
        const std::string cmd = input_.substr(0, nl);
        input_.erase(0, nl + 1);
        if (!Command(cmd)) return false;
      }
      if (mode_ != Mode::Idle) break;
    }
    return true;
  }

  bool Command(const std::string& cmd) {
    Mode next = mode_;
    unsigned pace = pace_;
    if (cmd == "quit") return false;
    if (cmd.rfind("pace ", 0) == 0) {
      pace = static_cast<unsigned>(std::strtoul(cmd.c_str() + 5, nullptr, 10));
    } else if (cmd == "idle") {
      next = Mode::Idle;
    } else if (cmd == "echo") {
      next = Mode::Echo;
    } else if (cmd == "scroll") {
      next = Mode::Scroll;
    } else if (cmd == "line") {
      next = Mode::Line;
    } else {
      std::cout << "error unknown command " << cmd << std::endl;
      return true;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start_).count();
    const uint64_t bytes = line_.BytesSent() + line_.BytesReceived() - bytes0_;
    std::printf("ok %s chars=%llu bytes=%llu seconds=%.3f pace=%u\n", Name(mode_),
                static_cast<unsigned long long>(chars_), static_cast<unsigned long long>(bytes), seconds, pace_);
    std::fflush(stdout);
    pace_ = pace;
    StartMode(next);
    return true;
  }

  // Waits until the bytes moved in this mode have had their time on the modelled line.
  void Pace() {
    if (pace_ == 0) return;
    const double bytes = static_cast<double>(line_.BytesSent() + line_.BytesReceived() - bytes0_);
    std::this_thread::sleep_until(start_ + std::chrono::duration_cast<Clock::duration>(
                                               std::chrono::duration<double>(bytes * 10.0 / pace_)));
  }

  void Teletype(uint8_t c) {
    boardsim::Result r;
    if (!board_.SendRequest(r, 0x10, static_cast<uint16_t>(0x0E00 | c), 0x0007, 0, 0)) throw LineLost{};
    ++chars_;
    Pace();
  }

  boardsim::Reply Keyboard(uint16_t ax) {
    auto r = board_.Keyboard(ax);
    if (!r.ok || r.replies.empty()) throw LineLost{};
    Pace();
    return r.replies.back();
  }

  void Step() {
    switch (mode_) {
      case Mode::Idle:
        return;
      case Mode::Echo: {
        const auto check = Keyboard(0x0100);
        if ((check.flags & 0x0040) || check.ax == 0x7F00) {  // no key (or a screen transfer asked: not kept)
          if (pace_ == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
          return;
        }
        const uint8_t ch = static_cast<uint8_t>(Keyboard(0x0000).ax & 0xFF);
        if (ch == 0x0D) {  // a new line and its prompt
          for (char c : {'\r', '\n', '>', ' '}) Teletype(static_cast<uint8_t>(c));
        } else if (ch >= 0x20) {
          Teletype(ch);
        }
        return;
      }
      case Mode::Scroll:
      case Mode::Line: {
        // 72 characters a line: "line 00001 " and the alphabet, shifted by the line number.
        if (column_ == 0) {
          if (mode_ == Mode::Line) Teletype(0x0D);
          char head[16];
          std::snprintf(head, sizeof head, "line %05u ", ++lineNo_ % 100000);
          text_ = head;
          while (text_.size() < 72) text_ += static_cast<char>('A' + (text_.size() + lineNo_) % 26);
        }
        Teletype(static_cast<uint8_t>(text_[column_]));
        if (++column_ == text_.size()) {
          column_ = 0;
          if (mode_ == Mode::Scroll) {
            Teletype(0x0D);
            Teletype(0x0A);
          }
        }
        return;
      }
    }
  }

  boardsim::BoardLine& line_;
  boardsim::Board board_;
  unsigned pace_;
  Mode mode_ = Mode::Idle;
  std::string input_;
  std::string text_;
  size_t column_ = 0;
  unsigned lineNo_ = 0;
  uint64_t chars_ = 0;
  uint64_t bytes0_ = 0;
  Clock::time_point start_;
};

}  // namespace

int main(int argc, char** argv) {
  unsigned pace = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--pace" && i + 1 < argc) {
      pace = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10));
    } else if (a == "--help") {
      std::cout << kHelp;
      return 0;
    } else {
      std::cerr << "bench-web-board: unknown option " << a << " (see --help)\n";
      return 2;
    }
  }
  ::signal(SIGPIPE, SIG_IGN);
  try {
    auto line = boardsim::BoardLine::CreatePty();
    std::cout << "pty " << line.SlavePath() << std::endl;
    return BenchBoard(line, pace).Run();
  } catch (const std::exception& e) {
    std::cerr << "bench-web-board: " << e.what() << std::endl;
    return 3;
  }
}

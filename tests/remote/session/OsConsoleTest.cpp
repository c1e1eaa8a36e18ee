// The OS console: the line going from the board's frames to its operating
// system's text console and back. The switch's rules on the protocol and
// terminal alone; then the session over a real pseudo-terminal with the board
// simulator at the other end: a Linux boot after the BIOS, its queries
// answered, keys typed, the floppy resting, the log and the dump, a reset.
#include "remote/session/ConsoleSwitch.h"
#include "remote/session/ScreenDump.h"
#include "remote/session/Session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/TestImage.h"
#include "tools/boardsim/BoardSim.h"

using namespace varlo;
using namespace varlo::session;
using namespace std::chrono_literals;

namespace {

std::vector<uint8_t> B(const std::string& s) { return {s.begin(), s.end()}; }

std::vector<uint8_t> operator+(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::string RowOf(const uint8_t* cells, int row) {
  std::string text;
  for (int col = 0; col < 80; ++col) text += static_cast<char>(cells[(row * 80 + col) * 2]);
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

// A Linux kernel's first lines on its serial console, then busybox's shell
// prompt and its question for the cursor position.
const std::vector<std::string> kKernelLines = {
    "[    0.000000] Linux version 6.1.0-13-amd64 (debian-kernel@lists.debian.org)",
    "[    0.000000] Command line: console=ttyS0,115200 rw quiet",
    "[    0.004000] x86/fpu: Supporting XSAVE feature 0x001: 'x87 registers'",
    "[    1.204511] Freeing unused kernel image (initmem) memory: 2812K",
    "[    1.208733] Run /init as init process",
};
const std::string kPrompt = "/ # ";

std::string KernelBoot() {
  std::string s;
  for (const std::string& l : kKernelLines) s += l + "\r\n";
  return s + kPrompt + "\x1b[6n";
}

// The protocol, a terminal and the switch, fed as one receive event a piece.
struct Line {
  video::Scrollback scrolled;
  video::Terminal terminal{scrolled};
  BoardProtocol protocol;
  ConsoleSwitch sw{protocol, terminal};
  std::vector<uint8_t> sent;  // what would go to the port

  void Feed(const std::vector<uint8_t>& bytes) {
    sw.Receive(bytes);
    sw.Process();
    Take();
  }
  void Take() {
    const std::string answers = sw.TakeOutput();
    sent.insert(sent.end(), answers.begin(), answers.end());
    sent.insert(sent.end(), protocol.Output().begin(), protocol.Output().end());
    protocol.ClearOutput();
  }
  std::string Row(int row) {
    std::array<uint8_t, video::VisibleCells * 2> cells{};
    terminal.CopyScreen(cells);
    return RowOf(cells.data(), row);
  }
};

}  // namespace

TEST(ConsoleSwitchRules, TextOnTheLineSwitchesNoiseFramesAndShortTextDoNot) {
  std::vector<uint8_t> noise;
  for (int i = 0; i < 300; ++i) noise.push_back(static_cast<uint8_t>(i % 3 == 0 ? 0x00 : i % 3 == 1 ? 0xF8 : 0x80));
  std::vector<uint8_t> frames;
  for (int i = 0; i < 40; ++i) frames = frames + boardsim::RequestBytes(0x10, 0x0E41, 7, 0, 0) + std::vector<uint8_t>{kAck};
  // A request cut short (the board reset in the middle of sending it).
  const std::vector<uint8_t> partial = {0x77, 0x0D, 0x00, 0x5A, 0x13, 0x02, 0x01};
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    ConsoleMode mode;
    std::string row0;  // the terminal's first row, when it took over
  } cases[] = {
      {"a kernel's lines", B(KernelBoot()), ConsoleMode::Terminal, kKernelLines[0]},
      {"a partial frame, then text", partial + B("Linux version 6.1.0 booting on ttyS0\r\n"), ConsoleMode::Terminal,
       "Linux version 6.1.0 booting on ttyS0"},
      {"text full of sync bytes", B("www.kernel.org: wow, www.debian.org works well\r\nDebian GNU/Linux 12 board ttyS0\r\n"),
       ConsoleMode::Terminal,
       "www.kernel.org: wow, www.debian.org works well"},
      {"a NUL and noise burst (another speed)", noise, ConsoleMode::Bios, ""},
      {"the board's frames", frames, ConsoleMode::Bios, ""},
      {"a few words", B("ok\r\n"), ConsoleMode::Bios, ""},
      {"printable bytes without a line end", B(std::string(60, 'a')), ConsoleMode::Bios, ""},
      {"text broken by NULs", B(std::string("abcdefghij\r\n\0abcdefghij\r\n\0abcdefghij\r\n", 38)), ConsoleMode::Bios, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Line line;
    std::vector<ConsoleMode> told;
    line.sw.OnModeChanged = [&](ConsoleMode m, ConsoleSwitch::Why) { told.push_back(m); };
    line.Feed(c.bytes);
    EXPECT_EQ(line.sw.Mode(), c.mode);
    EXPECT_EQ(line.sw.ReceivedBytes(), c.bytes.size());
    if (c.mode == ConsoleMode::Terminal) {
      EXPECT_EQ(told, std::vector<ConsoleMode>{ConsoleMode::Terminal});
      EXPECT_EQ(line.Row(0), c.row0);
      // Nothing went to the port but the terminal's answers: no NAK for the
      // text the protocol took for frames.
      const std::string sent(line.sent.begin(), line.sent.end());
      EXPECT_TRUE(sent.empty() || sent.starts_with("\x1b[")) << boardsim::Hex(line.sent);
    } else {
      EXPECT_TRUE(told.empty());
    }
  }
}

TEST(ConsoleSwitchRules, HelloReturnsToTheBiosInAnyPiecesAndTextTakesTheLineAgain) {
  const std::vector<uint8_t> hello = boardsim::RequestBytes(kServiceHello, 0x1234, 0, 0, 0);
  for (size_t piece : {size_t{1}, size_t{5}, size_t{13}, size_t{64}}) {
    SCOPED_TRACE(piece);
    Line line;
    line.sw.Restart(ConsoleMode::Terminal);
    // A disk request in the OS's text is text: shown, never served.
    const std::vector<uint8_t> stream =
        B("login: root\r\n") + boardsim::RequestBytes(kServiceDisk, 0x0201, 0, 1, 0) + B("\r\n# reboot\r\n") + hello;
    for (size_t at = 0; at < stream.size(); at += piece)
      line.Feed(std::vector<uint8_t>(stream.begin() + static_cast<long>(at),
                                     stream.begin() + static_cast<long>(std::min(stream.size(), at + piece))));
    EXPECT_EQ(line.sw.Mode(), ConsoleMode::Bios);
    EXPECT_EQ(line.protocol.GoodRequests(), 1u);
    EXPECT_EQ(line.protocol.LastRequest().Service, kServiceHello);
    // The hello's ACK and reply, nothing before them.
    ASSERT_EQ(line.sent.size(), 1u + boardsim::kReplySize) << boardsim::Hex(line.sent);
    EXPECT_EQ(line.sent[0], kAck);
    // The reset cleared the OS console for the next one.
    EXPECT_EQ(line.Row(0), "");
    line.sent.clear();
    line.Feed(B(KernelBoot()));
    EXPECT_EQ(line.sw.Mode(), ConsoleMode::Terminal);
    EXPECT_EQ(line.Row(1), kKernelLines[1]);
  }
}

TEST(ConsoleSwitchRules, AByteThatMayBeginAHelloWaitsForTheTickOnly) {
  Line line;
  line.sw.Restart(ConsoleMode::Terminal);
  line.Feed(B("how"));
  EXPECT_EQ(line.Row(0), "ho");
  line.sw.Tick();
  EXPECT_EQ(line.Row(0), "how");
  EXPECT_EQ(line.sw.Mode(), ConsoleMode::Terminal);
}

TEST(ConsoleSwitchRules, ByHandTheBiosStaysUntilTheBoardsNextFrame) {
  Line line;
  line.sw.SetMode(ConsoleMode::Terminal);
  EXPECT_EQ(line.sw.Mode(), ConsoleMode::Terminal);
  line.sw.SetMode(ConsoleMode::Bios);
  line.Feed(B(KernelBoot()));
  EXPECT_EQ(line.sw.Mode(), ConsoleMode::Bios);
  line.Feed(boardsim::RequestBytes(kServiceVideo, 0x0E41, 7, 0, 0));
  line.Feed(B(KernelBoot()));
  EXPECT_EQ(line.sw.Mode(), ConsoleMode::Terminal);
}

namespace {

template <typename Pred>
bool WaitFor(Pred pred, std::chrono::milliseconds limit = 3000ms) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

struct Told : FrontEnd {
  std::mutex m;
  std::vector<std::string> messages;
  std::vector<ConnectionState> states;
  void Message(const std::string& s) override {
    std::lock_guard g(m);
    messages.push_back(s);
  }
  void StateChanged(ConnectionState s) override {
    std::lock_guard g(m);
    states.push_back(s);
  }
  bool Said(const std::string& s) {
    std::lock_guard g(m);
    return std::find(messages.begin(), messages.end(), s) != messages.end();
  }
  bool SaidStarting(const std::string& s) {
    std::lock_guard g(m);
    return std::any_of(messages.begin(), messages.end(), [&](const std::string& x) { return x.starts_with(s); });
  }
};

class OsConsoleOverPty : public ::testing::Test {
 protected:
  void SetUp() override { session.AddFrontEnd(&told); }
  void TearDown() override { session.RemoveFrontEnd(&told); }

  ConnectOptions Options(bool terminal = false) {
    ConnectOptions o;
    o.Device = line.SlavePath();
    o.Terminal = terminal;
    return o;
  }
  void ConnectOrFail(const ConnectOptions& o) {
    const OpenResult r = session.Connect(o);
    ASSERT_TRUE(r.Ok()) << r.Reason;
  }
  template <typename Pred>
  bool ScreenShows(Pred pred) {
    return WaitFor([&] {
      session.TakeScreen(screen);
      return pred(screen);
    });
  }
  std::string Row(int row) { return RowOf(screen.Cells.data(), row); }
  std::string Text(const std::string& s) {
    line.Send(B(s));
    return s;
  }
  // What the board reads: n bytes, or fewer after a quiet second.
  std::string Read(size_t n) {
    const boardsim::Bytes got = line.ReadBytes(n, 1000);
    return std::string(got.begin(), got.end());
  }

  boardsim::BoardLine line = boardsim::BoardLine::CreatePty();
  boardsim::Board board{line, 2000};
  Told told;
  ScreenSnapshot screen;
  Session session{10};
};

}  // namespace

TEST_F(OsConsoleOverPty, ALinuxBootAfterTheBiosIsATerminalTypedIntoUntilTheBoardsHello) {
  ConnectOrFail(Options());
  ASSERT_TRUE(board.Hello(0, 0, 0).ok);
  ASSERT_TRUE(board.Print("Probing EDD (edd=off to disable)... ok\r\n").ok);
  EXPECT_EQ(session.Mode(), ConsoleMode::Bios);

  Text(KernelBoot());
  // busybox's question is answered where the cursor stands: after the prompt.
  const std::string where = "\x1b[" + std::to_string(kKernelLines.size() + 1) + ";" +
                            std::to_string(kPrompt.size() + 1) + "R";
  EXPECT_EQ(Read(where.size()), where);
  EXPECT_TRUE(WaitFor([&] { return session.State() == ConnectionState::OsConsole; }));
  EXPECT_EQ(session.Mode(), ConsoleMode::Terminal);
  EXPECT_STREQ(StateText(ConnectionState::OsConsole), "OS console");
  EXPECT_TRUE(WaitFor([&] { return told.Said("OS console: text on the line, shown as a terminal"); }));
  ASSERT_TRUE(ScreenShows([&](const ScreenSnapshot& s) { return RowOf(s.Cells.data(), 5) == kPrompt.substr(0, 3); }));
  EXPECT_EQ(Row(1), kKernelLines[1]);
  EXPECT_EQ(screen.CurX, 4);
  EXPECT_EQ(screen.CurY, 5);
  // The BIOS's last screen is kept above the OS console's lines.
  video::Scrollback back;
  session.TakeScrollback(back);
  ASSERT_GE(back.Count(), 1);
  EXPECT_EQ(RowOf(back.Line(back.Count() - 1), 0), "Probing EDD (edd=off to disable)... ok");

  // Keys as an xterm sends them, byte for byte at the board.
  struct Key {
    std::function<void()> press;
    std::string bytes;
  } keys[] = {
      {[&] { session.SendTerminalChar(U'l'); }, "l"},
      {[&] { session.SendTerminalChar(U'\u00e9'); }, "\xC3\xA9"},
      {[&] { session.SendTerminalKey(video::TermKey::Enter); }, "\r"},
      {[&] { session.SendTerminalKey(video::TermKey::Backspace); }, "\x7f"},
      {[&] { session.SendTerminalKey(video::TermKey::Up); }, "\x1b[A"},
      {[&] { session.SendTerminalKey(video::TermKey::F1); }, "\x1bOP"},
      {[&] { session.SendTerminalChar(U'c', video::ModCtrl); }, "\x03"},
      {[&] { session.SendTerminalChar(U'x', video::ModAlt); }, "\x1bx"},
      {[&] { session.PasteTerminal("ls\nps"); }, "ls\rps"},
      {[&] { session.SendTerminalBytes(std::string("\x1d", 1)); }, "\x1d"},
  };
  for (const Key& k : keys) {
    k.press();
    EXPECT_EQ(Read(k.bytes.size()), k.bytes);
  }

  // The floppy and the keyboard rest: a disk request and a keyboard check in
  // the OS's text get nothing back.
  line.Send(boardsim::RequestBytes(kServiceDisk, 0x0201, 0, 1, 0) + boardsim::RequestBytes(kServiceKeyboard, 0x0100, 0, 0, 0));
  boardsim::Result quiet;
  board.ExpectSilence(quiet, 200);
  EXPECT_TRUE(quiet.ok) << boardsim::Hex(line.Drain(10));

  // The board resets: its hello is answered at once and the mirror returns.
  ASSERT_TRUE(board.Hello(1, 2, 3).ok);
  EXPECT_TRUE(WaitFor([&] { return session.State() == ConnectionState::Connected; }));
  EXPECT_EQ(session.Mode(), ConsoleMode::Bios);
  EXPECT_TRUE(told.Said("BIOS console: the board's hello (a reset)"));
  ASSERT_TRUE(ScreenShows([&](const ScreenSnapshot& s) { return RowOf(s.Cells.data(), 0).empty(); }));
  // Keys for a terminal go nowhere now.
  session.SendTerminalChar(U'q');
  boardsim::Result none;
  board.ExpectSilence(none, 100);
  EXPECT_TRUE(none.ok);
  ASSERT_TRUE(board.Print("A>").ok);
  // The OS again: the terminal starts on a fresh screen.
  Text(KernelBoot());
  EXPECT_TRUE(WaitFor([&] { return session.Mode() == ConsoleMode::Terminal; }));
  ASSERT_TRUE(ScreenShows([&](const ScreenSnapshot& s) { return RowOf(s.Cells.data(), 0) == kKernelLines[0]; }));
  EXPECT_EQ(session.Disconnect(), "");
  EXPECT_EQ(session.State(), ConnectionState::Idle);
}

TEST_F(OsConsoleOverPty, TerminalOptionShowsAPlainTextPortAndTheHandSwitchGoesBothWays) {
  ConnectOrFail(Options(true));
  EXPECT_EQ(session.State(), ConnectionState::OsConsole);
  EXPECT_EQ(session.Mode(), ConsoleMode::Terminal);
  Text("Router>");  // a prompt alone, no line end
  ASSERT_TRUE(ScreenShows([&](const ScreenSnapshot& s) { return RowOf(s.Cells.data(), 0) == "Router>"; }));
  session.SendTerminalChar(U'?');
  EXPECT_EQ(Read(1), "?");
  // A serial device can send a break.
  EXPECT_TRUE(session.CanSendBreak());
  EXPECT_TRUE(session.SendBreak());

  session.SetTerminalMode(false);
  EXPECT_TRUE(WaitFor([&] { return session.Mode() == ConsoleMode::Bios; }));
  EXPECT_TRUE(WaitFor([&] { return session.State() == ConnectionState::Waiting; }));
  ASSERT_TRUE(ScreenShows([&](const ScreenSnapshot& s) { return RowOf(s.Cells.data(), 0).empty(); }));
  session.SetTerminalMode(true);
  EXPECT_TRUE(WaitFor([&] { return session.State() == ConnectionState::OsConsole; }));
  // The terminal as it was.
  ASSERT_TRUE(ScreenShows([&](const ScreenSnapshot& s) { return RowOf(s.Cells.data(), 0) == "Router>"; }));
  EXPECT_EQ(session.Disconnect(), "");
  EXPECT_FALSE(session.CanSendBreak());
  EXPECT_FALSE(session.SendBreak());
}

TEST_F(OsConsoleOverPty, LogsHoldTheLinesWithoutEscapesOrTheBytesAsTheyCameAndTheDumpTheTerminal) {
  const std::string text = "Starting \x1b[1;32mOK\x1b[0m sshd\r\n\x1b[1;31mFAILED\x1b[0m x\r\nroot@board:~# ";
  for (bool stamps : {true, false}) {
    SCOPED_TRACE(stamps);
    testimg::ScratchDir dir;
    const std::string path = dir / "console.log";
    ConnectOptions o = Options(true);
    o.LogFile = path;
    o.LogStamps = stamps;
    screen = {};
    ConnectOrFail(o);
    Text(text);
    ASSERT_TRUE(ScreenShows([&](const ScreenSnapshot& s) { return RowOf(s.Cells.data(), 2) == "root@board:~#"; }));
    // The dump of the terminal's screen: characters, PC attributes, cursor.
    const std::string dump = FormatScreenDump(screen.Cells.data(), screen.CurX, screen.CurY);
    std::vector<std::string> lines;
    std::istringstream in(dump);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    ASSERT_EQ(lines.size(), 51u);
    EXPECT_EQ(lines[0].substr(0, 16), "Starting OK sshd");
    EXPECT_EQ(lines[25].substr(16, 8), "070A0A07");  // " OK " with "OK" bright green
    EXPECT_EQ(lines[26].substr(0, 4), "0C0C");       // "FAILED" bright red
    EXPECT_EQ(lines[50], "cursor 14 2");
    EXPECT_EQ(session.Disconnect(), "");
    const std::string log = testimg::ReadFile(path);
    if (!stamps) {
      EXPECT_EQ(log, text);
      continue;
    }
    const std::string stamp = "YYYY-MM-DD HH:MM:SS.mmm ";
    std::vector<std::string> logged;
    std::istringstream logIn(log);
    for (std::string l; std::getline(logIn, l);) logged.push_back(l.size() >= stamp.size() ? l.substr(stamp.size()) : l);
    EXPECT_EQ(logged, (std::vector<std::string>{"Starting OK sshd", "FAILED x"})) << log;
  }
}

TEST_F(OsConsoleOverPty, ARequestCutShortByTheOsIsNoTextAndTheTextAfterItIs) {
  ConnectOrFail(Options());
  ASSERT_TRUE(board.Hello(0, 0, 0).ok);
  // The board's last request breaks off where the OS takes the line.
  line.Send({0x77, 0x0D, 0x00, 0x5A, 0x13, 0x02, 0x01});
  Text(KernelBoot());
  EXPECT_TRUE(WaitFor([&] { return session.State() == ConnectionState::OsConsole; }));
  ASSERT_TRUE(ScreenShows([&](const ScreenSnapshot& s) { return RowOf(s.Cells.data(), 5) == "/ #"; }));
  EXPECT_EQ(Row(0), kKernelLines[0]);
  EXPECT_EQ(Row(4), kKernelLines[4]);
}

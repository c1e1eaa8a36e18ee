// The control socket of a session and its `ctl` client, run in this process
// against the board simulator over a real pseudo-terminal: keys by name and
// typed text as the board's keyboard service hands them out, waits on the
// screen, several clients with one that never reads, and the socket's place.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "remote/control/Client.h"
#include "remote/control/ControlServer.h"
#include "remote/control/KeyNames.h"
#include "remote/control/TerminalKeys.h"
#include "remote/session/Session.h"
#include "tests/support/Ctl.h"
#include "tests/support/TestImage.h"
#include "tools/boardsim/BoardSim.h"

using namespace varlo;
using namespace std::chrono_literals;

namespace {

using testctl::Ctl;
using testctl::CtlRun;
using testctl::WaitFor;

std::string Hex4(uint16_t v) {
  char b[8];
  std::snprintf(b, sizeof b, "%04X", v);
  return b;
}

class ControlOverPty : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    control::ControlOptions options;
    options.Path = socketPath;
    options.Port = line.SlavePath();
    options.OnNote = [this](const std::string& text) {
      std::lock_guard g(m);
      notes.push_back(text);
    };
    options.MaxQueued = 32 * 1024;
    server = control::StartControlServer(session, options, error);
    ASSERT_TRUE(server) << error;
    session::ConnectOptions o;
    o.Device = line.SlavePath();
    const session::OpenResult r = session.Connect(o);
    ASSERT_TRUE(r.Ok()) << r.Reason;
    ASSERT_TRUE(board.Hello(0, 0, 0).ok);
  }
  void TearDown() override {
    session.Disconnect();
    server.reset();
  }

  // Keys as the board's BIOS takes them: a look (int 16h 01h) until one
  // waits, the shift state (02h), then the key (00h). shifts: the shift
  // state seen with each key.
  std::vector<uint16_t> TakeKeys(size_t n, std::vector<uint8_t>* shifts = nullptr) {
    std::vector<uint16_t> keys;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (keys.size() < n && std::chrono::steady_clock::now() < deadline) {
      auto look = board.Keyboard(0x0100);
      if (!look.ok || look.replies.empty()) break;
      if (look.replies.back().flags & 0x0040) {  // no key yet
        std::this_thread::sleep_for(2ms);
        continue;
      }
      auto shift = board.Keyboard(0x0200);
      auto key = board.Keyboard(0x0000);
      if (!shift.ok || !key.ok || shift.replies.empty() || key.replies.empty()) break;
      if (shifts) shifts->push_back(static_cast<uint8_t>(shift.replies.back().ax & 0xFF));
      keys.push_back(key.replies.back().ax);
    }
    return keys;
  }

  bool Noted(const std::string& part) {
    std::lock_guard g(m);
    for (const std::string& n : notes)
      if (n.find(part) != std::string::npos) return true;
    return false;
  }

  testimg::ScratchDir dir;
  std::string socketPath = dir / "board.sock";
  boardsim::BoardLine line = boardsim::BoardLine::CreatePty();
  boardsim::Board board{line, 2000};
  session::Session session{10};
  std::unique_ptr<control::ControlServer> server;
  std::mutex m;
  std::vector<std::string> notes;
};

TEST_F(ControlOverPty, KeysByNameReachTheBoardAsTheirBiosCodes) {
  struct Named {
    const char* Name;
    uint16_t Code;
  };
  const std::vector<Named> table = {
      {"F1", 0x3B00},       {"f10", 0x4400},      {"F12", 0x8600},      {"Enter", 0x1C0D},  {"Esc", 0x011B},
      {"Tab", 0x0F09},      {"Backspace", 0x0E08}, {"Space", 0x3920},   {"Up", 0x4800},     {"Down", 0x5000},
      {"Left", 0x4B00},     {"Right", 0x4D00},    {"Home", 0x4700},     {"End", 0x4F00},    {"PageUp", 0x4900},
      {"PageDown", 0x5100}, {"Insert", 0x5200},   {"Delete", 0x5300},   {"a", 0x1E61},      {"shift+a", 0x1E41},
      {"7", 0x0837},        {"ctrl+c", 0x2E03},   {"alt+x", 0x2D78},    {"shift+F1", 0x5400}, {"ctrl+F1", 0x5E00},
      {"alt+F1", 0x6800},
  };
  // (The key table gives character keys no codes of their own with Alt: Alt+X
  // reaches the board as the letter, as from the window.)
  std::vector<std::string> args = {"key"};
  for (const Named& k : table) args.push_back(k.Name);
  // More keys than the board's queue holds: they go in as it takes them.
  auto ctl = std::async(std::launch::async, [&] { return Ctl(socketPath, args); });
  const std::vector<uint16_t> keys = TakeKeys(table.size());
  const CtlRun run = ctl.get();
  EXPECT_EQ(run.Exit, 0) << run.Err;
  ASSERT_EQ(keys.size(), table.size());
  for (size_t i = 0; i < table.size(); ++i)
    EXPECT_EQ(Hex4(keys[i]), Hex4(table[i].Code)) << table[i].Name;
}

TEST_F(ControlOverPty, CtrlAltDeleteIsPressedWithCtrlAndAltHeldAndLetGoAfter) {
  auto ctl = std::async(std::launch::async, [&] { return Ctl(socketPath, {"key", "ctrl+alt+delete"}); });
  std::vector<uint8_t> shifts;
  const std::vector<uint16_t> keys = TakeKeys(1, &shifts);
  const CtlRun run = ctl.get();
  EXPECT_EQ(run.Exit, 0) << run.Err;
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(Hex4(keys[0]), "5300");
  EXPECT_EQ(shifts[0] & 0x0C, 0x0C);
  auto after = board.Keyboard(0x0200);
  ASSERT_FALSE(after.replies.empty());
  EXPECT_EQ(after.replies.back().ax & 0x0C, 0);
}

TEST_F(ControlOverPty, TypedTextArrivesWholeAndInOrderPacedByTheBoardsQueue) {
  const std::string longLine(40, 'x');
  auto ctl = std::async(std::launch::async, [&] { return Ctl(socketPath, {"type", "dir a:\\\\\\n\\e" + longLine}); });
  const std::vector<uint16_t> keys = TakeKeys(9 + longLine.size());
  const CtlRun run = ctl.get();
  EXPECT_EQ(run.Exit, 0) << run.Err;
  std::vector<uint16_t> want = {0x2064, 0x1769, 0x1372, 0x3920, 0x1E61, 0x273A, 0x2B5C, 0x1C0D, 0x011B};
  want.insert(want.end(), longLine.size(), 0x2D78);
  ASSERT_EQ(keys.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(Hex4(keys[i]), Hex4(want[i])) << "key " << i;
}

TEST_F(ControlOverPty, WaitPrintsTheMatchingLineTimesOutWithTheScreenAndWaitsForItToGo) {
  auto waiting = std::async(std::launch::async, [&] { return Ctl(socketPath, {"wait", "--timeout", "20", "Choice \\[[0-9]-[0-9]\\]:$"}); });
  ASSERT_TRUE(board.Print("Boot menu\r\nChoice [1-3]: ").ok);
  CtlRun run = waiting.get();
  EXPECT_EQ(run.Exit, 0) << run.Err;
  EXPECT_EQ(run.Out, "Choice [1-3]:\n");

  run = Ctl(socketPath, {"wait", "--timeout", "0.2", "^A:\\\\>"});
  EXPECT_EQ(run.Exit, 1);
  EXPECT_NE(run.Err.find("timed out"), std::string::npos) << run.Err;
  EXPECT_NE(run.Err.find("\nBoot menu\n"), std::string::npos) << run.Err;

  auto gone = std::async(std::launch::async, [&] { return Ctl(socketPath, {"wait", "--gone", "--timeout", "20", "Choice"}); });
  ASSERT_TRUE(board.Video(0x0600, 0x0700, 0x0000, 0x184F).ok);  // the whole screen cleared
  run = gone.get();
  EXPECT_EQ(run.Exit, 0) << run.Err;
  EXPECT_EQ(run.Out, "");

  run = Ctl(socketPath, {"screen"});
  EXPECT_EQ(run.Exit, 0);
  EXPECT_EQ(run.Out, std::string(25, '\n'));
}

TEST_F(ControlOverPty, AClientThatNeverReadsIsClosedWhileOthersAndTheBoardGoOn) {
  // A subscriber that never reads a byte.
  const int idle = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socketPath.c_str());
  ASSERT_EQ(connect(idle, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const std::string subscribe = "{\"cmd\":\"subscribe\"}\n";
  ASSERT_EQ(write(idle, subscribe.data(), subscribe.size()), static_cast<ssize_t>(subscribe.size()));
  // Another subscriber that reads, through the client class.
  control::ControlConnection reader;
  std::string error;
  ASSERT_TRUE(reader.Open(socketPath, error)) << error;
  ASSERT_TRUE(reader.SendLine(subscribe));

  int rounds = 0;
  for (; rounds < 400 && !Noted("stopped reading"); ++rounds) {
    ASSERT_TRUE(board.Print(std::string(1, static_cast<char>('a' + rounds % 26))).ok) << "the board was held up";
    const CtlRun status = Ctl(socketPath, {"status"});
    ASSERT_EQ(status.Exit, 0) << status.Err;
    while (reader.ReadLine(0)) {  // the reader keeps up
    }
  }
  EXPECT_TRUE(Noted("stopped reading")) << rounds << " screens sent";
  // The idle one is closed: what was sent to it ends in the end of file.
  char buffer[65536];
  ssize_t n;
  while ((n = read(idle, buffer, sizeof buffer)) > 0) {
  }
  EXPECT_EQ(n, 0);
  close(idle);
  // The reader is still served.
  ASSERT_TRUE(reader.SendLine("{\"cmd\":\"status\",\"id\":42}\n"));
  bool answered = false;
  while (auto got = reader.ReadLine(10000)) {
    if (got->find("\"id\":42") != std::string::npos) {
      answered = true;
      break;
    }
  }
  EXPECT_TRUE(answered);
}

TEST_F(ControlOverPty, CommandLinesThatAreNoRequestAreUsageErrors) {
  const std::vector<std::vector<std::string>> bad = {
      {},  {"status", "now"}, {"key"}, {"key", "hyper+q"}, {"wait", "("}, {"wait", "--timeout", "soon", "x"},
      {"type", "a\\q"},  {"screen", "--html"}, {"frob"},
  };
  for (const auto& args : bad) {
    const CtlRun run = Ctl(socketPath, args);
    EXPECT_EQ(run.Exit, 2) << (args.empty() ? "" : args[0]) << ": " << run.Err;
  }
  ASSERT_TRUE(WaitFor([&] { return session.State() == session::ConnectionState::Connected; }));
  const CtlRun status = Ctl(socketPath, {"status"});
  EXPECT_EQ(status.Exit, 0);
  EXPECT_EQ(status.Out, "Connected  bios  " + line.SlavePath() + "  -\n");
}

}  // namespace

control::ControlOptions At(const std::string& path) {
  control::ControlOptions o;
  o.Path = path;
  return o;
}

// Without a session on a board: where the socket may be, and nothing there.
TEST(ControlSocket, ADirectoryOthersCouldEnterIsRefused) {
  for (const mode_t mode : {0755, 0750, 0711, 0701, 01777}) {
    testimg::ScratchDir dir;
    ASSERT_EQ(chmod(dir.Path.c_str(), mode), 0);
    session::Session session;
    std::string error;
    auto server = control::StartControlServer(session, At(dir / "s.sock"), error);
    EXPECT_FALSE(server) << std::oct << mode;
    EXPECT_NE(error.find("open to other users"), std::string::npos) << error;
    struct stat st{};
    EXPECT_NE(lstat((dir / "s.sock").c_str(), &st), 0) << "a socket was made";
  }
  testimg::ScratchDir dir;
  session::Session session;
  std::string error;
  auto server = control::StartControlServer(session, At(dir / "s.sock"), error);
  ASSERT_TRUE(server) << error;
  struct stat st{};
  ASSERT_EQ(lstat((dir / "s.sock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A second server at the same place is refused while the first answers.
  auto second = control::StartControlServer(session, At(dir / "s.sock"), error);
  EXPECT_FALSE(second);
  EXPECT_NE(error.find("another program serves it"), std::string::npos) << error;
  server.reset();
  EXPECT_NE(lstat((dir / "s.sock").c_str(), &st), 0) << "the socket stayed";
}

TEST(ControlSocket, NothingAnsweringAtThePathIsExitThree) {
  testimg::ScratchDir dir;
  testimg::WriteFile(dir / "file", "x");
  {  // a socket left behind by a program that ended
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", (dir / "stale.sock").c_str());
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    close(fd);
  }
  for (const std::string name : {"none.sock", "file", "stale.sock"}) {
    const CtlRun run = Ctl(dir / name, {"status"});
    EXPECT_EQ(run.Exit, 3) << name;
    EXPECT_NE(run.Err.find("no RemoteVarlo at " + (dir / name)), std::string::npos) << run.Err;
  }
}

// What a terminal sends for keys, as the board's keys.
TEST(TerminalKeys, SequencesOfXtermAndTheLinuxConsoleAreKeysByName) {
  using A = control::TerminalAction;
  struct Case {
    const char* Bytes;
    std::vector<A> Want;
  };
  const std::vector<Case> table = {
      {"dir a:", {{A::Text, "dir a:"}}},
      {"ls\r", {{A::Text, "ls"}, {A::Key, "Enter"}}},
      {"\x1b", {{A::Key, "Esc"}}},
      {"\x1b[A\x1b[B\x1b[C\x1b[D", {{A::Key, "Up"}, {A::Key, "Down"}, {A::Key, "Right"}, {A::Key, "Left"}}},
      {"\x1bOP\x1b[15~\x1b[24~", {{A::Key, "F1"}, {A::Key, "F5"}, {A::Key, "F12"}}},
      {"\x1b[3~\x1b[2~\x1b[5~\x1b[6~\x1b[H\x1b[4~",
       {{A::Key, "Delete"}, {A::Key, "Insert"}, {A::Key, "PageUp"}, {A::Key, "PageDown"}, {A::Key, "Home"}, {A::Key, "End"}}},
      {"\x1b[1;5C\x1b[1;2P\x1b[3;7~", {{A::Key, "ctrl+Right"}, {A::Key, "shift+F1"}, {A::Key, "ctrl+alt+Delete"}}},
      {"\x03\x7f\t\x1bx", {{A::Key, "ctrl+c"}, {A::Key, "Backspace"}, {A::Key, "Tab"}, {A::Key, "alt+x"}}},
      {"ab\x1d" "xc\x1dq", {{A::Text, "abc"}, {A::Leave, ""}}},
      {"a\x1dlb\x1dL", {{A::Text, "a"}, {A::Replay, ""}, {A::Text, "b"}, {A::Replay, ""}}},
      // The Linux console's Home and End, a line feed, Alt with no key of its own, UTF-8.
      {"\x1b[1~\x1b[4~\n", {{A::Key, "Home"}, {A::Key, "End"}, {A::Key, "Enter"}}},
      {"\x08\x1b\x03", {{A::Key, "Backspace"}, {A::Key, "Esc"}, {A::Key, "ctrl+c"}}},
      {"\x1b[1;5R\x1b[24;3~\x1b[Z", {{A::Key, "ctrl+F3"}, {A::Key, "alt+F12"}, {A::Key, "shift+Tab"}}},
      {"gr\xc3\xbc\xc3\x9f\x1b.", {{A::Text, "gr\xc3\xbc\xc3\x9f"}, {A::Key, "Esc"}, {A::Text, "."}}},
  };
  for (const Case& c : table) {
    control::TerminalKeys keys;
    EXPECT_EQ(keys.Feed(c.Bytes), c.Want) << c.Bytes;
    for (const A& a : c.Want) {
      std::string error;
      if (a.What == A::Key) {
        EXPECT_TRUE(control::ParseKeyName(a.Value, error)) << a.Value;
      }
    }
  }
  // Ctrl+] in one read, q in the next.
  control::TerminalKeys keys;
  EXPECT_TRUE(keys.Feed("\x1d").empty());
  EXPECT_EQ(keys.Feed("q"), (std::vector<A>{{A::Leave, ""}}));
}

// The OS console: waits find the OS's text (a line that has scrolled off the
// screen, split by colours), typed text and keys go as a terminal's bytes,
// and status says so.
TEST_F(ControlOverPty, InTheOsConsoleWaitsSeeItsTextAndKeysGoAsTerminalBytes) {
  auto text = [](const std::string& s) { return boardsim::Bytes(s.begin(), s.end()); };
  auto waiting = std::async(std::launch::async, [&] { return Ctl(socketPath, {"wait", "--timeout", "20", "Run /init as init"}); });
  std::string boot = "[    0.000000] Linux version 6.1.0 (debian-kernel@lists.debian.org)\r\n";
  for (int i = 0; i < 60; ++i) boot += "[    0.1000" + std::to_string(10 + i) + "] pci 0000:00:01.0: probed\r\n";
  boot.insert(boot.find('\n', boot.size() / 2) + 1, "[    0.100000] \x1b[1mRun /init\x1b[0m as init process\r\n");
  line.Send(text(boot));
  ASSERT_TRUE(WaitFor([&] { return session.Mode() == session::ConsoleMode::Terminal; }));
  CtlRun run = waiting.get();
  EXPECT_EQ(run.Exit, 0) << run.Err;
  EXPECT_EQ(run.Out, "[    0.100000] Run /init as init process\n");
  EXPECT_NE(Ctl(socketPath, {"status"}).Out.find("  terminal  "), std::string::npos);

  run = Ctl(socketPath, {"type", "ls\\n"});
  EXPECT_EQ(run.Exit, 0) << run.Err;
  EXPECT_EQ(line.ReadBytes(3, 2000), text("ls\r"));
  run = Ctl(socketPath, {"key", "Up", "ctrl+c", "F1"});
  EXPECT_EQ(run.Exit, 0) << run.Err;
  EXPECT_EQ(line.ReadBytes(7, 2000), text("\x1b[A\x03\x1bOP"));
}

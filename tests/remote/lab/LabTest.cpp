// A lab served in this process: boards on the board simulator over real
// pseudo-terminals, each answered on its own control socket with `ctl`, each
// console logged to its own file; a changed lab file applied while a board
// stays connected; a board's port that vanishes and comes back while the
// others go on; boards behind a real ser2net beside local ones.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <cstdlib>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "remote/control/Client.h"
#include "remote/lab/Lab.h"
#include "tests/support/Ctl.h"
#include "tests/support/Ser2Net.h"
#include "tests/support/TestImage.h"
#include "tools/boardsim/BoardSim.h"

using namespace varlo;
using namespace std::chrono_literals;

namespace {

using testctl::Ctl;
using testctl::CtlRun;

template <typename Pred>
bool WaitFor(Pred pred, std::chrono::milliseconds limit = 20000ms) {
  return testctl::WaitFor(pred, limit);
}

// One simulated board on a pseudo-terminal of its own.
struct SimBoard {
  boardsim::BoardLine line = boardsim::BoardLine::CreatePty();
  boardsim::Board board{line, 2000};
};

class LabOverPty : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* d : {"logs", "run"}) ASSERT_EQ(mkdir((dir / d).c_str(), 0700), 0);
    file.LogDir = dir / "logs";
    file.ControlDir = dir / "run";
  }
  lab::LabOptions Options() {
    lab::LabOptions o;
    o.TickMs = 10;
    o.Note = [this](const std::string& text) {
      std::lock_guard g(m);
      notes.push_back(text);
    };
    return o;
  }
  static lab::BoardEntry Entry(const std::string& name, const std::string& port) {
    lab::BoardEntry e;
    e.Name = name;
    e.Port = port;
    return e;
  }
  std::string Sock(const std::string& name) const { return file.ControlDir + "/" + name + ".sock"; }
  std::string Log(const std::string& name) const { return file.LogDir + "/" + name + ".log"; }
  // Whether `ctl status` on the board's socket comes to say the board is
  // connected on port (the state follows the board's first frame).
  bool ConnectedOn(const std::string& name, const std::string& port) {
    const std::string want = "Connected  bios  " + port + "  -\n";
    return WaitFor([&] { return Ctl(Sock(name), {"status"}).Out == want; });
  }
  bool Noted(const std::string& part) {
    std::lock_guard g(m);
    for (const std::string& n : notes)
      if (n.find(part) != std::string::npos) return true;
    return false;
  }

  testimg::ScratchDir dir;
  lab::LabFile file;
  std::mutex m;
  std::vector<std::string> notes;
};

TEST_F(LabOverPty, EachBoardAnswersOnItsOwnSocketAndLogsItsOwnConsole) {
  SimBoard a, b;
  file.Boards = {Entry("rack1-a", a.line.SlavePath()), Entry("rack1-b", b.line.SlavePath()),
                 Entry("gone", dir / "no-such-tty")};
  lab::Lab lab(Options());
  lab.Apply(file);
  ASSERT_TRUE(a.board.HelloUntilAnswered(50, 20000).ok);
  ASSERT_TRUE(b.board.HelloUntilAnswered(50, 20000).ok);
  ASSERT_TRUE(a.board.Print("boot a\r\n").ok);
  ASSERT_TRUE(b.board.Print("boot b\r\n").ok);

  for (auto [name, sim] : {std::pair{"rack1-a", &a}, std::pair{"rack1-b", &b}}) {
    EXPECT_TRUE(ConnectedOn(name, sim->line.SlavePath()));
    const std::string said = std::string("boot ") + name[6];
    ASSERT_TRUE(WaitFor([&] { return testimg::ReadFile(Log(name)).find(said) != std::string::npos; }))
        << testimg::ReadFile(Log(name));
    // One stamped line of the board's own, nothing of the other's.
    const std::string log = testimg::ReadFile(Log(name));
    EXPECT_TRUE(std::regex_match(log, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} )" + said + "\n")))
        << log;
    struct stat st{};
    ASSERT_EQ(stat(Sock(name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  // A board whose port is missing stays listed and says why; the others are served.
  const CtlRun gone = Ctl(Sock("gone"), {"status"});
  EXPECT_EQ(gone.Exit, 0) << gone.Err;
  EXPECT_EQ(gone.Out.rfind("Idle  ", 0), 0u) << gone.Out;
  EXPECT_TRUE(WaitFor([&] {
    lab.Poll();
    return Noted("gone: Cannot open the serial port: ");
  }));
}

TEST_F(LabOverPty, ALabFileAppliedAgainAddsAndRemovesBoardsWhileTheOthersStayConnected) {
  SimBoard a, b, c;
  file.Boards = {Entry("a", a.line.SlavePath()), Entry("b", b.line.SlavePath())};
  lab::Lab lab(Options());
  lab.Apply(file);
  ASSERT_TRUE(a.board.HelloUntilAnswered(50, 20000).ok);
  ASSERT_TRUE(b.board.HelloUntilAnswered(50, 20000).ok);
  ASSERT_TRUE(ConnectedOn("a", a.line.SlavePath()));
  session::Session* first = lab.SessionOf("a");
  ASSERT_NE(first, nullptr);
  const uint32_t before = first->ReceivedBytes();

  file.Boards = {Entry("c", c.line.SlavePath()), Entry("a", a.line.SlavePath())};
  const lab::Lab::Changes changes = lab.Apply(file);
  EXPECT_EQ(changes.Added, 1);
  EXPECT_EQ(changes.Removed, 1);
  EXPECT_EQ(changes.Kept, 1);
  EXPECT_EQ(changes.Restarted, 0);
  EXPECT_EQ(lab.Names(), (std::vector<std::string>{"c", "a"}));

  // The board kept is the same connection, never closed: its exchange goes
  // on without a new hello, and the bytes counted go on from where they were.
  EXPECT_EQ(lab.SessionOf("a"), first);
  EXPECT_EQ(first->State(), session::ConnectionState::Connected);
  EXPECT_TRUE(a.board.Print("still here\r\n").ok);
  EXPECT_GT(first->ReceivedBytes(), before);
  EXPECT_EQ(Ctl(Sock("a"), {"status"}).Out, "Connected  bios  " + a.line.SlavePath() + "  -\n");
  // The board removed is gone with its socket; the board added is served.
  struct stat st{};
  EXPECT_NE(lstat(Sock("b").c_str(), &st), 0);
  EXPECT_EQ(Ctl(Sock("b"), {"status"}).Exit, control::kExitNoServer);
  ASSERT_TRUE(c.board.HelloUntilAnswered(50, 20000).ok);
  EXPECT_TRUE(ConnectedOn("c", c.line.SlavePath()));

  // A board whose entry changed is started again on its new port.
  SimBoard d;
  file.Boards = {Entry("c", c.line.SlavePath()), Entry("a", d.line.SlavePath())};
  const lab::Lab::Changes moved = lab.Apply(file);
  EXPECT_EQ(moved.Restarted, 1);
  EXPECT_EQ(moved.Kept, 1);
  ASSERT_TRUE(d.board.HelloUntilAnswered(50, 20000).ok);
  EXPECT_TRUE(ConnectedOn("a", d.line.SlavePath()));
}

TEST_F(LabOverPty, APortThatVanishesAndComesBackIsServedAgainWhileTheOtherBoardGoesOn) {
  // Board a is reached through a link, as /dev/serial/by-id names an adapter.
  SimBoard a, b;
  const std::string link = dir / "a.tty";
  std::filesystem::create_symlink(a.line.SlavePath(), link);
  file.Boards = {Entry("a", link), Entry("b", b.line.SlavePath())};
  lab::Lab lab(Options());
  lab.Apply(file);
  ASSERT_TRUE(a.board.HelloUntilAnswered(50, 20000).ok);
  ASSERT_TRUE(b.board.HelloUntilAnswered(50, 20000).ok);
  ASSERT_TRUE(ConnectedOn("a", link));
  ASSERT_TRUE(ConnectedOn("b", b.line.SlavePath()));
  session::Session* sa = lab.SessionOf("a");
  session::Session* sb = lab.SessionOf("b");

  // The adapter goes: its link is removed and the board's end of the line
  // closes, so the host's port hangs up.
  std::filesystem::remove(link);
  a.line = boardsim::BoardLine::CreatePty();
  ASSERT_TRUE(WaitFor([&] { return sa->PortLost(); }));
  // Board b's connection goes on meanwhile: the same session, its screen
  // following what the board prints, no new hello asked of it.
  for (const char* text : {"b while a is away", "b still printing"}) {
    ASSERT_TRUE(b.board.Print(std::string(text) + "\r\n").ok);
    const CtlRun seen = Ctl(Sock("b"), {"wait", "--timeout", "30", std::string("^") + text + "$"});
    EXPECT_EQ(seen.Exit, 0) << seen.Err;
  }
  EXPECT_FALSE(sb->PortLost());

  // It comes back under the same name, on a new pseudo-terminal.
  std::filesystem::create_symlink(a.line.SlavePath(), link);
  ASSERT_TRUE(WaitFor([&] { return !sa->PortLost(); }));
  ASSERT_TRUE(a.board.Print("a is back\r\n").ok);
  const CtlRun back = Ctl(Sock("a"), {"wait", "--timeout", "30", "^a is back$"});
  EXPECT_EQ(back.Exit, 0) << back.Err;
  EXPECT_TRUE(WaitFor([&] { return testimg::ReadFile(Log("a")).find("a is back") != std::string::npos; }));

  // Both sessions are the ones started at first, b's never interrupted.
  EXPECT_EQ(lab.SessionOf("a"), sa);
  EXPECT_EQ(lab.SessionOf("b"), sb);
  EXPECT_EQ(sb->State(), session::ConnectionState::Connected);
  EXPECT_FALSE(Noted("b: Port lost"));
  ASSERT_TRUE(b.board.Print("b after a came back\r\n").ok);
  EXPECT_EQ(Ctl(Sock("b"), {"wait", "--timeout", "30", "^b after a came back$"}).Exit, 0);
  const std::string logB = testimg::ReadFile(Log("b"));
  EXPECT_NE(logB.find("b while a is away"), std::string::npos) << logB;
  EXPECT_EQ(logB.find("a is back"), std::string::npos) << logB;
}

TEST_F(LabOverPty, BoardsBehindSer2NetAreServedBesideALocalOne) {
  if (test_support::Ser2Net::Program().empty()) GTEST_SKIP() << "ser2net is not installed";
  SimBoard raw, telnet, local;
  // A raw TCP connection and a telnet one with RFC 2217's serial settings.
  test_support::Ser2Net rawServer(false, raw.line.SlavePath(), "115200n81");
  test_support::Ser2Net telnetServer(true, telnet.line.SlavePath(), "115200n81");
  ASSERT_TRUE(rawServer.Start()) << rawServer.Log();
  ASSERT_TRUE(telnetServer.Start()) << telnetServer.Log();
  const std::string rawUrl = "tcp://localhost:" + std::to_string(rawServer.Port());
  const std::string telnetUrl = "rfc2217://localhost:" + std::to_string(telnetServer.Port());
  file.Boards = {Entry("raw", rawUrl), Entry("telnet", telnetUrl), Entry("local", local.line.SlavePath())};
  lab::Lab lab(Options());
  lab.Apply(file);

  for (auto [name, sim, port] : {std::tuple{"raw", &raw, rawUrl}, std::tuple{"telnet", &telnet, telnetUrl},
                                 std::tuple{"local", &local, local.line.SlavePath()}}) {
    ASSERT_TRUE(sim->board.HelloUntilAnswered(50, 20000).ok) << name;
    EXPECT_TRUE(ConnectedOn(name, port)) << name;
    const std::string said = std::string("console of ") + name;
    ASSERT_TRUE(sim->board.Print(said + "\r\n").ok) << name;
    const CtlRun seen = Ctl(Sock(name), {"wait", "--timeout", "30", "^" + said + "$"});
    EXPECT_EQ(seen.Exit, 0) << name << ": " << seen.Err;
    EXPECT_TRUE(WaitFor([&] { return testimg::ReadFile(Log(name)).find(said) != std::string::npos; }))
        << testimg::ReadFile(Log(name));
  }
  // A key typed through a board's socket reaches that board through ser2net.
  const CtlRun typed = Ctl(Sock("telnet"), {"type", "y"});
  EXPECT_EQ(typed.Exit, 0) << typed.Err;
  const auto key = telnet.board.Keyboard(0x0000);
  ASSERT_TRUE(key.ok);
  EXPECT_EQ(key.replies.back().ax & 0xFF, 'y');
}

}  // namespace

// A lab served in this process: boards on the board simulator over real
// pseudo-terminals, each answered on its own control socket with `ctl`, each
// console logged to its own file; a changed lab file applied while a board
// stays connected.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "remote/control/Client.h"
#include "remote/lab/Lab.h"
#include "tests/support/Ctl.h"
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

TEST_F(LabOverPty, ABoardsLogIsRotatedWithinTheFilesLimitsAndCtlReadsItsLastLinesAcrossThem) {
  SimBoard a;
  file.Log = {1024, 0, 2};
  file.Boards = {Entry("r", a.line.SlavePath())};
  lab::Lab lab(Options());
  lab.Apply(file);
  ASSERT_TRUE(a.board.HelloUntilAnswered(50, 20000).ok);
  constexpr int kLines = 120;  // about four files of lines
  for (int i = 0; i < kLines; ++i) ASSERT_TRUE(a.board.Print("line " + std::to_string(i) + "\r\n").ok);
  ASSERT_TRUE(a.board.Print("A:\\>").ok);  // a prompt: a line not yet finished
  ASSERT_TRUE(WaitFor([&] { return testimg::ReadFile(Log("r")).find("A:\\>") != std::string::npos; }));

  // Two rotated files kept, each within the limit, every line whole and in
  // order to the last one, the oldest dropped.
  struct stat st{};
  EXPECT_NE(stat((Log("r") + ".3").c_str(), &st), 0);
  const std::regex stamped(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} line (\d+))");
  std::vector<int> numbers;
  for (const std::string& f : {Log("r") + ".2", Log("r") + ".1", Log("r")}) {
    const std::string text = testimg::ReadFile(f);
    EXPECT_LE(text.size(), 1024u) << f;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
      std::smatch got;
      if (f == Log("r") && line.ends_with(" A:\\>")) continue;  // the prompt, stamped, unfinished
      ASSERT_TRUE(std::regex_match(line, got, stamped)) << f << ": " << line;
      numbers.push_back(std::stoi(got[1]));
    }
  }
  ASSERT_GT(numbers.size(), 40u);
  EXPECT_LT(numbers.size(), static_cast<size_t>(kLines)) << "the oldest file was dropped";
  for (size_t i = 0; i < numbers.size(); ++i) EXPECT_EQ(numbers[i], kLines - static_cast<int>(numbers.size() - i));

  // ctl: the last lines across the rotated files, without the prompt.
  const CtlRun last = Ctl(Sock("r"), {"log", "--lines", "40"});
  ASSERT_EQ(last.Exit, 0) << last.Err;
  std::istringstream in(last.Out);
  int expect = kLines - 40, count = 0;
  for (std::string line; std::getline(in, line); ++count, ++expect) {
    std::smatch got;
    ASSERT_TRUE(std::regex_match(line, got, stamped)) << line;
    EXPECT_EQ(std::stoi(got[1]), expect);
  }
  EXPECT_EQ(count, 40);
  const CtlRun twenty = Ctl(Sock("r"), {"log"});
  EXPECT_EQ(std::count(twenty.Out.begin(), twenty.Out.end(), '\n'), 20);
  EXPECT_EQ(Ctl(Sock("r"), {"log", "--lines", "0"}).Exit, control::kExitUsage);
}

}  // namespace

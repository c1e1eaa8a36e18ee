// A lab served in this process: boards on the board simulator over real
// pseudo-terminals, each answered on its own control socket with `ctl`, each
// console logged to its own file; a changed lab file applied while a board
// stays connected; a board's port that vanishes and comes back while the
// others go on; boards behind a real ser2net beside local ones; the lab's
// metrics read by Prometheus' own parser.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <cstdlib>
#include <ctime>
#include <map>
#include <mutex>
#include <regex>
#include <sstream>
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

// An exposition as Prometheus' client library parses it
// (parse_metrics.py): each sample by its name and sorted labels, each
// family's type.
struct Parsed {
  std::map<std::string, double> samples;  // NAME{LABEL="VALUE",...}
  std::map<std::string, std::string> types;
  std::string error;
  double operator[](const std::string& key) const {
    auto it = samples.find(key);
    return it == samples.end() ? -1 : it->second;
  }
};

Parsed Parse(const std::string& text) {
  testimg::ScratchDir dir;
  testimg::WriteFile(dir / "metrics.txt", text);
  const testimg::CommandResult r = testimg::Shell("/usr/bin/python3 " VARLO_SOURCE_DIR
                                                  "/tests/remote/lab/parse_metrics.py < " +
                                                  testimg::Quote(dir / "metrics.txt") + " 2>&1");
  Parsed p;
  if (r.Status != 0) {
    p.error = r.Output;
    return p;
  }
  std::istringstream lines(r.Output);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("# ", 0) == 0) {
      std::istringstream f(line.substr(2));
      std::string name, type;
      f >> name >> type;
      p.types[name] = type;
      continue;
    }
    const size_t space = line.rfind(' ');
    p.samples[line.substr(0, space)] = std::stod(line.substr(space + 1));
  }
  return p;
}

TEST(MetricsText, EveryFamilyParsesWithItsTypeAndTheValuesGiven) {
  lab::BoardMetrics odd;
  odd.Name = "a\"b\\c\nd";  // escaped in the label, read back as given
  odd.Connected = true;
  odd.Mode = session::ConsoleMode::Terminal;
  odd.State = session::ConnectionState::OsConsole;
  odd.Counters = {.PortReopens = 2, .BytesIn = 1ull << 40, .BytesOut = 7, .FloppySectorsRead = 2880,
                  .FloppySectorsWritten = 18, .KeysSent = 5,
                  .LinkErrors = {{"checksum", 1}, {"nak", 2}, {"timeout", 3}, {"framing", 4}}};
  odd.WebPages = 3;
  lab::BoardMetrics lost;
  lost.Name = "rack1-b";
  lost.Connected = true;
  lost.PortLost = true;
  lost.State = session::ConnectionState::PortLost;
  const Parsed p = Parse(lab::MetricsText({odd, lost}));
  ASSERT_TRUE(p.error.empty()) << p.error;

  const std::map<std::string, std::string> types = {
      {"remotevarlo_board_connected", "gauge"},     {"remotevarlo_board_port_lost", "gauge"},
      {"remotevarlo_board_console_mode", "gauge"},  {"remotevarlo_board_state", "gauge"},
      {"remotevarlo_port_reopens", "counter"},      {"remotevarlo_link_errors", "counter"},
      {"remotevarlo_bytes_received", "counter"},    {"remotevarlo_bytes_sent", "counter"},
      {"remotevarlo_floppy_sectors", "counter"},    {"remotevarlo_keys_sent", "counter"},
      {"remotevarlo_web_pages", "gauge"},           {"process_cpu_seconds", "counter"},
      {"process_resident_memory_bytes", "gauge"},   {"process_virtual_memory_bytes", "gauge"},
      {"process_start_time_seconds", "gauge"},      {"process_open_fds", "gauge"},
      {"process_max_fds", "gauge"},
  };
  EXPECT_EQ(p.types, types);

  const std::string a = R"(board="a\"b\\c\nd")";
  const std::string b = R"(board="rack1-b")";
  const std::map<std::string, double> want = {
      {"remotevarlo_board_connected{" + a + "}", 1},
      {"remotevarlo_board_connected{" + b + "}", 1},
      {"remotevarlo_board_port_lost{" + a + "}", 0},
      {"remotevarlo_board_port_lost{" + b + "}", 1},
      {"remotevarlo_board_console_mode{" + a + R"(,mode="terminal"})", 1},
      {"remotevarlo_board_console_mode{" + a + R"(,mode="bios"})", 0},
      {"remotevarlo_board_console_mode{" + b + R"(,mode="bios"})", 1},
      {"remotevarlo_board_state{" + a + R"(,state="os_console"})", 1},
      {"remotevarlo_board_state{" + a + R"(,state="connected"})", 0},
      {"remotevarlo_board_state{" + b + R"(,state="port_lost"})", 1},
      {"remotevarlo_port_reopens_total{" + a + "}", 2},
      {"remotevarlo_bytes_received_total{" + a + "}", 1099511627776.0},
      {"remotevarlo_bytes_sent_total{" + a + "}", 7},
      {"remotevarlo_floppy_sectors_total{" + a + R"(,op="read"})", 2880},
      {"remotevarlo_floppy_sectors_total{" + a + R"(,op="write"})", 18},
      {"remotevarlo_keys_sent_total{" + a + "}", 5},
      {"remotevarlo_link_errors_total{" + a + R"(,kind="checksum"})", 1},
      {"remotevarlo_link_errors_total{" + a + R"(,kind="framing"})", 4},
      {"remotevarlo_web_pages{" + a + "}", 3},
      {"remotevarlo_web_pages{" + b + "}", 0},
  };
  for (const auto& [key, value] : want) EXPECT_EQ(p[key], value) << key;
  // A state set: each board is in one state and one mode.
  for (const std::string& board : {a, b}) {
    double states = 0, modes = 0;
    for (const auto& [key, value] : p.samples) {
      if (key.find(board) == std::string::npos) continue;
      if (key.rfind("remotevarlo_board_state{", 0) == 0) states += value;
      if (key.rfind("remotevarlo_board_console_mode{", 0) == 0) modes += value;
    }
    EXPECT_EQ(states, 1) << board;
    EXPECT_EQ(modes, 1) << board;
  }

  // The process's own figures, as this test process has them.
  const double now = static_cast<double>(std::time(nullptr));
  EXPECT_GE(p["process_cpu_seconds_total{}"], 0);
  EXPECT_GT(p["process_resident_memory_bytes{}"], 1e6);
  EXPECT_GE(p["process_virtual_memory_bytes{}"], p["process_resident_memory_bytes{}"]);
  EXPECT_GT(p["process_start_time_seconds{}"], now - 3600);
  EXPECT_LE(p["process_start_time_seconds{}"], now + 1);
  EXPECT_GE(p["process_open_fds{}"], 3);
  EXPECT_GE(p["process_max_fds{}"], p["process_open_fds{}"]);
}

TEST_F(LabOverPty, MetricsShowEachBoardsStateAndWhatItsSimulatorDid) {
  SimBoard a, b;
  const std::string image = dir / "floppy.img";
  testimg::MakeFat(image, "", 1440);
  file.Boards = {Entry("a", a.line.SlavePath()), Entry("b", b.line.SlavePath()), Entry("gone", dir / "no-such-tty")};
  file.Boards[0].Floppy = image;
  lab::Lab lab(Options());
  lab.Apply(file);
  // The boards speak once their ports are open: every byte they send is the host's.
  ASSERT_TRUE(WaitFor([&] { return lab.SessionOf("a")->Connected() && lab.SessionOf("b")->Connected(); }));
  ASSERT_TRUE(a.board.Hello(0, 0, 0).ok);
  ASSERT_TRUE(b.board.Hello(0, 0, 0).ok);
  auto read = a.board.DiskRead(0, 0, 1, 2);
  ASSERT_TRUE(read.ok);
  lab.SessionOf("a")->Keys().KeyDown(0x1E, false, false);
  lab.SessionOf("a")->Keys().KeyUp(0x1E, false);
  auto key = a.board.Keyboard(0x0000);
  ASSERT_TRUE(key.ok && key.replies.back().ax == 0x1E61);
  ASSERT_TRUE(b.board.Hello(1, 2, 3, {.garbageBefore = 3}).ok);

  // Once the sessions have counted every byte the simulators sent and read.
  auto settled = [&] {
    const std::vector<lab::BoardMetrics> now = lab.Metrics();
    return now.size() == 3 && now[0].Counters.BytesIn == a.line.BytesSent() &&
           now[0].Counters.BytesOut == a.line.BytesReceived() && now[1].Counters.BytesIn == b.line.BytesSent() &&
           now[0].State == session::ConnectionState::Connected && now[1].State == session::ConnectionState::Connected;
  };
  ASSERT_TRUE(WaitFor(settled));
  const Parsed p = Parse(lab::MetricsText(lab.Metrics()));
  ASSERT_TRUE(p.error.empty()) << p.error;
  const std::map<std::string, double> want = {
      {R"(remotevarlo_board_connected{board="a"})", 1},
      {R"(remotevarlo_board_connected{board="b"})", 1},
      {R"(remotevarlo_board_connected{board="gone"})", 0},
      {R"(remotevarlo_board_state{board="a",state="connected"})", 1},
      {R"(remotevarlo_board_state{board="gone",state="idle"})", 1},
      {R"(remotevarlo_board_console_mode{board="a",mode="bios"})", 1},
      {R"(remotevarlo_board_port_lost{board="a"})", 0},
      {R"(remotevarlo_bytes_received_total{board="a"})", static_cast<double>(a.line.BytesSent())},
      {R"(remotevarlo_bytes_sent_total{board="a"})", static_cast<double>(a.line.BytesReceived())},
      {R"(remotevarlo_bytes_received_total{board="b"})", static_cast<double>(b.line.BytesSent())},
      {R"(remotevarlo_bytes_received_total{board="gone"})", 0},
      {R"(remotevarlo_floppy_sectors_total{board="a",op="read"})", 2},
      {R"(remotevarlo_floppy_sectors_total{board="a",op="write"})", 0},
      {R"(remotevarlo_keys_sent_total{board="a"})", 1},
      {R"(remotevarlo_keys_sent_total{board="b"})", 0},
      {R"(remotevarlo_link_errors_total{board="a",kind="framing"})", 0},
      {R"(remotevarlo_link_errors_total{board="b",kind="framing"})", 1},
      {R"(remotevarlo_link_errors_total{board="b",kind="checksum"})", 0},
      {R"(remotevarlo_port_reopens_total{board="b"})", 0},
  };
  for (const auto& [k, v] : want) EXPECT_EQ(p[k], v) << k;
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

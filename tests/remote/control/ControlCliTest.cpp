// The whole program: `remotevarlo --headless --control` serving the demo
// board (a process on a pseudo-terminal), a shell script driving it with
// `remotevarlo ctl` alone, and `remotevarlo attach` in a real pseudo-terminal.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <vterm.h>

#include "tests/support/Ctl.h"
#include "tests/support/TestImage.h"

using namespace std::chrono_literals;

namespace {

using testctl::Spawn;

template <typename Pred>
bool WaitFor(Pred pred, std::chrono::milliseconds limit = 20000ms) {
  return testctl::WaitFor(pred, limit);
}

// A terminal of rows x cols as xterm would show what a program wrote to it.
class TerminalScreen {
 public:
  TerminalScreen(int rows, int cols) : rows_(rows), cols_(cols), vt_(vterm_new(rows, cols)) {
    vterm_set_utf8(vt_, 1);
    screen_ = vterm_obtain_screen(vt_);
    vterm_screen_reset(screen_, 1);
  }
  ~TerminalScreen() { vterm_free(vt_); }
  TerminalScreen(const TerminalScreen&) = delete;
  TerminalScreen& operator=(const TerminalScreen&) = delete;
  void Write(const std::string& bytes) { vterm_input_write(vt_, bytes.data(), bytes.size()); }
  // Row `row` (from 0) as UTF-8, trailing blanks cut.
  std::string Row(int row) const {
    std::string text(static_cast<size_t>(cols_) * 4, '\0');
    const size_t n = vterm_screen_get_text(screen_, text.data(), text.size(), VTermRect{row, row + 1, 0, cols_});
    text.resize(n);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\0')) text.pop_back();
    return text;
  }
  int Rows() const { return rows_; }

 private:
  int rows_, cols_;
  VTerm* vt_;
  VTermScreen* screen_ = nullptr;
};

class ControlCli : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string link = dir / "board";
    board = Spawn({DEMOBOARD, "--link", link, "--poll", "10"}, dir / "board.err");
    ASSERT_GT(board, 0);
    struct stat st{};
    ASSERT_TRUE(WaitFor([&] { return lstat(link.c_str(), &st) == 0; }));
    // A previous run's lines: the log is appended to.
    testimg::WriteFile(log, kEarlier);
    remote = Spawn({REMOTEVARLO, "--headless", "--port", link, "--control", sock, "--log", log}, dir / "remote.err");
    ASSERT_GT(remote, 0);
    ASSERT_TRUE(WaitFor([&] { return lstat(sock.c_str(), &st) == 0; })) << testimg::ReadFile(dir / "remote.err");
  }
  void TearDown() override {
    for (pid_t pid : {remote, board}) {
      if (pid <= 0) continue;
      kill(pid, SIGTERM);
      int status = 0;
      waitpid(pid, &status, 0);
      if (pid == remote) {
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
      }
    }
  }

  testimg::ScratchDir dir;
  std::string sock = dir / "board.sock";
  std::string log = dir / "board.log";
  pid_t board = -1, remote = -1;
  static constexpr const char* kEarlier = "2026-12-16 09:00:00.000 A:\\>dir\n2026-12-16 09:00:01.000 2 files\n";
};

// `remotevarlo attach` in a pseudo-terminal of rows x cols, read through a
// terminal emulator.
class AttachedTerminal {
 public:
  AttachedTerminal(const std::string& sock, int rows, int cols) : term(rows, cols) {
    winsize ws{};
    ws.ws_row = static_cast<unsigned short>(rows);
    ws.ws_col = static_cast<unsigned short>(cols);
    child = forkpty(&master, nullptr, nullptr, &ws);
    if (child == 0) {
      execl(REMOTEVARLO, REMOTEVARLO, "attach", sock.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  ~AttachedTerminal() {
    if (master >= 0) close(master);
  }
  // Reads what attach writes until the terminal shows `text` on `row`.
  bool Shows(int row, const std::string& text) {
    return WaitFor([&] {
      Read();
      return term.Row(row).find(text) != std::string::npos;
    });
  }
  // The same on any row.
  bool ShowsSomewhere(const std::string& text) {
    return WaitFor([&] {
      Read();
      for (int row = 0; row < term.Rows(); ++row)
        if (term.Row(row).find(text) != std::string::npos) return true;
      return false;
    });
  }
  void Read() {
    pollfd p{master, POLLIN, 0};
    if (poll(&p, 1, 10) > 0) {
      char buffer[4096];
      const ssize_t n = read(master, buffer, sizeof buffer);
      if (n > 0) {
        seen.append(buffer, static_cast<size_t>(n));
        term.Write(std::string(buffer, static_cast<size_t>(n)));
      }
    }
  }
  // Ctrl+] q: true once attach has given the terminal back and ended well.
  bool Leaves() {
    if (write(master, "\x1dq", 2) != 2) return false;
    seen.clear();
    const bool givenBack = WaitFor([&] {
      Read();
      return seen.find("\x1b[?1049l") != std::string::npos;
    });
    int status = 0;
    waitpid(child, &status, 0);
    return givenBack && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

  int master = -1;
  pid_t child = -1;
  TerminalScreen term;
  std::string seen;  // every byte attach wrote
};

TEST_F(ControlCli, AShellScriptWaitsForThePromptAnswersItAndSeesTheAnswer) {
  const std::string script =
      "set -e\n"
      "r=" + testimg::Quote(REMOTEVARLO) + "; s=" + testimg::Quote(sock) + "\n"
      "\"$r\" ctl \"$s\" wait --timeout 60 '^>$' >/dev/null\n"
      "\"$r\" ctl \"$s\" type 'echo 42\\n'\n"
      "\"$r\" ctl \"$s\" wait --timeout 60 '^> echo 4[0-9]$'\n"
      "\"$r\" ctl \"$s\" status\n";
  const auto r = testimg::Shell("sh -c " + testimg::Quote(script));
  EXPECT_EQ(r.Status, 0) << r.Output;
  EXPECT_NE(r.Output.find("> echo 42\nConnected  bios  "), std::string::npos) << r.Output;
}

// --raw from a pipe: what it reads is typed before it ends; in BIOS mode it
// says that no terminal output comes.
TEST_F(ControlCli, AttachRawTypesItsInputAndSaysTheModeHasNoTerminalBytes) {
  const std::string r = testimg::Quote(REMOTEVARLO), s = testimg::Quote(sock);
  auto run = testimg::Shell(r + " ctl " + s + " wait --timeout 60 '^>$'");
  ASSERT_EQ(run.Status, 0) << run.Output;
  run = testimg::Shell("printf 'raw' | " + r + " attach " + s + " --raw");
  EXPECT_EQ(run.Status, 0) << run.Output;
  EXPECT_NE(run.Output.find("the console is in bios mode"), std::string::npos) << run.Output;
  run = testimg::Shell(r + " ctl " + s + " wait --timeout 30 '^> raw$'");
  EXPECT_EQ(run.Status, 0) << run.Output;
}

TEST_F(ControlCli, AttachDrawsTheScreenInAPseudoTerminalSendsKeysAndLeaves) {
  AttachedTerminal at(sock, 30, 100);
  ASSERT_GE(at.child, 0);
  EXPECT_TRUE(at.Shows(0, "Demo board 286  -  BIOS console on the serial line")) << at.term.Row(0);
  EXPECT_TRUE(at.Shows(20, ">")) << at.term.Row(20);
  EXPECT_TRUE(at.Shows(29, "RemoteVarlo: Connected")) << at.term.Row(29);
  EXPECT_NE(at.term.Row(29).find("Ctrl+] q: leave"), std::string::npos) << at.term.Row(29);
  // The demo board echoes the key: only the changed cells come again.
  at.seen.clear();
  ASSERT_EQ(write(at.master, "Q", 1), 1);
  EXPECT_TRUE(at.Shows(20, "> Q")) << at.term.Row(20);
  EXPECT_EQ(at.seen.find("Demo"), std::string::npos) << "the whole screen was drawn again";
  const auto r = testimg::Shell(testimg::Quote(REMOTEVARLO) + " ctl " + testimg::Quote(sock) + " wait --timeout 30 '^> .*Q$'");
  EXPECT_EQ(r.Status, 0) << r.Output;
  EXPECT_TRUE(at.Leaves()) << "the terminal was not given back";
}

// The log's last finished lines, by ctl and by attach's Ctrl+] l (on the
// terminal's own screen, as conserver replays them, until a key). The demo
// board moves its cursor rather than ending lines: the line it writes is
// never finished, and never given.
TEST_F(ControlCli, CtlAndAttachShowTheLastLinesOfTheBoardsLog) {
  const std::string r = testimg::Quote(REMOTEVARLO), s = testimg::Quote(sock);
  ASSERT_EQ(testimg::Shell(r + " ctl " + s + " wait --timeout 60 '^>$'").Status, 0);
  ASSERT_TRUE(WaitFor([&] { return testimg::ReadFile(log).find("Demo board 286") != std::string::npos; }));
  const std::string text = testimg::ReadFile(log);
  ASSERT_EQ(text.rfind(std::string(kEarlier) + "20", 0), 0u) << "the board's first line begins a line of its own";
  ASSERT_NE(text.back(), '\n');
  const testctl::CtlRun all = testctl::Ctl(sock, {"log", "--lines", "10000"});
  EXPECT_EQ(all.Exit, 0) << all.Err;
  EXPECT_EQ(all.Out, kEarlier);
  EXPECT_EQ(testctl::Ctl(sock, {"log", "--lines", "1"}).Out, "2026-12-16 09:00:01.000 2 files\n");

  AttachedTerminal at(sock, 26, 200);
  ASSERT_GE(at.child, 0);
  EXPECT_TRUE(at.Shows(0, "Demo board 286"));
  ASSERT_EQ(write(at.master, "\x1dl", 2), 2);
  EXPECT_TRUE(at.ShowsSomewhere("the last 2 lines of the board's log; any key goes back to the board"));
  EXPECT_TRUE(at.ShowsSomewhere("2026-12-16 09:00:01.000 2 files"));
  EXPECT_TRUE(at.ShowsSomewhere("2026-12-16 09:00:00.000 A:\\>dir"));
  ASSERT_EQ(write(at.master, "x", 1), 1);  // back to the board; the key is not typed
  EXPECT_TRUE(at.Shows(0, "Demo board 286")) << at.term.Row(0);
  EXPECT_TRUE(at.Leaves());
  ASSERT_EQ(testimg::Shell(r + " ctl " + s + " type y").Status, 0);
  const auto typed = testimg::Shell(r + " ctl " + s + " wait --timeout 30 '^> y$'");
  EXPECT_EQ(typed.Status, 0) << typed.Output;
}

}  // namespace

namespace {

TEST(ControlCliAlone, AnUnsafeSocketPlaceEndsTheRunAndCtlNeedsNoDisplay) {
  testimg::ScratchDir dir;
  ASSERT_EQ(chmod(dir.Path.c_str(), 0755), 0);
  auto r = testimg::Shell(testimg::Quote(REMOTEVARLO) + " --headless --port /dev/null --control " +
                          testimg::Quote(dir / "b.sock"));
  EXPECT_EQ(r.Status, 1) << r.Output;
  EXPECT_EQ(r.Output, "remotevarlo: control socket " + dir / "b.sock" + ": the directory " + dir.Path +
                          " is open to other users (mode 0755); use a directory only you can enter (chmod 700)\n");
  r = testimg::Shell("env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM " + testimg::Quote(REMOTEVARLO) +
                     " ctl " + testimg::Quote(dir / "b.sock") + " status");
  EXPECT_EQ(r.Status, 3) << r.Output;
  r = testimg::Shell("env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM " + testimg::Quote(REMOTEVARLO) +
                     " ctl " + testimg::Quote(dir / "b.sock") + " key hyper+q");
  EXPECT_EQ(r.Status, 2) << r.Output;
}

}  // namespace

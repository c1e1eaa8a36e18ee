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

#include <chrono>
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
    remote = Spawn({REMOTEVARLO, "--headless", "--port", link, "--control", sock}, dir / "remote.err");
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
  pid_t board = -1, remote = -1;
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
  int master = -1;
  winsize ws{};
  ws.ws_row = 30;
  ws.ws_col = 100;
  const pid_t child = forkpty(&master, nullptr, nullptr, &ws);
  ASSERT_GE(child, 0);
  if (child == 0) {
    execl(REMOTEVARLO, REMOTEVARLO, "attach", sock.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  TerminalScreen term(30, 100);
  std::string seen;  // every byte attach wrote
  // Reads what attach writes until the terminal shows `text` on `row`.
  auto shows = [&](int row, const std::string& text) {
    return WaitFor([&] {
      pollfd p{master, POLLIN, 0};
      if (poll(&p, 1, 10) > 0) {
        char buffer[4096];
        const ssize_t n = read(master, buffer, sizeof buffer);
        if (n > 0) {
          seen.append(buffer, static_cast<size_t>(n));
          term.Write(std::string(buffer, static_cast<size_t>(n)));
        }
      }
      return term.Row(row).find(text) != std::string::npos;
    });
  };
  EXPECT_TRUE(shows(0, "Demo board 286  -  BIOS console on the serial line")) << term.Row(0);
  EXPECT_TRUE(shows(20, ">")) << term.Row(20);
  EXPECT_TRUE(shows(29, "RemoteVarlo: Connected")) << term.Row(29);
  EXPECT_NE(term.Row(29).find("Ctrl+] q: leave"), std::string::npos) << term.Row(29);
  // The demo board echoes the key: only the changed cells come again.
  seen.clear();
  ASSERT_EQ(write(master, "Q", 1), 1);
  EXPECT_TRUE(shows(20, "> Q")) << term.Row(20);
  EXPECT_EQ(seen.find("Demo"), std::string::npos) << "the whole screen was drawn again";
  const auto r = testimg::Shell(testimg::Quote(REMOTEVARLO) + " ctl " + testimg::Quote(sock) + " wait --timeout 30 '^> .*Q$'");
  EXPECT_EQ(r.Status, 0) << r.Output;
  ASSERT_EQ(write(master, "\x1dq", 2), 2);
  seen.clear();
  EXPECT_TRUE(WaitFor([&] {
    char buffer[4096];
    pollfd p{master, POLLIN, 0};
    if (poll(&p, 1, 10) > 0) {
      const ssize_t n = read(master, buffer, sizeof buffer);
      if (n > 0) seen.append(buffer, static_cast<size_t>(n));
    }
    return seen.find("\x1b[?1049l") != std::string::npos;
  })) << "the terminal was not given back";
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  close(master);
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

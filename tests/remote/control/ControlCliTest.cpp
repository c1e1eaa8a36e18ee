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

#include "tests/support/TestImage.h"

extern char** environ;

using namespace std::chrono_literals;

namespace {

pid_t Spawn(std::vector<std::string> args, const std::string& errPath) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

template <typename Pred>
bool WaitFor(Pred pred, std::chrono::milliseconds limit = 20000ms) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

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
  std::string seen;
  auto readUntil = [&](const std::string& text) {
    return WaitFor([&] {
      pollfd p{master, POLLIN, 0};
      if (poll(&p, 1, 10) > 0) {
        char buffer[4096];
        const ssize_t n = read(master, buffer, sizeof buffer);
        if (n > 0) seen.append(buffer, static_cast<size_t>(n));
      }
      return seen.find(text) != std::string::npos;
    });
  };
  EXPECT_TRUE(readUntil("Demo board 286")) << seen;
  EXPECT_TRUE(readUntil("Ctrl+] q: leave")) << seen;
  // The demo board echoes the key: only the changed cells come again.
  seen.clear();
  ASSERT_EQ(write(master, "Q", 1), 1);
  EXPECT_TRUE(readUntil("Q")) << seen;
  EXPECT_EQ(seen.find("Demo board 286"), std::string::npos) << "the whole screen was drawn again";
  const auto r = testimg::Shell(testimg::Quote(REMOTEVARLO) + " ctl " + testimg::Quote(sock) + " wait --timeout 30 '^> .*Q$'");
  EXPECT_EQ(r.Status, 0) << r.Output;
  ASSERT_EQ(write(master, "\x1dq", 2), 2);
  EXPECT_TRUE(readUntil("\x1b[?1049l")) << "the terminal was not given back";
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  close(master);
}

}  // namespace

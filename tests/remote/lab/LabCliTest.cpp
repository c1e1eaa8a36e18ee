// The whole program: `remotevarlo --lab FILE` serving demo boards (processes
// on pseudo-terminals), driven with `remotevarlo ctl` on each board's socket;
// SIGHUP reads the file again, SIGTERM ends with the sockets removed; under
// a service manager (its notify socket played by the test) the program says
// when it is ready, reloading and stopping, and keeps the watchdog fed.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/Ctl.h"
#include "tests/support/TestImage.h"

using namespace std::chrono_literals;

namespace {

using testctl::Spawn;

template <typename Pred>
bool WaitFor(Pred pred, std::chrono::milliseconds limit = 30000ms) {
  return testctl::WaitFor(pred, limit);
}

bool Exists(const std::string& path) {
  struct stat st{};
  return lstat(path.c_str(), &st) == 0;
}

class LabCli : public ::testing::Test {
 protected:
  void TearDown() override {
    for (pid_t pid : boards) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
    if (remote > 0) {
      kill(remote, SIGKILL);
      waitpid(remote, nullptr, 0);
    }
  }
  // A demo board whose port is dir/NAME.tty.
  std::string Board(const std::string& name) {
    const std::string link = dir / (name + ".tty");
    boards.push_back(Spawn({DEMOBOARD, "--link", link, "--poll", "10"}, dir / (name + ".err")));
    EXPECT_TRUE(WaitFor([&] { return Exists(link); }));
    return link;
  }
  void WriteLab(const std::vector<std::string>& names) {
    std::ofstream out(dir / "lab.yaml");
    out << "log-dir: logs\ncontrol-dir: run\nboards:\n";
    for (const std::string& n : names) out << "  - name: " << n << "\n    port: " << (dir / (n + ".tty")) << "\n";
  }
  testimg::CommandResult Ctl(const std::string& name, const std::string& args) {
    return testimg::Shell(testimg::Quote(REMOTEVARLO) + " ctl " + testimg::Quote(dir / ("run/" + name + ".sock")) +
                          " " + args);
  }
  std::string Err() { return testimg::ReadFile(dir / "remote.err"); }

  testimg::ScratchDir dir;
  std::vector<pid_t> boards;
  pid_t remote = -1;
};

TEST_F(LabCli, ServesEveryBoardReloadsOnHangupAndEndsCleanly) {
  for (const char* d : {"logs", "run"}) ASSERT_EQ(mkdir((dir / d).c_str(), 0700), 0);
  Board("one");
  Board("two");
  Board("three");
  WriteLab({"one", "two"});
  remote = Spawn({REMOTEVARLO, "--lab", dir / "lab.yaml"}, dir / "remote.err");
  for (const char* name : {"one", "two"}) {
    ASSERT_TRUE(WaitFor([&] { return Exists(dir / ("run/" + std::string(name) + ".sock")); })) << Err();
    const auto r = Ctl(name, "wait --timeout 60 '^>$'");
    EXPECT_EQ(r.Status, 0) << r.Output << Err();
    const std::string log = dir / ("logs/" + std::string(name) + ".log");
    EXPECT_TRUE(WaitFor([&] { return testimg::ReadFile(log).find("RemoteVarlo demo") != std::string::npos; }))
        << testimg::ReadFile(log);
  }

  // A bad file on SIGHUP changes nothing.
  std::ofstream(dir / "lab.yaml") << "log-dir: logs\ncontrol-dir: run\nboards:\n  - name: x y\n";
  kill(remote, SIGHUP);
  ASSERT_TRUE(WaitFor([&] { return Err().find("not reloaded") != std::string::npos; })) << Err();
  EXPECT_NE(Err().find("lab.yaml:4: board #1: bad name x y"), std::string::npos) << Err();
  EXPECT_EQ(Ctl("two", "status").Status, 0);

  WriteLab({"one", "three"});
  kill(remote, SIGHUP);
  ASSERT_TRUE(WaitFor([&] { return Err().find("reloaded: 1 added, 1 removed, 0 restarted, 1 unchanged") !=
                                   std::string::npos; }))
      << Err();
  EXPECT_FALSE(Exists(dir / "run/two.sock"));
  auto r = Ctl("three", "wait --timeout 60 '^>$'");
  EXPECT_EQ(r.Status, 0) << r.Output << Err();
  r = Ctl("one", "type 'echo 7\\n'");
  EXPECT_EQ(r.Status, 0) << r.Output;
  r = Ctl("one", "wait --timeout 60 '^> echo 7$'");
  EXPECT_EQ(r.Status, 0) << r.Output << Err();

  kill(remote, SIGTERM);
  int status = 0;
  waitpid(remote, &status, 0);
  remote = -1;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << Err();
  EXPECT_FALSE(Exists(dir / "run/one.sock"));
  EXPECT_FALSE(Exists(dir / "run/three.sock"));
}

TEST_F(LabCli, ABadFileIsRefusedAtStartWithEveryMistake) {
  std::ofstream(dir / "lab.yaml") << "log-dir: nowhere\ncontrol-dir: .\nboards:\n  - name: a\n    prt: x\n";
  const auto r = testimg::Shell(testimg::Quote(REMOTEVARLO) + " --lab " + testimg::Quote(dir / "lab.yaml"));
  EXPECT_EQ(r.Status, 1);
  const std::string file = dir / "lab.yaml";
  EXPECT_NE(r.Output.find("remotevarlo: " + file + ":1: log-dir " + dir.Path + "/nowhere: No such file"),
            std::string::npos) << r.Output;
  EXPECT_NE(r.Output.find("remotevarlo: " + file + ":5: board a: unknown key prt"), std::string::npos) << r.Output;
  EXPECT_NE(r.Output.find("remotevarlo: " + file + ":4: board a: port is missing"), std::string::npos) << r.Output;

  // Sockets in a directory others may enter would let them drive every board.
  ASSERT_EQ(mkdir((dir / "open").c_str(), 0755), 0);
  ASSERT_EQ(chmod((dir / "open").c_str(), 0755), 0);
  std::ofstream(dir / "lab.yaml") << "log-dir: .\ncontrol-dir: open\nboards:\n";
  const auto open = testimg::Shell(testimg::Quote(REMOTEVARLO) + " --lab " + testimg::Quote(dir / "lab.yaml"));
  EXPECT_EQ(open.Status, 1);
  EXPECT_NE(open.Output.find("is open to other users (mode 0755)"), std::string::npos) << open.Output;
}

// The service manager's end of NOTIFY_SOCKET: a datagram socket at path.
class NotifySocket {
 public:
  explicit NotifySocket(const std::string& path) : fd_(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    path.copy(a.sun_path, sizeof a.sun_path - 1);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << path;
  }
  ~NotifySocket() { close(fd_); }
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  // The next message other than the watchdog's keep-alive (counted in
  // KeepAlives); empty when none came within 30 s.
  std::string Next() { return Read(-1); }
  // Reads until the keep-alives counted reach n; false when another message came.
  bool KeepAlivesReach(int n) { return Read(n).empty() && KeepAlives >= n; }
  int KeepAlives = 0;

 private:
  std::string Read(int keepAlives) {
    while (keepAlives < 0 || KeepAlives < keepAlives) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 30000) != 1) return {};
      char buf[512];
      const ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return {};
      const std::string m(buf, static_cast<size_t>(n));
      if (m != "WATCHDOG=1") return m;
      ++KeepAlives;
    }
    return {};
  }
  int fd_;
};

TEST_F(LabCli, TellsTheServiceManagerItIsReadyReloadingAndStoppingAndFeedsTheWatchdog) {
  for (const char* d : {"logs", "run"}) ASSERT_EQ(mkdir((dir / d).c_str(), 0700), 0);
  Board("one");
  Board("two");
  WriteLab({"one"});
  NotifySocket manager(dir / "notify");
  // WatchdogSec=0.4: a keep-alive at least every 200 ms.
  setenv("NOTIFY_SOCKET", (dir / "notify").c_str(), 1);
  setenv("WATCHDOG_USEC", "400000", 1);
  remote = Spawn({REMOTEVARLO, "--lab", dir / "lab.yaml"}, dir / "remote.err");
  unsetenv("NOTIFY_SOCKET");
  unsetenv("WATCHDOG_USEC");

  // Ready once the board's socket answers.
  EXPECT_EQ(manager.Next(), "READY=1\nSTATUS=serving 1 board") << Err();
  EXPECT_EQ(Ctl("one", "status").Status, 0);

  WriteLab({"one", "two"});
  kill(remote, SIGHUP);
  EXPECT_TRUE(std::regex_match(manager.Next(), std::regex("RELOADING=1\nMONOTONIC_USEC=[1-9][0-9]*"))) << Err();
  EXPECT_EQ(manager.Next(), "READY=1\nSTATUS=serving 2 boards") << Err();
  EXPECT_TRUE(Exists(dir / "run/two.sock"));

  // The keep-alives go on while the main loop runs.
  const int before = manager.KeepAlives;
  EXPECT_TRUE(manager.KeepAlivesReach(before + 3));
  kill(remote, SIGTERM);
  EXPECT_EQ(manager.Next(), "STOPPING=1") << Err();
  int status = 0;
  waitpid(remote, &status, 0);
  remote = -1;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << Err();
}

}  // namespace

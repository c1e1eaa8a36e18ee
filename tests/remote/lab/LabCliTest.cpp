// The whole program: `remotevarlo --lab FILE` serving demo boards (processes
// on pseudo-terminals), driven with `remotevarlo ctl` on each board's socket;
// SIGHUP reads the file again, SIGTERM ends with the sockets removed.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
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

}  // namespace

// The boardsim program, run from the build tree, against a host on the
// component and the board protocol.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <string>

#include "remote/comm/Comm.h"
#include "remote/comm/EventLoop.h"
#include "remote/link/BoardProtocol.h"
#include "tests/support/HostOverPty.h"

using namespace varlo;
using namespace std::chrono_literals;

namespace {

// The path is fixed at compile time from VARLO_BINARY_DIR, so the tests run the boardsim binary
// built in the same tree.
const std::string kBoardsim = VARLO_BINARY_DIR "/tools/boardsim/boardsim";

struct Run {
  int status = -1;
  std::string out;
};

// Standard error is merged into the output. The status is the exit code, or -1 if popen failed or
// the child ended without a normal exit, for example by a signal.
Run RunCommand(const std::string& cmd) {
  Run r;
  FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return r;
  std::array<char, 256> buf;
  while (fgets(buf.data(), buf.size(), p)) r.out += buf.data();
  int st = pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

}  // namespace

TEST(BoardSimTool, HelpAndUsage) {
  auto help = RunCommand(kBoardsim + " --help");
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("Usage: boardsim"), std::string::npos);
  EXPECT_NE(help.out.find("@corrupt=N"), std::string::npos);

  struct Case {
    const char* args;
    int status;
  } cases[] = {{"--bogus", 2}, {"--pty nosuchstep", 2}, {"--pty video:1,2", 2}, {"--device /dev/no-such-tty hello", 3}};
  for (auto& c : cases) EXPECT_EQ(RunCommand(kBoardsim + " " + c.args).status, c.status) << c.args;
}

TEST(BoardSimTool, ConnectsAndGreetsAHostOverAPty) {
  FILE* p = popen((kBoardsim + " --pty --timeout 5000 connect:20000 hello:0x1234,0x5678,0x9ABC video:0x0E41,0,0,0"
                               " hello@nak=1 2>&1")
                      .c_str(),
                  "r");
  ASSERT_NE(p, nullptr);
  std::array<char, 256> buf;
  ASSERT_NE(fgets(buf.data(), buf.size(), p), nullptr);
  std::string first = buf.data();
  // boardsim's first output line must name its pseudo-terminal. For "pty /dev/pts/5\n", path
  // becomes "/dev/pts/5": the four characters "pty " and the newline are cut off.
  ASSERT_EQ(first.rfind("pty /dev/", 0), 0u) << first;
  const std::string path = first.substr(4, first.find('\n') - 4);

  std::atomic<bool> finished{false};
  // The rest of the output is read on another thread so this thread stays free to serve the pty;
  // pclose there also waits for boardsim to exit before finished is set.
  auto rest = std::async(std::launch::async, [&] {
    std::string out;
    while (fgets(buf.data(), buf.size(), p)) out += buf.data();
    int st = pclose(p);
    finished = true;
    return std::make_pair(WIFEXITED(st) ? WEXITSTATUS(st) : -1, out);
  });

  EventLoop loop;
  SerialPort comm{loop};
  comm.SetDeviceName(path);
  // A host with keyboard and video offered and no services behind them:
  // hello is answered, video only acknowledged.
  BoardProtocol protocol;
  // These flags come back in the hello reply as CX=0003, which the expected output line checks.
  protocol.SetFeatureFlags(0x0003);
  struct Acknowledged : Service {
    // A default Answer, with no reply data, is what leaves video only acknowledged.
    Answer Serve(const RequestFrame&, ReplyFrame&) override { return {}; }
  } video;
  protocol.SetService(kServiceVideo, &video);
  int hellos = 0, videos = 0;
  protocol.OnRequest = [&](const RequestFrame& rq) {
    hellos += rq.Service == kServiceHello;
    videos += rq.Service == kServiceVideo;
  };
  comm.OnBytes = [&](void*, uint32_t) { varlo::test_support::ReadPort(comm, protocol); };
  loop.AddTimer(100ms, [&] { protocol.Tick(); });
  comm.Open();
  while (comm.Opening()) loop.WaitAndRun();
  ASSERT_TRUE(comm.Enabled()) << comm.LastOpenError().Text;

  // The 60 s limit stops the test from hanging if boardsim never exits; each pass waits up to 50
  // ms for events, then serves the protocol.
  auto until = std::chrono::steady_clock::now() + 60s;
  while (!finished && std::chrono::steady_clock::now() < until) {
    loop.WaitAndRun(50ms);
    varlo::test_support::Serve(comm, protocol);
  }
  auto [status, out] = rest.get();
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("hello:0x1234,0x5678,0x9ABC: ok (code=00 AX=1234 BX=5678 CX=0003 DX=9ABC Flags=0000)"),
            std::string::npos)
      << out;
  EXPECT_GE(hellos, 3);
  EXPECT_EQ(videos, 1);
  comm.Close();
}

// The serial component on real pseudo-terminals: the board's end is a
// BoardLine, the component opens the other end through libgensio, and one
// EventLoop on the test's thread serves it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tools/boardsim/BoardSim.h"
#include "remote/comm/Comm.h"
#include "remote/comm/EventLoop.h"
#include "remote/comm/Openers.h"
#include "remote/comm/UucpLock.h"

using namespace varlo;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Pumps the loop until pred holds (or 5 s have passed).
template <typename Pred>
bool PumpUntil(EventLoop& loop, Pred pred, std::chrono::milliseconds limit = 5000ms) {
  // The limit is turned into a deadline. pred is checked once more after the loop, so a condition
  // that became true on the last pass is still reported.
  auto until = Clock::now() + limit;
  while (!pred() && Clock::now() < until) loop.WaitAndRun(20ms);
  return pred();
}

// Open can return with the connection still under way. Pumping until Opening is false makes the
// result known. Success is not checked here, so callers look at Enabled or LastOpenError.
void OpenAndWait(EventLoop& loop, SerialPort& comm) {
  comm.Open();
  PumpUntil(loop, [&] { return !comm.Opening(); });
}

// Each test gets a fresh pseudo-terminal pair, its own loop, and a port aimed at the slave end.
// line is declared before comm, so the slave path exists when SetUp runs. comm follows loop, so it
// is built after the loop it references and destroyed before it.
class CommTest : public ::testing::Test {
 protected:
  void SetUp() override {
    comm.SetDeviceName(line.SlavePath());
    // Drains everything ReadWaiting offers, in 4096-byte chunks, until it returns 0 or -1.
    // received therefore collects bytes in arrival order.
    comm.OnBytes = [this](void*, uint32_t) {
      uint8_t buf[4096];
      for (int32_t n; (n = comm.ReadWaiting(buf, sizeof buf)) > 0;) received.insert(received.end(), buf, buf + n);
    };
  }

  boardsim::BoardLine line = boardsim::BoardLine::CreatePty();
  EventLoop loop;
  SerialPort comm{loop};
  std::vector<uint8_t> received;
};

template <typename F>
std::string Raised(F&& f) {
  try {
    f();
  } catch (const Exception& e) {
    return e.what();
  }
  return "(nothing raised)";
}

// A TCP socket on a free loopback port, listening (but never accepting) if
// asked; -1 if the system gives none.
int LoopbackSocket(bool listening, int& port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The address is zeroed, so the port is 0 and bind lets the system choose a free one.
  // getsockname then reads the chosen port back. Any failing step closes the socket and gives -1.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || (listening && listen(fd, 1) != 0) ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  port = ntohs(a.sin_port);
  return fd;
}

}  // namespace

TEST(PortNames, EachFormIsParsedIntoItsGensioStack) {
  struct Case {
    const char* name;
    PortKind kind;
    const char* gensio;
  };
  // These TLS files are added to each ssl layer in the expected gensio strings below, and to no
  // other layer.
  const TlsFiles tls{"/etc/ca.pem", "/home/u/me.crt", "/home/u/me.key"};
  for (const Case& c : {
           Case{"COM1", PortKind::Device, "serialdev(nouucplock,drain_time=10,char_drain_wait=5),/dev/ttyS0,115200N81,local"},
           Case{"com4", PortKind::Device, "serialdev(nouucplock,drain_time=10,char_drain_wait=5),/dev/ttyS3,115200N81,local"},
           Case{"COM5", PortKind::Device, "serialdev(nouucplock,drain_time=10,char_drain_wait=5),COM5,115200N81,local"},
           Case{"/dev/pts/7", PortKind::Device, "serialdev(nouucplock,drain_time=10,char_drain_wait=5),/dev/pts/7,115200N81,local"},
           Case{"tcp://127.0.0.1:2000", PortKind::Tcp, "tcp(nodelay),127.0.0.1,2000"},
           Case{"RFC2217://rack-7.lab:7001", PortKind::Rfc2217, "telnet(rfc2217),tcp(nodelay),rack-7.lab,7001"},
           Case{"rfc2217://[::1]:3000", PortKind::Rfc2217, "telnet(rfc2217),tcp(nodelay),::1,3000"},
           Case{"tls://lab1:3001", PortKind::Tls,
                "ssl(CA=\"/etc/ca.pem\",cert=\"/home/u/me.crt\",key=\"/home/u/me.key\"),tcp(nodelay),lab1,3001"},
           Case{"rfc2217+tls://lab1:3002", PortKind::Rfc2217Tls,
                "telnet(rfc2217),ssl(CA=\"/etc/ca.pem\",cert=\"/home/u/me.crt\",key=\"/home/u/me.key\"),tcp(nodelay),lab1,3002"},
           Case{"unix:/tmp/qemu-serial", PortKind::Unix, "unix,/tmp/qemu-serial"},
           Case{"gensio:telnet(rfc2217),tcp,lab1,3001", PortKind::Gensio, "telnet(rfc2217),tcp,lab1,3001"},
           // The TLS files join a stack's ssl layer where it does not give them itself.
           Case{"gensio:telnet(rfc2217),ssl,tcp,lab1,3002", PortKind::Gensio,
                "telnet(rfc2217),ssl(CA=\"/etc/ca.pem\",cert=\"/home/u/me.crt\",key=\"/home/u/me.key\"),tcp,lab1,3002"},
           Case{"gensio:ssl(CA=\"/lab/a,b.pem\",mode=client),tcp,ipv4,10.0.0.2,3002", PortKind::Gensio,
                "ssl(CA=\"/lab/a,b.pem\",mode=client,cert=\"/home/u/me.crt\",key=\"/home/u/me.key\"),tcp,ipv4,10.0.0.2,3002"},
       }) {
    PortAddress a;
    std::string error;
    ASSERT_TRUE(ParsePortName(c.name, a, error)) << c.name << ": " << error;
    EXPECT_EQ(a.Kind, c.kind) << c.name;
    EXPECT_EQ(GensioString(a, tls), c.gensio) << c.name;
  }
  PortAddress a;
  std::string error;
  ASSERT_TRUE(ParsePortName("tls://lab1:3001", a, error));
  // With no TLS files, the ssl layer is written bare.
  EXPECT_EQ(GensioString(a, TlsFiles{}), "ssl,tcp(nodelay),lab1,3001");  // the system's CA store
  // A stack's TLS is checked against the host its tcp layer reaches.
  struct Stack {
    const char* name;
    bool tls;
    const char* host;
  };
  for (const Stack& c : {Stack{"gensio:telnet(rfc2217),tcp,lab1,3001", false, "lab1"},
                         Stack{"gensio:ssl(CA=\"/lab/a,b.pem\"),tcp(nodelay),ipv6,::1,3002", true, "::1"},
                         Stack{"gensio:telnet(rfc2217),ssl,sctp,lab2,3003", true, "lab2"},
                         Stack{"gensio:serialdev,/dev/ttyUSB0,115200n81", false, ""}}) {
    ASSERT_TRUE(ParsePortName(c.name, a, error)) << c.name << ": " << error;
    EXPECT_EQ(a.UsesTls(), c.tls) << c.name;
    EXPECT_EQ(a.Host, c.host) << c.name;
    // substr(7) drops the "gensio:" prefix. With no TLS files, a given stack must come back
    // unchanged.
    EXPECT_EQ(GensioString(a, TlsFiles{}), std::string(c.name).substr(7)) << c.name;
  }
  // A looked-up name's addresses stand in for it, each with the port.
  EXPECT_EQ(WithAddresses("tcp(nodelay),lab1,3001", {"::1", "127.0.0.1"}), "tcp(nodelay),::1,3001,127.0.0.1,3001");
  // Only the first host, lab1 with its port, is replaced. The later lab2,3003 pair stays as
  // written. A unix stack has no host, so it is returned as is.
  EXPECT_EQ(WithAddresses("ssl(CA=\"/a,b\"),tcp,ipv4,lab1,3002,lab2,3003", {"10.0.0.1"}),
            "ssl(CA=\"/a,b\"),tcp,ipv4,10.0.0.1,3002,lab2,3003");
  EXPECT_EQ(WithAddresses("unix,/tmp/board", {"10.0.0.1"}), "unix,/tmp/board");
}

TEST(PortNames, AMalformedNameSaysTheFormExpected) {
  struct Case {
    const char* name;
    const char* words;
  };
  for (const Case& c : {Case{"tcp://127.0.0.1", "the port number is missing (expected tcp://HOST:PORT"},
                        Case{"tcp://:2000", "the host is missing"},
                        Case{"rfc2217://lab1:70000", "from 1 to 65535 (expected rfc2217://HOST:PORT"},
                        Case{"tls://::1:3000", "an IPv6 address needs brackets"},
                        Case{"rfc2217+tls://lab1:x", "(expected rfc2217+tls://HOST:PORT"},
                        Case{"tcp://a,b:1", "characters no host name has"},
                        Case{"unix:", "expected unix:PATH"},
                        Case{"gensio:", "expected gensio:STRING"},
                        Case{"gensio:ssl,unix,/tmp/board", "an ssl layer needs a tcp or sctp layer"},
                        Case{"ssh://lab1:22", "tcp://HOST:PORT"},
                        Case{"/dev/tty,S0", "cannot be opened"}}) {
    PortAddress a;
    std::string error;
    EXPECT_FALSE(ParsePortName(c.name, a, error)) << c.name;
    // Each expected text is a substring, so the full error message may carry more words around it.
    EXPECT_NE(error.find(c.words), std::string::npos) << c.name << ": " << error;
  }
}

TEST(PortNames, AFailureIsHeadedByWhatFailedForTheKindOfPort) {
  struct Case {
    const char* name;
    bool closing;
    const char* heading;
  };
  for (const Case& c : {Case{"COM1", false, "Cannot open the serial port"},
                        Case{"/dev/ttyUSB0", true, "Cannot close the serial port"},
                        Case{"tcp://lab1:2000", false, "Cannot connect to the network port"},
                        Case{"rfc2217://lab1:2000", false, "Cannot connect to the network port"},
                        Case{"rfc2217+tls://lab1:3000", false, "Cannot connect to the TLS port"},
                        Case{"unix:/tmp/board", false, "Cannot connect to the Unix socket"},
                        Case{"unix:/tmp/board", true, "Cannot close the Unix socket"},
                        Case{"gensio:telnet(rfc2217),tcp,lab1,3001", false, "Cannot connect to the gensio port"},
                        Case{"tcp://lab1", false, "Cannot open the port"}}) {
    EXPECT_EQ(PortFailureHeading(c.name, c.closing), c.heading) << c.name;
  }
}

// The loop waits under its thread's signal mask: a signal the thread blocks
// (a program takes SIGINT and SIGTERM through a descriptor) is not delivered
// in the wait, the first or a later one, but stays pending for the descriptor.
TEST(EventLoopSignals, ASignalItsThreadBlocksStaysPendingThroughTheWaits) {
  // The handler must be a captureless lambda to fit sa_handler, so the flag it sets is a static
  // atomic rather than a captured local.
  static std::atomic<bool> handled{false};
  struct sigaction sa{}, old{};
  sa.sa_handler = [](int) { handled = true; };
  sigaction(SIGUSR2, &sa, &old);
  bool pending = false;
  std::thread([&] {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGUSR2);
    // The mask is set before the loop exists, so every wait below runs with SIGUSR2 blocked.
    // pthread_kill aims the signal at this thread alone.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    EventLoop loop;
    loop.WaitAndRun(5ms);
    pthread_kill(pthread_self(), SIGUSR2);
    loop.WaitAndRun(5ms);
    // The posted task wakes the 50 ms wait. The signal must still be pending after a wait that
    // ended for another reason.
    loop.Post([] {});
    loop.WaitAndRun(50ms);
    sigset_t waiting;
    sigpending(&waiting);
    pending = sigismember(&waiting, SIGUSR2) == 1;
    int sig = 0;
    // sigwait takes the pending signal, so the handler never runs for it.
    sigwait(&set, &sig);
  }).join();
  // The old action is restored only after the thread has joined, so the test handler is in place
  // for the whole run.
  sigaction(SIGUSR2, &old, nullptr);
  EXPECT_TRUE(pending);
  EXPECT_FALSE(handled);
}

TEST(CommClosed, EveryOperationGivesItsClosedResult) {
  EventLoop loop;
  SerialPort comm{loop};
  uint8_t b = 0;
  EXPECT_FALSE(comm.Enabled());
  EXPECT_FALSE(comm.Opening());
  EXPECT_FALSE(comm.HungUp());
  // On a closed port, reads, writes and counts return -1, and the line setters throw.
  EXPECT_EQ(comm.ReadWaiting(&b, 1), -1);
  EXPECT_EQ(comm.Write(&b, 1), -1);
  EXPECT_EQ(comm.BytesWaiting(), -1);
  EXPECT_EQ(comm.BytesUnsent(), -1);
  EXPECT_EQ(Raised([&] { comm.SetRTSState(true); }), "Port not open (Error: -1)");
  EXPECT_EQ(Raised([&] { comm.SetDTRState(true); }), "Port not open (Error: -1)");
  EXPECT_NO_THROW(comm.Close());
}

TEST(CommClosed, ADeviceThatCannotBeOpenedIsRefusedAtOnceWithItsErrno) {
  EventLoop loop;
  SerialPort comm{loop};
  struct Case {
    const char* device;
    int err;
  };
  // A device that fails is refused inside Open itself, with Opening already false. /dev/null opens
  // but is not a terminal, hence ENOTTY. rfind with position 0 checks that the error text starts
  // with the device path.
  for (const Case& c : {Case{"/dev/no-such-serial-port", ENOENT}, Case{"/dev/null", ENOTTY}}) {
    comm.SetDeviceName(c.device);
    EXPECT_NO_THROW(comm.Open());
    EXPECT_FALSE(comm.Opening()) << c.device;
    EXPECT_FALSE(comm.Enabled()) << c.device;
    EXPECT_EQ(comm.LastOpenError().Fault, PortFault::System) << c.device;
    EXPECT_EQ(comm.LastOpenError().SysError, c.err) << c.device;
    EXPECT_EQ(comm.LastOpenError().Text.rfind(c.device, 0), 0u) << comm.LastOpenError().Text;
  }
}

TEST_F(CommTest, OpensAndClosesAgainAndAgain) {
  // Five rounds check that Close releases the device so the next Open succeeds. A second Open on
  // an open port throws instead.
  for (int i = 0; i < 5; ++i) {
    OpenAndWait(loop, comm);
    ASSERT_TRUE(comm.Enabled()) << comm.LastOpenError().Text;
    EXPECT_EQ(comm.LastOpenError().Fault, PortFault::None);
    EXPECT_EQ(Raised([&] { comm.Open(); }), "Port already assigned (open) (Error: -1)");
    comm.Close();
    EXPECT_FALSE(comm.Enabled());
  }
}

TEST_F(CommTest, EveryByteValueCrossesBothWays) {
  OpenAndWait(loop, comm);
  ASSERT_TRUE(comm.Enabled()) << comm.LastOpenError().Text;
  boardsim::Bytes all;
  // Every byte value is sent four times, 1024 bytes in all, so no value is altered or dropped
  // either way.
  for (int round = 0; round < 4; ++round)
    for (int v = 0; v < 256; ++v) all.push_back(static_cast<uint8_t>(v));
  line.Send(all);
  ASSERT_TRUE(PumpUntil(loop, [&] { return received.size() >= all.size(); }));
  EXPECT_EQ(received, std::vector<uint8_t>(all.begin(), all.end()));
  // Written without the caller waiting for the line, in order.
  EXPECT_EQ(comm.Write(all.data(), static_cast<uint32_t>(all.size())), static_cast<int32_t>(all.size()));
  boardsim::Bytes back;
  std::thread reader([&] { back = line.ReadBytes(all.size(), 5000); });
  PumpUntil(loop, [&] { return comm.BytesUnsent() == 0; });
  reader.join();
  EXPECT_EQ(back, all);
}

TEST_F(CommTest, AnotherHolderOfTheDeviceMakesItBusy) {
  OpenAndWait(loop, comm);
  ASSERT_TRUE(comm.Enabled());
  // The second port has its own loop. Its open of the same slave fails with EBUSY while comm holds
  // it, and succeeds once comm has closed.
  EventLoop otherLoop;
  SerialPort other{otherLoop};
  other.SetDeviceName(line.SlavePath());
  OpenAndWait(otherLoop, other);
  EXPECT_FALSE(other.Enabled());
  EXPECT_EQ(other.LastOpenError().SysError, EBUSY);
  comm.Close();
  OpenAndWait(otherLoop, other);
  EXPECT_TRUE(other.Enabled()) << other.LastOpenError().Text;
}

TEST(UucpLocks, ALiveLockRefusesAStaleOneIsRemovedAndOursGoesAtClose) {
  // The lock lives in a private directory named by our pid, passed to TakeUucpLock as the lock
  // directory. The device file only has to exist.
  const std::string dir = std::filesystem::temp_directory_path() / ("uucp-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string device = dir + "/ttyFAKE0";
  std::ofstream(device) << "";
  const std::string lock = dir + "/LCK..ttyFAKE0";
  // A live holder: our parent, which outlives this test.
  std::ofstream(lock) << "      " << getppid() << "\n";
  std::string taken;
  EXPECT_EQ(serial::TakeUucpLock(device, taken, dir), EBUSY);
  EXPECT_TRUE(taken.empty());
  // A lock whose owner is gone.
  const pid_t gone = fork();
  // The child exits at once, and waitpid reaps it so its pid names no living process.
  if (gone == 0) _exit(0);
  waitpid(gone, nullptr, 0);
  std::ofstream(lock, std::ios::trunc) << "      " << gone << "\n";
  // Taking a stale lock rewrites it with our pid and returns its path in taken. ReleaseUucpLock
  // then deletes the file.
  EXPECT_EQ(serial::TakeUucpLock(device, taken, dir), 0);
  EXPECT_EQ(taken, lock);
  std::ifstream in(lock);
  int pid = 0;
  in >> pid;
  EXPECT_EQ(pid, getpid());
  serial::ReleaseUucpLock(taken);
  EXPECT_FALSE(std::filesystem::exists(lock));
  std::filesystem::remove_all(dir);
}

// A program holding the device without a lock is found by its descriptors;
// our own descriptors do not count.
TEST(DeviceOpeners, AnotherProcessWithTheDeviceOpenIsFoundOurOwnIsNot) {
  // This process keeps the slave open through line, so OtherOpener must skip our own descriptors
  // to report nothing.
  boardsim::BoardLine line = boardsim::BoardLine::CreatePty();  // keeps the slave open here
  const std::string slave = line.SlavePath();
  EXPECT_TRUE(serial::IsPseudoTerminal(slave));
  EXPECT_FALSE(serial::OtherOpener(slave));
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  // The child opens the slave, reports through the pipe, then pauses so it keeps holding the
  // device. The parent's blocking read means the check runs only after the open.
  const pid_t holder = fork();
  if (holder == 0) {
    const int fd = ::open(slave.c_str(), O_RDWR | O_NOCTTY);
    const char c = fd >= 0 ? 'y' : 'n';
    if (write(ready[1], &c, 1) != 1) _exit(1);
    pause();
    _exit(0);
  }
  // Closing our write end means a child that dies without writing makes read return 0, failing the
  // assert instead of hanging.
  close(ready[1]);
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  close(ready[0]);
  EXPECT_EQ(c, 'y');
  EXPECT_EQ(serial::OtherOpener(slave), std::optional<int>(holder));
  // The same device under another name is the same device.
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("openers-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::filesystem::create_symlink(slave, dir / "board");
  // The link is followed, so the device is found under its other name.
  EXPECT_EQ(serial::OtherOpener(dir / "board"), std::optional<int>(holder));
  kill(holder, SIGKILL);
  waitpid(holder, nullptr, 0);
  EXPECT_FALSE(serial::OtherOpener(slave));
  // Another proc tree: a process there holding the device by a link.
  std::filesystem::create_directories(dir / "proc/4242/fd");
  std::filesystem::create_symlink(slave, dir / "proc/4242/fd/3");
  EXPECT_EQ(serial::OtherOpener(slave, dir / "proc"), std::optional<int>(4242));
  EXPECT_FALSE(serial::OtherOpener("/dev/null", dir / "proc"));
  std::filesystem::remove_all(dir);
}

TEST_F(CommTest, AHungUpLineIsReportedNeitherSpinsNorBlocks) {
  OpenAndWait(loop, comm);
  ASSERT_TRUE(comm.Enabled());
  // Replacing line destroys the old BoardLine and closes the master end, so the component's slave
  // end sees a hang-up.
  line = boardsim::BoardLine::CreatePty();  // the board's end of the old line goes away
  ASSERT_TRUE(PumpUntil(loop, [&] { return comm.HungUp(); }));
  // CPU time over 500 ms of pumping stays under 0.25 s only if the loop sleeps, rather than waking
  // again and again on the hung-up descriptor.
  const std::clock_t cpuBefore = std::clock();
  auto until = Clock::now() + 500ms;
  while (Clock::now() < until) loop.WaitAndRun(20ms);
  const double cpu = static_cast<double>(std::clock() - cpuBefore) / CLOCKS_PER_SEC;
  EXPECT_LT(cpu, 0.25);  // an idle wait, not a busy one
  uint8_t b;
  // A hung-up port returns 0 from reads and writes, not the -1 of a closed port. Close then clears
  // HungUp.
  EXPECT_EQ(comm.ReadWaiting(&b, 1), 0);
  EXPECT_EQ(comm.Write("x", 1), 0);
  comm.Close();
  EXPECT_FALSE(comm.Enabled());
  EXPECT_FALSE(comm.HungUp());
}

// A server that never accepts: the connection waits in the listen queue,
// and a TLS handshake never gets its answer.
TEST(CommOpening, ACloseEndsAConnectThatGetsNoAnswerAtOnce) {
  int port = 0;
  // The server listens but never accepts. The TCP connection completes in the listen queue, while
  // the TLS handshake gets no reply.
  const int server = LoopbackSocket(true, port);
  ASSERT_GE(server, 0);
  EventLoop loop;
  SerialPort comm{loop};
  int opened = 0;
  // OnOpened is counted for the cancelled attempt too, exactly once by the check below.
  comm.OnOpened = [&] { ++opened; };
  comm.SetDeviceName("tls://127.0.0.1:" + std::to_string(port));
  comm.Open();
  EXPECT_TRUE(comm.Opening());
  // The loop goes on serving its timer meanwhile.
  int ticks = 0;
  // The timer must keep being served while the connect is stuck. Opening is checked again
  // afterwards to show the wait did not end it.
  loop.AddTimer(10ms, [&] { ++ticks; });
  PumpUntil(loop, [&] { return ticks >= 10; });
  EXPECT_TRUE(comm.Opening());
  const auto start = Clock::now();
  comm.Close();
  // Close must end the pending connect within 100 ms rather than waiting for the server.
  EXPECT_LT(Clock::now() - start, 100ms);
  EXPECT_FALSE(comm.Opening());
  EXPECT_EQ(comm.LastOpenError().Fault, PortFault::Cancelled);
  EXPECT_EQ(opened, 1);
  // Left alone, the connect gives up after the time allowed.
  comm.SetConnectTimeout(300);
  comm.Open();
  ASSERT_TRUE(PumpUntil(loop, [&] { return !comm.Opening(); }, 3000ms));
  EXPECT_EQ(comm.LastOpenError().Fault, PortFault::TimedOut);
  EXPECT_NE(comm.LastOpenError().Text.find("timed out"), std::string::npos) << comm.LastOpenError().Text;
  close(server);
}

TEST(CommOpening, EachNetworkCauseKeepsItsOwnWords) {
  EventLoop loop;
  SerialPort comm{loop};
  int free = 0;
  // The port is bound and closed without listening, so a connect to it is refused.
  close(LoopbackSocket(false, free));  // a port nothing listens on
  struct Case {
    std::string name;
    PortFault fault;
    const char* words;
  };
  // The .invalid domain is reserved and never resolves, which gives the unknown-host case.
  for (const Case& c : {Case{"tcp://127.0.0.1:" + std::to_string(free), PortFault::Refused, "connection refused"},
                        Case{"rfc2217://127.0.0.1:" + std::to_string(free), PortFault::Refused, "connection refused"},
                        Case{"tcp://nonexistent.invalid:1", PortFault::UnknownHost, "unknown host nonexistent.invalid"},
                        Case{"tcp://127.0.0.1", PortFault::BadAddress, "expected tcp://HOST:PORT"},
                        Case{"unix:/nonexistent/socket", PortFault::Other, "no such socket"}}) {
    comm.SetDeviceName(c.name);
    OpenAndWait(loop, comm);
    EXPECT_FALSE(comm.Enabled()) << c.name;
    EXPECT_EQ(comm.LastOpenError().Fault, c.fault) << c.name << ": " << comm.LastOpenError().Text;
    EXPECT_NE(comm.LastOpenError().Text.find(c.words), std::string::npos) << comm.LastOpenError().Text;
  }
}

// A host name is looked up off the loop: the open is under way at once, and
// closing (or dropping) the port before the answer lets go of it.
TEST(CommOpening, AHostNameIsLookedUpWithoutHoldingTheLoop) {
  EventLoop loop;
  int opened = 0;
  {
    SerialPort comm{loop};
    comm.OnOpened = [&] { ++opened; };
    comm.SetDeviceName("tcp://nonexistent.invalid:1");
    comm.Open();
    EXPECT_TRUE(comm.Opening());
    comm.Close();
    EXPECT_EQ(comm.LastOpenError().Fault, PortFault::Cancelled);
    EXPECT_EQ(opened, 1);
    comm.Open();
    EXPECT_TRUE(comm.Opening());
  }  // dropped with its lookup under way
  const auto until = Clock::now() + 300ms;
  while (Clock::now() < until) loop.WaitAndRun(20ms);
  EXPECT_EQ(opened, 1);
  // A name that resolves reaches its server.
  int port = 0;
  const int server = LoopbackSocket(true, port);
  ASSERT_GE(server, 0);
  // localhost must go through the lookup and reach the listening server.
  SerialPort comm{loop};
  comm.SetDeviceName("tcp://localhost:" + std::to_string(port));
  OpenAndWait(loop, comm);
  EXPECT_TRUE(comm.Enabled()) << comm.LastOpenError().Text;
  comm.Close();
  close(server);
}

// The serial component on network serial ports: a real ser2net between the
// host and the board simulator's pseudo-terminal, reached as tcp://HOST:PORT
// (raw) and rfc2217://HOST:PORT (telnet with the COM-PORT option). The host
// side runs the frame link on the test's main thread, as over a local tty.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "BoardSim.h"
#include "Comm.h"
#include "EventLoop.h"
#include "Link.h"
#include "NetTransport.h"
#include "Ser2Net.h"
#include "SerialPlatform.h"
#include "Telnet.h"

using namespace varlo;
using namespace std::chrono_literals;
using boardsim::Bytes;
using test_support::Ser2Net;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int32_t kGenerousTicks = 500;  // 5 s of 10 ms ticks: no abort in a working exchange
constexpr size_t kSectors = 36;          // two heads of one cylinder, 18 sectors each

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

// Sector contents rich in 0xFF, the byte telnet must escape.
Bytes SectorPattern(size_t sector) {
  Bytes s(512);
  for (size_t i = 0; i < s.size(); ++i) s[i] = (i % 3 == 0) ? 0xFF : static_cast<uint8_t>(sector * 7 + i);
  return s;
}

// The host end: the component with its events handed to the main thread
// through an event loop, and the frame link on top.
class Host {
 public:
  explicit Host(const std::string& device) {
    comm.SetDeviceName(device);
    comm.SetBaudRate(br115200);
    comm.SetFlowControl(fcNone);
    comm.SetMonitorEvents(TCommEvents{evRxChar});
    comm.SetDispatcher(loop.Dispatcher());
    comm.OnRxChar = [this](void* sender, uint32_t count) {
      ++rxEvents;
      link->CommRxChar(sender, count);
    };
    link = std::make_unique<Link>(comm, [this] { loop.WaitMessage(); });
    loop.AddTimer(10ms, [this] { link->TimerTick(); });
    for (size_t i = 0; i < kSectors; ++i) {
      Bytes s = SectorPattern(i);
      image.insert(image.end(), s.begin(), s.end());
    }
  }

  template <typename Pred>
  bool PumpUntil(Pred pred, std::chrono::milliseconds limit = 5s) {
    auto until = Clock::now() + limit;
    while (!pred() && Clock::now() < until) loop.WaitMessage(20ms);
    return pred();
  }

  // Serves one request at link level: hello, disk read and write of the
  // sectors in `image` (cylinder 0), keyboard.
  void ServeOne() {
    while (!link->RingHasData()) loop.WaitMessage();
    link->LinkTimeout = kGenerousTicks;
    int16_t status = kLinkNoTry;
    for (int i = 0; i < 3 && status != kLinkOk; ++i) status = link->LinkReceive(&link->CurrentRequest, 13);
    if (status != kLinkOk) return;
    const auto& rq = link->CurrentRequest;
    auto& rp = link->CurrentReply;
    rp.ReplyCode = 0x0A;
    rp.AX = rq.AX;
    rp.BX = rq.BX;
    rp.CX = rq.CX;
    rp.DX = rq.DX;
    rp.Flags = 0;
    if (rq.Service == kServiceHello) {
      rp.ReplyCode = 0;
      rp.CX = 0x0007;
      link->SendReply();
    } else if (rq.Service == kServiceKeyboard) {
      rp.AX = 0x1FFF;
      link->SendReply();
    } else if (rq.Service == kServiceDisk) {
      const uint8_t count = LoByte(rq.AX);
      const size_t first = HiByte(rq.DX) * 18u + (LoByte(rq.CX) - 1u);
      const bool write = HiByte(rq.AX) == 0x03;
      rp.BX = 0;
      if (write) link->SendReply();  // the opening reply echoes AX
      rp.AX = count;                 // AH 0: done
      if (!write) link->SendReply();
      for (size_t i = 0; i < count; ++i) {
        link->LinkTimeout = kGenerousTicks;
        auto& block = link->CurrentBlock;
        uint8_t* sector = image.data() + (first + i) * 512;
        int16_t s = kLinkNoTry;
        if (write) {
          for (int t = 0; t < 3 && s != kLinkOk; ++t) s = link->LinkReceive(&block, 516);
          std::copy(block.Data, block.Data + 512, sector);
        } else {
          std::copy(sector, sector + 512, block.Data);
          block.Sync = kSync;
          block.Length = 516;
          block.Checksum = 0;
          block.Checksum = LinkChecksum(&block, 516);
          for (int t = 0; t < 3 && s != kLinkOk; ++t) s = link->LinkSend(&block, 516);
        }
      }
      if (write) link->SendReply();
    }
  }

  EventLoop loop;
  TComm comm;
  std::unique_ptr<Link> link;
  Bytes image;
  int rxEvents = 0;
};

// What the component shows of a lost line, the same for a tty and a network
// port: HungUp, a read that returns nothing at once, a write that moves
// nothing, no receive event, and an event thread that idles.
void ExpectReportedAsLost(Host& host) {
  ASSERT_TRUE(host.PumpUntil([&] { return host.comm.HungUp(); }, 3s)) << "the lost line is not reported";
  EXPECT_TRUE(host.comm.Enabled()) << "the port stays open until it is closed";
  const int eventsBefore = host.rxEvents;
  const std::clock_t cpuBefore = std::clock();
  auto until = Clock::now() + 300ms;
  while (Clock::now() < until) host.loop.WaitMessage(20ms);
  const double cpu = static_cast<double>(std::clock() - cpuBefore) / CLOCKS_PER_SEC;
  EXPECT_LT(cpu, 0.05) << "an idle wait, not a busy one (idle takes about 0.005 s here)";
  EXPECT_EQ(host.rxEvents, eventsBefore);
  uint8_t b;
  auto start = Clock::now();
  EXPECT_EQ(host.comm.Read(&b, 1), 0);
  EXPECT_LT(Seconds(start), 0.5);
  EXPECT_EQ(host.comm.Write("x", 1), 0);
  EXPECT_TRUE(host.comm.HungUp());
}

enum class Scheme { Tcp, Rfc2217 };

std::string SchemeName(const ::testing::TestParamInfo<Scheme>& info) {
  return info.param == Scheme::Tcp ? "RawTcp" : "Rfc2217";
}

class NetPort : public ::testing::TestWithParam<Scheme> {
 protected:
  void SetUp() override {
    if (Ser2Net::Program().empty())
      GTEST_SKIP() << "ser2net is not installed (Debian package ser2net; make test installs it)";
    server = std::make_unique<Ser2Net>(Telnet(), board.SlavePath(), "9600n81");
    ASSERT_TRUE(server->Start()) << server->Log();
    const std::string url = (Telnet() ? "rfc2217://127.0.0.1:" : "tcp://127.0.0.1:") + std::to_string(server->Port());
    host = std::make_unique<Host>(url);
    host->comm.Open();
    ASSERT_TRUE(host->comm.Enabled()) << host->comm.LastOpenErrorText() << "\n" << server->Log();
  }

  bool Telnet() const { return GetParam() == Scheme::Rfc2217; }

  // The line settings of the board's pseudo-terminal as the server left them.
  serial::LineSettings BoardLine() {
    serial::LineSettings s;
    EXPECT_EQ(serial::ReadLine(board.Fd(), s), 0);
    return s;
  }

  template <typename Script>
  boardsim::Result OnBoard(Script script) {
    auto run = std::async(std::launch::async, [&] {
      boardsim::Board sim(board);
      return script(sim);
    });
    host->ServeOne();
    return run.get();
  }

  boardsim::BoardLine board = boardsim::BoardLine::CreatePty();
  std::unique_ptr<Ser2Net> server;
  std::unique_ptr<Host> host;
};

}  // namespace

TEST_P(NetPort, ABoardSessionCrossesTheServer) {
  auto hello = OnBoard([](boardsim::Board& b) { return b.Hello(0xFFFF, 0x12FF, 0xFF00); });
  EXPECT_TRUE(hello.ok) << (hello.mismatches.empty() ? "" : hello.mismatches.front());
  ASSERT_EQ(hello.replies.size(), 1u);
  EXPECT_EQ(hello.replies[0], (boardsim::Reply{15, 0, 0xFFFF, 0x12FF, 0x0007, 0xFF00, 0, true}));

  // Three sectors from head 0, sector 2: data blocks full of 0xFF to the board.
  auto read = OnBoard([](boardsim::Board& b) { return b.DiskRead(0, 0, 2, 3); });
  EXPECT_TRUE(read.ok) << (read.mismatches.empty() ? "" : read.mismatches.front());
  Bytes expected;
  for (size_t s = 1; s <= 3; ++s) {
    Bytes sector = SectorPattern(s);
    expected.insert(expected.end(), sector.begin(), sector.end());
  }
  EXPECT_EQ(read.data, expected);

  // Two sectors to head 1, sector 5: blocks full of 0xFF from the board.
  Bytes written(1024, 0xFF);
  for (size_t i = 0; i < written.size(); i += 5) written[i] = static_cast<uint8_t>(i);
  auto write = OnBoard([&](boardsim::Board& b) { return b.DiskWrite(0, 1, 5, written); });
  EXPECT_TRUE(write.ok) << (write.mismatches.empty() ? "" : write.mismatches.front());
  EXPECT_TRUE(std::equal(written.begin(), written.end(), host->image.begin() + (18 + 4) * 512));
  EXPECT_EQ(Bytes(host->image.begin() + (18 + 6) * 512, host->image.begin() + (18 + 7) * 512), SectorPattern(18 + 6))
      << "the sector after the written ones is untouched";

  for (uint16_t key : {0x0000, 0x0100, 0x10FF}) {
    auto keys = OnBoard([&](boardsim::Board& b) { return b.Keyboard(key); });
    EXPECT_TRUE(keys.ok) << (keys.mismatches.empty() ? "" : keys.mismatches.front());
    ASSERT_EQ(keys.replies.size(), 1u);
    EXPECT_EQ(keys.replies[0].ax, 0x1FFF);
  }
}

TEST_P(NetPort, EveryByteValueCrossesBothWaysIntact) {
  Bytes up;
  for (int round = 0; round < 3; ++round)
    for (int v = 0; v < 256; ++v) up.push_back(static_cast<uint8_t>(round == 1 ? 255 - v : v));
  up.insert(up.end(), 100, 0xFF);
  board.Send(up);
  ASSERT_TRUE(host->PumpUntil([&] { return host->link->RingCount() >= up.size(); }));
  Bytes got;
  while (host->link->RingHasData()) got.push_back(host->link->RingTakeByte());
  EXPECT_EQ(got, up);

  Bytes down(8192);
  for (size_t i = 0; i < down.size(); ++i) down[i] = (i / 64) % 2 ? 0xFF : static_cast<uint8_t>(i * 13);
  EXPECT_EQ(host->comm.Write(down.data(), static_cast<uint32_t>(down.size())), static_cast<int32_t>(down.size()));
  EXPECT_EQ(board.ReadBytes(down.size(), 2000), down);
}

TEST_P(NetPort, LineSettingsReachTheServersPortOnlyOverRfc2217) {
  // The server opened its port at 9600 8N1; a raw TCP client cannot change
  // that, a telnet client sets what the component holds.
  auto settled = [&](uint32_t baud, uint8_t stopBits) {
    auto until = Clock::now() + 2s;
    while ((BoardLine().baud != baud || BoardLine().stopBits != stopBits) && Clock::now() < until)
      std::this_thread::sleep_for(5ms);
    return BoardLine().baud == baud && BoardLine().stopBits == stopBits;
  };
  const uint32_t configured = 9600;
  EXPECT_TRUE(settled(Telnet() ? 115200 : configured, 0)) << BoardLine().baud;
  EXPECT_EQ(BoardLine().flow, serial::Flow::None);

  host->comm.SetBaudRate(br57600);
  host->comm.SetStopBits(sb20);
  EXPECT_TRUE(settled(Telnet() ? 57600 : configured, Telnet() ? 2 : 0)) << BoardLine().baud;
  host->comm.SetUserBaud(250000);
  host->comm.SetStopBits(sb10);
  EXPECT_TRUE(settled(Telnet() ? 250000 : configured, 0)) << BoardLine().baud;
  EXPECT_EQ(host->comm.Dcb().BaudRate, 250000u);

  // Settings a tty refuses are refused the same way, without a word to the server.
  EXPECT_THROW(host->comm.SetDataBits(da4), Exception);
  EXPECT_EQ(host->comm.Dcb().ByteSize, 8);
}

TEST_P(NetPort, AServerRestartIsReportedAsADropAndAReopenResumes) {
  auto hello = OnBoard([](boardsim::Board& b) { return b.Hello(1, 2, 3); });
  ASSERT_TRUE(hello.ok);
  EXPECT_FALSE(host->comm.HungUp());

  server->Stop();
  ExpectReportedAsLost(*host);

  ASSERT_TRUE(server->Start()) << server->Log();
  host->comm.Close();
  EXPECT_FALSE(host->comm.HungUp());
  host->comm.Open();
  ASSERT_TRUE(host->comm.Enabled()) << host->comm.LastOpenErrorText();
  EXPECT_FALSE(host->comm.HungUp());
  hello = OnBoard([](boardsim::Board& b) { return b.Hello(4, 5, 6); });
  EXPECT_TRUE(hello.ok) << (hello.mismatches.empty() ? "" : hello.mismatches.front());
}

INSTANTIATE_TEST_SUITE_P(Ser2Net, NetPort, ::testing::Values(Scheme::Tcp, Scheme::Rfc2217), SchemeName);

// A tty whose far end goes away is reported exactly as a dropped connection.
TEST(LostLine, AHungUpTtyIsReportedTheSameWay) {
  auto board = std::make_unique<boardsim::BoardLine>(boardsim::BoardLine::CreatePty());
  Host host(board->SlavePath());
  host.comm.Open();
  ASSERT_TRUE(host.comm.Enabled()) << host.comm.LastOpenErrorText();
  EXPECT_FALSE(host.comm.HungUp());
  board.reset();  // the board's end of the pseudo-terminal closes
  ExpectReportedAsLost(host);
  host.comm.Close();
  EXPECT_FALSE(host.comm.HungUp());
}

// The server's own confirmation of each setting, as the transport records it:
// a pseudo-terminal keeps 8 bits without parity whatever it is told, so only
// the server's answers show that the settings were asked for.
TEST(Rfc2217Port, TheServerConfirmsEachSetting) {
  if (Ser2Net::Program().empty())
    GTEST_SKIP() << "ser2net is not installed (Debian package ser2net; make test installs it)";
  boardsim::BoardLine board = boardsim::BoardLine::CreatePty();
  Ser2Net server(true, board.SlavePath(), "115200n81");
  ASSERT_TRUE(server.Start()) << server.Log();
  serial::NetTransport port("rfc2217://localhost:" + std::to_string(server.Port()), serial::NetTimeouts{});
  serial::OpenStatus opened = port.Open();
  ASSERT_EQ(opened.error, 0) << opened.text;

  serial::LineSettings s;
  s.baud = 19200;
  s.dataBits = 7;
  s.parity = 2;  // even
  s.stopBits = 1;  // one and a half: two, as on a Linux tty
  s.flow = serial::Flow::None;
  ASSERT_EQ(port.ApplyLine(s), 0);
  namespace tn = serial::telnet;
  EXPECT_EQ(port.ServerAnswer(tn::kSetBaudRate), (tn::Bytes{0x00, 0x00, 0x4B, 0x00}));
  EXPECT_EQ(port.ServerAnswer(tn::kSetDataSize), tn::Bytes{7});
  EXPECT_EQ(port.ServerAnswer(tn::kSetParity), tn::Bytes{3});
  EXPECT_EQ(port.ServerAnswer(tn::kSetStopSize), tn::Bytes{2});
  EXPECT_EQ(port.ServerAnswer(tn::kSetControl), tn::Bytes{tn::kControlNoFlow});
  EXPECT_EQ(port.SetBreak(true), 0);
  EXPECT_EQ(port.SetBreak(false), 0);
  port.Close();
}

// ---------------------------------------------------------------------------
// Opening errors, told apart by value, in plain words

namespace {

// A loopback listener that never accepts; with a backlog of 0 and one
// connection waiting, further connections are not completed at all.
struct Listener {
  explicit Listener(int backlog) {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd, backlog);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~Listener() {
    if (filler >= 0) close(filler);
    close(fd);
  }
  // Fills the accept queue.
  void Fill() {
    filler = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    connect(filler, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port); }
  int fd = -1;
  int filler = -1;
  int port = 0;
};

}  // namespace

TEST(NetPortOpening, EachCauseIsAValueWithPlainWords) {
  Listener silent(4);      // connects, answers nothing
  Listener full(0);        // connects no more
  full.Fill();
  Listener refusing(4);    // a telnet server that refuses the COM-PORT option
  std::thread refuser([&] {
    int c = accept(refusing.fd, nullptr, nullptr);
    if (c < 0) return;
    const uint8_t no[] = {serial::telnet::IAC, serial::telnet::DONT, serial::telnet::kComPort};
    ssize_t w = write(c, no, sizeof no);
    (void)w;
    uint8_t buf[64];
    while (read(c, buf, sizeof buf) > 0) {
    }
    close(c);
  });
  const int closedPort = Ser2Net::FreePort();

  struct Case {
    std::string name;
    serial::OpenFault fault;
    int error;
    const char* words;
  } cases[] = {
      {"tcp://127.0.0.1:" + std::to_string(closedPort), serial::OpenFault::Refused, ECONNREFUSED, "connection refused"},
      {"rfc2217://no-such-host.invalid:2000", serial::OpenFault::UnknownHost, ENXIO, "unknown host \"no-such-host.invalid\""},
      {"tcp://" + full.Address(), serial::OpenFault::TimedOut, ETIMEDOUT, "no connection within 300 ms"},
      {"rfc2217://" + silent.Address(), serial::OpenFault::TimedOut, ETIMEDOUT, "no RFC 2217 answer within 300 ms"},
      {"rfc2217://" + refusing.Address(), serial::OpenFault::NoComPortOption, EPROTO, "refuses RFC 2217"},
      {"tcp://localhost", serial::OpenFault::BadAddress, EINVAL, "expected tcp://HOST:PORT"},
      {"TCP://localhost:65536", serial::OpenFault::BadAddress, EINVAL, "expected tcp://HOST:PORT"},
      {"rfc2217://:2000", serial::OpenFault::BadAddress, EINVAL, "expected tcp://HOST:PORT"},
      {"tcp://::1:2000", serial::OpenFault::BadAddress, EINVAL, "expected tcp://HOST:PORT"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    TComm comm;
    comm.SetConnectTimeout(300);
    comm.SetDeviceName(c.name);
    const auto start = Clock::now();
    EXPECT_NO_THROW(comm.Open());
    EXPECT_LT(Seconds(start), 2.0);
    EXPECT_FALSE(comm.Enabled());
    EXPECT_EQ(comm.LastOpenFault(), c.fault);
    EXPECT_EQ(comm.LastOpenError(), c.error);
    EXPECT_EQ(comm.LastOpenErrorText().rfind(c.name + ": ", 0), 0u) << comm.LastOpenErrorText();
    EXPECT_NE(comm.LastOpenErrorText().find(c.words), std::string::npos) << comm.LastOpenErrorText();
    uint8_t b;
    EXPECT_EQ(comm.Read(&b, 1), -1);
  }
  shutdown(refusing.fd, SHUT_RDWR);
  refuser.join();

  // A device keeps its errno and has no network cause.
  TComm tty;
  tty.SetDeviceName("/dev/no-such-serial-port");
  tty.Open();
  EXPECT_EQ(tty.LastOpenError(), ENOENT);
  EXPECT_EQ(tty.LastOpenFault(), serial::OpenFault::None);
}

TEST(NetPortOpening, NamesAreParsed) {
  struct Case {
    const char* name;
    bool network;
    bool valid;
    serial::NetTransport::Kind kind;
    const char* host;
    const char* port;
  } cases[] = {
      {"tcp://127.0.0.1:2000", true, true, serial::NetTransport::Kind::Raw, "127.0.0.1", "2000"},
      {"RFC2217://rack-7.lab:7001", true, true, serial::NetTransport::Kind::Rfc2217, "rack-7.lab", "7001"},
      {"rfc2217://[::1]:3000", true, true, serial::NetTransport::Kind::Rfc2217, "::1", "3000"},
      {"tcp://host:0", true, false, {}, "", ""},
      {"tcp://host:20x0", true, false, {}, "", ""},
      {"tcp://[::1]2000", true, false, {}, "", ""},
      {"/dev/ttyUSB0", false, false, {}, "", ""},
      {"COM1", false, false, {}, "", ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(serial::IsNetworkName(c.name), c.network);
    serial::NetTransport::Address a;
    ASSERT_EQ(serial::NetTransport::Parse(c.name, a), c.valid);
    if (!c.valid) continue;
    EXPECT_EQ(a.kind, c.kind);
    EXPECT_EQ(a.host, c.host);
    EXPECT_EQ(a.port, c.port);
  }
}

// The serial component on network serial ports: a real ser2net between the
// host and the board simulator's pseudo-terminal, reached as tcp://HOST:PORT
// (raw), rfc2217://HOST:PORT (telnet with the COM-PORT option), and both over
// TLS with certificates made for the test; and a Unix stream socket. The
// host side runs the board protocol on the test's main thread, as over a
// local tty.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tools/boardsim/BoardSim.h"
#include "remote/comm/Comm.h"
#include "remote/comm/EventLoop.h"
#include "remote/link/BoardProtocol.h"
#include "tests/support/HostOverPty.h"
#include "tests/support/Ser2Net.h"
#include "tests/support/TestPki.h"

using namespace varlo;
using namespace std::chrono_literals;
using boardsim::Bytes;
using test_support::Ser2Net;
using test_support::TestPki;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kSectors = 36;          // two heads of one cylinder, 18 sectors each

// Sector contents rich in 0xFF, the byte telnet must escape.
Bytes SectorPattern(size_t sector) {
  Bytes s(512);
  for (size_t i = 0; i < s.size(); ++i) s[i] = (i % 3 == 0) ? 0xFF : static_cast<uint8_t>(sector * 7 + i);
  return s;
}

// Disk reads and writes of the sectors in `image` (cylinder 0), and keys:
// the board's answers from a plain host, in the services' reply forms.
class Sectors : public Service {
 public:
  explicit Sectors(Bytes& image) : image_(image) {}
  Answer Serve(const RequestFrame& rq, ReplyFrame& rp) override {
    rp.ReplyCode = kReplyDone;
    EchoRegisters(rq, rp);
    rp.Flags = 0;
    if (rq.Service == kServiceKeyboard) {
      rp.AX = 0x1FFF;
      return Answer{.Reply = true};
    }
    const uint8_t count = LoByte(rq.AX);
    first_ = HiByte(rq.DX) * 18u + (LoByte(rq.CX) - 1u);
    rp.BX = 0;
    if (HiByte(rq.AX) == 0x03) {  // the opening reply echoes AX
      count_ = count;
      return Answer{.Reply = true, .ReceiveBlocks = count, .ClosingReply = true};
    }
    rp.AX = count;  // AH 0: done
    return Answer{.Reply = true, .SendBlocks = count};
  }
  const uint8_t* BlockToSend(int i) override { return image_.data() + (first_ + static_cast<size_t>(i)) * 512; }
  bool BlockReceived(int i, const uint8_t* data, bool) override {
    std::copy(data, data + 512, image_.data() + (first_ + static_cast<size_t>(i)) * 512);
    return true;
  }
  bool Finish(ReplyFrame& rp) override {
    rp.AX = count_;
    return true;
  }

 private:
  Bytes& image_;
  size_t first_ = 0;
  uint8_t count_ = 0;
};

// The host end: the component with its events handed to the main thread
// through an event loop, and the board protocol on top once a test serves
// the board; until then the bytes received are kept as they came.
class Host {
 public:
  explicit Host(const std::string& device, const TlsFiles& tls = {}) {
    comm.SetDeviceName(device);
    comm.SetTls(tls);
    comm.OnBytes = [this](void*, uint32_t) {
      ++rxEvents;
      if (serving) {
        test_support::ReadPort(comm, protocol);
        return;
      }
      uint8_t buffer[1024];
      for (int32_t got; (got = comm.ReadWaiting(buffer, sizeof buffer)) > 0;)
        received.insert(received.end(), buffer, buffer + got);
    };
    protocol.SetFeatureFlags(0x0007);
    protocol.SetService(kServiceDisk, &sectors);
    protocol.SetService(kServiceKeyboard, &sectors);
    for (size_t i = 0; i < kSectors; ++i) {
      Bytes s = SectorPattern(i);
      image.insert(image.end(), s.begin(), s.end());
    }
  }

  template <typename Pred>
  bool PumpUntil(Pred pred, std::chrono::milliseconds limit = 5s) {
    auto until = Clock::now() + limit;
    while (!pred() && Clock::now() < until) {
      loop.WaitAndRun(20ms);
      if (serving) test_support::Serve(comm, protocol);
    }
    return pred();
  }

  // Opens the port, serving the loop until the open has ended.
  bool Open() {
    comm.Open();
    while (comm.Opening()) loop.WaitAndRun();
    return comm.Enabled();
  }

  EventLoop loop;
  SerialPort comm{loop};
  BoardProtocol protocol;
  Bytes image;
  Sectors sectors{image};
  Bytes received;        // while not serving
  bool serving = false;  // the board's bytes go to the protocol
  int rxEvents = 0;
};

// The certificates of every TLS test, made once.
const TestPki& Pki() {
  static TestPki pki;
  return pki;
}

// The server's layers as ser2net writes them, with the certificate it shows.
std::string SslLayer(const std::string& cert, const std::string& extra = "") {
  return "ssl(key=" + Pki().Key(cert) + ",cert=" + Pki().Pem(cert) + extra + "),";
}

struct Transport {
  const char* name;
  const char* scheme;
  bool telnet;
  bool tls;
};

class NetPort : public ::testing::TestWithParam<Transport> {
 protected:
  void SetUp() override {
    if (Ser2Net::Program().empty())
      GTEST_SKIP() << "ser2net is not installed (Debian package ser2net; make test installs it)";
    const Transport& t = GetParam();
    if (t.tls) {
      ASSERT_TRUE(Pki().Ok()) << "openssl could not make the test certificates";
    }
    const std::string layers = std::string(t.telnet ? "telnet(rfc2217)," : "") + (t.tls ? SslLayer("server") : "");
    server = std::make_unique<Ser2Net>(layers, board.SlavePath(), "9600n81");
    ASSERT_TRUE(server->Start()) << server->Log();
    TlsFiles tls;
    if (t.tls) tls.Ca = Pki().Pem("ca");
    host = std::make_unique<Host>(std::string(t.scheme) + "://localhost:" + std::to_string(server->Port()), tls);
    ASSERT_TRUE(host->Open()) << host->comm.LastOpenError().Text << "\n" << server->Log();
  }

  // The speed of the board's pseudo-terminal as the server left it.
  speed_t BoardSpeed() {
    termios t{};
    tcgetattr(board.Fd(), &t);
    return cfgetospeed(&t);
  }

  template <typename Script>
  boardsim::Result OnBoard(Script script) {
    host->serving = true;
    auto run = std::async(std::launch::async, [&] {
      boardsim::Board sim(board);
      return script(sim);
    });
    host->PumpUntil([&] { return run.wait_for(0s) == std::future_status::ready; }, 60s);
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
}

TEST_P(NetPort, EveryByteValueCrossesBothWaysIntact) {
  Bytes up;
  for (int round = 0; round < 3; ++round)
    for (int v = 0; v < 256; ++v) up.push_back(static_cast<uint8_t>(round == 1 ? 255 - v : v));
  up.insert(up.end(), 100, 0xFF);
  board.Send(up);
  ASSERT_TRUE(host->PumpUntil([&] { return host->received.size() >= up.size(); }));
  EXPECT_EQ(host->received, up);

  Bytes down(8192);
  for (size_t i = 0; i < down.size(); ++i) down[i] = (i / 64) % 2 ? 0xFF : static_cast<uint8_t>(i * 13);
  EXPECT_EQ(host->comm.Write(down.data(), static_cast<uint32_t>(down.size())), static_cast<int32_t>(down.size()));
  Bytes back;
  std::thread reader([&] { back = board.ReadBytes(down.size(), 3000); });
  host->PumpUntil([&] { return host->comm.BytesUnsent() == 0; });
  host->loop.WaitAndRun(50ms);
  reader.join();
  EXPECT_EQ(back, down);
}

TEST_P(NetPort, TheServersPortIsSetTo115200OnlyOverRfc2217) {
  // The server opened its port at 9600; a raw client cannot change that.
  const speed_t want = GetParam().telnet ? B115200 : B9600;
  auto until = Clock::now() + 2s;
  while (BoardSpeed() != want && Clock::now() < until) host->loop.WaitAndRun(5ms);
  EXPECT_EQ(BoardSpeed(), want);
}

TEST_P(NetPort, AServerRestartIsReportedAsADropAndAReopenResumes) {
  auto hello = OnBoard([](boardsim::Board& b) { return b.Hello(1, 2, 3); });
  ASSERT_TRUE(hello.ok);
  EXPECT_FALSE(host->comm.HungUp());

  server->Stop();
  ASSERT_TRUE(host->PumpUntil([&] { return host->comm.HungUp(); }, 3s)) << "the lost line is not reported";
  EXPECT_TRUE(host->comm.Enabled()) << "the port stays open until it is closed";
  uint8_t byte;
  EXPECT_EQ(host->comm.ReadWaiting(&byte, 1), 0);
  EXPECT_EQ(host->comm.Write("x", 1), 0);

  ASSERT_TRUE(server->Start()) << server->Log();
  host->comm.Close();
  EXPECT_FALSE(host->comm.HungUp());
  ASSERT_TRUE(host->Open()) << host->comm.LastOpenError().Text;
  hello = OnBoard([](boardsim::Board& b) { return b.Hello(4, 5, 6); });
  EXPECT_TRUE(hello.ok) << (hello.mismatches.empty() ? "" : hello.mismatches.front());
}

INSTANTIATE_TEST_SUITE_P(Ser2Net, NetPort,
                         ::testing::Values(Transport{"RawTcp", "tcp", false, false},
                                           Transport{"Rfc2217", "rfc2217", true, false},
                                           Transport{"Tls", "tls", false, true},
                                           Transport{"Rfc2217OverTls", "rfc2217+tls", true, true}),
                         [](const auto& p) { return std::string(p.param.name); });

// A certificate that must not be trusted is refused, with its reason.
TEST(TlsPort, EachBadCertificateIsRefusedWithItsReason) {
  if (Ser2Net::Program().empty()) GTEST_SKIP() << "ser2net is not installed";
  ASSERT_TRUE(Pki().Ok());
  struct Case {
    const char* name;
    const char* serverCert;
    const char* ca;
    PortFault fault;
    const char* words;
  };
  for (const Case& c : {Case{"another CA", "server", "otherca", PortFault::NotTrusted, "certificate not trusted"},
                        Case{"another host", "other", "ca", PortFault::NameMismatch, "name does not match"},
                        Case{"expired", "expired", "ca", PortFault::Expired, "expired"}}) {
    boardsim::BoardLine board = boardsim::BoardLine::CreatePty();
    Ser2Net server(SslLayer(c.serverCert), board.SlavePath(), "115200n81");
    ASSERT_TRUE(server.Start()) << server.Log();
    for (const char* host : {"localhost", "127.0.0.1"}) {
      Host h(std::string("tls://") + host + ":" + std::to_string(server.Port()), TlsFiles{Pki().Pem(c.ca), "", ""});
      EXPECT_FALSE(h.Open()) << c.name;
      EXPECT_EQ(h.comm.LastOpenError().Fault, c.fault) << c.name << ": " << h.comm.LastOpenError().Text;
      EXPECT_NE(h.comm.LastOpenError().Text.find(c.words), std::string::npos) << h.comm.LastOpenError().Text;
    }
  }
}

// A stack written out as a gensio string gets the same checks as tls://:
// --ca joins its ssl layer, and its certificate must be for the host named.
TEST(TlsPort, AGensioStackWithSslIsCheckedAsTlsIs) {
  if (Ser2Net::Program().empty()) GTEST_SKIP() << "ser2net is not installed";
  ASSERT_TRUE(Pki().Ok());
  for (const char* cert : {"server", "other"}) {
    boardsim::BoardLine board = boardsim::BoardLine::CreatePty();
    Ser2Net server(SslLayer(cert), board.SlavePath(), "115200n81");
    ASSERT_TRUE(server.Start()) << server.Log();
    Host h("gensio:ssl,tcp,localhost," + std::to_string(server.Port()), TlsFiles{Pki().Pem("ca"), "", ""});
    const bool open = h.Open();
    if (std::string(cert) == "server") {
      EXPECT_TRUE(open) << h.comm.LastOpenError().Text;
    } else {
      EXPECT_FALSE(open);
      EXPECT_EQ(h.comm.LastOpenError().Fault, PortFault::NameMismatch) << h.comm.LastOpenError().Text;
    }
  }
}

// A server that asks for a client certificate (openssl's own TLS server,
// which refuses a client without one) gets ours.
TEST(TlsPort, AServerThatAsksForAClientCertificateGetsOurs) {
  ASSERT_TRUE(Pki().Ok());
  for (bool withCert : {false, true}) {
    const int port = Ser2Net::FreePort();
    const std::string cmd = "exec openssl s_server -quiet -naccept 1 -accept 127.0.0.1:" + std::to_string(port) +
                            " -cert " + Pki().Pem("server") + " -key " + Pki().Key("server") + " -CAfile " +
                            Pki().Pem("ca") + " -Verify 1 -verify_return_error 2>/dev/null";
    FILE* server = popen(cmd.c_str(), "w");
    ASSERT_NE(server, nullptr);
    TlsFiles tls{Pki().Pem("ca"), "", ""};
    if (withCert) tls = TlsFiles{Pki().Pem("ca"), Pki().Pem("client"), Pki().Key("client")};
    Host host("tls://localhost:" + std::to_string(port), tls);
    bool open = false;
    for (int tries = 0; tries < 100 && !open; ++tries) {  // until the server listens
      open = host.Open();
      if (!open && host.comm.LastOpenError().Fault != PortFault::Refused) break;
      if (!open) std::this_thread::sleep_for(20ms);
    }
    if (withCert) {
      ASSERT_TRUE(open) << host.comm.LastOpenError().Text;
      std::fputs("ok\n", server);
      std::fflush(server);
      EXPECT_TRUE(host.PumpUntil([&] { return host.received.size() >= 3; })) << "nothing crossed";
      EXPECT_FALSE(host.comm.HungUp());
    } else if (open) {
      // The server may refuse only once the handshake is over: the line then drops.
      EXPECT_TRUE(host.PumpUntil([&] { return host.comm.HungUp(); }, 3s)) << "served without a certificate";
    } else {
      EXPECT_NE(host.comm.LastOpenError().Fault, PortFault::Refused) << host.comm.LastOpenError().Text;
    }
    host.comm.Close();
    pclose(server);
  }
}

// QEMU's -serial unix:PATH,server=on: the host connects to a Unix socket.
TEST(UnixPort, EveryByteValueCrossesBothWays) {
  const std::string path = "/tmp/varlo-unix-" + std::to_string(getpid());
  unlink(path.c_str());
  const int server = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  ASSERT_EQ(bind(server, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(server, 1), 0);
  Host host("unix:" + path);
  ASSERT_TRUE(host.Open()) << host.comm.LastOpenError().Text;
  const int peer = accept(server, nullptr, nullptr);
  ASSERT_GE(peer, 0);
  Bytes all;
  for (int v = 0; v < 256; ++v) all.push_back(static_cast<uint8_t>(v));
  ASSERT_EQ(write(peer, all.data(), all.size()), 256);
  ASSERT_TRUE(host.PumpUntil([&] { return host.received.size() >= all.size(); }));
  const Bytes got = host.received;
  EXPECT_EQ(got, all);
  host.comm.Write(all.data(), 256);
  host.PumpUntil([&] { return host.comm.BytesUnsent() == 0; });
  Bytes back(256);
  size_t have = 0;
  while (have < back.size()) {
    const ssize_t n = read(peer, back.data() + have, back.size() - have);
    if (n <= 0) break;
    have += static_cast<size_t>(n);
  }
  EXPECT_EQ(back, all);
  close(peer);
  ASSERT_TRUE(host.PumpUntil([&] { return host.comm.HungUp(); }));
  close(server);
  unlink(path.c_str());
}

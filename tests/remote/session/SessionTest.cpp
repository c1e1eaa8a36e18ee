// The connection object: connect and disconnect sequences, the main cycle and
// its dispatch, status texts and screen snapshots, driven by the board
// simulator over a real pseudo-terminal while the session runs on its own
// thread.
#include "remote/session/Session.h"
#include "remote/session/SerialDevices.h"
#include "remote/session/TeletypeLog.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tools/boardsim/BoardSim.h"
#include "tests/support/Ser2Net.h"
#include "tests/support/TestImage.h"
#include "tests/support/TestPki.h"

using namespace varlo;
using namespace varlo::session;
using namespace std::chrono_literals;

namespace {

template <typename Pred>
bool WaitFor(Pred pred, std::chrono::milliseconds limit = 3000ms) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

std::string Row(const ScreenSnapshot& s, int row) {
  std::string text;
  for (int col = 0; col < 80; ++col) text += static_cast<char>(s.Cells[(row * 80 + col) * 2]);
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

// What a front end hears, collected.
struct Heard : FrontEnd {
  std::mutex m;
  std::vector<std::string> statuses;
  std::vector<std::string> exceptions;
  std::vector<std::string> messages;
  std::vector<std::string> logFailures;
  std::vector<ConnectionState> states;
  int disconnects = 0;
  int screens = 0;

  void Status(const std::string& s) override { Add(statuses, s); }
  void Exception(const std::string& s) override { Add(exceptions, s); }
  void Message(const std::string& s) override { Add(messages, s); }
  void LogFailed(const std::string& s) override { Add(logFailures, s); }
  void StateChanged(ConnectionState state) override {
    std::lock_guard g(m);
    states.push_back(state);
  }
  void ScreenPublished() override {
    std::lock_guard g(m);
    ++screens;
  }
  void Disconnected() override {
    std::lock_guard g(m);
    ++disconnects;
  }
  void Add(std::vector<std::string>& to, const std::string& s) {
    std::lock_guard g(m);
    to.push_back(s);
  }

  bool HasStatus(const std::string& s) {
    std::lock_guard g(m);
    return std::find(statuses.begin(), statuses.end(), s) != statuses.end();
  }
  int MessageCount(const std::string& s) {
    std::lock_guard g(m);
    return static_cast<int>(std::count(messages.begin(), messages.end(), s));
  }
  bool HasMessage(const std::string& s) { return MessageCount(s) > 0; }
  int Disconnects() {
    std::lock_guard g(m);
    return disconnects;
  }
  int Screens() {
    std::lock_guard g(m);
    return screens;
  }
};

class SessionOverPty : public ::testing::Test {
 protected:
  SessionOverPty() : SessionOverPty(10) {}  // a 10 ms tick keeps the timeouts short
  explicit SessionOverPty(int tickMs) : session{tickMs} {}
  void SetUp() override { session.AddFrontEnd(&heard); }

  std::string Banner() const { return std::string(kProductName) + ": connected to " + line.SlavePath(); }

  bool ScreenBlank() {
    session.TakeScreen(screen);
    for (int row = 0; row < 25; ++row)
      if (!Row(screen, row).empty()) return false;
    return true;
  }

  ConnectOptions Options(bool keyboard = true, bool video = true, bool floppy = false, std::string file = "") {
    ConnectOptions o;
    o.Device = line.SlavePath();
    o.EnaKeyboard = keyboard;
    o.EnaVideo = video;
    o.EnaFloppy = floppy;
    o.FloppyFile = std::move(file);
    return o;
  }

  void ConnectOrFail(const ConnectOptions& o) {
    OpenResult r = session.Connect(o);
    ASSERT_TRUE(r.Ok()) << r.Reason;
    ASSERT_TRUE(session.Connected());
  }

  // Waits until the published screen satisfies pred; the last snapshot stays in `screen`.
  template <typename Pred>
  bool ScreenShows(Pred pred) {
    return WaitFor([&] {
      session.TakeScreen(screen);
      return pred(screen);
    });
  }

  boardsim::BoardLine line = boardsim::BoardLine::CreatePty();
  boardsim::Board board{line, 2000};
  Heard heard;
  ScreenSnapshot screen;
  Session session;
};

std::string Mismatches(const boardsim::Result& r) {
  std::string s;
  for (auto& m : r.mismatches) s += m + "\n";
  return s;
}

// CPU time the session's connection thread uses while the test sleeps `span`.
std::chrono::milliseconds CpuOfSessionThread(session::Session& session, std::chrono::milliseconds span) {
  clockid_t clock = session.Call([] {
    clockid_t c;
    pthread_getcpuclockid(pthread_self(), &c);
    return c;
  });
  auto cpu = [&] {
    timespec ts{};
    clock_gettime(clock, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
  };
  const auto before = cpu();
  std::this_thread::sleep_for(span);
  return std::chrono::duration_cast<std::chrono::milliseconds>(cpu() - before);
}

}  // namespace

struct Offer {
  bool keyboard, video, floppy;
  uint16_t cx;
};

class HelloOffers : public SessionOverPty, public ::testing::WithParamInterface<Offer> {};

TEST_P(HelloOffers, ReplyEchoesTheRegistersAndCarriesTheTickedServices) {
  const Offer offer = GetParam();
  ConnectOrFail(Options(offer.keyboard, offer.video, offer.floppy));
  auto r = board.Hello(0x1234, 0x5678, 0x9ABC);
  ASSERT_TRUE(r.ok) << Mismatches(r);
  ASSERT_EQ(r.replies.size(), 1u);
  EXPECT_EQ(r.replies[0].ax, 0x1234);
  EXPECT_EQ(r.replies[0].bx, 0x5678);
  EXPECT_EQ(r.replies[0].cx, offer.cx);
  EXPECT_EQ(r.replies[0].dx, 0x9ABC);
  EXPECT_EQ(r.replies[0].flags, 0);
  EXPECT_EQ(session.FeatureFlags(), offer.cx);
  EXPECT_TRUE(WaitFor([&] { return heard.HasStatus("Ping!"); }));
  // The hello clears the console, banner included, to the light grey of a
  // freshly set PC text mode.
  EXPECT_TRUE(ScreenShows([](const ScreenSnapshot& s) {
    for (int row = 0; row < 25; ++row)
      if (!Row(s, row).empty()) return false;
    return s.Cells[1] == 0x07 && s.CurX == 0 && s.CurY == 0;
  }));
}

INSTANTIATE_TEST_SUITE_P(Boxes, HelloOffers,
                         ::testing::Values(Offer{true, true, false, 0x0003}, Offer{false, false, false, 0x0000},
                                           Offer{true, false, false, 0x0001}, Offer{false, true, true, 0x0006},
                                           Offer{true, true, true, 0x0007}));

TEST_F(SessionOverPty, ImageChangedWhileConnectedIsServedFromTheNextExchangeOnAndTheOldLockGoes) {
  testimg::ScratchDir dir;
  const std::string a = dir / "a.img", b = dir / "b.img";
  testimg::WriteFile(a, std::string(1474560, 'A'));  // bare 1.44 MB images, one byte all through
  testimg::WriteFile(b, std::string(1474560, 'B'));
  ConnectOrFail(Options(false, false, true, a));
  ASSERT_TRUE(board.Hello(0, 0, 0).ok);
  // The board reads whole tracks without a pause while the image changes:
  // each read sees one image, and once it has seen the new one, never the old.
  std::vector<char> seen;
  std::atomic<bool> reading{true};
  std::atomic<int> readsOfA{0}, readsOfB{0};
  std::string fault;
  std::atomic<bool> failed{false};  // set once fault is written
  std::thread boardThread([&] {
    while (reading && seen.size() < 2000) {
      auto r = board.DiskRead(static_cast<uint8_t>(seen.size() % 80), 0, 1, 18);
      if (!r.ok || r.data.size() != 18 * 512) {
        fault = r.mismatches.empty() ? "short read" : r.mismatches[0];
        failed = true;
        return;
      }
      const char first = static_cast<char>(r.data[0]);
      if (std::count(r.data.begin(), r.data.end(), r.data[0]) != static_cast<long>(r.data.size())) {
        fault = "an exchange saw two images";
        failed = true;
        return;
      }
      seen.push_back(first);
      ++(first == 'A' ? readsOfA : readsOfB);
    }
  });
  // Reads of the old image, then of the new one: on a busy machine a fixed
  // pause could pass without a single read.
  EXPECT_TRUE(WaitFor([&] { return readsOfA > 0 || failed; }));
  session.ChangeImage(b);
  EXPECT_TRUE(WaitFor([&] { return heard.HasMessage("Floppy image: " + b); }));
  EXPECT_TRUE(WaitFor([&] { return readsOfB > 0 || failed; }));
  reading = false;
  boardThread.join();
  EXPECT_EQ(fault, "");
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front(), 'A');
  EXPECT_EQ(seen.back(), 'B');
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end())) << "the old image came back";
  // The old image is closed and its lock released; the new one is held.
  auto lockable = [](const std::string& path) {
    const int fd = open(path.c_str(), O_RDWR);
    const bool ok = fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0;
    if (fd >= 0) close(fd);
    return ok;
  };
  EXPECT_TRUE(lockable(a));
  EXPECT_FALSE(lockable(b));
  EXPECT_EQ(session.Disconnect(), "");
  EXPECT_TRUE(lockable(b));
}

// Whether another process could lock the image now (the session holds a
// lock while it serves it).
static bool Lockable(const std::string& path) {
  const int fd = open(path.c_str(), O_RDWR);
  const bool ok = fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0;
  if (fd >= 0) close(fd);
  return ok;
}

TEST_F(SessionOverPty, FloppyOffAnswersAsWithNoImageAndReleasesItAndOnServesItAgain) {
  testimg::ScratchDir dir;
  const std::string a = dir / "a.img";
  testimg::WriteFile(a, std::string(1474560, 'A'));
  ConnectOrFail(Options(false, false, true, a));
  EXPECT_EQ(session.FloppyServed(), (FloppyStatus{true, a, FloppyMode::ReadWrite, ""}));
  ASSERT_TRUE(board.Hello(0, 0, 0).ok);
  auto served = board.DiskRead(0, 0, 1, 1);
  ASSERT_TRUE(served.ok) << Mismatches(served);
  EXPECT_EQ(served.data, boardsim::Bytes(512, 'A'));

  session.ServeFloppy(false);
  EXPECT_TRUE(WaitFor([&] { return !session.FloppyServed().On; }));
  EXPECT_EQ(session.FloppyServed().Image, a);  // kept for the next "on"
  EXPECT_TRUE(WaitFor([&] { return heard.HasMessage("Floppy off: " + a); }));
  EXPECT_TRUE(Lockable(a));
  auto refused = board.DiskRead(0, 0, 1, 1, {}, 0x01);
  EXPECT_TRUE(refused.ok) << Mismatches(refused);
  EXPECT_TRUE(refused.data.empty());
  session.ServeFloppy(false);  // off twice: still off, nothing said again
  EXPECT_TRUE(board.DiskRead(0, 0, 1, 1, {}, 0x01).ok);
  EXPECT_EQ(heard.MessageCount("Floppy off: " + a), 1);

  session.ServeFloppy(true);
  EXPECT_TRUE(WaitFor([&] { return session.FloppyServed().On; }));
  EXPECT_TRUE(heard.HasMessage("Floppy on: " + a));
  EXPECT_FALSE(Lockable(a));
  served = board.DiskRead(1, 1, 18, 1);
  ASSERT_TRUE(served.ok) << Mismatches(served);
  EXPECT_EQ(served.data, boardsim::Bytes(512, 'A'));

  EXPECT_EQ(session.Disconnect(), "");
  EXPECT_EQ(session.FloppyServed().On, false);
  EXPECT_TRUE(Lockable(a));
  session.ServeFloppy(true);  // idle: nothing is opened
  EXPECT_FALSE(session.Call([&] { return session.Floppy().ImageOpen(); }));
}

// The session's own 100 ms tick: an exchange then has two seconds per block,
// so that a board thread held up on a busy machine is not taken for a board
// that stopped answering (what the test looks for is a torn read).
class SessionOverPtyAtFullTick : public SessionOverPty {
 protected:
  SessionOverPtyAtFullTick() : SessionOverPty(100) {}
};

TEST_F(SessionOverPtyAtFullTick, FloppySwitchedWhileTheBoardReadsGivesEachExchangeTheImageOrNone) {
  testimg::ScratchDir dir;
  const std::string a = dir / "a.img";
  testimg::WriteFile(a, std::string(1474560, 'A'));
  ConnectOrFail(Options(false, false, true, a));
  ASSERT_TRUE(board.Hello(0, 0, 0).ok);
  // Whole tracks without a pause while the floppy goes off and on: each read
  // is either the whole track or the no-image refusal (AH 01, carry, no block).
  std::atomic<bool> reading{true};
  std::atomic<int> servedReads{0}, refusedReads{0};
  std::string fault;
  std::atomic<bool> failed{false};  // set once fault is written
  std::thread boardThread([&] {
    for (int n = 0; reading && n < 2000; ++n) {
      auto r = board.DiskRead(static_cast<uint8_t>(n % 80), 0, 1, 18);
      if (r.ok && r.data == boardsim::Bytes(18 * 512, 'A')) {
        ++servedReads;
      } else if (r.data.empty() && r.replies.size() == 1 && (r.replies[0].ax >> 8) == 0x01 &&
                 (r.replies[0].flags & 1)) {
        ++refusedReads;
      } else {
        fault = r.mismatches.empty() ? "a torn read" : r.mismatches[0];
        failed = true;
        return;
      }
    }
  });
  // Each state lasts until the board has had a read of its kind: on a busy
  // machine a fixed pause could pass without a single read.
  EXPECT_TRUE(WaitFor([&] { return servedReads > 0 || failed; }));
  for (int i = 0; i < 6; ++i) {
    const bool on = i % 2 == 1;
    session.ServeFloppy(on);
    EXPECT_TRUE(WaitFor([&] { return session.FloppyServed().On == on; }));
    std::atomic<int>& reads = on ? servedReads : refusedReads;
    const int before = reads;
    EXPECT_TRUE(WaitFor([&] { return reads > before || failed; }));
  }
  reading = false;
  boardThread.join();
  EXPECT_EQ(fault, "");
  EXPECT_GT(servedReads, 0);
  EXPECT_GT(refusedReads, 0);
  EXPECT_TRUE(session.FloppyServed().On);
}

TEST_F(SessionOverPty, FloppyTickedWithoutAFileIsOfferedWithNoImageOpen) {
  ConnectOrFail(Options(false, false, true, ""));
  auto r = board.Hello(0, 0, 0);
  ASSERT_TRUE(r.ok) << Mismatches(r);
  EXPECT_EQ(r.replies.at(0).cx, kOfferFloppy);
  EXPECT_FALSE(session.Call([&] { return session.Floppy().ImageOpen(); }));
  // A read is refused (AH 01, carry): no blocks follow.
  auto read = board.DiskRead(0, 0, 1, 1, {}, 0x01);
  EXPECT_TRUE(read.ok) << Mismatches(read);
  EXPECT_TRUE(read.data.empty());
}

TEST_F(SessionOverPty, BannerAndUnknownServiceAreMessagesWithNothingSentAndNothingOnTheScreen) {
  ConnectOrFail(Options());
  EXPECT_TRUE(WaitFor([&] { return heard.HasMessage(Banner()); }));
  boardsim::Result r;
  ASSERT_TRUE(board.SendRequest(r, 0x20, 1, 2, 3, 4));
  board.ExpectSilence(r, 150);
  EXPECT_TRUE(r.ok) << Mismatches(r);
  EXPECT_TRUE(WaitFor([&] { return heard.HasMessage("unknown cmd 20"); }));
  // The board's screen shows only what the board drew.
  EXPECT_TRUE(ScreenBlank());
  EXPECT_EQ(screen.CurX, 0);
  EXPECT_EQ(screen.CurY, 0);
}

TEST_F(SessionOverPty, StateTellsASilentLineATalkingDeviceAndABoardApart) {
  EXPECT_EQ(session.State(), ConnectionState::Idle);
  ConnectOrFail(Options());
  EXPECT_EQ(session.State(), ConnectionState::Waiting);
  std::this_thread::sleep_for(150ms);  // a silent line: still waiting
  EXPECT_EQ(session.State(), ConnectionState::Waiting);
  // A device that sends bytes that are neither frames nor text (another
  // speed, line noise): no board protocol. (Text is an OS console.)
  boardsim::Bytes noise(64, 0x00);
  for (size_t i = 0; i < noise.size(); i += 2) noise[i] = 0xFE;
  board.Line().Send(noise);
  EXPECT_TRUE(WaitFor([&] { return session.State() == ConnectionState::NoProtocol; }));
  // The message follows the state, told on the connection's thread.
  const std::string said =
      "No board protocol on this port: bytes arrive that make no frames (another device, or another speed?)";
  EXPECT_TRUE(WaitFor([&] { return heard.MessageCount(said) >= 1; }));
  EXPECT_EQ(heard.MessageCount(said), 1);
  EXPECT_EQ(session.Mode(), ConsoleMode::Bios);
  EXPECT_TRUE(ScreenBlank());
  // The board's frames: connected.
  ASSERT_TRUE(board.Hello(0, 0, 0).ok);
  EXPECT_TRUE(WaitFor([&] { return session.State() == ConnectionState::Connected; }));
  EXPECT_EQ(session.Disconnect(), "");
  EXPECT_EQ(session.State(), ConnectionState::Idle);
  EXPECT_STREQ(StateText(ConnectionState::NoProtocol), "No board protocol on this port");
}

TEST_F(SessionOverPty, VideoRequestsGetOnlyTheirAcknowledgement) {
  ConnectOrFail(Options());
  ASSERT_TRUE(board.Hello(0, 0, 0).ok);
  auto r = board.Video(0x0200, 0, 0, 0x0503);  // cursor to column 3, row 5
  EXPECT_TRUE(r.ok) << Mismatches(r);
  r = board.Print("Hi");
  EXPECT_TRUE(r.ok) << Mismatches(r);
  EXPECT_TRUE(ScreenShows([](const ScreenSnapshot& s) { return Row(s, 5) == "   Hi" && s.CurX == 5; }));
}

TEST_F(SessionOverPty, RequestFailingThreeTimesIsDroppedAndTheNextOneServed) {
  ConnectOrFail(Options());
  boardsim::Result r;
  boardsim::Fault threeBad;
  threeBad.corruptTries = 3;
  EXPECT_FALSE(board.SendRequest(r, 0x0B, 1, 2, 3, 4, threeBad));  // silence checked after the third NAK
  EXPECT_EQ(r.naks, 3);
  EXPECT_TRUE(r.ok) << Mismatches(r);
  auto hello = board.Hello(7, 8, 9);
  EXPECT_TRUE(hello.ok) << Mismatches(hello);
}

TEST_F(SessionOverPty, StalledRequestTimesOutAndTheCycleGoesOn) {
  ConnectOrFail(Options());
  boardsim::Result r;
  boardsim::Fault drop;
  drop.dropBytes = 4;
  board.SendRequest(r, 0x0B, 1, 2, 3, 4, drop);
  // 20 ticks of 10 ms: the exchange is abandoned silently, no ACK or NAK.
  board.ExpectSilence(r, 400);
  EXPECT_TRUE(r.ok) << Mismatches(r);
  auto hello = board.Hello(7, 8, 9);
  EXPECT_TRUE(hello.ok) << Mismatches(hello);
}

TEST_F(SessionOverPty, StatusShowsTheByteCountThatGoesOnAcrossConnections) {
  EXPECT_TRUE(WaitFor([&] { return heard.HasStatus("0"); }));
  ConnectOrFail(Options());
  ASSERT_TRUE(board.Hello(0, 0, 0).ok);
  // 13 bytes of the request and the ACK of the reply.
  EXPECT_TRUE(WaitFor([&] { return heard.HasStatus("14"); }));
  EXPECT_TRUE(session.Disconnect().empty());
  ConnectOrFail(Options());
  ASSERT_TRUE(board.Hello(0, 0, 0).ok);
  EXPECT_TRUE(WaitFor([&] { return heard.HasStatus("28"); }));
  EXPECT_EQ(session.ReceivedBytes(), 28u);
}

TEST_F(SessionOverPty, DisconnectWhileIdleEndsTheCycleOnceAndAllowsAReconnect) {
  ConnectOrFail(Options());
  ASSERT_TRUE(board.Hello(0, 0, 0).ok);
  EXPECT_EQ(session.Disconnect(), "");
  EXPECT_FALSE(session.Connected());
  EXPECT_EQ(heard.Disconnects(), 1);
  // The port is free again: the board's requests go unanswered, a second
  // disconnect (the window closing after the button) changes nothing.
  boardsim::Result r;
  board.Line().Send(boardsim::RequestBytes(0x0B, 0, 0, 0, 0));
  board.ExpectSilence(r, 100);
  EXPECT_TRUE(r.ok) << Mismatches(r);
  EXPECT_EQ(session.Disconnect(), "");
  EXPECT_EQ(heard.Disconnects(), 1);
  ConnectOrFail(Options());
  // The banner again.
  EXPECT_TRUE(WaitFor([&] { return heard.MessageCount(Banner()) == 2; }));
  EXPECT_TRUE(board.Hello(1, 2, 3).ok);
}

TEST_F(SessionOverPty, DisconnectInTheMiddleOfAnExchangeAbandonsIt) {
  ConnectOrFail(Options());
  boardsim::Result r;
  // A screen transfer: the host replies and then waits for the first block.
  ASSERT_TRUE(board.SendRequest(r, 0x7F, 0, 0, 0, 0));
  ASSERT_TRUE(board.ReceiveReply(r).has_value());
  EXPECT_EQ(session.Disconnect(), "");
  EXPECT_FALSE(session.Connected());
  EXPECT_EQ(heard.Disconnects(), 1);
  EXPECT_TRUE(heard.exceptions.empty());
}

TEST_F(SessionOverPty, FailingHandlerIsReportedAndTheConnectionGoesOn) {
  auto failing = [] { throw std::runtime_error("handler failed"); };
  session.Post(failing);  // idle
  ConnectOrFail(Options());
  session.Post(failing);  // in a pump of the main cycle
  EXPECT_TRUE(WaitFor([&] {
    std::lock_guard g(heard.m);
    return heard.exceptions.size() == 2;
  }));
  EXPECT_EQ(heard.exceptions[0], "handler failed");
  EXPECT_TRUE(session.Connected());
  auto hello = board.Hello(1, 2, 3);
  EXPECT_TRUE(hello.ok) << Mismatches(hello);
  EXPECT_EQ(heard.Disconnects(), 0);
}

TEST_F(SessionOverPty, DestroyingAConnectedSessionRunsTheDisconnectSequence) {
  Heard ownHeard;
  auto own = std::make_unique<Session>(10);
  own->AddFrontEnd(&ownHeard);
  ConnectOptions o = Options();
  ASSERT_TRUE(own->Connect(o).Ok());
  ASSERT_TRUE(board.Hello(0, 0, 0).ok);
  own.reset();
  EXPECT_EQ(ownHeard.Disconnects(), 1);
  // The port was closed: another session opens it at once.
  ConnectOrFail(o);
}

TEST_F(SessionOverPty, IdleConnectedCycleBlocksInsteadOfSpinning) {
  ConnectOrFail(Options());
  ASSERT_TRUE(board.Hello(0, 0, 0).ok);
  const auto used = CpuOfSessionThread(session, 500ms);
  // A polling cycle would use the whole half second; a blocking one only
  // wakes for its ticks.
  EXPECT_LT(used.count(), 150) << used.count() << " ms of CPU in 500 ms";
  EXPECT_TRUE(board.Hello(1, 2, 3).ok);
}

TEST_F(SessionOverPty, PortThatCannotBeOpenedLeavesTheSessionIdle) {
  const std::string dir = std::filesystem::temp_directory_path() / ("session-test-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir + "/plain") << "not a tty";
  // The same pseudo-terminal held by another component: busy.
  EventLoop holderLoop;
  SerialPort holder{holderLoop};
  holder.SetDeviceName(line.SlavePath());
  holder.Open();
  while (holder.Opening()) holderLoop.WaitAndRun();
  ASSERT_TRUE(holder.Enabled()) << holder.LastOpenError().Text;

  struct Case {
    std::string device;
    OpenFailure failure;
    std::string words;
  };
  for (const Case& c : {Case{dir + "/missing", OpenFailure::Missing, "does not exist"},
                        Case{dir + "/plain", OpenFailure::NotATerminal, "not a serial device"},
                        Case{line.SlavePath(), OpenFailure::Busy, "busy"}}) {
    ConnectOptions o = Options();
    o.Device = c.device;
    OpenResult r = session.Connect(o);
    EXPECT_EQ(r.Failure, c.failure) << c.device;
    EXPECT_NE(r.Reason.find(c.words), std::string::npos) << r.Reason;
    EXPECT_NE(r.Reason.find(c.device), std::string::npos) << r.Reason;
    EXPECT_FALSE(session.Connected());
  }
  // No main cycle ran: no banner, no end of a cycle.
  std::this_thread::sleep_for(50ms);
  session.TakeScreen(screen);
  EXPECT_EQ(Row(screen, 1), "");
  EXPECT_EQ(heard.Disconnects(), 0);
  std::filesystem::remove_all(dir);
}


// Sessions come and go in one process (the window closed and opened again,
// many boards served side by side): each has its own loop and port, and
// libgensio's process-wide state outlives every one of them.
TEST(Sessions, OneAfterTheOtherInOneProcessEachServeTheirBoard) {
  for (int round = 0; round < 2; ++round) {
    auto line = boardsim::BoardLine::CreatePty();
    boardsim::Board board{line, 2000};
    Session session{10};
    ConnectOptions o;
    o.Device = line.SlavePath();
    OpenResult r = session.Connect(o);
    ASSERT_TRUE(r.Ok()) << "round " << round << ": " << r.Reason;
    auto hello = board.Hello(1, 2, static_cast<uint16_t>(round));
    ASSERT_TRUE(hello.ok) << "round " << round << ": " << Mismatches(hello);
    EXPECT_EQ(hello.replies.at(0).dx, round);
  }
}

TEST(Sessions, SixteenAtOnceEachServeTheirOwnBoard) {
  constexpr int kCount = 16;
  std::vector<std::unique_ptr<boardsim::BoardLine>> lines;
  std::vector<std::unique_ptr<boardsim::Board>> boards;
  std::vector<std::unique_ptr<Session>> sessions;
  for (int i = 0; i < kCount; ++i) {
    lines.push_back(std::make_unique<boardsim::BoardLine>(boardsim::BoardLine::CreatePty()));
    boards.push_back(std::make_unique<boardsim::Board>(*lines.back(), 3000));
    sessions.push_back(std::make_unique<Session>(10));
  }
  // Connected from threads of their own, each board's hello carrying its number.
  std::vector<std::thread> threads;
  std::vector<std::string> failures(kCount);
  for (int i = 0; i < kCount; ++i) {
    threads.emplace_back([&, i] {
      ConnectOptions o;
      o.Device = lines[i]->SlavePath();
      OpenResult r = sessions[i]->Connect(o);
      if (!r.Ok()) {
        failures[i] = r.Reason;
        return;
      }
      for (int n = 0; n < 3; ++n) {
        auto hello = boards[i]->Hello(static_cast<uint16_t>(i), static_cast<uint16_t>(n), 0);
        if (!hello.ok || hello.replies.size() != 1 || hello.replies[0].ax != i || hello.replies[0].bx != n)
          failures[i] = "hello " + std::to_string(n) + ": " + Mismatches(hello);
      }
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kCount; ++i) EXPECT_EQ(failures[i], "") << "session " << i;
  // Half of them go; the others go on serving, and new ones join them.
  for (int i = 0; i < kCount; i += 2) sessions[i].reset();
  for (int i = 0; i < kCount; i += 2) {
    sessions[i] = std::make_unique<Session>(10);
    ConnectOptions o;
    o.Device = lines[i]->SlavePath();
    ASSERT_TRUE(sessions[i]->Connect(o).Ok()) << "session " << i;
  }
  for (int i = 0; i < kCount; ++i) {
    auto hello = boards[i]->Hello(static_cast<uint16_t>(i), 9, 0);
    EXPECT_TRUE(hello.ok) << "session " << i << ": " << Mismatches(hello);
  }
}

TEST_F(SessionOverPty, EveryFrontEndHearsTheStateStatusMessagesScreensAndTheEnd) {
  Heard second;
  session.AddFrontEnd(&second);
  session.AddFrontEnd(&second);  // once is enough
  ConnectOrFail(Options());
  ASSERT_TRUE(board.Hello(0, 0, 0).ok);
  ASSERT_TRUE(board.Print("Hi").ok);
  ASSERT_TRUE(WaitFor([&] { return session.State() == ConnectionState::Connected; }));
  ASSERT_TRUE(session.Disconnect().empty());
  for (Heard* h : {&heard, &second}) {
    EXPECT_TRUE(WaitFor([&] { return h->HasStatus("Ping!"); }));
    EXPECT_EQ(h->MessageCount(Banner()), 1);
    EXPECT_GT(h->Screens(), 0);
    EXPECT_EQ(h->Disconnects(), 1);
    std::lock_guard g(h->m);
    EXPECT_EQ(h->states, (std::vector<ConnectionState>{ConnectionState::Waiting, ConnectionState::Connected,
                                                        ConnectionState::Idle}));
  }
  session.RemoveFrontEnd(&second);
}

// Front ends that leave while the session tells them: one removes itself
// from inside its call, others are removed from another thread and go at
// once. None is called after its removal has returned.
TEST_F(SessionOverPty, FrontEndsRemovedWhileTheyAreToldGetNoLaterCall) {
  struct Leaving : FrontEnd {
    Session* session = nullptr;
    bool leaveWhenTold = false;
    std::atomic<bool> removed{false};
    std::atomic<int> late{0};
    std::atomic<int> calls{0};
    void Told() {
      if (removed) ++late;
      ++calls;
      if (leaveWhenTold && !removed) {
        session->RemoveFrontEnd(this);
        removed = true;
      }
    }
    void Status(const std::string&) override { Told(); }
    void ScreenPublished() override { Told(); }
  };
  Leaving self;
  self.session = &session;
  self.leaveWhenTold = true;
  session.AddFrontEnd(&self);
  ConnectOrFail(Options());
  std::atomic<bool> stop{false};
  std::atomic<int> late{0};
  std::thread churn([&] {
    while (!stop) {
      auto f = std::make_unique<Leaving>();
      session.AddFrontEnd(f.get());
      std::this_thread::sleep_for(1ms);
      session.RemoveFrontEnd(f.get());
      f->removed = true;
      late += f->late;
      // Freed at once: a call after the removal would touch freed memory.
    }
  });
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(board.Print("x").ok);
  EXPECT_TRUE(WaitFor([&] { return self.removed.load(); }));
  stop = true;
  churn.join();
  EXPECT_EQ(self.calls, 1);
  EXPECT_EQ(self.late, 0);
  EXPECT_EQ(late, 0);
  EXPECT_TRUE(board.Hello(1, 2, 3).ok);
}

namespace {

// A 1.44 MB floppy made by mkfs.fat holding README.TXT.
class SessionWithFloppy : public SessionOverPty {
 protected:
  void SetUp() override {
    SessionOverPty::SetUp();
    testimg::MakeFat(image, "", 1440);
    testimg::WriteFile(dir / "README.TXT", "Served over the line.\r\n");
    auto r = testimg::Shell("MTOOLS_SKIP_CHECK=1 mcopy -i " + testimg::Quote(image) + " " +
                            testimg::Quote(dir / "README.TXT") + " ::README.TXT");
    ASSERT_EQ(r.Status, 0) << r.Output;
  }

  std::string Sector(uint32_t lba) { return testimg::ReadFile(image).substr(lba * 512, 512); }

  // The image is no longer held: its lock can be taken.
  bool Released() {
    int fd = open(image.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool free = flock(fd, LOCK_EX | LOCK_NB) == 0;
    close(fd);
    return free && !session.Call([&] { return session.Floppy().ImageOpen(); });
  }

  void ExpectClean() {
    auto r = testimg::Shell("fsck.fat -n " + testimg::Quote(image));
    EXPECT_EQ(r.Status, 0) << r.Output;
  }

  // Keyboard requests until the host has a key (or the time is up); the key.
  std::optional<uint16_t> NextKey() {
    std::optional<uint16_t> key;
    WaitFor([&] {
      auto check = board.Keyboard(0x0100);
      if (!check.ok || check.replies.empty() || (check.replies.back().flags & 0x0040)) return false;
      key = check.replies.back().ax;
      return true;
    });
    return key;
  }

  testimg::ScratchDir dir;
  std::string image = dir / "floppy.img";
};

boardsim::Bytes Pattern(size_t n, unsigned seed) {
  std::string s = testimg::RandomBytes(n, seed);
  return boardsim::Bytes(s.begin(), s.end());
}

}  // namespace

TEST_F(SessionWithFloppy, WholeSessionWithVideoDiskKeyboardAndScreenTransfer) {
  ConnectOrFail(Options(true, true, true, image));
  auto hello = board.Hello(0, 0, 0);
  ASSERT_TRUE(hello.ok) << Mismatches(hello);
  EXPECT_EQ(hello.replies.at(0).cx, 0x0007);

  // Video: text at a cursor position.
  ASSERT_TRUE(board.Video(0x0200, 0, 0, 0x0A00).ok);
  ASSERT_TRUE(board.Print("Booting").ok);
  EXPECT_TRUE(ScreenShows([](const ScreenSnapshot& s) { return Row(s, 10) == "Booting"; }));

  // Disk: the boot sector as the image holds it; a sector written and read back.
  auto boot = board.DiskRead(0, 0, 1, 1);
  ASSERT_TRUE(boot.ok) << Mismatches(boot);
  EXPECT_EQ(std::string(boot.data.begin(), boot.data.end()), Sector(0));
  const boardsim::Bytes data = Pattern(1024, 7);
  auto write = board.DiskWrite(79, 1, 17, data);  // the last two sectors, outside any file
  ASSERT_TRUE(write.ok) << Mismatches(write);
  EXPECT_EQ(Sector(2878) + Sector(2879), std::string(data.begin(), data.end()));
  auto back = board.DiskRead(79, 1, 17, 2);
  ASSERT_TRUE(back.ok) << Mismatches(back);
  EXPECT_EQ(back.data, data);

  // Keyboard: a key typed on the host, the Del button, the refresh request.
  session.Keys().KeyDown(0x1E, false, false);  // A
  session.Keys().KeyUp(0x1E, false);
  EXPECT_EQ(NextKey(), 0x1E61);
  auto read = board.Keyboard(0x0000);
  ASSERT_TRUE(read.ok);
  EXPECT_EQ(read.replies.back().ax, 0x1E61);
  session.PressDelete();
  EXPECT_EQ(NextKey(), 0x5300);
  ASSERT_TRUE(board.Keyboard(0x0000).ok);
  session.SetScreenRefreshRequest(true);
  EXPECT_EQ(NextKey(), 0x7F00);

  // Screen transfer: the board's page replaces the console.
  boardsim::Bytes page = Pattern(4096, 3);
  auto transfer = board.ScreenTransfer(page);
  ASSERT_TRUE(transfer.ok) << Mismatches(transfer);
  EXPECT_TRUE(ScreenShows([&](const ScreenSnapshot& s) {
    return std::equal(s.Cells.begin(), s.Cells.end(), page.begin());
  }));

  EXPECT_EQ(session.Disconnect(), "");
  EXPECT_TRUE(Released());
  ExpectClean();
  EXPECT_TRUE(heard.exceptions.empty());
}

TEST_F(SessionWithFloppy, DisconnectInTheMiddleOfAFloppyReadReleasesTheImageAfterTheExchange) {
  ConnectOrFail(Options(true, true, true, image));
  ASSERT_TRUE(board.Hello(0, 0, 0).ok);
  boardsim::Result r;
  ASSERT_TRUE(board.SendRequest(r, 0x13, 0x0212, 0, 0x0001, 0x0000));  // a whole track
  ASSERT_TRUE(board.ReceiveReply(r).has_value());
  // The first block arrives; the board never acknowledges it.
  EXPECT_EQ(line.ReadBytes(boardsim::kBlockSize, 2000).size(), boardsim::kBlockSize);
  EXPECT_FALSE(Released());
  EXPECT_EQ(session.Disconnect(), "");
  EXPECT_FALSE(session.Connected());
  EXPECT_TRUE(Released());
  EXPECT_TRUE(heard.exceptions.empty());
  // The next connection serves the image again from the start.
  ConnectOrFail(Options(true, true, true, image));
  ASSERT_TRUE(board.Hello(0, 0, 0).ok);
  auto again = board.DiskRead(0, 0, 1, 18);
  ASSERT_TRUE(again.ok) << Mismatches(again);
  EXPECT_EQ(std::string(again.data.begin(), again.data.begin() + 512), Sector(0));
}

TEST_F(SessionWithFloppy, DisconnectInTheMiddleOfAFloppyWriteReleasesTheImageAfterTheExchange) {
  ConnectOrFail(Options(true, true, true, image));
  ASSERT_TRUE(board.Hello(0, 0, 0).ok);
  boardsim::Result r;
  ASSERT_TRUE(board.SendRequest(r, 0x13, 0x0302, 0, 0x4F11, 0x0100));  // two sectors at 79/1/17
  ASSERT_TRUE(board.ReceiveReply(r).has_value());
  const boardsim::Bytes data = Pattern(1024, 9);
  ASSERT_TRUE(board.SendBlock(r, data.data()));
  // The host now waits for the second block, which never comes.
  EXPECT_FALSE(Released());
  EXPECT_EQ(session.Disconnect(), "");
  EXPECT_TRUE(Released());
  EXPECT_TRUE(heard.exceptions.empty());
  ExpectClean();
  ConnectOrFail(Options(true, true, true, image));
  ASSERT_TRUE(board.Hello(0, 0, 0).ok);
  auto write = board.DiskWrite(79, 1, 17, data);
  EXPECT_TRUE(write.ok) << Mismatches(write);
  EXPECT_EQ(Sector(2878) + Sector(2879), std::string(data.begin(), data.end()));
}


TEST(OpenErrors, EachReasonIsSaidInPlainWords) {
  struct Case {
    int err;
    OpenFailure failure;
    const char* words;
  };
  for (const Case& c : {Case{ENOENT, OpenFailure::Missing, "does not exist"},
                        Case{EACCES, OpenFailure::PermissionDenied, "must be in the 'dialout' group"},
                        Case{EPERM, OpenFailure::PermissionDenied, "dialout"},
                        Case{EBUSY, OpenFailure::Busy, "another program has it open"},
                        Case{ENOTTY, OpenFailure::NotATerminal, "not a serial device"},
                        Case{EIO, OpenFailure::Other, "Input/output error"}}) {
    OpenResult r = DescribeOpenError(c.err, "/dev/ttyUSB0");
    EXPECT_EQ(r.Failure, c.failure) << c.err;
    EXPECT_NE(r.Reason.find(c.words), std::string::npos) << r.Reason;
    EXPECT_EQ(r.Reason.rfind("/dev/ttyUSB0", 0) == 0 || r.Reason.find("/dev/ttyUSB0") != std::string::npos, true);
  }
  EXPECT_TRUE(DescribeOpenError(0, "x").Ok());
}

TEST(SerialDevices, ByIdNamesFirstThenUsbThenPortsWithAUart) {
  testimg::ScratchDir root;
  namespace fs = std::filesystem;
  const std::string dev = root / "dev", sys = root / "sys";
  fs::create_directories(dev + "/serial/by-id");
  for (const char* n : {"ttyS0", "ttyS1", "ttyS10", "ttyUSB0", "ttyUSB1", "ttyACM0", "tty0", "null"})
    testimg::WriteFile(dev + "/" + n, "");
  fs::create_symlink("../../ttyUSB1", dev + "/serial/by-id/usb-FTDI_FT232R_A1-if00-port0");
  for (auto [n, type] : {std::pair{"ttyS0", "4"}, {"ttyS1", "0"}, {"ttyS10", "4"}}) {
    fs::create_directories(sys + "/class/tty/" + n);
    testimg::WriteFile(sys + "/class/tty/" + n + "/type", std::string(type) + "\n");
  }
  std::vector<std::string> paths;
  for (const auto& d : ListSerialDevices(dev, sys)) paths.push_back(d.Path);
  const std::vector<std::string> expected = {dev + "/serial/by-id/usb-FTDI_FT232R_A1-if00-port0", dev + "/ttyACM0",
                                             dev + "/ttyUSB0", dev + "/ttyS0", dev + "/ttyS10"};
  EXPECT_EQ(paths, expected);
  EXPECT_EQ(ListSerialDevices(dev, sys).at(0).Device, fs::canonical(dev + "/ttyUSB1").string());
  EXPECT_TRUE(ListSerialDevices(root / "none", sys).empty());
}

TEST(SerialDevices, EachDeviceIsDescribedFromSysfsAndListedInOneLine) {
  testimg::ScratchDir root;
  namespace fs = std::filesystem;
  const std::string dev = root / "dev", sys = root / "sys";
  fs::create_directories(dev + "/serial/by-id");
  for (const char* n : {"ttyS0", "ttyS1", "ttyUSB0", "ttyACM0", "ttyACM1", "ttyAMA0", "tty1"})
    testimg::WriteFile(dev + "/" + n, "");
  fs::create_symlink("../../ttyUSB0", dev + "/serial/by-id/usb-FTDI_FT232R_USB_UART_A1-if00-port0");
  // The kernel's layout: the class entry links to the port, whose USB device
  // (with the vendor's ids and strings) is one or two levels up.
  auto usbDevice = [&](const std::string& dir, const std::string& vendor, const std::string& product,
                       const std::string& maker, const std::string& name) {
    fs::create_directories(sys + "/devices/" + dir);
    testimg::WriteFile(sys + "/devices/" + dir + "/idVendor", vendor + "\n");
    testimg::WriteFile(sys + "/devices/" + dir + "/idProduct", product + "\n");
    if (!maker.empty()) testimg::WriteFile(sys + "/devices/" + dir + "/manufacturer", maker + "\n");
    if (!name.empty()) testimg::WriteFile(sys + "/devices/" + dir + "/product", name + "\n");
  };
  auto classEntry = [&](const std::string& tty, const std::string& device) {
    fs::create_directories(sys + "/class/tty/" + tty);
    if (!device.empty()) {
      fs::create_directories(sys + "/devices/" + device);
      fs::create_directory_symlink(sys + "/devices/" + device, sys + "/class/tty/" + tty + "/device");
    }
  };
  usbDevice("usb1/1-1", "0403", "6001", "FTDI", "FT232R USB UART");
  classEntry("ttyUSB0", "usb1/1-1/1-1:1.0/ttyUSB0");
  usbDevice("usb1/1-2", "2341", "0043", "", "");
  classEntry("ttyACM0", "usb1/1-2/1-2:1.0");
  classEntry("ttyACM1", "");  // nothing known
  classEntry("ttyS0", "platform/serial8250");
  classEntry("ttyS1", "platform/serial8250");
  testimg::WriteFile(sys + "/class/tty/ttyS0/type", "4\n");
  testimg::WriteFile(sys + "/class/tty/ttyS1/type", "0\n");
  classEntry("ttyAMA0", "platform/fe201000.serial");
  classEntry("tty1", "");

  std::vector<std::string> lines;
  for (const auto& d : ListSerialDevices(dev, sys)) lines.push_back(ListLine(d));
  const std::string byId = dev + "/serial/by-id/usb-FTDI_FT232R_USB_UART_A1-if00-port0";
  const std::vector<std::string> expected = {
      byId + "  " + fs::canonical(dev + "/ttyUSB0").string() + "  FTDI FT232R USB UART (0403:6001)",
      dev + "/ttyACM0  " + dev + "/ttyACM0  USB 2341:0043",
      dev + "/ttyACM1  " + dev + "/ttyACM1  USB modem (CDC ACM)",
      dev + "/ttyAMA0  " + dev + "/ttyAMA0  serial port",
      dev + "/ttyS0  " + dev + "/ttyS0  16550A UART",
  };
  EXPECT_EQ(lines, expected);
}

TEST(TeletypeLogText, ControlCharactersAndCodePage437BecomeUtf8Lines) {
  struct Case {
    std::string board;
    std::string logged;
  };
  for (const Case& c : {Case{"one\r\ntwo\r\n", "one\ntwo\n"},       // CR LF: one line end
                        Case{"10%\r20%\rdone\n", "10%20%done\n"},   // bare CR: no new line
                        Case{"\n\n", "\n\n"},                       // empty lines stay
                        Case{"\abel\bll\b\bLL\n", "beLL\n"},        // bell dropped, backspace takes back
                        Case{"\b\bx", "x"},                         // nothing to take back
                        Case{"a\tb", "a\tb"},
                        Case{"\x82t\xE9 \xC9\xCD\xBB \x01\x7F\x0B", "\u00e9t\u0398 \u2554\u2550\u2557 \u263a\u2302\u2642"},
                        Case{"\x82\b!", "!"}}) {  // a backspace takes back a whole UTF-8 character
    testimg::ScratchDir dir;
    const std::string path = dir / "raw.log";
    testimg::WriteFile(path, "kept\n");
    TeletypeLog log;
    ASSERT_EQ(log.Open(path, false), 0);
    for (char ch : c.board) log.Put(static_cast<uint8_t>(ch));
    log.Close();
    EXPECT_EQ(testimg::ReadFile(path), "kept\n" + c.logged) << testing::PrintToString(c.board);
  }
}

TEST(TeletypeLogText, EachLineIsStampedWithTheLocalTimeItBegan) {
  std::tm local{};
  local.tm_year = 2026 - 1900;
  local.tm_mon = 2;
  local.tm_mday = 4;
  local.tm_hour = 5;
  local.tm_min = 6;
  local.tm_sec = 7;
  local.tm_isdst = -1;
  const auto t0 = TeletypeLog::Clock::from_time_t(std::mktime(&local)) + 89ms;
  EXPECT_EQ(TeletypeLog::Stamp(t0), "2026-03-04 05:06:07.089 ");
  testimg::ScratchDir dir;
  const std::string path = dir / "stamped.log";
  TeletypeLog log;
  ASSERT_EQ(log.Open(path, true), 0);
  log.Put('A', t0);
  EXPECT_EQ(log.Flush(), 0);  // an unfinished line is written with its stamp
  log.Put('B', t0 + 5s);
  log.Put('\r', t0 + 5s);
  log.Put('\n', t0 + 5s);
  log.Put('\n', t0 + 1001ms);
  log.Put('C', t0 + 1002ms);
  log.Close();
  EXPECT_EQ(testimg::ReadFile(path),
            "2026-03-04 05:06:07.089 AB\n2026-03-04 05:06:08.090 \n2026-03-04 05:06:08.091 C");
}

namespace {

// The session with a log of the teletype output.
class SessionWithLog : public SessionOverPty {
 protected:
  ConnectOptions Logged(const std::string& file, bool stamps) {
    ConnectOptions o = Options();
    o.LogFile = file;
    o.LogStamps = stamps;
    return o;
  }
  size_t Failures() {
    std::lock_guard g(heard.m);
    return heard.logFailures.size();
  }
  testimg::ScratchDir dir;
};

}  // namespace

TEST_F(SessionWithLog, TeletypeOutputIsAppendedWithStampsAndAnUnfinishedLineShowsAtOnce) {
  const std::string path = dir / "board.log";
  testimg::WriteFile(path, "earlier\n");
  const std::string before = TeletypeLog::Stamp(TeletypeLog::Clock::now());
  ConnectOrFail(Logged(path, true));
  ASSERT_TRUE(board.Hello(0, 0, 0).ok);
  ASSERT_TRUE(board.Print("Booting\r\nCaf\x82 \xC9\xCD\xBB\r\nA>").ok);
  ASSERT_TRUE(board.Video(0x0941, 0x0007, 1, 0).ok);  // written into the screen, not teletype: not logged
  // The prompt has no line end yet; the next tick writes it.
  EXPECT_TRUE(WaitFor([&] { return testimg::ReadFile(path).ends_with("A>"); })) << testimg::ReadFile(path);
  const std::string after = TeletypeLog::Stamp(TeletypeLog::Clock::now());
  ASSERT_TRUE(board.Print("dir\r\n").ok);
  EXPECT_EQ(session.Disconnect(), "");

  const std::string text = testimg::ReadFile(path);
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  ASSERT_EQ(lines.size(), 4u) << text;
  EXPECT_EQ(lines[0], "earlier");
  const std::vector<std::string> words = {"Booting", "Caf\u00e9 \u2554\u2550\u2557", "A>dir"};
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& l = lines[i + 1];
    ASSERT_GT(l.size(), before.size()) << l;
    const std::string stamp = l.substr(0, before.size());
    EXPECT_TRUE(stamp >= before && stamp <= after) << stamp << " not in " << before << " .. " << after;
    EXPECT_EQ(l.substr(before.size()), words[i]);
  }
  EXPECT_TRUE(text.ends_with("\n"));
  EXPECT_EQ(Failures(), 0u);
}

TEST_F(SessionWithLog, RawLogHasNoStampsAndEachConnectionAppends) {
  const std::string path = dir / "raw.log";
  for (const char* text : {"first\r\n", "second\r\n"}) {
    ConnectOrFail(Logged(path, false));
    ASSERT_TRUE(board.Print(text).ok);
    EXPECT_EQ(session.Disconnect(), "");
  }
  EXPECT_EQ(testimg::ReadFile(path), "first\nsecond\n");
}

TEST_F(SessionWithLog, LogThatCannotBeWrittenIsReportedOnceAndTheConnectionGoesOn) {
  struct Case {
    std::string file;
    const char* reason;
  };
  // A log that cannot be opened, and one whose writes fail (a full disk).
  for (const Case& c : {Case{dir.Path, "Is a directory"}, Case{"/dev/full", "No space left on device"}}) {
    {
      std::lock_guard g(heard.m);
      heard.logFailures.clear();
    }
    ConnectOrFail(Logged(c.file, true));
    ASSERT_TRUE(board.Hello(0, 0, 0).ok);
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(board.Print("line\r\n").ok);
      std::this_thread::sleep_for(30ms);  // a few ticks: each would write
    }
    ASSERT_EQ(Failures(), 1u) << c.file;
    EXPECT_EQ(heard.logFailures[0], "Log " + c.file + " not written: " + c.reason);
    EXPECT_TRUE(heard.HasMessage("Log " + c.file + " not written: " + c.reason));
    auto hello = board.Hello(1, 2, 3);
    EXPECT_TRUE(hello.ok) << Mismatches(hello);
    EXPECT_TRUE(session.Connected());
    EXPECT_EQ(session.Disconnect(), "");
  }
}

TEST_F(SessionWithLog, ARotationThatFailsIsSaidOnceAndTheLinesGoOnIntoTheLog) {
  const std::string path = dir / "board.log";
  // A directory where the rotated file would go: the rename fails, as in a
  // directory the service may not write.
  ASSERT_EQ(mkdir((path + ".1").c_str(), 0700), 0);
  testimg::WriteFile(path + ".1/kept", "x");
  ConnectOptions o = Logged(path, false);
  o.LogRotate = {64, std::chrono::seconds(0), 1};
  ConnectOrFail(o);
  ASSERT_TRUE(board.Hello(0, 0, 0).ok);
  std::string expected;
  for (int i = 0; i < 8; ++i) {
    const std::string text = "line " + std::to_string(i) + " of the board's output";
    ASSERT_TRUE(board.Print(text + "\r\n").ok);
    expected += text + "\n";
    std::this_thread::sleep_for(30ms);  // a few ticks: each would rotate
  }
  EXPECT_TRUE(WaitFor([&] { return testimg::ReadFile(path) == expected; })) << testimg::ReadFile(path);
  EXPECT_EQ(heard.MessageCount("Log " + path + " not rotated: Is a directory; it is written on as it is"), 1);
  EXPECT_EQ(Failures(), 0u);
  EXPECT_TRUE(session.Connected());
  EXPECT_EQ(session.Disconnect(), "");
}

namespace {

// A process of another name that holds a device until killed; flock == true
// also takes the lock that remotevarlo and picocom take.
struct Holder {
  pid_t pid = -1;
  Holder(const char* name, const std::string& device, bool lock) {
    int ready[2];
    if (pipe(ready) != 0) return;
    const std::string path = device;
    pid = fork();
    if (pid == 0) {
      prctl(PR_SET_NAME, name);
      if (lock) {
        const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (fd < 0 || flock(fd, LOCK_EX | LOCK_NB) != 0) _exit(1);
      }
      if (write(ready[1], "x", 1) != 1) _exit(1);
      for (;;) pause();
    }
    char c;
    if (read(ready[0], &c, 1) != 1) pid = -1;
    close(ready[0]);
    close(ready[1]);
  }
  ~Holder() { Stop(); }
  void Stop() {
    if (pid <= 0) return;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    pid = -1;
  }
};

}  // namespace

TEST_F(SessionOverPty, BusyPortNamesTheProgramHoldingItsLockAndOpensOnceItIsGone) {
  Holder holder("holder-prog", line.SlavePath(), true);
  ASSERT_GT(holder.pid, 0);
  OpenResult r = session.Connect(Options());
  EXPECT_EQ(r.Failure, OpenFailure::Busy);
  EXPECT_NE(r.Reason.find(line.SlavePath() + " is busy: another program has it open, holder-prog (pid " +
                          std::to_string(holder.pid) + ")"),
            std::string::npos)
      << r.Reason;
  holder.Stop();
  ConnectOrFail(Options());
}

TEST(OpenErrors, BusyPortNamesTheOwnerOfALiveUucpLockFile) {
  testimg::ScratchDir dir;
  const std::string device = dir / "ttyFAKE0";
  testimg::WriteFile(device, "");
  Holder minicom("minicom", device, false);
  ASSERT_GT(minicom.pid, 0);
  Holder gone("gone", device, false);
  const int stale = gone.pid;
  gone.Stop();
  char ascii[16];
  std::snprintf(ascii, sizeof ascii, "%10d\n", minicom.pid);
  const int32_t binary = minicom.pid;
  struct Case {
    std::string content;
    std::string words;
  };
  for (const Case& c : {Case{ascii, "open, minicom (pid " + std::to_string(minicom.pid) + ")."},
                        Case{std::string(reinterpret_cast<const char*>(&binary), 4), "open, minicom (pid"},
                        Case{std::to_string(stale) + "\n", "another program has it open. Close it there first."}}) {
    testimg::WriteFile(dir / "LCK..ttyFAKE0", c.content);
    HolderSources sources;
    sources.LockDirs = {dir.Path};
    OpenResult r = DescribeOpenError(EBUSY, device, sources);
    EXPECT_EQ(r.Failure, OpenFailure::Busy);
    EXPECT_NE(r.Reason.find(c.words), std::string::npos) << r.Reason;
  }
}

TEST(SerialDevices, StableNameIsTheByIdLinkToTheSameDevice) {
  testimg::ScratchDir root;
  namespace fs = std::filesystem;
  const std::string dev = root / "dev", byId = dev + "/serial/by-id";
  fs::create_directories(byId);
  for (const char* n : {"ttyUSB0", "ttyUSB1", "ttyS0"}) testimg::WriteFile(dev + "/" + n, "");
  // Two interfaces of one adapter on ttyUSB1: always the same name of the two.
  fs::create_symlink("../../ttyUSB1", byId + "/usb-FTDI_Dual_B2-if01-port0");
  fs::create_symlink("../../ttyUSB1", byId + "/usb-FTDI_Dual_B2-if00-port0");
  fs::create_symlink("../../ttyUSB0", byId + "/usb-Prolific_PL2303-if00-port0");
  fs::create_symlink(dev + "/ttyUSB0", root / "board");  // a link of the user's own
  struct Case {
    std::string path, stable;
  };
  for (const Case& c : {Case{dev + "/ttyUSB1", byId + "/usb-FTDI_Dual_B2-if00-port0"},
                        Case{root / "board", byId + "/usb-Prolific_PL2303-if00-port0"},
                        Case{byId + "/usb-FTDI_Dual_B2-if01-port0", byId + "/usb-FTDI_Dual_B2-if01-port0"},
                        Case{dev + "/ttyS0", dev + "/ttyS0"},
                        Case{dev + "/ttyUSB7", dev + "/ttyUSB7"},
                        Case{"tcp://localhost:3001", "tcp://localhost:3001"}})
    EXPECT_EQ(StableDevicePath(c.path, byId), c.stable) << c.path;
  EXPECT_EQ(StableDevicePath(dev + "/ttyUSB1", root / "none"), dev + "/ttyUSB1");
}

namespace {

// A console line at the start of a row (a long one runs on into the next).
bool ScreenHasLine(const ScreenSnapshot& s, const std::string& text) {
  std::string all;
  for (size_t i = 0; i < s.Cells.size(); i += 2) all += static_cast<char>(s.Cells[i]);
  for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1))
    if (at % 80 == 0) return true;
  return false;
}

// A USB adapter that is unplugged and plugged in again, played with
// pseudo-terminals behind links in a scratch directory: the device node
// (ttyUSB0) and the stable by-id name that points to it.
class SessionReplug : public SessionOverPty {
 protected:
  void SetUp() override {
    SessionOverPty::SetUp();
    std::filesystem::create_directories(byId);
    session.SetByIdDir(byId);
  }

  void Plug(const std::string& node, bool withById) {
    std::filesystem::create_symlink(line.SlavePath(), root / node);
    if (withById) std::filesystem::create_symlink("../" + node, byId + "/" + kAdapter);
  }

  // The links go, and the board's end of the line closes: the host's port hangs up.
  void Unplug() {
    for (const auto& entry : std::filesystem::directory_iterator(root.Path))
      if (entry.is_symlink()) std::filesystem::remove(entry.path());
    std::filesystem::remove(byId + "/" + kAdapter);
    line = boardsim::BoardLine::CreatePty();
  }

  ConnectOptions Via(const std::string& node) {
    ConnectOptions o = Options();
    o.Device = root / node;
    return o;
  }

  std::chrono::milliseconds CpuOfConnectionThread(std::chrono::milliseconds span) {
    return CpuOfSessionThread(session, span);
  }

  static constexpr const char* kAdapter = "usb-FTDI_FT232R_USB_UART_A1B2C3-if00-port0";
  testimg::ScratchDir root;
  const std::string byId = root / "by-id";
};

struct Comeback {
  const char* name;
  bool withById;        // the adapter has a by-id name
  const char* backAs;   // the node it comes back as
};

class ReplugCases : public SessionReplug, public ::testing::WithParamInterface<Comeback> {};

}  // namespace

TEST_P(ReplugCases, UnpluggedPortIsOpenedAgainAndTheCycleGoesOnWithScreenAndKeys) {
  const Comeback& c = GetParam();
  Plug("ttyUSB0", c.withById);
  ConnectOrFail(Via("ttyUSB0"));
  const std::string reopened = c.withById ? byId + "/" + kAdapter : root / "ttyUSB0";
  ASSERT_TRUE(board.Hello(0, 0, 0).ok);
  ASSERT_TRUE(board.Video(0x0200, 0, 0, 0x0A00).ok);
  ASSERT_TRUE(board.Print("Booting").ok);
  session.Keys().KeyDown(0x1E, false, false);  // A, typed before the port goes
  session.Keys().KeyUp(0x1E, false);

  Unplug();
  ASSERT_TRUE(WaitFor([&] { return heard.HasStatus("Port lost"); }));
  EXPECT_TRUE(session.Connected());
  EXPECT_TRUE(session.PortLost());
  const std::string lost = "Port lost: " + reopened + " - waiting for it to come back";
  EXPECT_TRUE(WaitFor([&] { return heard.HasMessage(lost); })) << lost;
  session.Keys().KeyDown(0x30, false, false);  // B, typed while it is away
  session.Keys().KeyUp(0x30, false);
  std::this_thread::sleep_for(100ms);  // a few tries to open it find nothing

  Plug(c.backAs, c.withById);
  ASSERT_TRUE(WaitFor([&] { return heard.HasStatus("Port back"); }));
  EXPECT_FALSE(session.PortLost());
  EXPECT_TRUE(WaitFor([&] { return heard.HasMessage("Port back: " + reopened); }));
  EXPECT_TRUE(ScreenShows([&](const ScreenSnapshot& s) { return Row(s, 10) == "Booting"; }));
  EXPECT_FALSE(ScreenHasLine(screen, lost));
  // Both keys wait in the queue, in order; the board's next requests are served.
  auto first = board.Keyboard(0x0000);
  ASSERT_TRUE(first.ok) << Mismatches(first);
  EXPECT_EQ(first.replies.back().ax, 0x1E61);
  auto second = board.Keyboard(0x0000);
  ASSERT_TRUE(second.ok) << Mismatches(second);
  EXPECT_EQ(second.replies.back().ax, 0x3062);
  ASSERT_TRUE(board.Video(0x0200, 0, 0, 0x0A07).ok);
  EXPECT_TRUE(board.Print("!").ok);
  EXPECT_TRUE(ScreenShows([](const ScreenSnapshot& s) { return Row(s, 10) == "Booting!"; }));
  EXPECT_TRUE(heard.exceptions.empty());
  EXPECT_EQ(heard.Disconnects(), 0);
  EXPECT_EQ(session.Disconnect(), "");
}

INSTANTIATE_TEST_SUITE_P(Adapters, ReplugCases,
                         ::testing::Values(Comeback{"SameNode", false, "ttyUSB0"},
                                           Comeback{"RenumberedFoundByItsById", true, "ttyUSB1"}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(SessionReplug, ExchangeCutByTheUnplugIsAbandonedAndDisconnectEndsTheWait) {
  Plug("ttyUSB0", false);
  ConnectOrFail(Via("ttyUSB0"));
  boardsim::Result r;
  // A screen transfer: the host replies and then waits for the first block.
  ASSERT_TRUE(board.SendRequest(r, 0x7F, 0, 0, 0, 0));
  ASSERT_TRUE(board.ReceiveReply(r).has_value());
  Unplug();
  ASSERT_TRUE(WaitFor([&] { return heard.HasStatus("Port lost"); }));
  EXPECT_TRUE(session.Connected());
  // Waiting for the device wakes only for its ticks.
  auto used = CpuOfConnectionThread(300ms);
  EXPECT_LT(used.count(), 100) << used.count() << " ms of CPU in 300 ms";
  EXPECT_EQ(session.Disconnect(), "");
  EXPECT_FALSE(session.Connected());
  EXPECT_FALSE(session.PortLost());
  EXPECT_EQ(heard.Disconnects(), 1);
  EXPECT_TRUE(heard.exceptions.empty());
  // The device coming back now is left alone; a new connection takes it.
  Plug("ttyUSB0", false);
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(heard.HasStatus("Port back"));
  ConnectOrFail(Via("ttyUSB0"));
  EXPECT_TRUE(board.Hello(1, 2, 3).ok);
}

namespace {

// The board behind a ser2net on a loopback port, reached as tcp:// (raw) or
// rfc2217:// (telnet with the COM-PORT option).
class SessionOverSer2Net : public SessionOverPty, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    if (test_support::Ser2Net::Program().empty())
      GTEST_SKIP() << "ser2net is not installed (Debian package ser2net; make test installs it)";
    SessionOverPty::SetUp();
    server = std::make_unique<test_support::Ser2Net>(GetParam(), line.SlavePath(), "115200n81");
    ASSERT_TRUE(server->Start()) << server->Log();
  }
  std::string Url() const {
    return std::string(GetParam() ? "rfc2217" : "tcp") + "://localhost:" + std::to_string(server->Port());
  }
  std::unique_ptr<test_support::Ser2Net> server;
};

}  // namespace

TEST_P(SessionOverSer2Net, AServerRestartIsWaitedForAndTheCycleGoesOn) {
  ConnectOptions o = Options();
  o.Device = Url();
  ConnectOrFail(o);
  auto hello = board.Hello(0, 0, 0);
  ASSERT_TRUE(hello.ok) << Mismatches(hello);
  ASSERT_TRUE(board.Print("Up").ok);

  server->Stop();
  ASSERT_TRUE(WaitFor([&] { return heard.HasStatus("Port lost"); }));
  EXPECT_TRUE(session.Connected());
  session.Keys().KeyDown(0x1E, false, false);  // A, typed while the server is away
  session.Keys().KeyUp(0x1E, false);
  std::this_thread::sleep_for(100ms);  // tries to connect are refused meanwhile

  ASSERT_TRUE(server->Start()) << server->Log();
  ASSERT_TRUE(WaitFor([&] { return heard.HasStatus("Port back"); }));
  EXPECT_TRUE(heard.HasMessage("Port lost: " + Url() + " - waiting for it to come back"));
  EXPECT_TRUE(WaitFor([&] { return heard.HasMessage("Port back: " + Url()); }));
  EXPECT_TRUE(ScreenShows([&](const ScreenSnapshot& s) { return Row(s, 0) == "Up"; }));
  EXPECT_FALSE(ScreenHasLine(screen, "Port back: " + Url()));
  auto key = board.Keyboard(0x0000);
  ASSERT_TRUE(key.ok) << Mismatches(key);
  EXPECT_EQ(key.replies.back().ax, 0x1E61);
  hello = board.Hello(1, 2, 3);
  EXPECT_TRUE(hello.ok) << Mismatches(hello);
  EXPECT_TRUE(heard.exceptions.empty());
  EXPECT_EQ(session.Disconnect(), "");
}

TEST_P(SessionOverSer2Net, ABreakGoesOverRfc2217AndARawPortHasNone) {
  ConnectOptions o = Options();
  o.Device = Url();
  o.Terminal = true;
  ConnectOrFail(o);
  EXPECT_EQ(session.CanSendBreak(), GetParam());
  EXPECT_EQ(session.SendBreak(), GetParam());
  // The OS console comes through the server all the same.
  const std::string prompt = "board login: ";
  board.Line().Send(boardsim::Bytes(prompt.begin(), prompt.end()));
  EXPECT_TRUE(ScreenShows([&](const ScreenSnapshot& s) { return Row(s, 0) == "board login:"; }));
  EXPECT_EQ(session.Disconnect(), "");
}

INSTANTIATE_TEST_SUITE_P(Schemes, SessionOverSer2Net, ::testing::Bool(),
                         [](const auto& p) { return std::string(p.param ? "Rfc2217" : "Tcp"); });

namespace {

// A loopback server that takes connections into its listen queue and never
// answers them: a TLS handshake with it never ends.
struct SilentServer {
  explicit SilentServer(int port = 0) {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    socklen_t len = sizeof a;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 4) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      close(fd);
      fd = -1;
    }
    Port = ntohs(a.sin_port);
  }
  ~SilentServer() {
    if (fd >= 0) close(fd);
  }
  int fd = -1;
  int Port = 0;
};

// How long the front end waits for a disconnect.
std::chrono::milliseconds TimeToDisconnect(Session& session) {
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(session.Disconnect(), "");
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
}

}  // namespace

TEST_F(SessionOverPty, AConnectThatGetsNoAnswerLeavesTheLoopFreeAndDisconnectEndsIt) {
  SilentServer server;
  ASSERT_GE(server.fd, 0);
  ConnectOptions o = Options();
  o.Device = "tls://127.0.0.1:" + std::to_string(server.Port);
  auto pending = std::async(std::launch::async, [&] { return session.Connect(o); });
  std::this_thread::sleep_for(300ms);
  // The connection thread answers meanwhile.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(session.Call([] { return 7; }), 7);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 100ms);
  const auto waited = TimeToDisconnect(session);
  EXPECT_LT(waited.count(), 100);
  OpenResult r = pending.get();
  EXPECT_EQ(r.Failure, OpenFailure::Cancelled) << r.Reason;
  EXPECT_FALSE(session.Connected());
  // The session is as new: the board's own line connects.
  ConnectOrFail(Options());
  EXPECT_TRUE(board.Hello(1, 2, 3).ok);
}

TEST_F(SessionOverPty, DisconnectIsAnsweredAtOnceWhileALostTlsPortIsBeingReached) {
  if (test_support::Ser2Net::Program().empty()) GTEST_SKIP() << "ser2net is not installed";
  test_support::TestPki pki;
  ASSERT_TRUE(pki.Ok());
  auto server = std::make_unique<test_support::Ser2Net>(
      "ssl(key=" + pki.Key("server") + ",cert=" + pki.Pem("server") + "),", line.SlavePath(), "115200n81");
  ASSERT_TRUE(server->Start()) << server->Log();
  const int port = server->Port();
  ConnectOptions o = Options();
  o.Device = "tls://localhost:" + std::to_string(port);
  o.Tls.Ca = pki.Pem("ca");
  ConnectOrFail(o);
  ASSERT_TRUE(board.Hello(0, 0, 0).ok);
  server.reset();
  // The address answers no more: every try to reach it hangs in its handshake.
  SilentServer silent(port);
  ASSERT_GE(silent.fd, 0);
  ASSERT_TRUE(WaitFor([&] { return heard.HasStatus("Port lost"); }));
  std::this_thread::sleep_for(700ms);  // a try to reopen it is under way
  EXPECT_TRUE(session.PortLost());
  const auto waited = TimeToDisconnect(session);
  EXPECT_LT(waited.count(), 100);
  EXPECT_FALSE(session.Connected());
  EXPECT_EQ(heard.Disconnects(), 1);
}

// The server restarted while a floppy read crosses it: the exchange cut short
// is abandoned, the server is waited for, and the board's next read gets the
// image's sectors.
TEST_F(SessionWithFloppy, AServerRestartedInTheMiddleOfAFloppyReadIsWaitedForAndTheReadServedAgain) {
  if (test_support::Ser2Net::Program().empty()) GTEST_SKIP() << "ser2net is not installed";
  auto server = std::make_unique<test_support::Ser2Net>(true, line.SlavePath(), "115200n81");
  ASSERT_TRUE(server->Start()) << server->Log();
  ConnectOptions o = Options(true, true, true, image);
  o.Device = "rfc2217://127.0.0.1:" + std::to_string(server->Port());
  ConnectOrFail(o);
  ASSERT_TRUE(board.Hello(0, 0, 0).ok);
  boardsim::Result r;
  ASSERT_TRUE(board.SendRequest(r, 0x13, 0x0212, 0, 0x0001, 0x0000));  // a whole track
  ASSERT_TRUE(board.ReceiveReply(r).has_value());
  EXPECT_EQ(line.ReadBytes(boardsim::kBlockSize, 2000).size(), boardsim::kBlockSize);
  // The first block is in; the server goes before the board acknowledges it.
  server->Stop();
  ASSERT_TRUE(WaitFor([&] { return heard.HasStatus("Port lost"); }));
  line.Drain(50);
  ASSERT_TRUE(server->Start()) << server->Log();
  ASSERT_TRUE(WaitFor([&] { return heard.HasStatus("Port back"); }));
  auto again = board.DiskRead(0, 0, 1, 18);
  ASSERT_TRUE(again.ok) << Mismatches(again);
  EXPECT_EQ(std::string(again.data.begin(), again.data.begin() + 512), Sector(0));
  EXPECT_EQ(std::string(again.data.end() - 512, again.data.end()), Sector(17));
  EXPECT_TRUE(heard.exceptions.empty());
  EXPECT_EQ(session.Disconnect(), "");
  EXPECT_TRUE(Released());
}

// The session's counters against what the board did over its line: bytes
// both ways, sectors, keys, each kind of link fault, and a port that comes
// back; nothing is reset by the lost port or by a new connection.
TEST_F(SessionReplug, CountersFollowWhatTheBoardDidAndOutliveALostPortAndTheConnection) {
  testimg::ScratchDir images;
  const std::string image = images / "floppy.img";
  testimg::MakeFat(image, "", 1440);
  Plug("ttyUSB0", false);
  ConnectOptions o = Via("ttyUSB0");
  o.EnaFloppy = true;
  o.FloppyFile = image;
  ConnectOrFail(o);
  ASSERT_TRUE(board.Hello(0, 0, 0).ok);
  auto read = board.DiskRead(0, 0, 1, 3);
  ASSERT_TRUE(read.ok) << Mismatches(read);
  auto write = board.DiskWrite(79, 1, 17, Pattern(1024, 5));
  ASSERT_TRUE(write.ok) << Mismatches(write);
  // A key looked at (AH 01h) is not sent yet; the read (AH 00h) takes it.
  session.Keys().KeyDown(0x1E, false, false);
  session.Keys().KeyUp(0x1E, false);
  ASSERT_TRUE(board.Keyboard(0x0100).ok);
  EXPECT_EQ(session.Counters().KeysSent, 0u);
  auto key = board.Keyboard(0x0000);
  ASSERT_TRUE(key.ok && key.replies.back().ax == 0x1E61) << Mismatches(key);

  SessionCounters c = session.Counters();
  EXPECT_EQ(c.FloppySectorsRead, 3u);
  EXPECT_EQ(c.FloppySectorsWritten, 2u);
  EXPECT_EQ(c.KeysSent, 1u);
  std::map<std::string, uint64_t> faults = {{"checksum", 0}, {"nak", 0}, {"timeout", 0}, {"framing", 0}};
  EXPECT_EQ(c.LinkErrors, faults);

  // One exchange of each fault, each counted as its own kind once.
  struct FaultCase {
    const char* kind;
    boardsim::Fault fault;
  };
  const std::vector<FaultCase> table = {
      {"framing", {.garbageBefore = 5}},
      {"checksum", {.corruptTries = 1}},
      {"nak", {.nakReplies = 1}},
      {"timeout", {.dropBytes = 4}},
  };
  for (const FaultCase& f : table) {
    if (f.fault.dropBytes > 0) {
      boardsim::Result r;
      board.SendRequest(r, 0x0B, 1, 2, 3, 4, f.fault);
      board.ExpectSilence(r, 400);  // abandoned after 20 ticks of 10 ms
      EXPECT_TRUE(r.ok) << Mismatches(r);
    } else {
      auto r = board.Hello(1, 2, 3, f.fault);
      EXPECT_TRUE(r.ok) << f.kind << ": " << Mismatches(r);
    }
    ++faults[f.kind];
    EXPECT_TRUE(WaitFor([&] { return session.Counters().LinkErrors == faults; })) << f.kind;
  }

  // The OS console: a key press, a paste and typed bytes, one key a character.
  session.SetTerminalMode(true);
  ASSERT_TRUE(WaitFor([&] { return session.Mode() == ConsoleMode::Terminal; }));
  session.SendTerminalKey(video::TermKey::Up);
  session.PasteTerminal("h\xC3\xA9llo");
  session.SendTerminalBytes("ls\r");
  EXPECT_TRUE(WaitFor([&] { return session.Counters().KeysSent == 1u + 1 + 5 + 3; }));
  session.SetTerminalMode(false);

  // Every byte either way, as the board's end of the line counted it.
  auto bytesMatch = [&](uint64_t in0, uint64_t out0) {
    return WaitFor([&] {
      line.Drain(10);
      c = session.Counters();
      return c.BytesIn == in0 + line.BytesSent() && c.BytesOut == out0 + line.BytesReceived();
    });
  };
  EXPECT_TRUE(bytesMatch(0, 0)) << c.BytesIn << " " << line.BytesSent() << " " << c.BytesOut << " " << line.BytesReceived();
  EXPECT_EQ(c.PortReopens, 0u);

  // The port goes and comes back (a new line, counting afresh): one reopen,
  // and the counts go on from where they were.
  const SessionCounters before = c;
  Unplug();
  ASSERT_TRUE(WaitFor([&] { return session.PortLost(); }));
  Plug("ttyUSB0", false);
  ASSERT_TRUE(WaitFor([&] { return session.Counters().PortReopens == 1u; }));
  ASSERT_TRUE(board.Hello(0, 0, 0).ok);
  EXPECT_TRUE(bytesMatch(before.BytesIn, before.BytesOut));
  EXPECT_EQ(session.Counters().LinkErrors, faults);

  // A new connection goes on counting too.
  const SessionCounters last = session.Counters();
  EXPECT_EQ(session.Disconnect(), "");
  ConnectOrFail(o);
  c = session.Counters();
  EXPECT_EQ(c.PortReopens, 1u);
  EXPECT_EQ(c.FloppySectorsRead, 3u);
  EXPECT_EQ(c.FloppySectorsWritten, 2u);
  EXPECT_EQ(c.KeysSent, last.KeysSent);
  EXPECT_EQ(c.BytesIn, last.BytesIn);
  EXPECT_EQ(c.LinkErrors, faults);
  EXPECT_TRUE(heard.exceptions.empty());
}

// The serial component on real pseudo-terminals: the board's end is a
// BoardLine, the component opens the other end.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "BoardSim.h"
#include "Comm.h"
#include "EventLoop.h"
#include "SerialPlatform.h"

using namespace varlo;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

class CommTest : public ::testing::Test {
 protected:
  void SetUp() override {
    comm.SetDeviceName(line.SlavePath());
    comm.SetDispatcher(loop.Dispatcher());
  }

  // Waits until the driver holds n received bytes.
  void WaitQueued(int n) {
    auto until = Clock::now() + 5s;
    while (comm.InQueCount() < n && Clock::now() < until) std::this_thread::sleep_for(2ms);
    ASSERT_EQ(comm.InQueCount(), n);
  }

  // Pumps the loop until pred holds (or 5 s have passed).
  template <typename Pred>
  bool PumpUntil(Pred pred) {
    auto until = Clock::now() + 5s;
    while (!pred() && Clock::now() < until) loop.WaitMessage(20ms);
    return pred();
  }

  serial::LineSettings TtyLine() {
    serial::LineSettings s;
    EXPECT_EQ(serial::ReadLine(comm.Handle(), s), 0);
    return s;
  }

  boardsim::BoardLine line = boardsim::BoardLine::CreatePty();
  EventLoop loop;
  TComm comm;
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

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

// The serial component's event threads running in this process.
size_t EventThreads() {
  size_t n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(entry.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name == kEventThreadName) ++n;
  }
  return n;
}

}  // namespace

TEST(CommNames, DeviceNamesMapToLinuxDevices) {
  struct Case {
    const char* name;
    const char* path;
  } cases[] = {{"COM1", "/dev/ttyS0"}, {"Com2", "/dev/ttyS1"}, {"com3", "/dev/ttyS2"}, {"COM4", "/dev/ttyS3"},
               {"COM5", "COM5"},       {"/dev/ttyUSB0", "/dev/ttyUSB0"}, {"/dev/pts/7", "/dev/pts/7"}};
  for (auto& c : cases) EXPECT_EQ(TThreadComm::DevicePath(c.name), c.path) << c.name;
}

TEST(CommNames, InitialPropertiesAndMessages) {
  TComm comm;
  EXPECT_EQ(comm.DeviceName(), "Com2");
  EXPECT_EQ(comm.ReadTimeout(), 1000);
  EXPECT_EQ(comm.WriteTimeout(), 1000);
  EXPECT_EQ(comm.ReadBufSize(), 4096);
  EXPECT_EQ(comm.WriteBufSize(), 2048);
  EXPECT_EQ(comm.SuspendTime(), 5u);
  EXPECT_EQ(comm.MonitorEvents(), kAllCommEvents);
  EXPECT_EQ(comm.BaudRate(), br9600);
  EXPECT_EQ(comm.Parity(), paNone);
  EXPECT_EQ(comm.StopBits(), sb10);
  EXPECT_EQ(comm.DataBits(), da8);
  EXPECT_TRUE(comm.Options().Empty());
  EXPECT_EQ(comm.FlowControl(), fcDefault);
  EXPECT_EQ(comm.UserBaud(), 0);
  EXPECT_EQ(comm.EventChars().XOnChar(), 17);
  EXPECT_EQ(comm.EventChars().XOffChar(), 19);
  EXPECT_EQ(comm.EventChars().EvtChar(), 0);
  EXPECT_EQ(BaudRateValue(br256000), 256000u);
  EXPECT_EQ(BaudRateValue(br230400), 230400u);
  EXPECT_EQ(std::string(Exception(kMsgPortNotOpen, -1).what()), "Port not open (Error: -1)");
  EXPECT_EQ(std::string(Exception(kMsgEscapeFailure, 25).what()), "EscapeCommFunction failure (Error: 25)");
}

TEST(CommClosed, EveryOperationGivesItsClosedResult) {
  TComm comm;
  uint8_t buf[8] = {};
  EXPECT_EQ(comm.Read(buf, sizeof buf), -1);
  EXPECT_EQ(comm.ReadWaiting(buf, sizeof buf), -1);
  EXPECT_EQ(comm.Write(buf, sizeof buf), -1);
  EXPECT_EQ(comm.InQueCount(), -1);
  EXPECT_EQ(comm.OutQueCount(), -1);
  EXPECT_FALSE(comm.Enabled());
  for (int sel = 0; sel <= 5; ++sel) {
    EXPECT_FALSE(comm.GetModemState(sel));
    EXPECT_FALSE(comm.GetComState(sel));
  }
  comm.PurgeIn();
  comm.PurgeOut();
  comm.Close();
  comm.CheckOpen();
  EXPECT_EQ(Raised([&] { comm.SetRTSState(true); }), "Port not open (Error: -1)");
  EXPECT_EQ(Raised([&] { comm.SetDTRState(false); }), "Port not open (Error: -1)");
  EXPECT_EQ(Raised([&] { comm.SetBREAKState(true); }), "Port not open (Error: -1)");
  EXPECT_EQ(Raised([&] { comm.SetXONState(true); }), "Port not open (Error: -1)");
  EXPECT_EQ(Raised([&] { comm.EscapeComm(SETRTS); }), "Port not open (Error: -1)");
}

TEST(CommClosed, MissingDeviceLeavesThePortClosedWithItsReason) {
  TComm comm;
  comm.SetDeviceName("/dev/no-such-serial-port");
  EXPECT_NO_THROW(comm.Open());
  EXPECT_FALSE(comm.Enabled());
  EXPECT_EQ(comm.LastOpenError(), ENOENT);
  EXPECT_NE(comm.LastOpenErrorText().find("/dev/no-such-serial-port"), std::string::npos);
  uint8_t b;
  EXPECT_EQ(comm.Read(&b, 1), -1);
  EXPECT_EQ(Raised([&] { comm.SetRTSState(true); }), "Port not open (Error: -1)");
}

TEST(CommClosed, AFileThatIsNoTerminalIsRefused) {
  TComm comm;
  comm.SetDeviceName("/dev/null");
  EXPECT_NO_THROW(comm.Open());
  EXPECT_FALSE(comm.Enabled());
  EXPECT_EQ(comm.LastOpenError(), ENOTTY);
}

TEST_F(CommTest, OpensAndClosesAgainAndAgain) {
  for (int i = 0; i < 5; ++i) {
    comm.Open();
    ASSERT_TRUE(comm.Enabled()) << comm.LastOpenErrorText();
    EXPECT_GE(comm.Handle(), 0);
    EXPECT_EQ(comm.LastOpenError(), 0);
    comm.Close();
    EXPECT_FALSE(comm.Enabled());
    EXPECT_EQ(comm.Handle(), -1);
  }
}

TEST_F(CommTest, SecondOpenRaisesAndTheFirstKeepsWorking) {
  comm.Open();
  ASSERT_TRUE(comm.Enabled());
  try {
    comm.Open();
    FAIL() << "second Open did not raise";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Port already assigned (open) (Error: -1)");
    EXPECT_EQ(e.Code(), -1);
  }
  EXPECT_EQ(Raised([&] { comm.CheckOpen(); }), "Port already assigned (open) (Error: -1)");
  EXPECT_EQ(comm.Write("abc", 3), 3);
  EXPECT_EQ(line.ReadBytes(3, 2000), (boardsim::Bytes{'a', 'b', 'c'}));
  line.Send({1, 2});
  WaitQueued(2);
  uint8_t buf[4];
  EXPECT_EQ(comm.Read(buf, 4), 2);
}

TEST_F(CommTest, ASecondComponentFindsThePortBusy) {
  comm.Open();
  ASSERT_TRUE(comm.Enabled());
  TComm other;
  other.SetDeviceName(line.SlavePath());
  EXPECT_NO_THROW(other.Open());
  EXPECT_FALSE(other.Enabled());
  EXPECT_EQ(other.LastOpenError(), EBUSY);
  comm.Close();
  other.Open();
  EXPECT_TRUE(other.Enabled());
}

TEST_F(CommTest, ReadReturnsAtOnceWithWhatIsQueued) {
  comm.Open();
  uint8_t buf[100];
  EXPECT_EQ(comm.Read(buf, 0), 0);
  line.Send({1, 2, 3, 4, 5, 6, 7});
  WaitQueued(7);
  auto start = Clock::now();
  EXPECT_EQ(comm.Read(buf, 100), 7);
  EXPECT_LT(Seconds(start), 0.5);
  EXPECT_EQ(buf[6], 7);
}

TEST_F(CommTest, ReadWaitingTakesWhatIsQueuedAndNeverWaits) {
  comm.Open();
  uint8_t buf[4];
  auto start = Clock::now();
  EXPECT_EQ(comm.ReadWaiting(buf, sizeof buf), 0);
  EXPECT_LT(Seconds(start), 0.5);
  line.Send({1, 2, 3, 4, 5, 6});
  WaitQueued(6);
  EXPECT_EQ(comm.ReadWaiting(buf, sizeof buf), 4);
  EXPECT_EQ(comm.ReadWaiting(buf, sizeof buf), 2);
  EXPECT_EQ(buf[1], 6);
  EXPECT_EQ(comm.ReadWaiting(buf, 0), 0);
}

TEST_F(CommTest, ReadOfAnEmptyQueueWaitsOneSecond) {
  comm.Open();
  uint8_t buf[10];
  auto start = Clock::now();
  EXPECT_EQ(comm.Read(buf, 10), 0);
  double waited = Seconds(start);
  EXPECT_GT(waited, 0.9);
  EXPECT_LT(waited, 3.0);

  // Bytes arriving during the wait are collected until the second is over.
  std::thread late([&] {
    std::this_thread::sleep_for(200ms);
    line.Send({9, 8, 7});
  });
  start = Clock::now();
  EXPECT_EQ(comm.Read(buf, 10), 3);
  waited = Seconds(start);
  late.join();
  EXPECT_GT(waited, 0.9);
  EXPECT_LT(waited, 3.0);
  EXPECT_EQ(buf[2], 7);
}

TEST_F(CommTest, A516ByteBlockAt115200IsWrittenWhole) {
  comm.SetBaudRate(br115200);
  comm.Open();
  std::vector<uint8_t> block(516);
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i);
  EXPECT_EQ(comm.Write(block.data(), 516), 516);
  EXPECT_EQ(line.ReadBytes(516, 2000), block);
  EXPECT_GE(comm.CommTimeouts().WriteTotalTimeoutMultiplier, 1u);
  EXPECT_EQ(comm.CommTimeouts().ReadTotalTimeoutConstant, 1000u);
}

TEST_F(CommTest, WriteReportsAShortCountWhenTheLineStalls) {
  comm.Open();
  // The board reads nothing: the pseudo-terminal's buffer fills up.
  std::vector<uint8_t> chunk(64, 0x41);
  int32_t last = 64;
  for (int i = 0; i < 65536 && last == 64; ++i) last = comm.Write(chunk.data(), 64);
  EXPECT_GE(last, 0);
  EXPECT_LT(last, 64);
}

TEST_F(CommTest, LineSettingsReachTheDriver) {
  comm.SetBaudRate(br115200);
  comm.SetFlowControl(fcNone);
  comm.Open();
  EXPECT_EQ(comm.Dcb().BaudRate, 115200u);
  EXPECT_EQ(TtyLine().baud, 115200u);
  EXPECT_EQ(TtyLine().flow, serial::Flow::None);

  struct Case {
    const char* what;
    std::function<void()> set;
    std::function<void(const TDcb&, const serial::LineSettings&)> check;
  } cases[] = {
      // A pseudo-terminal keeps 8 bits without parity whatever it is told;
      // those settings are checked in the applied line settings only.
      {"odd parity", [&] { comm.SetParity(paOdd); },
       [](const TDcb& d, const serial::LineSettings&) { EXPECT_EQ(d.Parity, 1); }},
      {"even parity", [&] { comm.SetParity(paEven); },
       [](const TDcb& d, const serial::LineSettings&) { EXPECT_EQ(d.Parity, 2); }},
      {"mark parity", [&] { comm.SetParity(paMark); },
       [](const TDcb& d, const serial::LineSettings&) { EXPECT_EQ(d.Parity, 3); }},
      {"space parity", [&] { comm.SetParity(paSpace); },
       [](const TDcb& d, const serial::LineSettings&) { EXPECT_EQ(d.Parity, 4); }},
      {"two stop bits", [&] { comm.SetStopBits(sb20); },
       [](const TDcb& d, const serial::LineSettings& s) { EXPECT_EQ(d.StopBits, 2); EXPECT_EQ(s.stopBits, 2); }},
      {"one and a half", [&] { comm.SetStopBits(sb15); },
       [](const TDcb& d, const serial::LineSettings& s) { EXPECT_EQ(d.StopBits, 1); EXPECT_EQ(s.stopBits, 2); }},
      {"five data bits", [&] { comm.SetDataBits(da5); },
       [](const TDcb& d, const serial::LineSettings&) { EXPECT_EQ(d.ByteSize, 5); }},
      {"seven data bits", [&] { comm.SetDataBits(da7); },
       [](const TDcb& d, const serial::LineSettings&) { EXPECT_EQ(d.ByteSize, 7); }},
      {"921600", [&] { comm.SetBaudRate(br921600); },
       [](const TDcb& d, const serial::LineSettings& s) { EXPECT_EQ(d.BaudRate, 921600u); EXPECT_EQ(s.baud, 921600u); }},
      {"user rate", [&] { comm.SetUserBaud(250000); },
       [&](const TDcb& d, const serial::LineSettings& s) {
         EXPECT_EQ(comm.BaudRate(), brUSER);
         EXPECT_EQ(d.BaudRate, 250000u);
         EXPECT_EQ(s.baud, 250000u);
       }},
      {"9600 after the user rate", [&] { comm.SetBaudRate(br9600); },
       [](const TDcb& d, const serial::LineSettings& s) { EXPECT_EQ(d.BaudRate, 9600u); EXPECT_EQ(s.baud, 9600u); }},
      {"same user rate again", [&] { comm.SetUserBaud(250000); },
       [&](const TDcb& d, const serial::LineSettings& s) {
         EXPECT_EQ(comm.BaudRate(), br9600);
         EXPECT_EQ(d.BaudRate, 9600u);
         EXPECT_EQ(s.baud, 9600u);
       }},
      {"parity check", [&] { comm.SetOptions(TCommOptions{coParityCheck}); },
       [](const TDcb& d, const serial::LineSettings& s) { EXPECT_TRUE(d.fParity); EXPECT_TRUE(s.parityCheck); }},
      {"CTS flow", [&] { comm.SetFlowControl(fcCTS); },
       [](const TDcb&, const serial::LineSettings& s) { EXPECT_EQ(s.flow, serial::Flow::Hardware); }},
      {"software flow", [&] { comm.SetFlowControl(fcSoftware); },
       [](const TDcb&, const serial::LineSettings& s) { EXPECT_EQ(s.flow, serial::Flow::Software); }},
      {"XON character", [&] { comm.EventChars().SetXOnChar(0x11); },  // same value: applied again
       [](const TDcb& d, const serial::LineSettings& s) { EXPECT_EQ(d.XonChar, 0x11); EXPECT_EQ(s.xonChar, 0x11); }},
      {"XOFF character", [&] { comm.EventChars().SetXOffChar(0x14); },
       [](const TDcb& d, const serial::LineSettings& s) { EXPECT_EQ(d.XoffChar, 0x14); EXPECT_EQ(s.xoffChar, 0x14); }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.set();
    c.check(comm.Dcb(), TtyLine());
  }
}

TEST_F(CommTest, RefusedSettingsRaiseAndKeepTheDriversSettings) {
  comm.Open();
  const uint8_t before = TtyLine().dataBits;
  try {
    comm.SetDataBits(da4);
    FAIL() << "4 data bits accepted";
  } catch (const Exception& e) {
    EXPECT_EQ(std::string(e.what()), "Error updating DataControlBlock (Error: " + std::to_string(EINVAL) + ")");
  }
  EXPECT_EQ(comm.DataBits(), da4);  // the property keeps its new value
  EXPECT_EQ(TtyLine().dataBits, before);
  EXPECT_EQ(comm.Dcb().ByteSize, 8);  // the driver keeps what it had
  EXPECT_EQ(Raised([&] { comm.SetFlowControl(fcDTR); }),
            "Error updating DataControlBlock (Error: " + std::to_string(EINVAL) + ")");
}

TEST_F(CommTest, SettingsMadeWhileClosedApplyAtOpen) {
  comm.SetBaudRate(br57600);
  comm.SetParity(paEven);
  comm.EventChars().SetEvtChar('\n');
  comm.EventChars().SetXOnChar(0x12);
  EXPECT_EQ(comm.Dcb().BaudRate, 0u);  // nothing applied while closed
  comm.Open();
  EXPECT_EQ(TtyLine().baud, 57600u);
  EXPECT_EQ(comm.Dcb().Parity, 2);
  EXPECT_EQ(TtyLine().xonChar, 0x12);
  EXPECT_EQ(comm.Dcb().EvtChar, '\n');

  // Copied characters reach the port only with the next update.
  TCommEventChars other(nullptr);
  other.SetXOnChar(0x01);
  comm.EventChars().Assign(other);
  EXPECT_EQ(comm.EventChars().XOnChar(), 0x01);
  EXPECT_EQ(TtyLine().xonChar, 0x12);
  comm.SetParity(paNone);
  EXPECT_EQ(TtyLine().xonChar, 0x01);
}

TEST_F(CommTest, SettersThatActOnlyWhileClosedIgnoreChangesWhileOpen) {
  comm.Open();
  comm.SetDeviceName("COM1");
  comm.SetMonitorEvents(TCommEvents{evRxChar});
  comm.SetReadBufSize(100);
  comm.SetWriteBufSize(200);
  comm.SetSuspendTime(9);
  comm.Close();
  EXPECT_EQ(comm.DeviceName(), line.SlavePath());
  EXPECT_EQ(comm.MonitorEvents(), kAllCommEvents);
  EXPECT_EQ(comm.ReadBufSize(), 4096);
  EXPECT_EQ(comm.WriteBufSize(), 2048);
  EXPECT_EQ(comm.SuspendTime(), 5u);
  comm.SetReadBufSize(100);
  EXPECT_EQ(comm.ReadBufSize(), 100);
}

TEST_F(CommTest, ModemLinesFailOnAPseudoTerminal) {
  comm.Open();
  EXPECT_EQ(Raised([&] { comm.SetDTRState(true); }).rfind("EscapeCommFunction failure (Error: ", 0), 0u);
  EXPECT_EQ(Raised([&] { comm.SetRTSState(true); }).rfind("EscapeCommFunction failure (Error: ", 0), 0u);
  EXPECT_EQ(Raised([&] { comm.EscapeComm(77); }), "EscapeCommFunction failure (Error: " + std::to_string(EINVAL) + ")");
  for (int sel = 0; sel <= 5; ++sel) EXPECT_FALSE(comm.GetModemState(sel)) << sel;
  EXPECT_FALSE(comm.GetComState(0));
}

TEST_F(CommTest, BreakStateEmptiesBothQueues) {
  comm.Open();
  line.Send({1, 2, 3, 4});
  WaitQueued(4);
  comm.SetBREAKState(true);
  comm.SetBREAKState(false);
  EXPECT_EQ(comm.InQueCount(), 0);
  line.Send({5});
  WaitQueued(1);
  comm.PurgeIn();
  EXPECT_EQ(comm.InQueCount(), 0);
}

TEST_F(CommTest, ReceivedBytesArriveThroughOnRxCharOnTheMainThread) {
  std::vector<uint8_t> got;
  std::vector<uint32_t> statuses;
  const auto mainThread = std::this_thread::get_id();
  comm.SetMonitorEvents(TCommEvents{evRxChar});
  comm.OnRxChar = [&](void* sender, uint32_t count) {
    EXPECT_EQ(sender, &comm);
    EXPECT_EQ(std::this_thread::get_id(), mainThread);
    EXPECT_GE(count, 1u);
    std::vector<uint8_t> buf(count);
    int32_t n = comm.Read(buf.data(), count);
    got.insert(got.end(), buf.begin(), buf.begin() + n);
  };
  comm.OnComStatEvent = [&](void*, uint32_t status, const TComStat&) { statuses.push_back(status); };
  comm.Open();
  line.Send({0x77, 0x0D, 0x00});
  EXPECT_TRUE(PumpUntil([&] { return got.size() >= 3; }));
  line.Send({0x55});
  EXPECT_TRUE(PumpUntil([&] { return got.size() >= 4; }));
  EXPECT_EQ(got, (std::vector<uint8_t>{0x77, 0x0D, 0x00, 0x55}));
  ASSERT_FALSE(statuses.empty());
  for (uint32_t s : statuses) EXPECT_EQ(s, EV_RXCHAR);
}

// With a watcher the loop's own wait takes the receive event: no event
// thread is started, and OnRxChar runs on the thread that pumps.
TEST_F(CommTest, WithAWatcherReceivedBytesArriveStraightFromTheLoopsWait) {
  std::vector<uint8_t> got;
  const auto mainThread = std::this_thread::get_id();
  comm.SetMonitorEvents(TCommEvents{evRxChar});
  comm.SetWatcher(loop.Watcher());
  comm.OnRxChar = [&](void* sender, uint32_t count) {
    EXPECT_EQ(sender, &comm);
    EXPECT_EQ(std::this_thread::get_id(), mainThread);
    EXPECT_GE(count, 1u);
    uint8_t buf[64];
    for (int32_t n; (n = comm.ReadWaiting(buf, sizeof buf)) > 0;) got.insert(got.end(), buf, buf + n);
  };
  comm.Open();
  EXPECT_EQ(EventThreads(), 0u);
  line.Send({0x77, 0x0D, 0x00});
  EXPECT_TRUE(PumpUntil([&] { return got.size() >= 3; }));
  line.Send({0x55});
  EXPECT_TRUE(PumpUntil([&] { return got.size() >= 4; }));
  EXPECT_EQ(got, (std::vector<uint8_t>{0x77, 0x0D, 0x00, 0x55}));
  // Closed and opened again, the port is watched anew; bytes sent while it
  // was closed are gone.
  comm.Close();
  line.Send({9});
  comm.Open();
  line.Send({0x66});
  EXPECT_TRUE(PumpUntil([&] { return got.size() >= 5; }));
  EXPECT_EQ(got.back(), 0x66);
  EXPECT_EQ(got.size(), 5u);
}

TEST_F(CommTest, WithAWatcherAHungUpLineNeitherSpinsNorBlocks) {
  int calls = 0;
  comm.SetMonitorEvents(TCommEvents{evRxChar});
  comm.SetWatcher(loop.Watcher());
  comm.OnRxChar = [&](void*, uint32_t) {
    uint8_t buf[64];
    while (comm.ReadWaiting(buf, sizeof buf) > 0) {
    }
    ++calls;
  };
  comm.Open();
  line = boardsim::BoardLine::CreatePty();  // the board's end of the old line goes away
  const std::clock_t cpuBefore = std::clock();
  auto until = Clock::now() + 500ms;
  while (Clock::now() < until) loop.WaitMessage(20ms);
  const double cpu = static_cast<double>(std::clock() - cpuBefore) / CLOCKS_PER_SEC;
  EXPECT_LT(cpu, 0.25);  // an idle wait, not a busy one
  EXPECT_TRUE(comm.HungUp());
  comm.Close();
  EXPECT_FALSE(comm.Enabled());
}

// Other monitored events still need the event thread: the watcher is not used.
TEST_F(CommTest, AWatcherServesReceiveEventsOnly) {
  int handOvers = 0;
  comm.SetMonitorEvents(TCommEvents{evRxChar, evTxEmpty});
  comm.SetWatcher(loop.Watcher());
  comm.OnComStatEvent = [&](void*, uint32_t, const TComStat&) { ++handOvers; };
  comm.Open();
  EXPECT_EQ(EventThreads(), 1u);
  line.Send({1});
  EXPECT_TRUE(PumpUntil([&] { return handOvers >= 1; }));
}

TEST_F(CommTest, BytesLeftUnreadAreNotReportedAgainAndAgain) {
  int handOvers = 0;
  comm.SetMonitorEvents(TCommEvents{evRxChar});
  comm.OnComStatEvent = [&](void*, uint32_t, const TComStat&) { ++handOvers; };
  comm.Open();
  line.Send({1, 2, 3, 4, 5});
  EXPECT_TRUE(PumpUntil([&] { return handOvers >= 1; }));
  auto until = Clock::now() + 300ms;
  while (Clock::now() < until) loop.WaitMessage(20ms);
  EXPECT_EQ(handOvers, 1);
  line.Send({6});  // new bytes are reported again
  EXPECT_TRUE(PumpUntil([&] { return handOvers >= 2; }));
}

TEST_F(CommTest, BytesSentWhileThePortIsClosedAreNotReceived) {
  std::vector<uint8_t> got;
  comm.OnRxChar = [&](void*, uint32_t count) {
    std::vector<uint8_t> buf(count);
    int32_t n = comm.Read(buf.data(), count);
    got.insert(got.end(), buf.begin(), buf.begin() + std::max(n, 0));
  };
  for (int round = 0; round < 2; ++round) {  // before the first Open, and between Close and Open
    SCOPED_TRACE(round);
    got.clear();
    line.Send({1, 2, 3});
    // Wait until the line holds them, looking through a descriptor of our own.
    int fd = ::open(line.SlavePath().c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    int queued = 0;
    auto until = Clock::now() + 5s;
    while ((ioctl(fd, FIONREAD, &queued) != 0 || queued < 3) && Clock::now() < until) std::this_thread::sleep_for(2ms);
    ::close(fd);
    ASSERT_EQ(queued, 3);
    comm.Open();
    ASSERT_TRUE(comm.Enabled());
    line.Send({4});
    EXPECT_TRUE(PumpUntil([&] { return !got.empty(); }));
    EXPECT_EQ(got, std::vector<uint8_t>{4});
    comm.Close();
  }
}

TEST_F(CommTest, BytesArrivingDuringAHandOverAreReportedAfterIt) {
  std::vector<uint8_t> got;
  bool first = true;
  comm.SetMonitorEvents(TCommEvents{evRxChar});
  comm.OnRxChar = [&](void*, uint32_t) {
    // Drains the queue as the link's receive event does ...
    for (int32_t n = comm.InQueCount(); n > 0; n = comm.InQueCount()) {
      std::vector<uint8_t> buf(static_cast<size_t>(n));
      int32_t r = comm.Read(buf.data(), static_cast<uint32_t>(n));
      if (r <= 0) break;
      got.insert(got.end(), buf.begin(), buf.begin() + r);
    }
    // ... and the tail of the frame lands just after its last look.
    if (first) {
      first = false;
      line.Send({2, 3});
      auto until = Clock::now() + 5s;
      while (comm.InQueCount() < 2 && Clock::now() < until) std::this_thread::sleep_for(1ms);
    }
  };
  comm.Open();
  line.Send({1});
  EXPECT_TRUE(PumpUntil([&] { return got.size() >= 3; }));
  EXPECT_EQ(got, (std::vector<uint8_t>{1, 2, 3}));
}

TEST_F(CommTest, HandlersRunInTheFixedOrderWithOneQueueSnapshot) {
  std::vector<std::string> calls;
  uint32_t rxCount = 0;
  comm.SetDispatcher(nullptr);  // hand-overs are made by the test itself
  comm.OnError = [&](void*, int32_t) { calls.push_back("error"); };
  comm.OnBreak = [&](void*) { calls.push_back("break"); };
  comm.OnRxChar = [&](void*, uint32_t count) {
    calls.push_back("rx");
    rxCount = count;
    comm.PurgeIn();  // later handlers still see the snapshot taken before
  };
  comm.OnTxEmpty = [&](void*) { calls.push_back("txempty"); };
  uint32_t seenStatus = 0;
  TComStat seenStat;
  comm.OnComStatEvent = [&](void*, uint32_t status, const TComStat& stat) {
    calls.push_back("comstat");
    seenStatus = status;
    seenStat = stat;
  };
  comm.Open();
  line.Send({1, 2, 3});
  WaitQueued(3);
  const uint32_t bits = EV_RXCHAR | EV_ERR | EV_BREAK | EV_TXEMPTY | EV_RING;
  comm.HandleCommEvent(nullptr, bits);
  EXPECT_EQ(calls, (std::vector<std::string>{"break", "error", "rx", "txempty", "comstat"}));
  EXPECT_EQ(rxCount, 3u);
  EXPECT_EQ(seenStatus, bits);  // bits without a handler are passed on unchanged
  EXPECT_EQ(seenStat.cbInQue, 3u);

  // EV_RXCHAR on an empty queue: no OnRxChar, but OnComStatEvent all the same.
  calls.clear();
  comm.HandleCommEvent(nullptr, EV_RXCHAR);
  EXPECT_EQ(calls, (std::vector<std::string>{"comstat"}));
}

TEST_F(CommTest, CloseWithAHandOverPendingCallsNothingAndDoesNotHang) {
  int calls = 0;
  comm.OnRxChar = [&](void*, uint32_t) { ++calls; };
  comm.OnComStatEvent = [&](void*, uint32_t, const TComStat&) { ++calls; };
  comm.Open();
  line.Send({1, 2, 3});
  // Wait until the event thread has posted its hand-over, without running it.
  std::this_thread::sleep_for(200ms);
  comm.Close();
  EXPECT_FALSE(comm.Enabled());
  while (loop.ProcessMessages() > 0) {
  }
  EXPECT_EQ(calls, 0);
  // The port opens again and delivers.
  comm.Open();
  ASSERT_TRUE(comm.Enabled());
  line.Send({4});
  EXPECT_TRUE(PumpUntil([&] { return calls > 0; }));
}

TEST_F(CommTest, CloseFromInsideAHandlerStopsTheRestOfTheHandOver) {
  int statCalls = 0;
  comm.OnRxChar = [&](void*, uint32_t) { comm.Close(); };
  comm.OnComStatEvent = [&](void*, uint32_t, const TComStat&) { ++statCalls; };
  comm.Open();
  line.Send({1});
  EXPECT_TRUE(PumpUntil([&] { return !comm.Enabled(); }));
  loop.ProcessMessages();
  EXPECT_EQ(statCalls, 0);
}

TEST_F(CommTest, AnExceptionFromAHandlerReachesThePumpAndEventsGoOn) {
  int calls = 0;
  comm.OnRxChar = [&](void*, uint32_t count) {
    std::vector<uint8_t> buf(count);
    comm.Read(buf.data(), count);
    if (++calls == 1) throw std::runtime_error("handler failed");
  };
  comm.Open();
  line.Send({1});
  bool thrown = false;
  auto until = Clock::now() + 5s;
  while (!thrown && Clock::now() < until) {
    try {
      loop.WaitMessage(20ms);
    } catch (const std::runtime_error&) {
      thrown = true;
    }
  }
  EXPECT_TRUE(thrown);
  line.Send({2});
  EXPECT_TRUE(PumpUntil([&] { return calls == 2; }));
}

TEST_F(CommTest, EventSetsThatReportNoReceivedByteDeliverNothingAndDoNotSpin) {
  // evRxFlag is never reported: unread bytes must not keep the thread busy.
  for (TCommEvents events : {TCommEvents{}, TCommEvents{evRxFlag}}) {
    SCOPED_TRACE(events.ToBits());
    int calls = 0;
    comm.SetMonitorEvents(events);
    comm.OnComStatEvent = [&](void*, uint32_t, const TComStat&) { ++calls; };
    comm.Open();
    line.Send({1, 2});
    WaitQueued(2);
    const std::clock_t cpuBefore = std::clock();
    auto until = Clock::now() + 500ms;
    while (Clock::now() < until) loop.WaitMessage(20ms);
    const double cpu = static_cast<double>(std::clock() - cpuBefore) / CLOCKS_PER_SEC;
    EXPECT_LT(cpu, 0.25);  // an idle wait, not a busy one
    EXPECT_EQ(calls, 0);
    comm.Close();
  }
}

TEST_F(CommTest, TxEmptyFollowsAWrite) {
  int txEmpty = 0;
  comm.SetMonitorEvents(TCommEvents{evTxEmpty});
  comm.OnTxEmpty = [&](void*) { ++txEmpty; };
  comm.Open();
  EXPECT_EQ(comm.Write("x", 1), 1);
  EXPECT_TRUE(PumpUntil([&] { return txEmpty >= 1; }));
}

TEST_F(CommTest, AHungUpLineNeitherSpinsNorBlocks) {
  int calls = 0;
  comm.OnRxChar = [&](void*, uint32_t count) {
    std::vector<uint8_t> buf(count);
    comm.Read(buf.data(), count);
    ++calls;
  };
  comm.Open();
  line = boardsim::BoardLine::CreatePty();  // the board's end of the old line goes away
  const std::clock_t cpuBefore = std::clock();
  auto until = Clock::now() + 500ms;
  while (Clock::now() < until) loop.WaitMessage(20ms);
  const double cpu = static_cast<double>(std::clock() - cpuBefore) / CLOCKS_PER_SEC;
  EXPECT_LT(cpu, 0.25);  // an idle wait, not a busy one
  uint8_t b;
  auto start = Clock::now();
  EXPECT_EQ(comm.Read(&b, 1), 0);
  EXPECT_LT(Seconds(start), 3.0);
  EXPECT_EQ(comm.Write("x", 1) >= 0, true);
  comm.Close();
  EXPECT_FALSE(comm.Enabled());
}

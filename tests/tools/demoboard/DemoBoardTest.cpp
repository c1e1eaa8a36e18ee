// The demo board, a separate process on a pseudo-terminal, served by the
// connection object with a floppy made by mkfs.fat and mtools; keys are fed
// into the session's keyboard as the window's key capture feeds them.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "remote/session/Session.h"
#include "tests/support/Ctl.h"
#include "tests/support/TestImage.h"

extern char** environ;

using namespace varlo::session;
using namespace std::chrono_literals;

namespace {

std::string Row(const ScreenSnapshot& s, int row) {
  std::string text;
  for (int col = 0; col < 80; ++col) text += static_cast<char>(s.Cells[(row * 80 + col) * 2]);
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

class DemoBoard : public ::testing::Test {
 protected:
  void SetUp() override {
    testimg::MakeFat(image, "", 1440);
    testimg::WriteFile(dir / "README.TXT", "First line.\r\nSecond line.\r\n");
    auto r = testimg::Shell("MTOOLS_SKIP_CHECK=1 mcopy -i " + testimg::Quote(image) + " " +
                            testimg::Quote(dir / "README.TXT") + " ::README.TXT");
    ASSERT_EQ(r.Status, 0) << r.Output;
    std::string link = dir / "board";
    board = testctl::Spawn({DEMOBOARD, "--link", link, "--poll", "10"}, "/dev/null");
    ASSERT_GT(board, 0);
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!std::filesystem::exists(link) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(5ms);
    ConnectOptions o;
    o.Device = link;
    o.EnaFloppy = true;
    o.FloppyFile = image;
    OpenResult opened = session.Connect(o);
    ASSERT_TRUE(opened.Ok()) << opened.Reason;
  }

  void TearDown() override {
    session.Disconnect();
    if (board > 0) {
      kill(board, SIGTERM);
      waitpid(board, nullptr, 0);
    }
  }

  template <typename Pred>
  bool Shows(Pred pred, std::chrono::milliseconds limit = 10000ms) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      session.TakeScreen(screen);
      if (pred(screen)) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  void Tap(uint8_t scan) {
    session.Keys().KeyDown(scan, false, false);
    session.Keys().KeyUp(scan, false);
  }

  testimg::ScratchDir dir;
  std::string image = dir / "floppy.img";
  pid_t board = -1;
  Session session{10};
  ScreenSnapshot screen;
};

}  // namespace

TEST_F(DemoBoard, ShowsTheFloppysFileEchoesKeysRebootsAndSendsItsScreen) {
  // The file, read by the board through the FAT, and the menu.
  ASSERT_TRUE(Shows([](const ScreenSnapshot& s) {
    return Row(s, 2) == "A:\\README.TXT (27 bytes):" && Row(s, 3) == "First line." && Row(s, 4) == "Second line." &&
           Row(s, 20) == ">";
  })) << Row(screen, 2);
  EXPECT_NE(Row(screen, 18).find("Ctrl+Alt+Del: reboot"), std::string::npos);
  EXPECT_EQ(screen.Cells[1], 0x1F);  // title bar in white on blue

  // Typed keys come back on the prompt line, letters R and r too.
  EXPECT_NE(Row(screen, 18).find("F2: screen transfer"), std::string::npos) << Row(screen, 18);
  Tap(0x23);  // h
  Tap(0x17);  // i
  Tap(0x13);  // r
  EXPECT_TRUE(Shows([](const ScreenSnapshot& s) { return Row(s, 20) == "> hir" && s.CurX == 5; })) << Row(screen, 20);

  // The shift state while Ctrl and Alt are held.
  session.Keys().KeyDown(0x1D, false, false);
  session.Keys().KeyDown(0x38, false, false);
  EXPECT_TRUE(Shows([](const ScreenSnapshot& s) { return Row(s, 24).find("CTRL ALT") != std::string::npos; }))
      << Row(screen, 24);
  session.Keys().KeyUp(0x38, false);
  session.Keys().KeyUp(0x1D, false);
  EXPECT_TRUE(Shows([](const ScreenSnapshot& s) { return Row(s, 24).find("CTRL") == std::string::npos; }))
      << Row(screen, 24);

  // F2: the board sends its whole screen (4096 bytes in eight blocks).
  const uint32_t before = session.ReceivedBytes();
  Tap(0x3C);
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (session.ReceivedBytes() < before + 8 * 516 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  EXPECT_GE(session.ReceivedBytes(), before + 8 * 516);

  // More lines than the typing rows hold scroll within them: the menu and
  // the shift line stay where they are.
  for (int scan : {0x1C, 0x1E, 0x1C, 0x30, 0x1C, 0x2E, 0x1C, 0x20, 0x1C, 0x12})  // Enter a .. Enter e
    Tap(static_cast<uint8_t>(scan));
  EXPECT_TRUE(Shows([](const ScreenSnapshot& s) {
    return Row(s, 20) == "> b" && Row(s, 21) == "> c" && Row(s, 22) == "> d" && Row(s, 23) == "> e";
  })) << Row(screen, 20) << "|" << Row(screen, 23);
  EXPECT_EQ(Row(screen, 24).rfind("Shift:", 0), 0u) << Row(screen, 24);
  EXPECT_NE(Row(screen, 18).find("Ctrl+Alt+Del: reboot"), std::string::npos);

  // Ctrl+Alt+Del (the Del button while Ctrl and Alt are held): the board
  // reboots, says hello again and reads the floppy anew.
  session.Keys().KeyDown(0x1D, false, false);
  session.Keys().KeyDown(0x38, false, false);
  session.PressDelete();
  EXPECT_TRUE(Shows([](const ScreenSnapshot& s) {
    for (int row = 0; row < 25; ++row)
      if (Row(s, row).find("rebooting") != std::string::npos) return true;
    return false;
  }));
  EXPECT_TRUE(Shows([](const ScreenSnapshot& s) { return Row(s, 3) == "First line." && Row(s, 20) == ">"; }));
}

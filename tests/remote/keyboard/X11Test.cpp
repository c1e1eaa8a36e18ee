// The lock states at activation under X11: an X server of the test's own
// (Xvfb, on a display number it picks itself), its Caps Lock and Num Lock
// set through the keyboard extension, and the window's capture reading them
// when the window is activated.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QTest>
#include <QtGui/qguiapplication_platform.h>
#include <cstdlib>
#include <memory>
#include <string>

#include "remote/keyboard/KeyCapture.h"
#include "remote/keyboard/XkbLocks.h"

// Last: the X headers' macros (None, KeyPress, Bool...) would break Qt's.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

extern char** environ;

using namespace varlo::keyboard;

namespace {

// An Xvfb of our own; -displayfd makes it choose a free display and say which.
class OwnXServer {
 public:
  OwnXServer() {
    int fds[2];
    if (pipe(fds) != 0) return;
    const std::string fd = std::to_string(fds[1]);
    const char* argv[] = {"Xvfb", "-displayfd", fd.c_str(), "-nolisten", "tcp", "-screen", "0", "640x480x24", nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const int rc = posix_spawnp(&pid_, "Xvfb", &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (rc != 0) {
      pid_ = -1;
      close(fds[0]);
      return;
    }
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    char c;
    while (poll(&p, 1, 10000) > 0 && read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    close(fds[0]);
    if (!number.empty()) display_ = ":" + number;
  }
  ~OwnXServer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  const std::string& Display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

void SetLocks(::Display* dpy, bool caps, bool num) {
  const unsigned numMask = XkbKeysymToModifiers(dpy, XK_Num_Lock);
  const unsigned affect = LockMask | numMask;
  XkbLockModifiers(dpy, XkbUseCoreKbd, affect, (caps ? LockMask : 0) | (num ? numMask : 0));
  XSync(dpy, False);
}

TEST(X11Locks, ActivationReadsTheServersIndicators) {
  OwnXServer server;
  if (server.Display().empty()) GTEST_SKIP() << "no Xvfb";
  setenv("DISPLAY", server.Display().c_str(), 1);
  setenv("QT_QPA_PLATFORM", "xcb", 1);

  // The reader on its own, on a connection of ours.
  ::Display* dpy = XOpenDisplay(server.Display().c_str());
  ASSERT_NE(dpy, nullptr);
  SetLocks(dpy, true, false);
  XkbLockStates locks = ReadXkbLocks(dpy);
  EXPECT_EQ(locks.capsLock, true);
  EXPECT_EQ(locks.numLock, false);
  EXPECT_TRUE(locks.scrollLock.has_value());
  SetLocks(dpy, false, true);
  locks = ReadXkbLocks(dpy);
  EXPECT_EQ(locks.capsLock, false);
  EXPECT_EQ(locks.numLock, true);
  EXPECT_FALSE(ReadXkbLocks(nullptr).capsLock.has_value());

  // The window: what the server has at activation is on the state line.
  int argc = 1;
  char name[] = "keyboard_x11_test";
  char* argv[] = {name, nullptr};
  QApplication app(argc, argv);
  ASSERT_EQ(QGuiApplication::platformName(), "xcb");
  Keyboard kbd;
  kbd.KeyDown(0x46, false, false);  // Scroll Lock on this side; the server says off
  auto window = std::make_unique<QWidget>();
  KeyCapture::Install(window.get(), kbd);
  window->show();
  window->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
  EXPECT_EQ(kbd.ShiftFlags(), kNumLock);
  EXPECT_EQ(kbd.PrintKBDState(), "NUML                          ");

  // The lock changed while another window had the keyboard.
  QWidget other;
  other.show();
  other.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&other));
  SetLocks(dpy, true, false);
  window->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
  EXPECT_EQ(kbd.ShiftFlags(), kCapsLock);

  const HostKeyboardState host = KeyCapture::ReadHostKeyboard();
  EXPECT_EQ(host.capsLock, true);
  EXPECT_EQ(host.heldModifiers, uint8_t{0}) << "X11 tells which modifiers are held";
  window.reset();
  XCloseDisplay(dpy);
}

}  // namespace

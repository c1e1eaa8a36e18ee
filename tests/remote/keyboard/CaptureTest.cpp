// The capture of the window's keys, on a bare window with a panel of
// controls under the offscreen platform: key events with native scan codes
// (as X11 and Wayland deliver them) and without (Qt keys only), shortcuts,
// focus, modal dialogs, activation and the Alt+F4 close.
#include "remote/keyboard/KeyCapture.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QDialog>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPushButton>
#include <QShortcut>
#include <QSpontaneKeyEvent>
#include <QTest>
#include <QWindow>
#include <memory>
#include <ostream>
#include <vector>

using namespace varlo::keyboard;

namespace {

QApplication& App() {
  static int argc = 1;
  static char name[] = "keyboard_capture_test";
  static char* argv[] = {name, nullptr};
  static QApplication* app = new QApplication(argc, argv);
  return *app;
}

// Linux input codes, as X11 and Wayland give them (+ 8) in nativeScanCode.
constexpr quint32 X(quint32 linuxCode) { return linuxCode + 8; }

class Capture : public ::testing::Test {
 protected:
  void SetUp() override {
    App();
    window = std::make_unique<QWidget>();
    auto* layout = new QHBoxLayout(window.get());
    connect = new QPushButton("&Connect", window.get());
    other = new QPushButton("Disconnect", window.get());
    box = new QCheckBox("Keyboard", window.get());
    layout->addWidget(connect);
    layout->addWidget(other);
    layout->addWidget(box);
    QObject::connect(connect, &QPushButton::clicked, [this] { ++clicks; });
    QObject::connect(other, &QPushButton::clicked, [this] { ++clicks; });
    auto* quit = new QShortcut(QKeySequence("Ctrl+Q"), window.get());
    QObject::connect(quit, &QShortcut::activated, [this] { ++clicks; });
    kbd.OnStateChanged = [this] { ++stateChanges; };
    capture = new KeyCapture(window.get(), kbd, [this] {
      ++hostReads;
      return host;
    });
    window->show();
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    connect->setFocus();
    QApplication::processEvents();
  }

  void TearDown() override { window.reset(); }

  // A key event from the window system: it reaches the window first, and a
  // press is offered to the focus widget as a shortcut before.
  void Native(QEvent::Type type, quint32 native, int key, Qt::KeyboardModifiers mods = {}, bool repeat = false) {
    QObject* focus = QApplication::focusObject() ? QApplication::focusObject() : window.get();
    if (type == QEvent::KeyPress) {
      QKeyEvent over(QEvent::ShortcutOverride, key, mods, native, 0, 0, QString(), repeat);
      over.ignore();
      QApplication::sendEvent(focus, &over);
      if (!over.isAccepted()) ++shortcutsOffered;
    }
    QKeyEvent ev(type, key, mods, native, 0, 0, QString(), repeat);
    QSpontaneKeyEvent::setSpontaneous(&ev);
    QApplication::sendEvent(window->windowHandle(), &ev);
  }
  void Press(quint32 native, int key, Qt::KeyboardModifiers mods = {}) { Native(QEvent::KeyPress, native, key, mods); }
  void Release(quint32 native, int key, Qt::KeyboardModifiers mods = {}) { Native(QEvent::KeyRelease, native, key, mods); }
  void Tap(quint32 native, int key, Qt::KeyboardModifiers mods = {}) {
    Press(native, key, mods);
    Release(native, key, mods);
  }

  Keyboard kbd;
  std::unique_ptr<QWidget> window;
  QPushButton* connect = nullptr;
  QPushButton* other = nullptr;
  QCheckBox* box = nullptr;
  KeyCapture* capture = nullptr;
  HostKeyboardState host;
  int clicks = 0, stateChanges = 0, hostReads = 0, shortcutsOffered = 0;
};

// ---- Native scan codes ----

struct NativeKey {
  bool press;
  quint32 native;
  int key;
  Qt::KeyboardModifiers mods = {};
};
NativeKey P(quint32 linuxCode, int key, Qt::KeyboardModifiers mods = {}) { return {true, X(linuxCode), key, mods}; }
NativeKey R(quint32 linuxCode, int key, Qt::KeyboardModifiers mods = {}) { return {false, X(linuxCode), key, mods}; }

struct NativeCase {
  const char* name;
  bool numLock;
  std::vector<NativeKey> keys;
  std::vector<uint16_t> queued;
  friend void PrintTo(const NativeCase& c, std::ostream* os) { *os << c.name; }
};

class NativeCodes : public Capture, public ::testing::WithParamInterface<NativeCase> {};

TEST_P(NativeCodes, BecomeBiosKeys) {
  const NativeCase& c = GetParam();
  kbd.FormActivate(false, c.numLock, false, std::nullopt);
  for (const NativeKey& k : c.keys) Native(k.press ? QEvent::KeyPress : QEvent::KeyRelease, k.native, k.key, k.mods);
  EXPECT_EQ(kbd.WaitingKeys(), c.queued);
  EXPECT_EQ(kbd.ShiftFlags() & kModifierKeys, 0) << "every modifier pressed was released";
  EXPECT_EQ(clicks, 0);
  EXPECT_EQ(shortcutsOffered, 0);
}

constexpr auto kKp = Qt::KeypadModifier;

INSTANTIATE_TEST_SUITE_P(
    Keys, NativeCodes,
    ::testing::Values(
        NativeCase{"A", false, {P(30, Qt::Key_A), R(30, Qt::Key_A)}, {0x1E61}},
        NativeCase{"ShiftA", false, {P(42, Qt::Key_Shift), P(30, Qt::Key_A), R(30, Qt::Key_A), R(42, Qt::Key_Shift)}, {0x1E41}},
        NativeCase{"RightShiftOneIsExclamation", false,
                   {P(54, Qt::Key_Shift), P(2, Qt::Key_Exclam), R(2, Qt::Key_Exclam), R(54, Qt::Key_Shift)}, {0x0221}},
        NativeCase{"RightCtrlUpArrowBlock", false,
                   {P(97, Qt::Key_Control), P(103, Qt::Key_Up), R(103, Qt::Key_Up), R(97, Qt::Key_Control)}, {0x4800}},
        NativeCase{"ArrowBlock", false, {P(105, Qt::Key_Left), P(106, Qt::Key_Right), P(108, Qt::Key_Down), P(102, Qt::Key_Home),
                                         P(107, Qt::Key_End), P(104, Qt::Key_PageUp), P(109, Qt::Key_PageDown)},
                   {0x4B00, 0x4D00, 0x5000, 0x4700, 0x4F00, 0x4900, 0x5100}},
        NativeCase{"InsertDelete", false, {P(110, Qt::Key_Insert), P(111, Qt::Key_Delete)}, {0x5200, 0x5300}},
        NativeCase{"KeypadEnterAndSlash", false, {P(96, Qt::Key_Enter, kKp), P(98, Qt::Key_Slash, kKp)}, {0x1C0D, 0x352F}},
        NativeCase{"Keypad8NumLockOn", true, {P(72, Qt::Key_8, kKp)}, {0x4838}},
        NativeCase{"Keypad8NumLockOff", false, {P(72, Qt::Key_Up, kKp)}, {0x4800}},
        NativeCase{"RightAltF4", false, {P(100, Qt::Key_AltGr), P(62, Qt::Key_F4, Qt::AltModifier), R(62, Qt::Key_F4, Qt::AltModifier),
                                         R(100, Qt::Key_AltGr)}, {0x6B00}},
        NativeCase{"CtrlF1AndF11", false, {P(29, Qt::Key_Control), P(59, Qt::Key_F1, Qt::ControlModifier),
                                           P(87, Qt::Key_F11, Qt::ControlModifier), R(29, Qt::Key_Control)}, {0x5E00, 0x8900}},
        NativeCase{"EscEnterTabSpace", false, {P(1, Qt::Key_Escape), P(28, Qt::Key_Return), P(15, Qt::Key_Tab), P(57, Qt::Key_Space)},
                   {0x011B, 0x1C0D, 0x0F09, 0x3920}},
        NativeCase{"WindowsMenuPrintPauseSwallowed", false, {P(125, Qt::Key_Meta), R(125, Qt::Key_Meta), P(126, Qt::Key_Meta),
                                                               P(127, Qt::Key_Menu), P(99, Qt::Key_Print), P(119, Qt::Key_Pause),
                                                               P(86, Qt::Key_Less), P(240, Qt::Key_unknown)}, {}},
        // The Qt key of a native code is not looked at, other than for the
        // navigation rule: a French A (Q on the US layout) is the board's Q.
        NativeCase{"PositionNotLayout", false, {P(16, Qt::Key_A)}, {0x1071}}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(Capture, AutoRepeatPairsRepeatTheKeyAndKeepTheShift) {
  Press(X(42), Qt::Key_Shift);
  for (int i = 0; i < 3; ++i) {  // X11: release + press, both marked auto-repeat
    Native(QEvent::KeyRelease, X(42), Qt::Key_Shift, Qt::ShiftModifier, true);
    Native(QEvent::KeyPress, X(42), Qt::Key_Shift, Qt::ShiftModifier, true);
    EXPECT_EQ(kbd.ShiftFlags(), kLeftShift);
  }
  Press(X(30), Qt::Key_A, Qt::ShiftModifier);
  for (int i = 0; i < 2; ++i) {
    Native(QEvent::KeyRelease, X(30), Qt::Key_A, Qt::ShiftModifier, true);
    Native(QEvent::KeyPress, X(30), Qt::Key_A, Qt::ShiftModifier, true);
  }
  Release(X(30), Qt::Key_A, Qt::ShiftModifier);
  EXPECT_EQ(kbd.ShiftFlags(), kLeftShift);
  Release(X(42), Qt::Key_Shift, Qt::ShiftModifier);
  EXPECT_EQ(kbd.ShiftFlags(), 0);
  EXPECT_EQ(kbd.WaitingKeys(), (std::vector<uint16_t>{0x1E41, 0x1E41, 0x1E41}));
}

// ---- Qt keys, where the platform gives no native code ----

TEST_F(Capture, QtKeysStandInForMissingNativeCodes) {
  struct {
    int key;
    Qt::KeyboardModifiers mods;
    std::vector<uint16_t> queued;
  } cases[] = {
      {Qt::Key_A, {}, {0x1E61}},
      {Qt::Key_A, Qt::ShiftModifier, {0x1E41}},  // QTest presses Shift first
      {Qt::Key_Z, Qt::ControlModifier, {0x2C1A}},
      {Qt::Key_F1, Qt::AltModifier, {0x6800}},
      {Qt::Key_F12, {}, {0x8600}},
      {Qt::Key_Escape, {}, {0x011B}},
      {Qt::Key_Backspace, {}, {0x0E08}},
      {Qt::Key_Return, {}, {0x1C0D}},
      {Qt::Key_Enter, Qt::KeypadModifier, {0x1C0D}},
      {Qt::Key_Up, Qt::ControlModifier, {0x4800}},
      {Qt::Key_Delete, {}, {0x5300}},
      {Qt::Key_8, Qt::KeypadModifier, {0x4800}},  // Num Lock off on the board
      {Qt::Key_Minus, Qt::KeypadModifier, {0x4A2D}},
      {Qt::Key_Asterisk, Qt::ShiftModifier, {0x092A}},  // Shift+8 on the main block
      {Qt::Key_BraceLeft, Qt::ShiftModifier, {0x1A7B}},
      {Qt::Key_QuoteLeft, {}, {0x2960}},
      {Qt::Key_Backtab, {}, {0x0F09}},
      {Qt::Key_Meta, {}, {}},
      {Qt::Key_Pause, {}, {}},
      {Qt::Key_Eacute, {}, {}},
  };
  for (const auto& c : cases) {
    kbd.EmptyQueue();
    QTest::keyClick(QApplication::focusWidget(), static_cast<Qt::Key>(c.key), c.mods);
    EXPECT_EQ(kbd.WaitingKeys(), c.queued) << QKeySequence(c.key | c.mods).toString().toStdString();
    EXPECT_EQ(kbd.ShiftFlags(), 0);
  }
  EXPECT_EQ(clicks, 0);
}

TEST_F(Capture, NoKeyMovesFocusPressesAButtonOrTicksABox) {
  const Qt::Key keys[] = {Qt::Key_Tab, Qt::Key_Space, Qt::Key_Return, Qt::Key_Down, Qt::Key_Right, Qt::Key_Backtab};
  for (QWidget* focus : {static_cast<QWidget*>(connect), static_cast<QWidget*>(box)}) {
    focus->setFocus();
    kbd.EmptyQueue();
    for (Qt::Key k : keys) QTest::keyClick(focus, k);
    QTest::keyClick(focus, Qt::Key_C, Qt::AltModifier);      // the button's mnemonic
    QTest::keyClick(focus, Qt::Key_Q, Qt::ControlModifier);  // the window's shortcut
    QApplication::processEvents();
    EXPECT_EQ(QApplication::focusWidget(), focus);
    EXPECT_EQ(kbd.WaitingKeys(), (std::vector<uint16_t>{0x0F09, 0x3920, 0x1C0D, 0x5000, 0x4D00, 0x0F09, 0x2E63, 0x1011}));
  }
  EXPECT_EQ(clicks, 0);
  EXPECT_FALSE(box->isChecked());
}

TEST_F(Capture, AModalDialogGetsItsKeysAndActivationResynchronises) {
  Press(X(29), Qt::Key_Control);  // Ctrl held when the dialog opens
  ASSERT_EQ(kbd.ShiftFlags(), kCtrl);
  const int readsBefore = hostReads;

  QDialog dialog(window.get());
  dialog.setModal(true);
  auto* edit = new QLineEdit(&dialog);
  auto* second = new QLineEdit(&dialog);
  auto* layout = new QHBoxLayout(&dialog);
  layout->addWidget(edit);
  layout->addWidget(second);
  dialog.show();
  dialog.activateWindow();
  QTRY_VERIFY_WITH_TIMEOUT(QApplication::activeWindow() == &dialog, 5000);
  edit->setFocus();
  EXPECT_EQ(kbd.ShiftFlags(), 0) << "the window lost the keyboard: Ctrl let go";

  QTest::keyClicks(edit, "ab");
  QTest::keyClick(edit, Qt::Key_Tab);
  QTest::keyClicks(second, "c");
  EXPECT_EQ(edit->text(), "ab");
  EXPECT_EQ(second->text(), "c");
  EXPECT_EQ(QApplication::focusWidget(), second);
  EXPECT_TRUE(kbd.WaitingKeys().empty());

  // Back in the main window: the host's locks and modifiers.
  host.capsLock = true;
  host.numLock = true;
  host.scrollLock = false;
  host.heldModifiers = kAlt;
  dialog.close();
  window->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
  EXPECT_GT(hostReads, readsBefore);
  EXPECT_EQ(kbd.ShiftFlags(), kCapsLock | kNumLock | kAlt);
  EXPECT_EQ(kbd.PrintKBDState(), "NUML CAPS " + std::string(16, ' ') + "ALT ");
  Tap(X(30), Qt::Key_A);  // Alt has no code for A; Caps Lock makes it a capital
  EXPECT_EQ(kbd.WaitingKeys(), (std::vector<uint16_t>{0x1E41}));
}

TEST_F(Capture, HostWithoutWordKeepsTheLastKnownLocks) {
  Tap(X(58), Qt::Key_CapsLock);
  Tap(X(70), Qt::Key_ScrollLock);
  ASSERT_EQ(kbd.ShiftFlags(), kCapsLock | kScrollLock);
  host = {};  // the host tells nothing
  QWidget elsewhere;
  elsewhere.show();
  elsewhere.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&elsewhere));
  window->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
  EXPECT_EQ(kbd.ShiftFlags(), kCapsLock | kScrollLock);
}

TEST_F(Capture, AltF4GoesToTheBoardInsteadOfClosing) {
  // A desktop that keeps Alt+F4 sends a close request while Alt is down.
  Press(X(56), Qt::Key_Alt);
  QCloseEvent close;
  QSpontaneKeyEvent::setSpontaneous(&close);
  qApp->notify(window.get(), &close);
  EXPECT_FALSE(close.isAccepted());
  EXPECT_EQ(kbd.WaitingKeys(), (std::vector<uint16_t>{0x6B00}));
  // The desktop keeps the release of Alt too: it is let go on the board.
  EXPECT_EQ(kbd.ShiftFlags() & kAlt, 0);
  // One that passes it on: the key.
  Press(X(56), Qt::Key_Alt);
  Press(X(62), Qt::Key_F4, Qt::AltModifier);
  Release(X(62), Qt::Key_F4, Qt::AltModifier);
  Release(X(56), Qt::Key_Alt);
  EXPECT_EQ(kbd.WaitingKeys(), (std::vector<uint16_t>{0x6B00, 0x6B00}));
  EXPECT_TRUE(window->isVisible());

  // Without Alt, and when the program closes the window itself, it closes.
  QCloseEvent plain;
  QSpontaneKeyEvent::setSpontaneous(&plain);
  qApp->notify(window.get(), &plain);
  EXPECT_TRUE(plain.isAccepted());
  Press(X(56), Qt::Key_Alt);
  EXPECT_TRUE(window->close());
  EXPECT_EQ(kbd.WaitingCount(), 2);
}

TEST_F(Capture, WhileInactiveTheWindowsControlsTakeTheKeys) {
  auto* edit = new QLineEdit(window.get());
  edit->show();
  edit->setFocus();
  bool connected = false;
  capture->Active = [&] { return connected; };
  QTest::keyClicks(edit, "/dev/ttyUSB0");
  EXPECT_EQ(edit->text(), "/dev/ttyUSB0");
  EXPECT_TRUE(kbd.WaitingKeys().empty());
  // Connected: the keys go to the board again, and the host's locks are read.
  connected = true;
  host.capsLock = true;
  capture->Resync();
  EXPECT_EQ(kbd.ShiftFlags() & kCapsLock, kCapsLock);
  Tap(X(30), Qt::Key_A);
  EXPECT_EQ(kbd.WaitingKeys(), (std::vector<uint16_t>{0x1E41}));
  EXPECT_EQ(edit->text(), "/dev/ttyUSB0");
}

TEST(CaptureInstall, LivesAsLongAsTheWindow) {
  App();
  Keyboard kbd;
  int stateChanges = 0;
  kbd.OnStateChanged = [&] { ++stateChanges; };
  kbd.KeyDown(0x1D, false, false);  // Ctrl, before the window had the keyboard
  auto window = std::make_unique<QWidget>();
  window->show();
  window->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
  // Installed on an active window: activated at once (the offscreen
  // platform tells no modifiers: Ctrl stays as it was).
  QPointer<KeyCapture> capture = KeyCapture::Install(window.get(), kbd);
  ASSERT_TRUE(capture);
  EXPECT_EQ(stateChanges, 2);
  EXPECT_EQ(kbd.ShiftFlags(), kCtrl);
  kbd.KeyUp(0x1D, false);
  QTest::keyClick(window.get(), Qt::Key_B);
  EXPECT_EQ(kbd.WaitingKeys(), (std::vector<uint16_t>{0x3062}));
  window.reset();
  EXPECT_FALSE(capture);
  QWidget next;  // events after the window's end reach nothing of it
  next.show();
  QTest::keyClick(&next, Qt::Key_C);
  EXPECT_EQ(kbd.WaitingCount(), 1);
}

}  // namespace

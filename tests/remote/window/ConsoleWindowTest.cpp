// ConsoleWindow under Qt's offscreen platform. The connection runs against the
// board simulator on a real pseudo-terminal; message boxes and the floppy
// dialog are answered through the window's seams.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QClipboard>
#include <QGuiApplication>
#include <QMenu>
#include <QComboBox>
#include <QFileDialog>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLineEdit>
#include <QLabel>
#include <QPushButton>
#include <QSettings>
#include <QRadioButton>
#include <QTest>
#include <QTimer>
#include <QMimeData>
#include <QUrl>
#include <QDropEvent>
#include <QScrollBar>
#include <QWheelEvent>
#include <QToolButton>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tools/boardsim/BoardSim.h"
#include "remote/window/ConsoleWindow.h"

extern "C" const char* __lsan_default_options() { return "suppressions=" VARLO_SOURCE_DIR "/tests/lsan.supp"; }

namespace varlo::window {
namespace {

using namespace std::chrono_literals;

QApplication& App() {
  static int argc = 1;
  static char name[] = "remote-window-test";
  static char* argv[] = {name, nullptr};
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  // A throw-away configuration folder: the user's settings stay untouched.
  static const std::string config =
      std::filesystem::temp_directory_path() / ("remote-window-config-" + std::to_string(getpid()));
  setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  static ConsoleApplication* app = new ConsoleApplication(argc, argv);
  return *app;
}

// Runs the window's events until pred holds, for at most limit.
bool Until(const std::function<bool()>& pred, std::chrono::milliseconds limit = 3000ms) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    QTest::qWait(5);
  }
  return true;
}

std::string Row(const video::Console& con, int row) {
  std::string text;
  for (int col = 0; col < 80; ++col) text += static_cast<char>(con.CharAt(col, row));
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

// Key events as the window system delivers them: X11 key codes (Linux input
// code + 8) to the active window.
void Key(ConsoleWindow& w, QEvent::Type type, quint32 native, int key, Qt::KeyboardModifiers mods = {}) {
  QKeyEvent ev(type, key, mods, native, 0, 0, QString(), false);
  QApplication::sendEvent(w.windowHandle(), &ev);
}

struct Box {
  QString text, caption;
};

class Window : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { App(); }
  static void TearDownTestSuite() { std::filesystem::remove_all(std::getenv("XDG_CONFIG_HOME")); }

  // Each test starts from a first run: no settings kept.
  void SetUp() override {
    OpenSettings()->clear();
    Make({});
  }

  void Make(const WindowOptions& options) {
    w = std::make_unique<ConsoleWindow>(options);
    w->ShowMessage = [this](const QString& text, const QString& caption) { boxes.push_back({text, caption}); };
    w->show();
  }

  void ConnectToBoard() {
    w->deviceChoice->setEditText(QString::fromStdString(line.SlavePath()));
    w->connectButton->click();
    ASSERT_TRUE(boxes.empty()) << boxes[0].text.toStdString();
    ASSERT_TRUE(w->disconnectButton->isEnabled());
  }

  bool Idle() const {
    return w->connectButton->isEnabled() && w->keyboardBox->isEnabled() && w->videoBox->isEnabled() &&
           w->floppyBox->isEnabled() && w->portGroup->isEnabled() && !w->disconnectButton->isEnabled();
  }

  boardsim::BoardLine line = boardsim::BoardLine::CreatePty();
  boardsim::Board board{line, 2000};
  std::vector<Box> boxes;
  std::unique_ptr<ConsoleWindow> w;
};

TEST_F(Window, ControlsStartWithTheirCaptionsHintsPlacesAndStates) {
  struct Control {
    QWidget* widget;
    QString text;
    QString hint;
    QRect where;
    bool enabled;
    bool visible;
  };
  const std::vector<Control> controls = {
      {w->connectButton, "Connect", "Open COM Port", {7, 8, 71, 25}, true, true},
      {w->disconnectButton, "Disconnect", "Close COM Port", {81, 8, 89, 25}, false, true},
      {w->refreshButton, "R", "Refresh Screen", {176, 8, 29, 25}, true, true},
      {w->delButton, "Del", "Push to reboot Remote Computer", {176, 8, 29, 25}, true, false},
      {w->keyboardBox, "Keyboard", "Enable Remote Keyboard", {212, 14, 65, 17}, true, true},
      {w->videoBox, "Video", "Enamble Remote Video", {280, 14, 49, 17}, true, true},
      {w->floppyBox, "Floppy...", "Enable Remote Floppy", {332, 14, 65, 17}, true, true},
      {w->portGroup, "", "", {400, 2, 122, 32}, true, true},
  };
  for (const auto& c : controls) {
    SCOPED_TRACE(c.widget->objectName().toStdString());
    QString text;
    if (auto* b = qobject_cast<QAbstractButton*>(c.widget)) text = b->text();
    EXPECT_EQ(text, c.text);
    EXPECT_EQ(c.widget->toolTip(), c.hint);
    EXPECT_EQ(c.widget->geometry(), c.where);
    EXPECT_EQ(c.widget->isEnabled(), c.enabled);
    EXPECT_EQ(c.widget->isVisible(), c.visible);
  }
  EXPECT_TRUE(w->keyboardBox->isChecked());
  EXPECT_TRUE(w->videoBox->isChecked());
  EXPECT_FALSE(w->floppyBox->isChecked());
  EXPECT_TRUE(w->refreshButton->isCheckable());
  EXPECT_FALSE(w->refreshButton->isChecked());
  EXPECT_TRUE(w->com1Button->isChecked());
  EXPECT_EQ(w->com1Button->text(), "COM1");
  EXPECT_EQ(w->com2Button->text(), "COM2");
  EXPECT_EQ(w->SelectedDevice(), "COM1");
  EXPECT_EQ(w->keyboardStateLabel->text().toStdString(), w->Connection().Keys().PrintKBDState());
  EXPECT_EQ(w->statusLabel->text(), "0");
  EXPECT_FALSE(w->statusLabel->isEnabled());
  // One version everywhere (the one --version prints), and no other system named.
  EXPECT_EQ(w->windowTitle(), QString("Remote console Varlo ") + VARLO_VERSION);
  EXPECT_EQ(w->stateLabel->text(), "Idle");
  EXPECT_EQ(QApplication::applicationName(), "Remote Varlo");
  EXPECT_EQ(w->tickTimer->interval(), 100);
  EXPECT_TRUE(w->tickTimer->isActive());
  // 80 x 25 cells below the panel.
  const auto& r = w->Renderer();
  EXPECT_EQ(w->width(), 80 * r.CellW);
  EXPECT_EQ(w->height(), 25 * r.CellH + w->panel->height());
  EXPECT_EQ(r.PanelHeight, w->panel->height());
  EXPECT_EQ(w->panel->width(), w->width());
}

// Scripts on the control socket are told by the state line, from any thread.
TEST_F(Window, TheStateLineSaysWhenScriptsAreAttached) {
  const std::pair<int, const char*> table[] = {{1, "Idle \u00B7 script"}, {3, "Idle \u00B7 3 scripts"}, {0, "Idle"}};
  for (const auto& [count, text] : table) {
    std::thread([&, n = count] { w->ShowScriptsAttached(n); }).join();
    EXPECT_TRUE(Until([&] { return w->stateLabel->text() == QString::fromUtf8(text); })) << text;
  }
}

TEST_F(Window, TabOrderAndStretchingFollowTheDesign) {
  EXPECT_EQ(w->connectButton->nextInFocusChain(), w->keyboardBox);
  EXPECT_EQ(w->keyboardBox->nextInFocusChain(), w->videoBox);
  EXPECT_EQ(w->videoBox->nextInFocusChain(), w->com1Button);
  // Twice the natural size: the screen is stretched, the mark twice as wide.
  const auto& r = w->Renderer();
  w->resize(2 * 80 * r.CellW, r.PanelHeight + 2 * 25 * r.CellH);
  QApplication::processEvents();
  EXPECT_TRUE(r.Stretched);
  EXPECT_EQ(r.Marker.Width, 2 * r.CellW);
  EXPECT_EQ(w->panel->width(), w->width());
  w->resize(80 * r.CellW, r.PanelHeight + 25 * r.CellH);
  QApplication::processEvents();
  EXPECT_FALSE(r.Stretched);
}

TEST_F(Window, ConnectServesTheBoardAndDisconnectGoesBackToIdle) {
  // Idle and until the board answers: the screen is greyed; then the board's black.
  const QPoint inScreen = w->Renderer().ScreenArea().center();
  EXPECT_NE(w->grab().toImage().pixelColor(inScreen), QColor(Qt::black));
  ConnectToBoard();
  for (QWidget* c : std::initializer_list<QWidget*>{w->connectButton, w->keyboardBox, w->videoBox, w->floppyBox, w->portGroup})
    EXPECT_FALSE(c->isEnabled()) << c->objectName().toStdString();
  // The banner in the message list, not on the board's screen.
  const QString banner = QString(session::kProductName) + ": connected to " + QString::fromStdString(line.SlavePath());
  EXPECT_TRUE(Until([&] { return w->messageList->currentText() == banner; }));
  EXPECT_EQ(Row(w->Screen(), 1), "");
  EXPECT_TRUE(Until([&] { return w->stateLabel->text() == "Waiting for the board"; }));
  EXPECT_NE(w->grab().toImage().pixelColor(inScreen), QColor(Qt::black));
  auto hello = board.Hello(0x1234, 0x5678, 0x9ABC);
  ASSERT_TRUE(hello.ok);
  EXPECT_EQ(hello.replies.at(0).cx, 0x0003);
  EXPECT_TRUE(Until([&] { return w->statusLabel->text() == "Ping!"; }));
  EXPECT_TRUE(Until([&] { return w->stateLabel->text() == "Connected"; }));
  EXPECT_EQ(w->grab().toImage().pixelColor(inScreen), QColor(Qt::black));
  // The next 500 ms update shows the count: request and ACK.
  EXPECT_TRUE(Until([&] { return w->statusLabel->text() == "14"; }, 1500ms));
  EXPECT_TRUE(board.Print("Hello").ok);
  EXPECT_TRUE(Until([&] { return Row(w->Screen(), 0) == "Hello"; }));
  EXPECT_EQ(w->Screen().CurX, 5);
  // The cursor mark goes under the cursor's cell within a blink.
  const auto& r = w->Renderer();
  EXPECT_TRUE(Until([&] { return w->cursorMark->x() == 5 * r.CellW; }));
  EXPECT_EQ(w->cursorMark->y(), r.CellH + r.PanelHeight - 2);
  EXPECT_EQ(w->cursorMark->width(), r.CellW);
  EXPECT_EQ(w->cursorMark->height(), 2);

  w->disconnectButton->click();
  EXPECT_TRUE(Idle());
  EXPECT_FALSE(w->Connection().Connected());
  EXPECT_TRUE(boxes.empty());
  EXPECT_EQ(w->stateLabel->text(), "Idle");
}

// The screen, the status and the state come when the session publishes or
// tells them, not with the window's tick, which is stopped here.
TEST_F(Window, ScreenStatusAndStateFollowTheSessionWithoutTheTick) {
  w->tickTimer->stop();
  ConnectToBoard();
  ASSERT_TRUE(board.Hello(0, 0, 0).ok);
  EXPECT_TRUE(Until([&] { return w->statusLabel->text() == "Ping!"; }));
  EXPECT_TRUE(Until([&] { return w->stateLabel->text() == "Connected"; }));
  for (const char* text : {"One", "Two", "Three"}) {
    ASSERT_TRUE(board.Print(text).ok);
    ASSERT_TRUE(board.Print("\r\n").ok);
  }
  EXPECT_TRUE(Until([&] { return Row(w->Screen(), 2) == "Three"; }));
  // Drawn, not only taken: the window's image has the text's pixels.
  const QRect area = w->Renderer().ScreenArea();
  const QImage shown = w->grab(QRect(area.left(), area.top() + 2 * area.height() / 25, area.width() / 16,
                                     area.height() / 25)).toImage();
  bool lit = false;
  for (int y = 0; y < shown.height() && !lit; ++y)
    for (int x = 0; x < shown.width() && !lit; ++x) lit = shown.pixelColor(x, y) != QColor(Qt::black);
  EXPECT_TRUE(lit);
}

TEST_F(Window, StatusShowsTheCountEveryHalfSecondOverOtherTexts) {
  EXPECT_EQ(w->statusLabel->text(), "0");
  w->statusLabel->setText("x");
  EXPECT_TRUE(Until([&] { return w->statusLabel->text() == "0"; }, 1000ms));
  ConnectToBoard();
  w->statusLabel->setText("x");
  EXPECT_TRUE(Until([&] { return w->statusLabel->text() == "0"; }, 1000ms));
}

TEST_F(Window, DelButtonShowsOverRscrWhileCtrlAndAltAreHeld) {
  uint8_t flags = 0x04 | 0x08;
  w->ShiftFlagsSource = [&] { return flags; };
  EXPECT_TRUE(Until([&] { return w->delButton->isVisible(); }, 1000ms));
  EXPECT_EQ(w->delButton->geometry(), w->refreshButton->geometry());
  EXPECT_TRUE(w->refreshButton->isVisible());
  flags = 0x04;  // Alt released
  EXPECT_TRUE(Until([&] { return !w->delButton->isVisible(); }, 1000ms));
}


TEST_F(Window, KeysGoToTheBoardAndCtrlAltBringsTheDelButton) {
  w->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(w.get()));
  ConnectToBoard();
  ASSERT_TRUE(board.Hello(0, 0, 0).ok);
  auto nextKey = [&](std::optional<uint16_t>& key) {
    return Until([&] {
      auto check = board.Keyboard(0x0100);
      if (!check.ok || check.replies.empty() || (check.replies.back().flags & 0x0040)) return false;
      key = check.replies.back().ax;
      return board.Keyboard(0x0000).ok;
    });
  };
  std::optional<uint16_t> key;
  Key(*w, QEvent::KeyPress, 38, Qt::Key_A);
  Key(*w, QEvent::KeyRelease, 38, Qt::Key_A);
  ASSERT_TRUE(nextKey(key));
  EXPECT_EQ(key, 0x1E61);

  Key(*w, QEvent::KeyPress, 37, Qt::Key_Control, Qt::ControlModifier);
  Key(*w, QEvent::KeyPress, 64, Qt::Key_Alt, Qt::ControlModifier | Qt::AltModifier);
  EXPECT_TRUE(Until([&] { return w->delButton->isVisible(); }, 1000ms));
  EXPECT_TRUE(w->keyboardStateLabel->text().contains("CTRL ALT")) << w->keyboardStateLabel->text().toStdString();
  // The state line stops short of the status text that shares the row with it.
  EXPECT_TRUE(Until([&] { return w->statusLabel->text().toInt() > 0; }));
  const QLabel* status = w->statusLabel;
  EXPECT_LT(w->keyboardStateLabel->geometry().right(),
            status->geometry().right() - status->fontMetrics().horizontalAdvance(status->text()));
  auto shift = board.Keyboard(0x0200);
  EXPECT_EQ(shift.replies.at(0).ax & 0x0C, 0x0C);
  w->delButton->click();
  ASSERT_TRUE(nextKey(key));
  EXPECT_EQ(key, 0x5300);
  Key(*w, QEvent::KeyRelease, 64, Qt::Key_Alt, Qt::ControlModifier);
  Key(*w, QEvent::KeyRelease, 37, Qt::Key_Control);
  EXPECT_TRUE(Until([&] { return !w->delButton->isVisible(); }, 1000ms));
  EXPECT_FALSE(w->keyboardStateLabel->text().contains("CTRL"));

  // R held down: the board's key check finds the refresh pseudo key.
  w->refreshButton->click();
  EXPECT_TRUE(w->refreshButton->isChecked());
  ASSERT_TRUE(nextKey(key));
  EXPECT_EQ(key, 0x7F00);
}

TEST_F(Window, InTheOsConsoleTheStateSaysSoAndKeysGoAsAnXtermsBytes) {
  WindowOptions o;
  o.Terminal = true;
  Make(o);
  w->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(w.get()));
  ConnectToBoard();
  EXPECT_TRUE(Until([&] { return w->stateLabel->text() == "OS console"; })) << w->stateLabel->text().toStdString();
  struct Press {
    int key;
    Qt::KeyboardModifiers mods;
    QString text;
    std::string bytes;
  } presses[] = {
      {Qt::Key_L, {}, "l", "l"},
      {Qt::Key_L, Qt::ShiftModifier, "L", "L"},
      {Qt::Key_Eacute, {}, QString::fromUtf8("\u00e9"), "\xC3\xA9"},
      {Qt::Key_Return, {}, "\r", "\r"},
      {Qt::Key_Backspace, {}, "\b", "\x7f"},
      {Qt::Key_C, Qt::ControlModifier, "\x03", "\x03"},
      {Qt::Key_X, Qt::AltModifier, "x", "\x1bx"},
      {Qt::Key_Up, {}, "", "\x1b[A"},
      {Qt::Key_Home, {}, "", "\x1b[H"},
      {Qt::Key_Delete, {}, "", "\x1b[3~"},
      {Qt::Key_F5, {}, "", "\x1b[15~"},
      {Qt::Key_Shift, Qt::ShiftModifier, "", ""},  // a modifier alone sends nothing
  };
  for (const Press& p : presses) {
    SCOPED_TRACE(p.bytes);
    for (QEvent::Type type : {QEvent::KeyPress, QEvent::KeyRelease}) {
      QKeyEvent ev(type, p.key, p.mods, 0, 0, 0, p.text, false);
      QApplication::sendEvent(w->windowHandle(), &ev);
    }
    const boardsim::Bytes got = line.ReadBytes(p.bytes.size(), 1000);
    EXPECT_EQ(std::string(got.begin(), got.end()), p.bytes);
  }
  // A paste goes as bytes, line ends as CR.
  w->PasteText("ls\nid");
  const boardsim::Bytes pasted = line.ReadBytes(5, 1000);
  EXPECT_EQ(std::string(pasted.begin(), pasted.end()), "ls\rid");
  EXPECT_TRUE(line.Drain(50).empty());
  // Back to the BIOS console by hand: the board's frames are waited for.
  w->SetTerminalMode(false);
  EXPECT_TRUE(Until([&] { return w->stateLabel->text() == "Waiting for the board"; }));
}

TEST_F(Window, FloppyBoxAsksForAnImageAndKeepsTheChoice) {
  int dialogs = 0;
  std::optional<QString> answer;
  w->RunOpenDialog = [&](QFileDialog& d) {
    ++dialogs;
    EXPECT_EQ(d.windowTitle(), "Floppy Images");
    EXPECT_EQ(d.nameFilters(), QStringList{"*.img;*.ima (*.img *.ima)"});
    EXPECT_EQ(QDir(d.directory()).absolutePath(), QDir(".").absolutePath());
    return answer;
  };
  // Cancelled: the box goes unchecked again, with no second dialog.
  w->floppyBox->click();
  EXPECT_EQ(dialogs, 1);
  EXPECT_FALSE(w->floppyBox->isChecked());
  // A file chosen: checked, and that file is the one served at the next connect.
  answer = QString("/tmp/board.img");
  w->floppyBox->click();
  EXPECT_EQ(dialogs, 2);
  EXPECT_TRUE(w->floppyBox->isChecked());
  EXPECT_EQ(w->FloppyFileName(), "/tmp/board.img");
  // Unchecking opens nothing and keeps the name.
  w->floppyBox->click();
  EXPECT_EQ(dialogs, 2);
  EXPECT_FALSE(w->floppyBox->isChecked());
  EXPECT_EQ(w->FloppyFileName(), "/tmp/board.img");
  ConnectToBoard();
  auto hello = board.Hello(0, 0, 0);
  EXPECT_EQ(hello.replies.at(0).cx, 0x0003);  // unchecked: not offered
}

TEST_F(Window, DeviceChoiceStandsBesideTheComItems) {
  w->deviceChoice->setEditText("/dev/ttyUSB7");
  EXPECT_EQ(w->SelectedDevice(), "/dev/ttyUSB7");
  EXPECT_FALSE(w->com1Button->isChecked());
  EXPECT_FALSE(w->com2Button->isChecked());
  w->com2Button->click();
  EXPECT_TRUE(w->com2Button->isChecked());
  EXPECT_FALSE(w->com1Button->isChecked());
  EXPECT_EQ(w->deviceChoice->currentText(), "/dev/ttyUSB7");  // kept for later
  EXPECT_EQ(w->SelectedDevice(), "COM2");
  w->com1Button->click();
  EXPECT_EQ(w->SelectedDevice(), "COM1");
  EXPECT_FALSE(w->com2Button->isChecked());
  // Back into the field: its device again.
  w->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(w.get()));
  w->deviceChoice->lineEdit()->setFocus();
  EXPECT_TRUE(Until([&] { return w->SelectedDevice() == "/dev/ttyUSB7"; }));
  EXPECT_FALSE(w->com1Button->isChecked());

  // The command line preselects: a COM name checks its item, a path is shown.
  struct Case {
    std::string port, device;
    bool com1, com2;
  };
  for (const Case& c : {Case{"COM2", "COM2", false, true}, Case{"com1", "COM1", true, false},
                        Case{"/dev/pts/9", "/dev/pts/9", false, false}}) {
    WindowOptions o;
    o.Port = c.port;
    Make(o);
    EXPECT_EQ(w->SelectedDevice(), c.device);
    EXPECT_EQ(w->com1Button->isChecked(), c.com1);
    EXPECT_EQ(w->com2Button->isChecked(), c.com2);
  }
}

TEST_F(Window, WhileIdleTheDeviceFieldTakesKeysAndConnectedTheBoardTakesThem) {
  w->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(w.get()));
  w->deviceChoice->lineEdit()->setFocus();
  QTest::keyClicks(w->deviceChoice->lineEdit(), QString::fromStdString(line.SlavePath()));
  EXPECT_EQ(w->SelectedDevice(), line.SlavePath());
  EXPECT_EQ(w->Connection().Keys().WaitingCount(), 0);
  w->connectButton->click();
  ASSERT_TRUE(boxes.empty()) << boxes[0].text.toStdString();
  ASSERT_TRUE(w->disconnectButton->isEnabled());
  // Connected: a key typed goes to the board, not into a field.
  Key(*w, QEvent::KeyPress, 38, Qt::Key_A);
  Key(*w, QEvent::KeyRelease, 38, Qt::Key_A);
  EXPECT_EQ(w->Connection().Keys().WaitingKeys(), std::vector<uint16_t>{0x1E61});
  EXPECT_EQ(w->SelectedDevice(), line.SlavePath());
}

TEST_F(Window, MessagesGoToTheirListAndTheBoardsScreenShowsOnlyWhatTheBoardDrew) {
  const std::string image = std::filesystem::temp_directory_path() / ("remote-window-bare-" + std::to_string(getpid()));
  std::ofstream(image) << std::string(1000, 'x');  // no FAT volume
  WindowOptions o;
  o.Floppy = image;
  Make(o);
  ConnectToBoard();
  ASSERT_TRUE(board.Hello(0, 0, 0).ok);
  ASSERT_TRUE(board.Print("Board text").ok);
  boardsim::Result r;
  ASSERT_TRUE(board.SendRequest(r, 0x20, 1, 2, 3, 4));
  EXPECT_TRUE(Until([&] { return w->messageList->currentText() == "unknown cmd 20"; }));
  EXPECT_NE(w->messageList->findText("Can't Identify image"), -1);
  EXPECT_TRUE(Until([&] { return Row(w->Screen(), 0) == "Board text"; }));
  for (int row = 1; row < 25; ++row) EXPECT_EQ(Row(w->Screen(), row), "") << row;
  std::filesystem::remove(image);
}

TEST_F(Window, DeviceListIsReadAgainEachTimeItOpensAndAnItemStandsForItsPath) {
  std::vector<session::SerialDevice> present = {{"/dev/ttyS0", "/dev/ttyS0", "16550A UART"}};
  w->ListDevices = [&] { return present; };
  w->deviceChoice->setEditText("/dev/pts/4");
  // An adapter plugged in while the window is open is there when the list opens.
  present.insert(present.begin(), {"/dev/serial/by-id/usb-FTDI_A1-if00-port0", "/dev/ttyUSB0", "FTDI FT232R (0403:6001)"});
  w->deviceChoice->showPopup();
  w->deviceChoice->hidePopup();
  ASSERT_EQ(w->deviceChoice->count(), 2);
  EXPECT_EQ(w->deviceChoice->itemText(0).toStdString(),
            "/dev/serial/by-id/usb-FTDI_A1-if00-port0  /dev/ttyUSB0  FTDI FT232R (0403:6001)");
  EXPECT_EQ(w->deviceChoice->itemText(1).toStdString(), "/dev/ttyS0  /dev/ttyS0  16550A UART");
  EXPECT_EQ(w->deviceChoice->currentText(), "/dev/pts/4");  // the typed path stays
  EXPECT_EQ(w->SelectedDevice(), "/dev/pts/4");
  // Choosing an item puts its path in the field; its whole line stands for the path too.
  w->deviceChoice->activated(0);
  EXPECT_EQ(w->deviceChoice->currentText().toStdString(), "/dev/serial/by-id/usb-FTDI_A1-if00-port0");
  EXPECT_EQ(w->SelectedDevice(), "/dev/serial/by-id/usb-FTDI_A1-if00-port0");
  w->deviceChoice->setEditText(w->deviceChoice->itemText(1));
  EXPECT_EQ(w->SelectedDevice(), "/dev/ttyS0");
  // Unplugged: gone from the list at the next opening.
  present.erase(present.begin());
  w->deviceChoice->showPopup();
  w->deviceChoice->hidePopup();
  EXPECT_EQ(w->deviceChoice->count(), 1);
}

TEST_F(Window, CommandLineChoicesTickTheBoxes) {
  const std::string image = std::filesystem::temp_directory_path() / "remote-window-test.img";
  std::ofstream(image) << "x";
  WindowOptions o;
  o.Floppy = image;
  o.NoKeyboard = true;
  o.NoVideo = true;
  Make(o);
  EXPECT_FALSE(w->keyboardBox->isChecked());
  EXPECT_FALSE(w->videoBox->isChecked());
  EXPECT_TRUE(w->floppyBox->isChecked());
  EXPECT_EQ(w->FloppyFileName(), image);
  // The image is named beside the box and first in the Images menu, ticked,
  // though it was never chosen in the window. A name too long for the label
  // is shortened in its middle; what is said of it stays whole.
  const QString shown = w->floppyLabel->text();
  EXPECT_TRUE(shown.startsWith("Floppy: remote") && shown.endsWith(".img, served at the next connect"))
      << shown.toStdString();
  EXPECT_LE(w->floppyLabel->fontMetrics().horizontalAdvance(shown), w->floppyLabel->width());
  w->resize(2 * w->width(), w->height());
  QApplication::processEvents();
  EXPECT_EQ(w->floppyLabel->text().toStdString(), "Floppy: remote-window-test.img, served at the next connect");
  EXPECT_EQ(w->floppyBox->toolTip().toStdString(), "Enable Remote Floppy\n" + image + ", served at the next connect");
  QMenu* menu = w->BuildImagesMenu();
  ASSERT_FALSE(menu->actions().isEmpty());
  EXPECT_EQ(menu->actions()[0]->text().toStdString(), image);
  EXPECT_TRUE(menu->actions()[0]->isChecked());
  delete menu;
  std::filesystem::remove(image);
}

TEST_F(Window, PortThatCannotBeOpenedSaysWhatFailedAndWhyAndStaysIdle) {
  struct Case {
    QString device, heading, words;
  };
  // Port 1 on the loopback: nothing listens there, the connection is refused.
  for (const Case& c : {Case{"/nonexistent/ttyS9", "Cannot open the serial port", "/nonexistent/ttyS9 does not exist"},
                        Case{"tcp://127.0.0.1:1", "Cannot connect to the network port", "127.0.0.1"}}) {
    SCOPED_TRACE(c.device.toStdString());
    boxes.clear();
    w->deviceChoice->setEditText(c.device);
    w->connectButton->click();
    ASSERT_TRUE(Until([&] { return !boxes.empty(); }, 10000ms));
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].caption, "RemoteVarlo");
    EXPECT_TRUE(boxes[0].text.startsWith(c.heading + "\n\n")) << boxes[0].text.toStdString();
    EXPECT_TRUE(boxes[0].text.contains(c.words)) << boxes[0].text.toStdString();
    EXPECT_TRUE(Idle());
    EXPECT_FALSE(w->Connection().Connected());
  }
}

TEST_F(Window, ClosingRunsTheDisconnectSequenceOnceWithoutABox) {
  ConnectToBoard();
  ASSERT_TRUE(board.Hello(0, 0, 0).ok);
  struct Ends : session::FrontEnd {
    std::atomic<int> count{0};
    void Disconnected() override { ++count; }
  } ends;
  w->Connection().AddFrontEnd(&ends);
  w->close();
  EXPECT_EQ(ends.count, 1);
  w->Connection().RemoveFrontEnd(&ends);
  EXPECT_FALSE(w->Connection().Connected());
  EXPECT_TRUE(boxes.empty());
  // Closed while idle: nothing to close, no box.
  Make({});
  w->close();
  EXPECT_TRUE(boxes.empty());
}

// Each window has its connection; one closed and another opened in the same
// process serves the board as the first did.
TEST_F(Window, ClosedAndOpenedAgainServesTheBoardEachTime) {
  for (uint16_t round = 0; round < 3; ++round) {
    if (round > 0) {
      w->close();
      w.reset();
      Make({});
    }
    ConnectToBoard();
    auto hello = board.Hello(1, 2, round);
    ASSERT_TRUE(hello.ok) << "round " << round;
    EXPECT_EQ(hello.replies.at(0).dx, round);
    EXPECT_TRUE(Until([&] { return w->statusLabel->text() == "Ping!"; })) << "round " << round;
  }
}

TEST_F(Window, LogFromTheCommandLineTakesTheBoardsTeletypeOutput) {
  const std::string log = std::filesystem::temp_directory_path() / ("remote-window-log-" + std::to_string(getpid()));
  std::filesystem::remove(log);
  WindowOptions o;
  o.Log = log;
  o.LogStamps = false;
  Make(o);
  ConnectToBoard();
  ASSERT_TRUE(board.Print("Hi \x01\r\n").ok);
  w->disconnectButton->click();
  std::ifstream in(log);
  std::stringstream s;
  s << in.rdbuf();
  EXPECT_EQ(s.str(), "Hi \u263A\n");
  std::filesystem::remove(log);
}

TEST_F(Window, ScreenDumpFollowsEachDrawingPass) {
  const std::string dump = std::filesystem::temp_directory_path() / ("remote-window-dump-" + std::to_string(getpid()));
  WindowOptions o;
  o.ScreenDump = dump;
  Make(o);
  ConnectToBoard();
  ASSERT_TRUE(board.Hello(0, 0, 0).ok);
  ASSERT_TRUE(board.Video(0x0200, 0, 0, 0x0102).ok);  // row 1, column 2
  ASSERT_TRUE(board.Print("D\x01").ok);
  auto read = [&] {
    std::ifstream in(dump);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  };
  EXPECT_TRUE(Until([&] { return read().find("cursor 4 1\n") != std::string::npos; }));
  std::vector<std::string> lines;
  std::stringstream text(read());
  for (std::string l; std::getline(text, l);) lines.push_back(l);
  ASSERT_EQ(lines.size(), 51u);
  EXPECT_EQ(lines[1], "  D\u263A" + std::string(76, ' '));  // 0x01 is the smiley
  EXPECT_EQ(lines[24], std::string(80, ' '));
  // The hello cleared the screen to the light grey of a PC text mode.
  for (int row = 25; row < 50; ++row) EXPECT_EQ(lines[row], [] {
      std::string attrs;
      for (int col = 0; col < 80; ++col) attrs += "07";
      return attrs;
    }()) << row;
  EXPECT_EQ(lines[50], "cursor 4 1");
  std::filesystem::remove(dump);
}


// ---- Paste, copy, save, size ----------------------------------------------

// The keys the board reads, one read request each, until `count` have come.
std::vector<uint16_t> BoardReadsKeys(boardsim::Board& board, ConsoleWindow& w, size_t count, int& mostWaiting) {
  std::vector<uint16_t> keys;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (keys.size() < count && std::chrono::steady_clock::now() < deadline) {
    QTest::qWait(3);  // the window's paste timer runs here
    mostWaiting = std::max(mostWaiting, w.Connection().Keys().WaitingCount());
    auto r = board.Keyboard(0x0000);
    if (r.ok && !r.replies.empty() && !(r.replies.back().flags & 0x0040)) keys.push_back(r.replies.back().ax);
  }
  return keys;
}

TEST_F(Window, PasteTypesTheClipboardAsKeysPacedByTheBoardsQueue) {
  ConnectToBoard();
  ASSERT_TRUE(board.Hello(0, 0, 0).ok);
  QGuiApplication::clipboard()->setText("dir a:\r\necho Hi!\n\u00e9t\u00e9\n");
  w->PasteClipboard();
  EXPECT_TRUE(w->Pasting());
  EXPECT_EQ(w->messageList->currentText(), "Pasting 18 keys, 2 characters skipped: no key of a PC keyboard types them");
  const std::vector<uint16_t> expected = {0x2064, 0x1769, 0x1372, 0x3920, 0x1E61, 0x273A, 0x1C0D,
                                          0x1265, 0x2E63, 0x2368, 0x186F, 0x3920, 0x2348, 0x1769,
                                          0x0221, 0x1C0D, 0x1474, 0x1C0D};
  int mostWaiting = 0;
  EXPECT_EQ(BoardReadsKeys(board, *w, expected.size(), mostWaiting), expected);
  EXPECT_LE(mostWaiting, keyboard::PasteTyper::kQueueFill);  // never more than the queue takes
  EXPECT_TRUE(Until([&] { return !w->Pasting(); }));
  EXPECT_EQ(w->messageList->currentText(), "Pasted: 18 keys typed, 2 characters skipped");

  // A long paste is cancelled from the screen's menu; what was queued stays.
  w->PasteText(QString(200, 'x'));
  QMenu* menu = w->BuildScreenMenu();
  QAction* cancel = nullptr;
  for (QAction* a : menu->actions())
    if (a->text() == "Cancel paste") cancel = a;
  ASSERT_NE(cancel, nullptr);
  cancel->trigger();
  delete menu;
  EXPECT_FALSE(w->Pasting());
  EXPECT_EQ(w->messageList->currentText(), QString("Paste cancelled: %1 of 200 keys not typed").arg(200 - keyboard::PasteTyper::kQueueFill));
  EXPECT_EQ(w->Connection().Keys().WaitingCount(), keyboard::PasteTyper::kQueueFill);
}

TEST_F(Window, PasteAndCopyKeysThatAPcKeyboardHasNotWorkWhileConnected) {
  w->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(w.get()));
  ConnectToBoard();
  ASSERT_TRUE(board.Hello(0, 0, 0).ok);
  QGuiApplication::clipboard()->setText("cls\r");
  // XF86Paste: Linux key code 232, X11 key code 240.
  Key(*w, QEvent::KeyPress, 240, Qt::Key_Paste);
  Key(*w, QEvent::KeyRelease, 240, Qt::Key_Paste);
  int mostWaiting = 0;
  EXPECT_EQ(BoardReadsKeys(board, *w, 4, mostWaiting), (std::vector<uint16_t>{0x2E63, 0x266C, 0x1F73, 0x1C0D}));
  // The zoom keys (XF86ZoomIn, 418 + 8).
  Key(*w, QEvent::KeyPress, 426, Qt::Key_ZoomIn);
  EXPECT_EQ(w->Zoom(), 1);
}

TEST_F(Window, PasteWhileIdleTypesNothing) {
  w->PasteText("dir\n");
  EXPECT_FALSE(w->Pasting());
  EXPECT_EQ(w->messageList->currentText(), "Not connected: nothing pasted");
  EXPECT_EQ(w->Connection().Keys().WaitingCount(), 0);
}

// The centre of a cell of the screen, in window coordinates.
QPoint CellCentre(const ConsoleWindow& w, int col, int row) {
  const QRect a = w.Renderer().ScreenArea();
  return {a.left() + (2 * col + 1) * a.width() / 160, a.top() + (2 * row + 1) * a.height() / 50};
}


TEST_F(Window, MiddleClickPastesThePrimarySelection) {
  ConnectToBoard();
  ASSERT_TRUE(board.Hello(0, 0, 0).ok);
  QClipboard* clip = QGuiApplication::clipboard();
  // Under X11 the primary selection; where there is none, the clipboard.
  clip->setText("ver\n", clip->supportsSelection() ? QClipboard::Selection : QClipboard::Clipboard);
  QTest::mouseClick(w.get(), Qt::MiddleButton, {}, CellCentre(*w, 10, 10));
  int mostWaiting = 0;
  EXPECT_EQ(BoardReadsKeys(board, *w, 4, mostWaiting), (std::vector<uint16_t>{0x2F76, 0x1265, 0x1372, 0x1C0D}));
}

TEST_F(Window, SelectionCopiesTheCellsAsUtf8AndIsNotSentToTheBoard) {
  ConnectToBoard();
  ASSERT_TRUE(board.Hello(0, 0, 0).ok);
  ASSERT_TRUE(board.Print("C:\\>type caf\x82.txt\r\n\xC9\xCD\xBB Error 42: disk\r\n").ok);
  ASSERT_TRUE(Until([&] { return w->stateLabel->text() == "Connected"; }));  // drawn live, not greyed
  ASSERT_TRUE(Until([&] { return Row(w->Screen(), 1).size() == 18; }));
  const std::string screenBefore(reinterpret_cast<const char*>(w->Screen().ScreenCells.data()), 4000);
  // Lines: from "type" on row 0 to "Error" on row 1.
  QTest::mousePress(w.get(), Qt::LeftButton, {}, CellCentre(*w, 4, 0));
  QTest::mouseMove(w.get(), CellCentre(*w, 8, 1));
  QTest::mouseRelease(w.get(), Qt::LeftButton, {}, CellCentre(*w, 8, 1));
  ASSERT_TRUE(w->Selection().has_value());
  EXPECT_EQ(w->SelectedText().toStdString(), "type caf\u00e9.txt\n\u2554\u2550\u2557 Error");
  w->CopySelection();
  EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), "type caf\u00e9.txt\n\u2554\u2550\u2557 Error");
  // A rectangle with Ctrl held.
  QTest::mousePress(w.get(), Qt::LeftButton, Qt::ControlModifier, CellCentre(*w, 0, 0));
  QTest::mouseMove(w.get(), CellCentre(*w, 2, 1));
  QTest::mouseRelease(w.get(), Qt::LeftButton, Qt::ControlModifier, CellCentre(*w, 2, 1));
  EXPECT_EQ(w->SelectedText().toStdString(), "C:\\\n\u2554\u2550\u2557");
  // A double click: the word.
  QTest::mouseDClick(w.get(), Qt::LeftButton, {}, CellCentre(*w, 11, 0));
  EXPECT_EQ(w->SelectedText().toStdString(), "caf\u00e9.txt");
  // Drawn inverted in the window, never put into the board's screen or keys.
  const QImage shown = w->grab().toImage();
  const QPoint inWord = CellCentre(*w, 9, 0) + QPoint(0, w->Renderer().ScreenArea().height() / 50 - 2);
  EXPECT_EQ(shown.pixelColor(inWord), QColor(255 - 0, 255 - 0, 255 - 0)) << "black background inverted";
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(w->Screen().ScreenCells.data()), 4000), screenBefore);
  auto check = board.Keyboard(0x0100);
  ASSERT_TRUE(check.ok);
  EXPECT_EQ(check.replies.back().flags & 0x0040, 0x0040) << "no key for the board";
  // Copy screen: all 25 lines.
  w->CopyScreen();
  const QString all = QGuiApplication::clipboard()->text();
  EXPECT_EQ(all.count('\n'), 25);
  EXPECT_TRUE(all.startsWith("C:\\>type caf\u00e9.txt\n\u2554\u2550\u2557 Error 42: disk\n")) << all.toStdString();
}

TEST_F(Window, ScreenshotHasTheScreensSizeAndTheBoardsColoursAndTextIsTheLines) {
  ConnectToBoard();
  ASSERT_TRUE(board.Hello(0, 0, 0).ok);
  ASSERT_TRUE(board.Video(0x0920, 0x004F, 80, 0).ok);  // row 0: blanks, white on dark red
  ASSERT_TRUE(board.Video(0x0200, 0, 0, 0x0300).ok);    // row 3
  ASSERT_TRUE(board.Video(0x0920, 0x0020, 3, 0).ok);    // three blanks on dark green
  ASSERT_TRUE(board.Video(0x0200, 0, 0, 0x0500).ok);
  ASSERT_TRUE(board.Print("Saved").ok);
  ASSERT_TRUE(Until([&] { return Row(w->Screen(), 5) == "Saved"; }));
  QTest::qWait(150);  // one drawing pass
  const std::string dir = std::filesystem::temp_directory_path() / ("remote-window-save-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const auto& r = w->Renderer();
  for (int zoom : {1, 2}) {
    SCOPED_TRACE(zoom);
    w->SetZoom(zoom);
    QApplication::processEvents();
    const QString png = QString::fromStdString(dir + "/shot" + std::to_string(zoom) + ".png");
    ASSERT_TRUE(w->SaveScreenshot(png));
    QImage image(png);
    ASSERT_EQ(image.size(), QSize(80 * r.CellW * zoom, 25 * r.CellH * zoom));
    auto at = [&](int col, int row) {
      return image.pixel((col * r.CellW + 1) * zoom, (row * r.CellH + 1) * zoom);
    };
    EXPECT_EQ(at(40, 0), qRgb(127, 0, 0));
    EXPECT_EQ(at(1, 3), qRgb(0, 127, 0));
    EXPECT_EQ(at(3, 3), qRgb(0, 0, 0));
    EXPECT_EQ(at(40, 20), qRgb(0, 0, 0));
  }
  EXPECT_EQ(w->width(), 2 * 80 * r.CellW);
  EXPECT_EQ(w->height(), w->panel->height() + 2 * 25 * r.CellH);
  const QString txt = QString::fromStdString(dir + "/screen.txt");
  ASSERT_TRUE(w->SaveText(txt));
  std::ifstream in(txt.toStdString());
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "\n\n\n\n\nSaved" + std::string(20, '\n'));
  // A file that cannot be written: said, and nothing else happens.
  EXPECT_FALSE(w->SaveText("/nonexistent-dir/screen.txt"));
  EXPECT_TRUE(w->messageList->currentText().startsWith("Text /nonexistent-dir/screen.txt not written")) << w->messageList->currentText().toStdString();
  std::filesystem::remove_all(dir);
}

TEST_F(Window, ZoomFitAndResizeKeepTheAspectOfTheText) {
  const auto& r = w->Renderer();
  const int W = 80 * r.CellW, H = 25 * r.CellH, P = w->panel->height();
  w->SetZoom(3);
  QApplication::processEvents();
  EXPECT_EQ(w->size(), QSize(3 * W, P + 3 * H));
  EXPECT_EQ(r.ScreenArea(), QRect(0, P, 3 * W, 3 * H));
  EXPECT_EQ(r.Marker.Width, 3 * r.CellW);
  // Fit: a wide window gets the screen centred at the height's scale.
  w->SetZoom(0);
  w->resize(4 * W, P + 2 * H);
  QApplication::processEvents();
  EXPECT_EQ(r.ScreenArea(), QRect(W, P, 2 * W, 2 * H));
}


TEST_F(Window, SettingsSurviveARestartAndTheCommandLineOverridesThemForTheRun) {
  const std::string image = std::filesystem::temp_directory_path() / ("remote-window-kept-" + std::to_string(getpid()) + ".img");
  std::ofstream(image) << std::string(1000, 'x');
  w->RunOpenDialog = [&](QFileDialog&) { return std::optional<QString>(QString::fromStdString(image)); };
  w->floppyBox->click();
  w->videoBox->click();
  ConnectToBoard();
  w->disconnectButton->click();
  w->SetZoom(2);
  w->close();

  // The next run: as left.
  Make({});
  EXPECT_EQ(w->SelectedDevice(), line.SlavePath());
  EXPECT_TRUE(w->keyboardBox->isChecked());
  EXPECT_FALSE(w->videoBox->isChecked());
  EXPECT_TRUE(w->floppyBox->isChecked());
  EXPECT_EQ(w->FloppyFileName(), image);
  EXPECT_EQ(w->RecentImages(), QStringList{QString::fromStdString(image)});
  EXPECT_EQ(w->Zoom(), 2);
  const auto& r = w->Renderer();
  EXPECT_EQ(w->size(), QSize(2 * 80 * r.CellW, w->panel->height() + 2 * 25 * r.CellH));
  // The recent images in the images button's menu; one chosen ticks the box.
  w->floppyBox->setChecked(false);
  QMenu* menu = w->BuildImagesMenu();
  ASSERT_GE(menu->actions().size(), 1);
  EXPECT_EQ(menu->actions()[0]->text().toStdString(), image);
  menu->actions()[0]->trigger();
  delete menu;
  EXPECT_TRUE(w->floppyBox->isChecked());
  w->close();

  // The command line overrides them for its run only.
  WindowOptions o;
  o.Port = "COM2";
  o.NoKeyboard = true;
  Make(o);
  EXPECT_EQ(w->SelectedDevice(), "COM2");
  EXPECT_FALSE(w->keyboardBox->isChecked());
  w->close();
  Make({});
  EXPECT_EQ(w->SelectedDevice(), line.SlavePath());
  EXPECT_TRUE(w->keyboardBox->isChecked());
  // Kept in the configuration folder given by XDG_CONFIG_HOME.
  EXPECT_TRUE(std::filesystem::exists(std::string(std::getenv("XDG_CONFIG_HOME")) + "/varlo/remotevarlo.ini"));
  std::filesystem::remove(image);
}


TEST_F(Window, ScrolledLinesComeBackInTheScrollbackUntilAKeyOrNewOutput) {
  ConnectToBoard();
  ASSERT_TRUE(board.Hello(0, 0, 0).ok);
  std::string text;
  for (int i = 0; i < 40; ++i) text += "Line " + std::to_string(i) + "\r\n";
  ASSERT_TRUE(board.Print(text).ok);                         // 16 lines leave by teletype
  ASSERT_TRUE(board.Video(0x0601, 0x0700, 0x0000, 0x184F).ok);  // one more by the scroll function
  ASSERT_TRUE(Until([&] { return Row(w->Screen(), 0) == "Line 17" && w->Screen().Scrolled.Count() == 17; }));
  // The wheel, three lines a notch: the kept lines above the screen.
  QWheelEvent up(QPointF(100, 200), w->mapToGlobal(QPointF(100, 200)), {}, {0, 120}, Qt::NoButton, {}, Qt::NoScrollPhase, false);
  QApplication::sendEvent(w.get(), &up);
  EXPECT_EQ(w->ScrolledBack(), 3);
  EXPECT_EQ(Row(w->Shown(), 0), "Line 14");
  EXPECT_EQ(Row(w->Shown(), 3), "Line 17");
  EXPECT_TRUE(w->scrollBar->isVisible());
  // As far back as they go, colours and all; the board's screen is untouched.
  w->ScrollBack(1000);
  EXPECT_EQ(w->ScrolledBack(), 17);
  EXPECT_EQ(Row(w->Shown(), 0), "Line 0");
  EXPECT_EQ(w->Shown().AttrAt(0, 0), 0x07);
  EXPECT_EQ(Row(w->Screen(), 0), "Line 17");
  auto check = board.Keyboard(0x0100);
  ASSERT_TRUE(check.ok);
  EXPECT_EQ(check.replies.back().flags & 0x0040, 0x0040) << "nothing sent to the board";
  // New output: the live screen.
  ASSERT_TRUE(board.Print("more").ok);
  EXPECT_TRUE(Until([&] { return w->ScrolledBack() == 0; }));
  EXPECT_TRUE(Until([&] { return Row(w->Shown(), 24) == "more"; }));
  EXPECT_FALSE(w->scrollBar->isVisible());
  // A key: the live screen.
  w->ScrollBack(5);
  w->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(w.get()));
  Key(*w, QEvent::KeyPress, 38, Qt::Key_A);
  Key(*w, QEvent::KeyRelease, 38, Qt::Key_A);
  EXPECT_EQ(w->ScrolledBack(), 0);
}


// An image file dropped on the window, as a file manager drops it.
void Drop(ConsoleWindow& w, const std::string& path) {
  QMimeData mime;
  mime.setUrls({QUrl::fromLocalFile(QString::fromStdString(path))});
  const QPoint at(100, 200);
  QDragEnterEvent enter(at, Qt::CopyAction, &mime, Qt::LeftButton, {});
  QApplication::sendEvent(&w, &enter);
  ASSERT_TRUE(enter.isAccepted());
  QDropEvent drop(at, Qt::CopyAction, &mime, Qt::LeftButton, {});
  QApplication::sendEvent(&w, &drop);
  ASSERT_TRUE(drop.isAccepted());
}

TEST_F(Window, DroppedImageIsServedAndAChangeWhileConnectedIsNamedInTheMessages) {
  const std::string dir = std::filesystem::temp_directory_path() / ("remote-window-drop-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string a = dir + "/a.img", b = dir + "/b.img";
  std::ofstream(a) << std::string(1474560, 'A');
  std::ofstream(b) << std::string(1474560, 'B');
  // Idle: dropped, it is the image of the next connect.
  Drop(*w, a);
  EXPECT_TRUE(w->floppyBox->isChecked());
  EXPECT_EQ(w->FloppyFileName(), a);
  ConnectToBoard();
  auto hello = board.Hello(0, 0, 0);
  EXPECT_EQ(hello.replies.at(0).cx, 0x0007);
  auto read = board.DiskRead(0, 0, 1, 1);
  ASSERT_TRUE(read.ok);
  EXPECT_EQ(read.data.at(0), 'A');
  // Connected: served from the next exchange on, and said.
  Drop(*w, b);
  EXPECT_TRUE(Until([&] { return w->messageList->findText(QString::fromStdString("Floppy image: " + b)) >= 0; }));
  read = board.DiskRead(0, 0, 1, 1);
  ASSERT_TRUE(read.ok);
  EXPECT_EQ(read.data.at(0), 'B');
  EXPECT_EQ(w->RecentImages(), (QStringList{QString::fromStdString(b), QString::fromStdString(a)}));
  // Turned off and on elsewhere (a web page): the box shows it as it stands.
  w->Connection().ServeFloppy(false);
  EXPECT_TRUE(Until([&] { return !w->floppyBox->isChecked(); }));
  w->Connection().ServeFloppy(true);
  EXPECT_TRUE(Until([&] { return w->floppyBox->isChecked(); }));
  std::filesystem::remove_all(dir);
}

TEST_F(Window, ExceptionEscapingAHandlerIsShownAndTheProgramCarriesOn) {
  std::vector<QString> shown;
  auto keep = ConsoleApplication::ShowException;
  ConsoleApplication::ShowException = [&](const QString& text) { shown.push_back(text); };
  int ran = 0;
  QTimer::singleShot(0, w.get(), [] { throw std::runtime_error("disk full"); });
  QTimer::singleShot(5, w.get(), [&] { ++ran; });
  EXPECT_TRUE(Until([&] { return ran == 1; }));
  ConsoleApplication::ShowException = keep;
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0], "disk full");
  EXPECT_TRUE(w->isVisible());

  // One on the connection's thread reaches the window as a message box.
  ConnectToBoard();
  w->Connection().Post([] { throw std::runtime_error("image vanished"); });
  EXPECT_TRUE(Until([&] { return !boxes.empty(); }));
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text, "image vanished");
  EXPECT_EQ(boxes[0].caption, "RemoteVarlo");
  EXPECT_TRUE(board.Hello(0, 0, 0).ok);
  EXPECT_TRUE(w->disconnectButton->isEnabled());
}

// The floppy served, by name and mode: beside the Floppy box (its tooltip the
// whole text), and in the state line; what the board is answered agrees.
TEST_F(Window, ServedFloppyIsNamedWithItsModeBesideTheBoxAndInTheStateLine) {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("remote-window-modes-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::filesystem::permissions(dir, std::filesystem::perms(0755));
  // Wide enough for every text whole.
  w->resize(2 * w->width(), w->height());
  QApplication::processEvents();
  EXPECT_EQ(w->floppyLabel->text(), "No floppy");
  EXPECT_EQ(w->floppyBox->toolTip(), "Enable Remote Floppy");
  ConnectToBoard();
  ASSERT_TRUE(board.Hello(0, 0, 0).ok);
  EXPECT_TRUE(Until([&] { return w->stateLabel->text() == "Connected"; }));

  const bool root = geteuid() == 0;
  int holder = -1;
  struct Case {
    std::string name;
    std::function<void(const std::string&)> prepare;
    bool asNobody;  // opened by a user who may not write it (root writes through file modes)
    std::string mode, state;
    uint8_t readStatus;  // what the board's read gets: 0, or AH with carry
  };
  const std::vector<Case> cases = {
      {"rw.img", {}, false, "read-write", "read-write", 0},
      {"locked.img",
       [&](const std::string& path) {
         holder = open(path.c_str(), O_RDONLY);
         ASSERT_EQ(flock(holder, LOCK_EX), 0);
       },
       false, "read-only: locked by another program", "read-only", 0},
      {"mode.img", [&](const std::string& path) { std::filesystem::permissions(path, std::filesystem::perms(root ? 0644 : 0444)); },
       root, "read-only: no write permission", "read-only", 0},
      {"missing.img", {}, false, "not served: cannot be opened: No such file or directory", "not served", 0x01},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir / c.name;
    if (c.name != "missing.img") {
      ASSERT_EQ(std::system(("mkfs.fat -C " + path + " 1440 >/dev/null").c_str()), 0);
    }
    if (c.prepare) c.prepare(path);
    if (c.asNobody) {
      ASSERT_EQ(seteuid(65534), 0);
    }
    w->ChooseImage(QString::fromStdString(path));
    const bool shown = Until([&] { return w->floppyLabel->toolTip().toStdString() == path + ", " + c.mode; });
    if (c.asNobody) {
      ASSERT_EQ(seteuid(0), 0);
    }
    EXPECT_TRUE(shown) << w->floppyLabel->toolTip().toStdString();
    EXPECT_EQ(w->floppyLabel->text().toStdString(), "Floppy: " + c.name + ", " + c.mode);
    EXPECT_EQ(w->stateLabel->text().toStdString(), "Connected \u00B7 " + c.name + ", " + c.state);
    EXPECT_EQ(w->floppyBox->toolTip().toStdString(), "Enable Remote Floppy\n" + path + ", " + c.mode);
    EXPECT_TRUE(board.DiskRead(0, 0, 1, 1, {}, c.readStatus).ok);
    if (holder >= 0) close(holder);
    holder = -1;
  }
  // None: turned off (by a web page, say), and the state line is the state alone.
  w->Connection().ServeFloppy(false);
  EXPECT_TRUE(Until([&] { return w->floppyLabel->text() == "No floppy"; }));
  EXPECT_EQ(w->stateLabel->text(), "Connected");
  EXPECT_EQ(w->floppyBox->toolTip(), "Enable Remote Floppy");
  EXPECT_TRUE(board.DiskRead(0, 0, 1, 1, {}, 0x01).ok);
  w->disconnectButton->click();
  std::filesystem::remove_all(dir);
}

// A selection belongs to the screen it was made on: a reboot (the board's
// hello begins a new screen) or another connection clears it. Until a board
// answers, the screen it shows is the last one, greyed.
TEST_F(Window, SelectionGoesWithItsScreenAndTheLastScreenIsGreyUntilTheBoardAnswers) {
  ConnectToBoard();
  ASSERT_TRUE(board.Hello(0, 0, 0).ok);
  ASSERT_TRUE(board.Print("C:\\>dir").ok);
  ASSERT_TRUE(Until([&] { return Row(w->Screen(), 0) == "C:\\>dir"; }));
  auto select = [&] {
    QTest::mousePress(w.get(), Qt::LeftButton, {}, CellCentre(*w, 0, 0));
    QTest::mouseMove(w.get(), CellCentre(*w, 6, 0));
    QTest::mouseRelease(w.get(), Qt::LeftButton, {}, CellCentre(*w, 6, 0));
    return w->Selection().has_value();
  };
  ASSERT_TRUE(select());
  // The board reboots.
  ASSERT_TRUE(board.Hello(0, 0, 0).ok);
  EXPECT_TRUE(Until([&] { return !w->Selection().has_value(); }));
  ASSERT_TRUE(board.Print("A:\\>").ok);
  ASSERT_TRUE(Until([&] { return Row(w->Screen(), 0) == "A:\\>"; }));
  ASSERT_TRUE(select());
  // Another board on the next connection.
  w->disconnectButton->click();
  boardsim::BoardLine otherLine = boardsim::BoardLine::CreatePty();
  boardsim::Board other{otherLine, 2000};
  w->deviceChoice->setEditText(QString::fromStdString(otherLine.SlavePath()));
  w->connectButton->click();
  ASSERT_TRUE(w->disconnectButton->isEnabled());
  EXPECT_FALSE(w->Selection().has_value());
  EXPECT_TRUE(Until([&] { return w->stateLabel->text() == "Waiting for the board"; }));
  // The last board's screen, greyed: its black is not black.
  const QPoint blank = CellCentre(*w, 40, 12);
  EXPECT_EQ(Row(w->Shown(), 0), "A:\\>");
  EXPECT_NE(w->grab().toImage().pixelColor(blank), QColor(Qt::black));
  ASSERT_TRUE(other.Hello(0, 0, 0).ok);
  EXPECT_TRUE(Until([&] { return w->stateLabel->text() == "Connected"; }));
  EXPECT_EQ(w->grab().toImage().pixelColor(blank), QColor(Qt::black));
  EXPECT_EQ(Row(w->Shown(), 0), "");
}

}  // namespace
}  // namespace varlo::window

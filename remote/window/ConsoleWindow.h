// ConsoleWindow: RemoteVarlo's one window. It is at the same time the
// board's text screen (below a tool panel) and the control panel of the
// connection: port, offered services, Connect and Disconnect, a status text
// and the keyboard state line.
//
// The window only takes input and draws. The connection runs in a Session
// on its own thread; the window posts requests to it, draws the screen
// snapshots it publishes and shows the status texts it reports.
#pragma once

#include <QApplication>
#include <QWidget>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "remote/video/Console.h"
#include "remote/keyboard/PasteTyper.h"
#include "remote/comm/PortName.h"
#include "remote/video/ScreenRenderer.h"
#include "remote/video/ScreenText.h"
#include "remote/session/FrontEnd.h"
#include "remote/session/SerialDevices.h"
#include "remote/session/Session.h"

class QCheckBox;
class QComboBox;
class QFileDialog;
class QGroupBox;
class QLabel;
class QMenu;
class QScrollBar;
class QSettings;
class QPushButton;
class QRadioButton;
class QTimer;
class QToolButton;

namespace varlo::keyboard {
class KeyCapture;
}

namespace varlo::window {

// What the command line chooses before the window opens.
struct WindowOptions {
  std::string Port;  // COM1, COM2 or a device path; empty: COM1
  std::string Floppy;
  bool NoKeyboard = false;
  bool NoVideo = false;
  std::string ScreenDump;
  std::string Log;  // --log or --log-raw FILE
  bool LogStamps = true;
  TlsFiles Tls;     // --ca, --cert, --key
  bool Terminal = false;  // --terminal: connect to the OS console
};

inline constexpr const char* kCaption = session::kProductName;
// The caption of RemoteVarlo's message boxes: the program's name.
inline constexpr const char* kBoxCaption = "RemoteVarlo";

// RemoteVarlo's settings kept between runs: Qt's settings in an INI file
// under the XDG configuration folder ($XDG_CONFIG_HOME/varlo/remotevarlo.conf).
std::unique_ptr<QSettings> OpenSettings();

class ConsoleWindow : public QWidget {
  Q_OBJECT

 public:
  explicit ConsoleWindow(const WindowOptions& options = {}, QWidget* parent = nullptr);
  ~ConsoleWindow() override;

  // The handlers of the controls (public for the tests that drive them).
  void onConnectClicked();
  void onDisconnectClicked();
  void onFloppyToggled();
  void onTick();
  void onDelClicked();

  // What the screen's context menu offers. None of it takes a key: while
  // connected every key belongs to the board.
  // Types text to the board as keys (only while connected).
  void PasteText(const QString& text);
  void PasteClipboard();
  void CancelPaste();
  bool Pasting() const { return paste_.Active(); }
  // The OS console by hand, and a break on the line (only while connected).
  void SetTerminalMode(bool on);
  void SendBreak();
  // The cells chosen with the mouse, as text; the whole screen's 25 lines.
  QString SelectedText() const;
  const std::optional<video::CellSelection>& Selection() const { return selection_; }
  void CopySelection();
  void CopyScreen();
  // The screen as shown, as PNG; its 25 lines as UTF-8 text. False (and a
  // message) when the file cannot be written.
  bool SaveScreenshot(const QString& path);
  bool SaveText(const QString& path);
  // The screen at a whole multiple of its natural size (the window follows
  // unless it is full screen or maximised), or as large as the window
  // allows with the aspect of the text (factor 0).
  void SetZoom(int factor);
  int Zoom() const { return renderer_->Zoom; }
  void SetFullScreen(bool on);
  // The context menu of the screen, built for the moment it is shown.
  QMenu* BuildScreenMenu();

  // The image to serve: the box ticked, the name kept for the next connect
  // and put first among the recent images. While connected it is served from
  // the next exchange on.
  void ChooseImage(const QString& path);
  QStringList RecentImages() const;
  // The menu of the images button: the recent images, and the dialog.
  QMenu* BuildImagesMenu();

  // The device the connect sequence opens: the COM item, or the device
  // chosen or typed beside it.
  std::string SelectedDevice() const;
  std::string FloppyFileName() const { return floppyFileName_; }

  // Seams for a front end without a user: how a message box is shown (text,
  // caption) and how the floppy dialog is run (the chosen file, or nothing
  // when cancelled). Defaults: a modal QMessageBox and the dialog's exec().
  std::function<void(const QString& text, const QString& caption)> ShowMessage;
  std::function<std::optional<QString>(QFileDialog& dialog)> RunOpenDialog;
  // How a file to save into is asked for (caption, name filter, suggested
  // name); an empty answer cancels.
  std::function<QString(const QString& caption, const QString& filter, const QString& name)> AskSaveFile;
  // The serial devices the device choice offers, read each time its list
  // opens (the machine's, by default).
  std::function<std::vector<session::SerialDevice>()> ListDevices;
  // Where the window reads ShiftFlags from (the keyboard, by default).
  std::function<uint8_t()> ShiftFlagsSource;

  session::Session& Connection() { return *session_; }
  // Safe from any thread: how many scripts the control socket serves (the
  // state line says so while there are any), and a line of its own.
  void ShowScriptsAttached(int count);
  void ShowControlNote(const std::string& text);
  const video::ScreenRenderer& Renderer() const { return *renderer_; }
  const video::Console& Screen() const { return view_; }
  // What the window shows: the board's screen, or lines of the scrollback
  // above it while scrolled back.
  const video::Console& Shown() const { return shown_; }
  // Shows the screen `lines` lines further back (negative: forward), within
  // the lines kept; nothing is sent to the board. 0 lines back is the live
  // screen, to which any key and any new output return.
  void ScrollBack(int lines);
  int ScrolledBack() const { return scrollBack_; }

  // The controls, named as in the window's design.
  QWidget* panel = nullptr;
  QPushButton* connectButton = nullptr;
  QToolButton* disconnectButton = nullptr;
  QToolButton* refreshButton = nullptr;
  QPushButton* delButton = nullptr;
  QCheckBox* keyboardBox = nullptr;
  QCheckBox* videoBox = nullptr;
  QCheckBox* floppyBox = nullptr;
  QGroupBox* portGroup = nullptr;
  QRadioButton* com1Button = nullptr;
  QRadioButton* com2Button = nullptr;
  QComboBox* deviceChoice = nullptr;
  QLabel* keyboardStateLabel = nullptr;
  QLabel* statusLabel = nullptr;
  // Where the connection stands, in plain words (idle, waiting for the
  // board, connected, no board protocol, port lost), and while a floppy is
  // served its image and mode.
  QLabel* stateLabel = nullptr;
  // Beside the Floppy box: the image served (or chosen for the next
  // connect) and how: read-write, read-only and why, or not served and why.
  // Its tooltip holds the whole text, never shortened.
  QLabel* floppyLabel = nullptr;
  // RemoteVarlo's own messages, newest shown; the list holds them all.
  QComboBox* messageList = nullptr;
  // The floppy's images: the recent ones, and the file dialog.
  QToolButton* imagesButton = nullptr;
  // Over the right edge of the screen while scrolled back.
  QScrollBar* scrollBar = nullptr;
  QLabel* cursorMark = nullptr;
  QTimer* tickTimer = nullptr;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void changeEvent(QEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void wheelEvent(QWheelEvent* event) override;
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dropEvent(QDropEvent* event) override;
  void contextMenuEvent(QContextMenuEvent* event) override;

 private:
  void SetUpWindow(const WindowOptions& options);
  void BuildPanel();
  void SetConnectedControls(bool connected);
  void ScreenUpdated();
  void FillDeviceChoice();
  void ShowKeyboardState();
  void SetStatus(const QString& text);
  void PlaceKeyboardState();
  void Message(const QString& text);
  void ShowState();
  void ShowFloppy();
  QString FloppyWords(bool withReason) const;
  void PumpPaste();
  void ComposeShown();
  void PlaceScrollBar();
  void LoadSettings();
  void SaveConnectionSettings();
  void SaveWindowSettings();
  std::optional<video::CellPoint> CellAt(QPoint at, bool clamp) const;
  void PaintSelection(QPainter& painter) const;
  void OfferSelection();

  keyboard::KeyCapture* keyCapture_ = nullptr;  // feeds the session's keyboard
  std::unique_ptr<session::Session> session_;
  // The window as one of the session's front ends.
  class SessionEvents;
  std::unique_ptr<SessionEvents> events_;
  std::atomic<bool> publishPending_{false};  // a repaint is on its way
  void onScreenPublished();
  video::Console view_;  // the board's screen as last published
  video::Console shown_;  // what the renderer draws
  int scrollBack_ = 0;    // lines shown above the live screen
  std::unique_ptr<video::ScreenRenderer> renderer_;
  session::ScreenSnapshot snapshot_;
  std::string floppyFileName_;
  std::string screenDump_;
  std::string log_;
  bool logStamps_ = true;
  bool startTerminal_ = false;  // connect to the OS console (--terminal)
  TlsFiles tls_;
  bool dumpPending_ = false;
  int tickDivider_ = 0;
  bool connected_ = false;
  session::ConnectionState shownState_ = session::ConnectionState::Idle;
  session::FloppyStatus shownFloppy_;  // as last read from the session while connected
  int scripts_ = 0;                     // clients of the control socket
  uint32_t clearsSeen_ = 0;            // the screen's Clears the selection belongs to
  std::string connectingDevice_;      // the port of the connection being opened or open
  WindowOptions given_;  // what the command line chose: it overrides the settings for this run
  keyboard::PasteTyper paste_;
  QTimer* pasteTimer_ = nullptr;
  // A connect whose port is still being opened (a network port takes its
  // time): the window stays live meanwhile, and Disconnect cancels it.
  std::future<session::OpenResult> opening_;
  QTimer* openTimer_ = nullptr;
  void onOpenDone();
  std::optional<video::CellSelection> selection_;
  bool selecting_ = false;
};

// The application: its title, and the last word on exceptions that escape a
// handler (shown in a message box; RemoteVarlo carries on).
class ConsoleApplication : public QApplication {
 public:
  ConsoleApplication(int& argc, char** argv);
  bool notify(QObject* receiver, QEvent* event) override;
  // Shows what escaped; replaced in tests.
  static std::function<void(const QString& text)> ShowException;
};

}  // namespace varlo::window

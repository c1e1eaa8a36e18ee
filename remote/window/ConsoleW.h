// ConsoleW: RemoteVarlo's one window, TConDos. It is at the same time the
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

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Console.h"
#include "PortName.h"
#include "ScreenRenderer.h"
#include "SerialDevices.h"
#include "Session.h"

class QCheckBox;
class QComboBox;
class QFileDialog;
class QGroupBox;
class QLabel;
class QPushButton;
class QRadioButton;
class QTimer;
class QToolButton;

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
};

inline constexpr const char* kCaption = "Remote console Varlo V1.01 for Windows";
inline constexpr const char* kBoxCaption = "ConsoleW";

class TConDos : public QWidget {
  Q_OBJECT

 public:
  explicit TConDos(const WindowOptions& options = {}, QWidget* parent = nullptr);
  ~TConDos() override;

  // The handlers of the controls (public for the tests that drive them).
  void OpenComClick();
  void CloseComClick();
  void EnableFloppyClick();
  void Timer1Timer();
  void ButtonDelClick();

  // The device the connect sequence opens: the COMGroup item, or the device
  // chosen or typed beside it.
  std::string SelectedDevice() const;
  std::string FloppyFileName() const { return floppyFileName_; }

  // Seams for a front end without a user: how a message box is shown (text,
  // caption) and how the floppy dialog is run (the chosen file, or nothing
  // when cancelled). Defaults: a modal QMessageBox and the dialog's exec().
  std::function<void(const QString& text, const QString& caption)> ShowMessage;
  std::function<std::optional<QString>(QFileDialog& dialog)> RunOpenDialog;
  // The serial devices the device choice offers, read each time its list
  // opens (the machine's, by default).
  std::function<std::vector<session::SerialDevice>()> ListDevices;
  // Where the window reads ShiftFlags from (the keyboard, by default).
  std::function<uint8_t()> ShiftFlagsSource;

  session::Session& Connection() { return *session_; }
  const video::ScreenRenderer& Renderer() const { return *renderer_; }
  const video::Console& Screen() const { return view_; }

  // The controls, named as in the window's design.
  QWidget* Panel = nullptr;
  QPushButton* Connect = nullptr;
  QToolButton* Disconnect = nullptr;
  QToolButton* Rscr = nullptr;
  QPushButton* ButtonDel = nullptr;
  QCheckBox* EnaKeyboard = nullptr;
  QCheckBox* EnaVideo = nullptr;
  QCheckBox* EnaFloppy = nullptr;
  QGroupBox* COMGroup = nullptr;
  QRadioButton* Com1 = nullptr;
  QRadioButton* Com2 = nullptr;
  QComboBox* DeviceChoice = nullptr;
  QLabel* Label1 = nullptr;
  QLabel* Label2 = nullptr;
  QLabel* Marker = nullptr;
  QTimer* Timer1 = nullptr;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void FormCreate(const WindowOptions& options);
  void BuildPanel();
  void SetConnectedControls(bool connected);
  void ScreenUpdated();
  void FillDeviceChoice();
  void PrintKBDState();

  QObject* keyCapture_ = nullptr;  // feeds the session's keyboard
  std::unique_ptr<session::Session> session_;
  video::Console view_;  // the snapshot being drawn
  std::unique_ptr<video::ScreenRenderer> renderer_;
  session::ScreenSnapshot snapshot_;
  std::string floppyFileName_;
  std::string screenDump_;
  std::string log_;
  bool logStamps_ = true;
  TlsFiles tls_;
  bool dumpPending_ = false;
  int tickDivider_ = 0;
  bool connected_ = false;
};

// The application: its title, and the last word on exceptions that escape a
// handler (shown in a message box; RemoteVarlo carries on).
class TApplication : public QApplication {
 public:
  TApplication(int& argc, char** argv);
  bool notify(QObject* receiver, QEvent* event) override;
  // Shows what escaped; replaced in tests.
  static std::function<void(const QString& text)> ShowException;
};

}  // namespace varlo::window

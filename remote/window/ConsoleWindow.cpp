#include "remote/window/ConsoleWindow.h"

#include <QButtonGroup>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QMenu>
#include <QMimeData>
#include <QMouseEvent>
#include <QSaveFile>
#include <QScrollBar>
#include <QWheelEvent>
#include <QSettings>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QFileDialog>
#include <QGroupBox>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QRadioButton>
#include <QTimer>
#include <QToolButton>

#include <cstring>
#include <exception>

#include "remote/session/ScreenDump.h"
#include "remote/session/SerialDevices.h"

#include "remote/keyboard/KeyCapture.h"
#include "remote/window/TerminalKeys.h"

// The icon is a resource of this static library: it is registered by hand.
static void InitRemoteVarloResources() { Q_INIT_RESOURCE(remotevarlo); }

namespace varlo::window {

namespace {

// The design's 41-pixel row, a row for the port and the key state, and one
// for the connection's state and RemoteVarlo's messages.
constexpr int kPanelHeight = 96;
constexpr int kMessagesKept = 500;
constexpr int kRecentImages = 8;
constexpr uint8_t kCtrlAlt = 0x04 | 0x08;

QFont PanelFont(int pixels, bool bold = false) {
  QFont f("MS Sans Serif");
  f.setStyleHint(QFont::SansSerif);
  f.setPixelSize(pixels);
  f.setBold(bold);
  return f;
}

// The device choice reads the machine's serial devices again each time its
// list is opened: an adapter plugged in meanwhile is there at once.
class DeviceChoiceBox : public QComboBox {
 public:
  using QComboBox::QComboBox;
  std::function<void()> BeforePopup;
  void showPopup() override {
    if (BeforePopup) BeforePopup();
    QComboBox::showPopup();
  }
};

// Runs on the window thread later; dropped when the window is gone by then.
template <typename F>
void OnWindowThread(QObject* window, F fn) {
  QMetaObject::invokeMethod(window, std::move(fn), Qt::QueuedConnection);
}

}  // namespace

// What the session tells the window, handed over to the window's thread.
class ConsoleWindow::SessionEvents : public session::FrontEnd {
 public:
  explicit SessionEvents(ConsoleWindow& window) : w_(&window) {}
  void StateChanged(session::ConnectionState) override {
    OnWindowThread(w_, [w = w_] { w->ShowState(); });
  }
  void Status(const std::string& text) override {
    OnWindowThread(w_, [w = w_, t = QString::fromStdString(text)] { w->SetStatus(t); });
  }
  void Message(const std::string& text) override {
    OnWindowThread(w_, [w = w_, t = QString::fromStdString(text)] { w->Message(t); });
  }
  void Exception(const std::string& what) override {
    OnWindowThread(w_, [w = w_, t = QString::fromStdString(what)] { w->ShowMessage(t, kBoxCaption); });
  }
  // Heard late, after a connect that followed at once, it is stale: the
  // controls stay as the new connection set them.
  void Disconnected() override {
    OnWindowThread(w_, [w = w_] {
      if (!w->session_->Connected() && !w->opening_.valid()) w->SetConnectedControls(false);
    });
  }
  // One repaint waits at a time: screens published meanwhile are taken by
  // it, so the window draws as fast as its event loop runs, never behind.
  void ScreenPublished() override {
    if (w_->publishPending_.exchange(true)) return;
    OnWindowThread(w_, [w = w_] { w->onScreenPublished(); });
  }

 private:
  ConsoleWindow* w_;
};

ConsoleWindow::ConsoleWindow(const WindowOptions& options, QWidget* parent) : QWidget(parent) {
  ShowMessage = [this](const QString& text, const QString& caption) {
    QMessageBox::critical(this, caption, text, QMessageBox::Ok);
  };
  RunOpenDialog = [](QFileDialog& dialog) -> std::optional<QString> {
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return std::nullopt;
    return dialog.selectedFiles().first();
  };
  AskSaveFile = [this](const QString& caption, const QString& filter, const QString& name) {
    return QFileDialog::getSaveFileName(this, caption, name, filter);
  };
  ListDevices = [] { return session::ListSerialDevices(); };
  session_ = std::make_unique<session::Session>();
  ShiftFlagsSource = [this] { return session_->Keys().ShiftFlags(); };
  events_ = std::make_unique<SessionEvents>(*this);
  session_->AddFrontEnd(events_.get());
  SetUpWindow(options);
}

ConsoleWindow::~ConsoleWindow() {
  // The key capture goes first (it feeds the session's keyboard, and the
  // window's closing still sends it events), then the connection, before
  // the window it reports to.
  delete keyCapture_;
  keyCapture_ = nullptr;
  session_->RemoveFrontEnd(events_.get());
  session_.reset();
}

void ConsoleWindow::SetUpWindow(const WindowOptions& options) {
  setWindowTitle(kCaption);
  setObjectName("ConsoleWindow");
  QPalette pal = palette();
  pal.setColor(QPalette::Window, Qt::black);
  setPalette(pal);
  setAutoFillBackground(false);
  setAttribute(Qt::WA_OpaquePaintEvent);
  setAcceptDrops(true);  // an image file dropped on the window is the floppy
  move(192, 108);

  BuildPanel();
  session_->Keys().OnStateChanged = [this] { OnWindowThread(this, [this] { ShowKeyboardState(); }); };
  keyCapture_ = keyboard::KeyCapture::Install(this, session_->Keys());
  // Keys belong to the board only while connected; when idle the panel's
  // fields take them as usual.
  keyCapture_->Active = [this] { return connected_; };
  keyCapture_->OnKey = [this] { ScrollBack(-scrollBack_); };
  // In the OS console a key goes as the bytes an xterm sends.
  keyCapture_->TerminalMode = [this] { return connected_ && session_->Mode() == session::ConsoleMode::Terminal; };
  keyCapture_->OnTerminalKey = [this](const QKeyEvent& e) {
    const TerminalPress p = TerminalPressFor(e.key(), e.modifiers(), e.text());
    if (p.Key) session_->SendTerminalKey(*p.Key, p.Mods);
    else if (p.Char != 0) session_->SendTerminalChar(p.Char, p.Mods);
  };
  // The only keys the window takes for itself while connected: those a PC
  // keyboard does not have, so the board could never want them.
  keyCapture_->OnHostKey = [this](int key) {
    switch (key) {
      case Qt::Key_Paste: PasteClipboard(); break;
      case Qt::Key_Copy: CopySelection(); break;
      case Qt::Key_ZoomIn: SetZoom(std::min(renderer_->Zoom + 1, 4)); break;
      case Qt::Key_ZoomOut: SetZoom(std::max(renderer_->Zoom - 1, 1)); break;
      default: break;
    }
  };

  renderer_ = std::make_unique<video::ScreenRenderer>(shown_, video::ConsoleFont::LoadDefault(), panel->height());
  renderer_->ScreenUpdated = [this] { ScreenUpdated(); };
  view_.VideoMode = 3;
  shown_.VideoMode = 3;
  renderer_->KeepAspect = true;
  resize(renderer_->NaturalClientWidth(), renderer_->NaturalClientHeight());
  panel->resize(renderer_->NaturalClientWidth(), panel->height());

  cursorMark = new QLabel(this);
  cursorMark->setObjectName("cursorMark");
  cursorMark->setAutoFillBackground(true);
  QPalette mp = cursorMark->palette();
  mp.setColor(QPalette::Window, Qt::white);
  cursorMark->setPalette(mp);
  cursorMark->setGeometry(renderer_->Marker.Left, renderer_->Marker.Top, renderer_->CellW, 2);
  cursorMark->setAttribute(Qt::WA_TransparentForMouseEvents);
  cursorMark->hide();

  // The settings of the last run, then the command line's choices over them.
  given_ = options;
  LoadSettings();
  if (!options.Port.empty()) {
    std::string upper;
    for (char c : options.Port) upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (upper == "COM1") com1Button->setChecked(true);
    else if (upper == "COM2") com2Button->setChecked(true);
    else deviceChoice->setEditText(QString::fromStdString(options.Port));
  }
  if (options.NoKeyboard) keyboardBox->setChecked(false);
  // (COM1/COM2 chosen on the command line leave the field's remembered text.)
  if (options.NoVideo) videoBox->setChecked(false);
  if (!options.Floppy.empty()) {
    floppyFileName_ = options.Floppy;
    const QSignalBlocker quiet(floppyBox);
    floppyBox->setChecked(true);
  }
  screenDump_ = options.ScreenDump;
  log_ = options.Log;
  logStamps_ = options.LogStamps;
  startTerminal_ = options.Terminal;
  tls_ = options.Tls;

  ShowState();
  ShowKeyboardState();

  // A paste is typed on a short timer of its own, as fast as the board's
  // key queue takes the keys.
  pasteTimer_ = new QTimer(this);
  pasteTimer_->setInterval(20);
  connect(pasteTimer_, &QTimer::timeout, this, [this] { PumpPaste(); });
  openTimer_ = new QTimer(this);
  openTimer_->setInterval(20);
  connect(openTimer_, &QTimer::timeout, this, [this] {
    if (opening_.valid() && opening_.wait_for(std::chrono::seconds(0)) == std::future_status::ready) onOpenDone();
  });

  tickTimer = new QTimer(this);
  tickTimer->setInterval(100);
  connect(tickTimer, &QTimer::timeout, this, [this] { onTick(); });
  tickTimer->start();
  // A screen the session published before the window listened.
  onScreenPublished();
}

void ConsoleWindow::BuildPanel() {
  panel = new QWidget(this);
  panel->setObjectName("panel");
  panel->setAutoFillBackground(true);
  {
    // The panel has the colours of the desktop's controls, not the screen's black.
    QPalette p = QApplication::palette();
    p.setColor(QPalette::Window, QApplication::palette().color(QPalette::Button));
    p.setColor(QPalette::WindowText, Qt::black);
    panel->setPalette(p);
  }
  panel->setGeometry(0, 0, 720, kPanelHeight);

  connectButton = new QPushButton("Connect", panel);
  connectButton->setObjectName("connectButton");
  connectButton->setGeometry(7, 8, 71, 25);
  connectButton->setToolTip("Open COM Port");
  connectButton->setFont(PanelFont(13, true));
  connect(connectButton, &QPushButton::clicked, this, [this] { onConnectClicked(); });

  disconnectButton = new QToolButton(panel);
  disconnectButton->setObjectName("disconnectButton");
  disconnectButton->setText("Disconnect");
  disconnectButton->setGeometry(81, 8, 89, 25);
  disconnectButton->setToolTip("Close COM Port");
  disconnectButton->setFont(PanelFont(13, true));
  disconnectButton->setEnabled(false);
  connect(disconnectButton, &QToolButton::clicked, this, [this] { onDisconnectClicked(); });

  refreshButton = new QToolButton(panel);
  refreshButton->setObjectName("refreshButton");
  refreshButton->setText("R");
  refreshButton->setGeometry(176, 8, 29, 25);
  refreshButton->setToolTip("Refresh Screen");
  refreshButton->setCheckable(true);  // a toggle: stays down until clicked again
  refreshButton->setAutoRaise(true);  // flat
  {
    QFont f("Terminal");
    f.setStyleHint(QFont::TypeWriter);
    f.setPixelSize(19);
    refreshButton->setFont(f);
    QPalette p = refreshButton->palette();
    p.setColor(QPalette::ButtonText, Qt::red);
    refreshButton->setPalette(p);
  }

  delButton = new QPushButton("Del", panel);
  delButton->setObjectName("delButton");
  delButton->setGeometry(176, 8, 29, 25);
  delButton->setToolTip("Push to reboot Remote Computer");
  delButton->setFont(PanelFont(13, true));
  delButton->hide();
  connect(delButton, &QPushButton::clicked, this, [this] { onDelClicked(); });

  auto box = [this](const char* name, const char* text, QRect where, const char* hint, bool checked) {
    auto* c = new QCheckBox(text, panel);
    c->setObjectName(name);
    c->setGeometry(where);
    c->setToolTip(hint);
    // "MS Sans Serif" 11 px is narrower than the fonts found here.
    QFont f = PanelFont(10);
    f.setStretch(QFont::SemiCondensed);
    c->setFont(f);
    c->setChecked(checked);
    return c;
  };
  keyboardBox = box("keyboardBox", "Keyboard", QRect(212, 14, 65, 17), "Enable Remote Keyboard", true);
  videoBox = box("videoBox", "Video", QRect(280, 14, 49, 17), "Enamble Remote Video", true);
  floppyBox = box("floppyBox", "Floppy...", QRect(332, 14, 65, 17), "Enable Remote Floppy", false);
  connect(floppyBox, &QCheckBox::toggled, this, [this] { onFloppyToggled(); });

  portGroup = new QGroupBox(panel);
  portGroup->setObjectName("portGroup");
  portGroup->setGeometry(400, 2, 122, 32);
  com1Button = new QRadioButton("COM1", portGroup);
  com2Button = new QRadioButton("COM2", portGroup);
  com1Button->setFont(PanelFont(11));
  com2Button->setFont(PanelFont(11));
  com1Button->setGeometry(6, 8, 55, 17);
  com2Button->setGeometry(63, 8, 55, 17);
  com1Button->setChecked(true);

  // Beside the COM items: any serial device on this machine, or a typed path.
  auto* choice = new DeviceChoiceBox(panel);
  choice->BeforePopup = [this] { FillDeviceChoice(); };
  deviceChoice = choice;
  deviceChoice->setObjectName("deviceChoice");
  deviceChoice->setEditable(true);
  deviceChoice->setGeometry(7, 40, 300, 24);
  deviceChoice->setFont(PanelFont(11));
  deviceChoice->setToolTip("Serial device to use instead of COM1/COM2: choose one or type a path");
  deviceChoice->lineEdit()->setPlaceholderText("other device...");
  FillDeviceChoice();
  deviceChoice->setEditText("");
  // An item shows the device's whole line; choosing it puts its path in the field.
  connect(deviceChoice, &QComboBox::activated, this, [this](int index) {
    const QString path = deviceChoice->itemData(index).toString();
    if (!path.isEmpty()) deviceChoice->setEditText(path);
  });
  // Typing or choosing a device there takes the place of the COM item; a
  // COM item clicked takes it back, and the field keeps its text for later.
  auto useField = [this](const QString& text) {
    const bool other = !text.trimmed().isEmpty();
    com1Button->setAutoExclusive(!other);
    com2Button->setAutoExclusive(!other);
    if (other) {
      com1Button->setChecked(false);
      com2Button->setChecked(false);
    } else if (!com1Button->isChecked() && !com2Button->isChecked()) {
      com1Button->setAutoExclusive(true);
      com2Button->setAutoExclusive(true);
      com1Button->setChecked(true);
    }
  };
  connect(deviceChoice, &QComboBox::editTextChanged, this, useField);
  connect(deviceChoice, &QComboBox::activated, this, [this, useField] { useField(deviceChoice->currentText()); });
  // Back into the field: its device is the one chosen again.
  connect(qApp, &QApplication::focusChanged, this, [this, useField](QWidget*, QWidget* now) {
    if (now != nullptr && (now == deviceChoice || now == deviceChoice->lineEdit())) useField(deviceChoice->currentText());
  });
  for (QRadioButton* r : {com1Button, com2Button}) {
    connect(r, &QRadioButton::clicked, this, [this, r] {
      com1Button->setAutoExclusive(true);
      com2Button->setAutoExclusive(true);
      r->setChecked(true);
    });
  }

  keyboardStateLabel = new QLabel(panel);
  keyboardStateLabel->setObjectName("keyboardStateLabel");
  {
    QFont f("Courier New");
    f.setStyleHint(QFont::TypeWriter);
    f.setPixelSize(11);
    keyboardStateLabel->setFont(f);
  }
  // In the first row, where the design has it; the status count is
  // right-justified over the same stretch.
  keyboardStateLabel->setGeometry(532, 13, 720 - 532 - 4, 15);

  statusLabel = new QLabel("0", panel);
  statusLabel->setObjectName("statusLabel");
  statusLabel->setFont(PanelFont(11));
  statusLabel->setEnabled(false);  // drawn greyed
  statusLabel->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  statusLabel->setAttribute(Qt::WA_TranslucentBackground);
  statusLabel->setGeometry(526, 13, 720 - 526 - 4, 15);
  PlaceKeyboardState();

  imagesButton = new QToolButton(panel);
  imagesButton->setObjectName("imagesButton");
  imagesButton->setText("Images");
  imagesButton->setGeometry(636, 40, 80, 24);
  imagesButton->setFont(PanelFont(11));
  imagesButton->setToolTip("The floppy image to serve: the recent ones, or another");
  imagesButton->setPopupMode(QToolButton::InstantPopup);
  imagesButton->setFocusPolicy(Qt::NoFocus);
  {
    auto* menu = new QMenu(imagesButton);
    connect(menu, &QMenu::aboutToShow, this, [this, menu] {
      menu->clear();
      QMenu* built = BuildImagesMenu();
      for (QAction* a : built->actions()) {
        a->setParent(menu);
        menu->addAction(a);
      }
      delete built;
    });
    imagesButton->setMenu(menu);
  }

  scrollBar = new QScrollBar(Qt::Vertical, this);
  scrollBar->setObjectName("scrollBar");
  scrollBar->setFocusPolicy(Qt::NoFocus);
  scrollBar->hide();
  connect(scrollBar, &QScrollBar::valueChanged, this, [this](int value) {
    ScrollBack(scrollBar->maximum() - value - scrollBack_);
  });

  stateLabel = new QLabel(panel);
  stateLabel->setObjectName("stateLabel");
  stateLabel->setFont(PanelFont(12, true));
  stateLabel->setAlignment(Qt::AlignCenter);
  stateLabel->setAutoFillBackground(true);
  stateLabel->setGeometry(7, 70, 300, 22);
  stateLabel->setToolTip("Where the connection with the board stands, and the floppy served");

  floppyLabel = new QLabel(panel);
  floppyLabel->setObjectName("floppyLabel");
  floppyLabel->setFont(PanelFont(11));
  floppyLabel->setTextFormat(Qt::PlainText);
  floppyLabel->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  floppyLabel->setGeometry(312, 40, 636 - 6 - 312, 24);

  messageList = new QComboBox(panel);
  messageList->setObjectName("messageList");
  messageList->setGeometry(312, 69, 720 - 312 - 4, 24);
  messageList->setFont(PanelFont(11));
  messageList->setToolTip("RemoteVarlo's messages: the newest shown, all of them in the list");
  messageList->setPlaceholderText("Messages");
  messageList->setFocusPolicy(Qt::NoFocus);

  // Tab order: Connect, Keyboard, Video, the port, Floppy, Del.
  QWidget* order[] = {connectButton, keyboardBox, videoBox, com1Button, com2Button, deviceChoice, floppyBox, delButton};
  for (size_t i = 1; i < std::size(order); ++i) setTabOrder(order[i - 1], order[i]);
}

void ConsoleWindow::FillDeviceChoice() {
  // The typed or chosen text stays as it is while the list is renewed.
  const QSignalBlocker quiet(deviceChoice);
  const QString text = deviceChoice->currentText();
  deviceChoice->clear();
  for (const auto& d : ListDevices())
    deviceChoice->addItem(QString::fromStdString(session::ListLine(d)), QString::fromStdString(d.Path));
  deviceChoice->setEditText(text);
}

std::string ConsoleWindow::SelectedDevice() const {
  if (com1Button->isChecked()) return "COM1";
  if (com2Button->isChecked()) return "COM2";
  const QString other = deviceChoice->currentText().trimmed();
  // A whole line of the list stands for its path.
  if (int i = deviceChoice->findText(other); i >= 0 && !deviceChoice->itemData(i).toString().isEmpty())
    return deviceChoice->itemData(i).toString().toStdString();
  if (!other.isEmpty()) return other.toStdString();
  return com2Button->isChecked() ? "COM2" : "COM1";
}

void ConsoleWindow::SetConnectedControls(bool connected) {
  const bool starts = connected && !connected_;
  connected_ = connected;
  // The board takes the keys from now on: it learns the host's locks.
  if (starts) keyCapture_->Resync();
  update();  // the screen greys or lights up
  for (QWidget* w : std::initializer_list<QWidget*>{keyboardBox, videoBox, floppyBox, connectButton, portGroup, deviceChoice})
    w->setEnabled(!connected);
  disconnectButton->setEnabled(connected);
  ShowState();
}

void ConsoleWindow::onConnectClicked() {
  if (connected_ || opening_.valid()) return;
  session::ConnectOptions o;
  o.Device = SelectedDevice();
  o.EnaKeyboard = keyboardBox->isChecked();
  o.EnaVideo = videoBox->isChecked();
  o.EnaFloppy = floppyBox->isChecked();
  o.FloppyFile = floppyFileName_;
  o.LogFile = log_;
  o.LogStamps = logStamps_;
  o.Tls = tls_;
  o.Terminal = startTerminal_;
  connectingDevice_ = o.Device;
  opening_ = session_->StartConnect(o);
  // A device opens at once; a network port may take seconds, during which
  // the window answers, and Disconnect gives up the attempt.
  if (opening_.wait_for(std::chrono::milliseconds(200)) == std::future_status::ready) {
    onOpenDone();
    return;
  }
  for (QWidget* w : std::initializer_list<QWidget*>{keyboardBox, videoBox, floppyBox, connectButton, portGroup, deviceChoice})
    w->setEnabled(false);
  disconnectButton->setEnabled(true);
  Message(QString::fromStdString("Opening " + o.Device + "..."));
  openTimer_->start();
}

void ConsoleWindow::onOpenDone() {
  openTimer_->stop();
  const session::OpenResult r = opening_.get();
  if (!r.Ok()) {
    SetConnectedControls(false);
    if (r.Failure != session::OpenFailure::Cancelled)
      ShowMessage(QString::fromStdString(PortFailureHeading(connectingDevice_)) + "\n\n" +
                      QString::fromStdString(r.Reason),
                  kBoxCaption);
    return;
  }
  // Another connection, perhaps another board: nothing chosen on the last
  // screen stands for anything on the next.
  selection_.reset();
  selecting_ = false;
  SaveConnectionSettings();
  SetConnectedControls(true);
  setFocus();
  activateWindow();
}

void ConsoleWindow::onDisconnectClicked() {
  if (paste_.Active()) CancelPaste();
  if (opening_.valid()) {
    // Still opening: the attempt is given up, and the outcome (Cancelled)
    // puts the controls back.
    session_->Disconnect();
    onOpenDone();
    return;
  }
  const std::string error = session_->Disconnect();
  if (!error.empty())
    ShowMessage(QString::fromStdString(PortFailureHeading(connectingDevice_, true)) + "\n\n" +
                    QString::fromStdString(error),
                kBoxCaption);
  SetConnectedControls(false);
}

void ConsoleWindow::onFloppyToggled() {
  if (!floppyBox->isChecked()) {
    ShowState();
    return;
  }
  QFileDialog dialog(this, "Floppy Images", ".");
  dialog.setNameFilter("*.img;*.ima (*.img *.ima)");
  dialog.setFileMode(QFileDialog::ExistingFile);
  if (!floppyFileName_.empty()) dialog.selectFile(QString::fromStdString(floppyFileName_));
  std::optional<QString> chosen = RunOpenDialog(dialog);
  if (chosen && !chosen->isEmpty()) {
    ChooseImage(*chosen);
  } else if (!chosen) {
    floppyBox->setChecked(false);  // runs this handler again, which stops at once
  }
  ShowState();
}

void ConsoleWindow::onDelClicked() { session_->PressDelete(); }

void ConsoleWindow::Message(const QString& text) {
  if (messageList->count() >= kMessagesKept) messageList->removeItem(0);
  messageList->addItem(text);
  messageList->setCurrentIndex(messageList->count() - 1);
  messageList->setToolTip(text);
}

void ConsoleWindow::ShowState() {
  const session::ConnectionState state = session_->State();
  if (connected_) shownFloppy_ = session_->FloppyServed();
  if (state != shownState_ || stateLabel->text().isEmpty()) {
    shownState_ = state;
    using S = session::ConnectionState;
    QColor back;
    switch (state) {
      case S::Idle: back = QColor(200, 200, 200); break;
      case S::Waiting: back = QColor(255, 210, 120); break;
      case S::Connected: back = QColor(140, 220, 140); break;
      case S::OsConsole: back = QColor(150, 200, 240); break;
      case S::NoProtocol:
      case S::PortLost: back = QColor(255, 140, 140); break;
    }
    QPalette p = stateLabel->palette();
    p.setColor(QPalette::Window, back);
    p.setColor(QPalette::WindowText, Qt::black);
    stateLabel->setPalette(p);
    update();  // the screen is live only while the board answers
  }
  ShowFloppy();
}

namespace {

const char* ModeWords(session::FloppyMode mode) {
  switch (mode) {
    case session::FloppyMode::ReadWrite: return "read-write";
    case session::FloppyMode::ReadOnly: return "read-only";
    case session::FloppyMode::NotServed: break;
  }
  return "not served";
}

// head + the name + tail in width pixels: the name shortened in its middle
// while the rest fits, else the whole shortened at its end.
QString FitName(const QFontMetrics& fm, int width, const QString& head, const QString& name, const QString& tail) {
  const QString whole = head + name + tail;
  if (fm.horizontalAdvance(whole) <= width) return whole;
  const int room = width - fm.horizontalAdvance(head + tail);
  if (room >= fm.horizontalAdvance("MMMMMM")) return head + fm.elidedText(name, Qt::ElideMiddle, room) + tail;
  return fm.elidedText(whole, Qt::ElideRight, width);
}

}  // namespace

// The image and how it is served: while connected as the session serves it,
// while idle the one chosen for the next connect.
QString ConsoleWindow::FloppyWords(bool withReason) const {
  if (connected_) {
    if (!shownFloppy_.On || shownFloppy_.Image.empty()) return {};
    QString mode = ModeWords(shownFloppy_.Mode);
    if (withReason && !shownFloppy_.Why.empty()) mode += ": " + QString::fromStdString(shownFloppy_.Why);
    return mode;
  }
  if (!floppyBox->isChecked() || floppyFileName_.empty()) return {};
  return "served at the next connect";
}

void ConsoleWindow::ShowFloppy() {
  const QString path = QString::fromStdString(connected_ ? shownFloppy_.Image : floppyFileName_);
  const QString name = QFileInfo(path).fileName();
  const QString mode = FloppyWords(true);

  QString label, tip;
  if (mode.isEmpty()) {
    label = "No floppy";
    tip = "No floppy image is served: tick Floppy... or choose one under Images";
  } else {
    label = FitName(floppyLabel->fontMetrics(), floppyLabel->width(), "Floppy: ", name, ", " + mode);
    tip = path + ", " + mode;
  }
  if (floppyLabel->text() != label) floppyLabel->setText(label);
  if (floppyLabel->toolTip() != tip) floppyLabel->setToolTip(tip);
  floppyLabel->setEnabled(!mode.isEmpty());
  const QString boxTip = mode.isEmpty() ? QString("Enable Remote Floppy") : "Enable Remote Floppy\n" + tip;
  if (floppyBox->toolTip() != boxTip) floppyBox->setToolTip(boxTip);

  // The state line names the image while one is served, with its mode, and
  // says when scripts drive the board through the control socket.
  QString state = session::StateText(shownState_);
  if (scripts_ > 0) state += scripts_ == 1 ? QString::fromUtf8(" \u00B7 script") : QString::fromUtf8(" \u00B7 %1 scripts").arg(scripts_);
  if (connected_ && !FloppyWords(false).isEmpty()) {
    const QFontMetrics fm = stateLabel->fontMetrics();
    state = FitName(fm, stateLabel->width() - 8, state + QString::fromUtf8(" \u00B7 "), name, ", " + FloppyWords(false));
  }
  if (stateLabel->text() != state) stateLabel->setText(state);
}

void ConsoleWindow::ShowScriptsAttached(int count) {
  OnWindowThread(this, [this, count] {
    scripts_ = count;
    ShowFloppy();
  });
}

void ConsoleWindow::ShowControlNote(const std::string& text) {
  OnWindowThread(this, [this, t = QString::fromStdString(text)] { Message(t); });
}

void ConsoleWindow::SetStatus(const QString& text) {
  statusLabel->setText(text);
  PlaceKeyboardState();
}

// The keyboard state line shares the first row's right end with the status
// text: it stops short of it rather than run under it.
void ConsoleWindow::PlaceKeyboardState() {
  const int statusLeft =
      statusLabel->x() + statusLabel->width() - statusLabel->fontMetrics().horizontalAdvance(statusLabel->text());
  keyboardStateLabel->setGeometry(532, 13, std::max(0, statusLeft - 8 - 532), 15);
}

void ConsoleWindow::ShowKeyboardState() {
  keyboardStateLabel->setText(QString::fromStdString(session_->Keys().PrintKBDState()));
}

void ConsoleWindow::onScreenPublished() {
  publishPending_ = false;
  if (!session_->TakeScreen(snapshot_)) return;
  if (snapshot_.Clears != clearsSeen_) {
    // A screen begun afresh (the board rebooted, or set a mode): what was
    // selected on the old one is gone.
    clearsSeen_ = snapshot_.Clears;
    selection_.reset();
    selecting_ = false;
    update();
  }
  if (std::memcmp(view_.ScreenCells.data(), snapshot_.Cells.data(), snapshot_.Cells.size()) != 0) {
    std::memcpy(view_.ScreenCells.data(), snapshot_.Cells.data(), snapshot_.Cells.size());
    view_.ScreenChanged = true;
    scrollBack_ = 0;  // new output: the live screen again
  }
  view_.CurX = snapshot_.CurX;
  view_.CurY = snapshot_.CurY;
  session_->TakeScrollback(view_.Scrolled);
  dumpPending_ = true;
  ComposeShown();
  // Only cells that changed are drawn; the cursor mark follows at its
  // next blink, as it does for a cursor moved alone.
  if (shown_.ScreenChanged) renderer_->ScreenRefresh();
  if (dumpPending_) ScreenUpdated();
}

// What goes by the clock: the cursor mark's blink (and a whole redraw asked
// for meanwhile), and every 500 ms the Del button, the screen refresh
// request, and the floppy box.
void ConsoleWindow::onTick() {
  renderer_->ScreenRefresh();
  // The floppy as served (a change of image, or one turned off elsewhere).
  if (connected_ && !(session_->FloppyServed() == shownFloppy_)) ShowState();
  tickDivider_ = (tickDivider_ + 1) % 5;
  if (tickDivider_ != 0) return;
  const bool ctrlAlt = (ShiftFlagsSource() & kCtrlAlt) == kCtrlAlt;
  delButton->setVisible(ctrlAlt);
  session_->SetScreenRefreshRequest(refreshButton->isChecked());
  // A web page may turn the floppy off and on while connected: the box
  // (disabled meanwhile) shows it as it stands.
  if (connected_) {
    const QSignalBlocker quiet(floppyBox);
    floppyBox->setChecked(session_->FloppyServed().On);
  }
}

void ConsoleWindow::ScreenUpdated() {
  const auto& m = renderer_->Marker;
  cursorMark->setGeometry(m.Left, m.Top, m.Width, m.Height);
  cursorMark->setVisible(m.Visible);
  update();
  if (dumpPending_ && !screenDump_.empty()) {
    dumpPending_ = false;
    session::WriteScreenDump(screenDump_, view_.ScreenCells.data(), view_.CurX, view_.CurY);
  }
  dumpPending_ = false;
}

void ConsoleWindow::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), Qt::black);
  renderer_->CopyToWindow(p);
  PaintSelection(p);
  // Until the board answers (idle, waiting for it, the port lost, no board
  // protocol) the last screen is greyed, so that it does not look live.
  if (!connected_ ||
      (shownState_ != session::ConnectionState::Connected && shownState_ != session::ConnectionState::OsConsole))
    p.fillRect(0, panel->height(), width(), height() - panel->height(), QColor(128, 128, 128, 150));
}

void ConsoleWindow::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  renderer_->FormPaint();
}

void ConsoleWindow::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  // FormActivate: the whole screen is drawn again (the key capture takes the
  // lock states from the host at the same moment).
  if (event->type() == QEvent::ActivationChange && isActiveWindow()) shown_.ScreenChanged = true;
}

void ConsoleWindow::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  panel->resize(width(), panel->height());
  statusLabel->setGeometry(526, 13, std::max(0, width() - 526 - 4), 15);
  PlaceKeyboardState();
  imagesButton->move(std::max(636, width() - 4 - imagesButton->width()), 40);
  floppyLabel->resize(imagesButton->x() - 6 - floppyLabel->x(), floppyLabel->height());
  messageList->setGeometry(312, 69, std::max(100, width() - 312 - 4), 24);
  ShowState();
  PlaceScrollBar();
  renderer_->FormResize(width(), height());
}

void ConsoleWindow::closeEvent(QCloseEvent* event) {
  // FormClose: the disconnect sequence, then the window closes.
  if (session_) onDisconnectClicked();
  SaveWindowSettings();
  event->accept();
}

// ---------------------------------------------------------------------------

std::function<void(const QString& text)> ConsoleApplication::ShowException = [](const QString& text) {
  QMessageBox::critical(QApplication::activeWindow(), kBoxCaption, text, QMessageBox::Ok);
};

ConsoleApplication::ConsoleApplication(int& argc, char** argv) : QApplication(argc, argv) {
  setApplicationName("Remote Varlo");
  InitRemoteVarloResources();
  setWindowIcon(QIcon(":/remotevarlo.svg"));
}

bool ConsoleApplication::notify(QObject* receiver, QEvent* event) {
  try {
    return QApplication::notify(receiver, event);
  } catch (const std::exception& e) {
    ShowException(QString::fromUtf8(e.what()));
  } catch (...) {
    ShowException("Unknown exception");
  }
  return false;
}

}  // namespace varlo::window

namespace varlo::window {

// ---- Paste, copy, save, size --------------------------------------------

void ConsoleWindow::PasteText(const QString& text) {
  if (!connected_) {
    Message("Not connected: nothing pasted");
    return;
  }
  if (session_->Mode() == session::ConsoleMode::Terminal) {
    // The OS console takes the text as bytes at once (bracketed when it asked).
    session_->PasteTerminal(text.toStdString());
    const QString said = QString("Pasted %1 characters").arg(text.size());
    Message(said);
    SetStatus(said);
    return;
  }
  const size_t skipped = paste_.Start(text.toStdString());
  QString said = QString("Pasting %1 keys").arg(paste_.Total());
  if (skipped != 0) said += QString(", %1 characters skipped: no key of a PC keyboard types them").arg(skipped);
  Message(said);
  SetStatus(said);
  pasteTimer_->start();
  PumpPaste();
}

void ConsoleWindow::PasteClipboard() { PasteText(QGuiApplication::clipboard()->text(QClipboard::Clipboard)); }

void ConsoleWindow::PumpPaste() {
  paste_.Pump(session_->Keys());
  if (paste_.Active()) return;
  pasteTimer_->stop();
  Message(QString::fromStdString(paste_.DoneText()));
}

void ConsoleWindow::CancelPaste() {
  const size_t left = paste_.Left();
  paste_.Cancel();
  pasteTimer_->stop();
  Message(QString("Paste cancelled: %1 of %2 keys not typed").arg(left).arg(paste_.Total()));
}

QString ConsoleWindow::SelectedText() const {
  if (!selection_) return {};
  return QString::fromStdString(video::SelectionText(shown_.ScreenCells.data(), *selection_));
}

void ConsoleWindow::CopySelection() {
  if (selection_) QGuiApplication::clipboard()->setText(SelectedText(), QClipboard::Clipboard);
}

void ConsoleWindow::CopyScreen() {
  QGuiApplication::clipboard()->setText(QString::fromStdString(video::ScreenText(shown_.ScreenCells.data())),
                                        QClipboard::Clipboard);
}

// A selection made is offered as the X11 primary selection, as terminals do.
void ConsoleWindow::OfferSelection() {
  QClipboard* clip = QGuiApplication::clipboard();
  if (selection_ && clip->supportsSelection()) clip->setText(SelectedText(), QClipboard::Selection);
}

bool ConsoleWindow::SaveScreenshot(const QString& path) {
  QSaveFile file(path);
  if (file.open(QIODevice::WriteOnly) && renderer_->ShownImage().save(&file, "PNG") && file.commit()) return true;
  Message("Screenshot " + path + " not written: " + file.errorString());
  return false;
}

bool ConsoleWindow::SaveText(const QString& path) {
  QSaveFile file(path);
  const std::string text = video::ScreenText(shown_.ScreenCells.data());
  if (file.open(QIODevice::WriteOnly) && file.write(text.data(), static_cast<qint64>(text.size())) == static_cast<qint64>(text.size()) &&
      file.commit())
    return true;
  Message("Text " + path + " not written: " + file.errorString());
  return false;
}

void ConsoleWindow::SetZoom(int factor) {
  renderer_->Zoom = std::max(0, factor);
  if (factor > 0 && !isFullScreen() && !isMaximized())
    resize(renderer_->NaturalClientWidth() * factor, panel->height() + (renderer_->NaturalClientHeight() - panel->height()) * factor);
  renderer_->FormResize(width(), height());
  update();
}

void ConsoleWindow::SetFullScreen(bool on) {
  if (on) showFullScreen();
  else showNormal();
}

QMenu* ConsoleWindow::BuildScreenMenu() {
  auto* menu = new QMenu(this);
  menu->setAttribute(Qt::WA_DeleteOnClose);
  QAction* copy = menu->addAction("Copy", this, [this] { CopySelection(); });
  copy->setEnabled(selection_.has_value());
  menu->addAction("Copy screen", this, [this] { CopyScreen(); });
  QAction* paste = menu->addAction("Paste", this, [this] { PasteClipboard(); });
  paste->setEnabled(connected_ && !QGuiApplication::clipboard()->text().isEmpty());
  if (paste_.Active()) menu->addAction("Cancel paste", this, [this] { CancelPaste(); });
  menu->addSeparator();
  menu->addAction("Scroll back a page", this, [this] { ScrollBack(video::ScreenRows); })
      ->setEnabled(scrollBack_ < view_.Scrolled.Count());
  if (scrollBack_ > 0) menu->addAction("Live screen", this, [this] { ScrollBack(-scrollBack_); });
  menu->addSeparator();
  menu->addAction("Save screenshot...", this, [this] {
    const QString name = "remotevarlo-" + QDateTime::currentDateTime().toString("yyyyMMdd-HHmmss") + ".png";
    const QString path = AskSaveFile("Save screenshot", "PNG images (*.png)", name);
    if (!path.isEmpty()) SaveScreenshot(path);
  });
  menu->addAction("Save text...", this, [this] {
    const QString name = "remotevarlo-" + QDateTime::currentDateTime().toString("yyyyMMdd-HHmmss") + ".txt";
    const QString path = AskSaveFile("Save text", "Text files (*.txt)", name);
    if (!path.isEmpty()) SaveText(path);
  });
  menu->addSeparator();
  QMenu* zoom = menu->addMenu("Zoom");
  for (int factor = 1; factor <= 4; ++factor) {
    QAction* a = zoom->addAction(QString("%1 x").arg(factor), this, [this, factor] { SetZoom(factor); });
    a->setCheckable(true);
    a->setChecked(renderer_->Zoom == factor);
  }
  QAction* fit = zoom->addAction("Fit to window", this, [this] { SetZoom(0); });
  fit->setCheckable(true);
  fit->setChecked(renderer_->Zoom == 0);
  QAction* full = menu->addAction("Full screen", this, [this](bool on) { SetFullScreen(on); });
  full->setCheckable(true);
  full->setChecked(isFullScreen());
  menu->addSeparator();
  // The OS console by hand (the board's hello returns to the BIOS console),
  // and a break for it (SysRq on a Linux console) where the port has one.
  QAction* terminal = menu->addAction("OS console (terminal)", this, [this](bool on) { SetTerminalMode(on); });
  terminal->setCheckable(true);
  terminal->setChecked(session_->Mode() == session::ConsoleMode::Terminal);
  terminal->setEnabled(connected_);
  menu->addAction("Send Break", this, [this] { SendBreak(); })->setEnabled(connected_ && session_->CanSendBreak());
  return menu;
}

void ConsoleWindow::SetTerminalMode(bool on) {
  if (!connected_) return;
  session_->SetTerminalMode(on);
}

void ConsoleWindow::SendBreak() {
  Message(session_->SendBreak() ? "Break sent" : "No break sent: the port cannot send one");
}

void ConsoleWindow::contextMenuEvent(QContextMenuEvent* event) {
  if (event->pos().y() < panel->height()) return;
  BuildScreenMenu()->popup(event->globalPos());
}

std::optional<video::CellPoint> ConsoleWindow::CellAt(QPoint at, bool clamp) const {
  const QRect area = renderer_->ScreenArea();
  if (area.width() <= 0 || area.height() <= 0) return std::nullopt;
  if (!clamp && !area.contains(at)) return std::nullopt;
  const int col = static_cast<int>((static_cast<int64_t>(at.x() - area.left()) * video::ScreenCols) / area.width());
  const int row = static_cast<int>((static_cast<int64_t>(at.y() - area.top()) * video::ScreenRows) / area.height());
  return video::CellPoint{std::clamp(col, 0, video::ScreenCols - 1), std::clamp(row, 0, video::ScreenRows - 1)};
}

void ConsoleWindow::mousePressEvent(QMouseEvent* event) {
  const auto cell = CellAt(event->position().toPoint(), false);
  if (!cell) return QWidget::mousePressEvent(event);
  if (event->button() == Qt::LeftButton) {
    // A click starts a selection (Ctrl: a rectangle); a click alone clears it.
    selection_.reset();
    selecting_ = true;
    selection_ = video::CellSelection{*cell, *cell, (event->modifiers() & Qt::ControlModifier) != 0};
    update();
  } else if (event->button() == Qt::MiddleButton) {
    QClipboard* clip = QGuiApplication::clipboard();
    PasteText(clip->text(clip->supportsSelection() ? QClipboard::Selection : QClipboard::Clipboard));
  }
}

void ConsoleWindow::mouseMoveEvent(QMouseEvent* event) {
  if (!selecting_ || !selection_) return;
  const auto cell = CellAt(event->position().toPoint(), true);
  if (cell && !(selection_->Head == *cell)) {
    selection_->Head = *cell;
    update();
  }
}

void ConsoleWindow::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton || !selecting_) return;
  selecting_ = false;
  // A click without a move selects nothing.
  if (selection_ && selection_->Anchor == selection_->Head) selection_.reset();
  OfferSelection();
  update();
}

void ConsoleWindow::mouseDoubleClickEvent(QMouseEvent* event) {
  const auto cell = CellAt(event->position().toPoint(), false);
  if (event->button() != Qt::LeftButton || !cell) return;
  selecting_ = false;
  video::CellSelection word = video::WordAt(shown_.ScreenCells.data(), cell->Col, cell->Row);
  if (word.Anchor == word.Head && video::SelectionText(shown_.ScreenCells.data(), word).empty()) selection_.reset();
  else selection_ = word;
  OfferSelection();
  update();
}

// The selected cells drawn inverted over the screen.
void ConsoleWindow::PaintSelection(QPainter& p) const {
  if (!selection_) return;
  const QRect area = renderer_->ScreenArea();
  auto x = [&](int col) { return area.left() + static_cast<int>(static_cast<int64_t>(col) * area.width() / video::ScreenCols); };
  auto y = [&](int row) { return area.top() + static_cast<int>(static_cast<int64_t>(row) * area.height() / video::ScreenRows); };
  p.save();
  p.setCompositionMode(QPainter::RasterOp_SourceXorDestination);
  const video::CellPoint first = selection_->First(), last = selection_->Last();
  for (int row = first.Row; row <= last.Row; ++row) {
    int from = 0, to = video::ScreenCols - 1;
    if (selection_->Block) {
      from = first.Col;
      to = last.Col;
    } else {
      if (row == first.Row) from = first.Col;
      if (row == last.Row) to = last.Col;
    }
    p.fillRect(QRect(QPoint(x(from), y(row)), QPoint(x(to + 1) - 1, y(row + 1) - 1)), Qt::white);
  }
  p.restore();
}

}  // namespace varlo::window

namespace varlo::window {

// ---- Images and settings -------------------------------------------------------

std::unique_ptr<QSettings> OpenSettings() {
  return std::make_unique<QSettings>(QSettings::IniFormat, QSettings::UserScope, "varlo", "remotevarlo");
}

void ConsoleWindow::ChooseImage(const QString& path) {
  floppyFileName_ = path.toStdString();
  if (connected_) session_->ChangeImage(floppyFileName_);
  {
    const QSignalBlocker quiet(floppyBox);
    floppyBox->setChecked(true);
  }
  QStringList recent = RecentImages();
  recent.removeAll(path);
  recent.prepend(path);
  while (recent.size() > kRecentImages) recent.removeLast();
  auto settings = OpenSettings();
  settings->setValue("recentImages", recent);
  settings->setValue("image", path);
  settings->setValue("floppy", true);
  ShowState();
}

QStringList ConsoleWindow::RecentImages() const { return OpenSettings()->value("recentImages").toStringList(); }

QMenu* ConsoleWindow::BuildImagesMenu() {
  auto* menu = new QMenu(this);
  QStringList recent = RecentImages();
  // The image chosen (perhaps on the command line, and so never kept among
  // the recent) comes first.
  if (const QString chosen = QString::fromStdString(floppyFileName_); !chosen.isEmpty() && !recent.contains(chosen))
    recent.prepend(chosen);
  for (const QString& path : recent) {
    QAction* a = menu->addAction(path, this, [this, path] { ChooseImage(path); });
    a->setCheckable(true);
    a->setChecked(floppyBox->isChecked() && path.toStdString() == floppyFileName_);
  }
  if (recent.isEmpty()) menu->addAction("No recent images")->setEnabled(false);
  menu->addSeparator();
  menu->addAction("Other image...", this, [this] {
    QFileDialog dialog(this, "Floppy Images", ".");
    dialog.setNameFilter("*.img;*.ima (*.img *.ima)");
    dialog.setFileMode(QFileDialog::ExistingFile);
    if (!floppyFileName_.empty()) dialog.selectFile(QString::fromStdString(floppyFileName_));
    if (std::optional<QString> chosen = RunOpenDialog(dialog); chosen && !chosen->isEmpty()) ChooseImage(*chosen);
  });
  return menu;
}

void ConsoleWindow::LoadSettings() {
  auto settings = OpenSettings();
  const QString port = settings->value("port").toString();
  if (port == "COM2") {
    com2Button->setChecked(true);
  } else if (!port.isEmpty() && port != "COM1") {
    deviceChoice->setEditText(port);
  }
  keyboardBox->setChecked(settings->value("keyboard", true).toBool());
  videoBox->setChecked(settings->value("video", true).toBool());
  floppyFileName_ = settings->value("image").toString().toStdString();
  {
    const QSignalBlocker quiet(floppyBox);
    floppyBox->setChecked(settings->value("floppy", false).toBool() && !floppyFileName_.empty());
  }
  renderer_->Zoom = std::clamp(settings->value("zoom", 0).toInt(), 0, 8);
  const QSize size = settings->value("windowSize").toSize();
  if (size.isValid() && size.width() >= 200 && size.height() >= panel->height()) resize(size);
  else if (renderer_->Zoom > 0) SetZoom(renderer_->Zoom);
  renderer_->FormResize(width(), height());
}

// What the user chose for this connection; a choice of the command line is
// kept only for its run.
void ConsoleWindow::SaveConnectionSettings() {
  auto settings = OpenSettings();
  const std::string device = SelectedDevice();
  std::string givenUpper;
  for (char c : given_.Port) givenUpper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (given_.Port.empty() || (device != given_.Port && device != givenUpper))
    settings->setValue("port", QString::fromStdString(device));
  if (!given_.NoKeyboard || keyboardBox->isChecked()) settings->setValue("keyboard", keyboardBox->isChecked());
  if (!given_.NoVideo || videoBox->isChecked()) settings->setValue("video", videoBox->isChecked());
  if (given_.Floppy.empty() || floppyFileName_ != given_.Floppy) {
    settings->setValue("floppy", floppyBox->isChecked());
    settings->setValue("image", QString::fromStdString(floppyFileName_));
  }
}

void ConsoleWindow::SaveWindowSettings() {
  auto settings = OpenSettings();
  settings->setValue("zoom", renderer_->Zoom);
  if (!isFullScreen() && !isMaximized()) settings->setValue("windowSize", size());
}

}  // namespace varlo::window

namespace varlo::window {

// ---- Scrollback ------------------------------------------------------------

void ConsoleWindow::ScrollBack(int lines) {
  const int next = std::clamp(scrollBack_ + lines, 0, view_.Scrolled.Count());
  if (next == scrollBack_) return;
  scrollBack_ = next;
  ComposeShown();
  renderer_->ScreenRefresh();
}

// The rows the window shows: scrollBack_ lines of the scrollback above the
// board's screen, which goes down as far.
void ConsoleWindow::ComposeShown() {
  const video::Scrollback& kept = view_.Scrolled;
  scrollBack_ = std::clamp(scrollBack_, 0, kept.Count());
  constexpr size_t kRowBytes = video::ScreenCols * 2;
  std::array<uint8_t, video::VisibleCells * 2> cells;
  for (int row = 0; row < video::ScreenRows; ++row) {
    const int line = kept.Count() - scrollBack_ + row;
    const uint8_t* from = line < kept.Count() ? kept.Line(line) : &view_.ScreenCells[(line - kept.Count()) * kRowBytes];
    std::memcpy(&cells[row * kRowBytes], from, kRowBytes);
  }
  if (std::memcmp(shown_.ScreenCells.data(), cells.data(), cells.size()) != 0) {
    std::memcpy(shown_.ScreenCells.data(), cells.data(), cells.size());
    shown_.ScreenChanged = true;
  }
  shown_.CurX = view_.CurX;
  shown_.CurY = view_.CurY + scrollBack_;  // below the window's rows: the mark hides
  PlaceScrollBar();
}

void ConsoleWindow::PlaceScrollBar() {
  if (scrollBack_ == 0) {
    scrollBar->hide();
    return;
  }
  const QSignalBlocker quiet(scrollBar);
  const int kept = view_.Scrolled.Count();
  scrollBar->setRange(0, kept);
  scrollBar->setPageStep(video::ScreenRows);
  scrollBar->setValue(kept - scrollBack_);
  const QRect area = renderer_->ScreenArea();
  const int w = scrollBar->sizeHint().width();
  scrollBar->setGeometry(area.right() + 1 - w, area.top(), w, area.height());
  scrollBar->show();
}

void ConsoleWindow::wheelEvent(QWheelEvent* event) {
  const int steps = event->angleDelta().y() / 40;  // three lines a notch
  if (steps != 0) ScrollBack(steps);
  event->accept();
}

}  // namespace varlo::window

namespace varlo::window {

// ---- Images dropped on the window -------------------------------------------------

namespace {

// The one local file a drag carries, if it carries exactly one.
std::optional<QString> DroppedFile(const QMimeData* mime) {
  if (mime == nullptr || !mime->hasUrls() || mime->urls().size() != 1 || !mime->urls().first().isLocalFile())
    return std::nullopt;
  return mime->urls().first().toLocalFile();
}

}  // namespace

void ConsoleWindow::dragEnterEvent(QDragEnterEvent* event) {
  if (DroppedFile(event->mimeData())) event->acceptProposedAction();
}

void ConsoleWindow::dropEvent(QDropEvent* event) {
  const std::optional<QString> file = DroppedFile(event->mimeData());
  if (!file) return;
  event->acceptProposedAction();
  ChooseImage(*file);
  if (!connected_) Message("Floppy image for the next connect: " + *file);
}

}  // namespace varlo::window

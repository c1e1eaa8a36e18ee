/*
 * The window of a remote console: a black screen drawn by a ScreenRenderer, above a panel of
 * controls that choose a serial port or device, enable keyboard, video and floppy, and connect or
 * disconnect a session::Session. The constructor sets replaceable function members and the
 * session's callbacks, which post their work onto the window thread; FormCreate then builds the
 * panel, installs the key capture and renderer, applies the command-line options and starts a 100
 * ms timer. Each tick copies the session's latest screen snapshot into the view and redraws, and
 * every fifth tick shows the Del button while Ctrl and Alt are held and passes the refresh toggle
 * to the session. TApplication wraps event delivery so that an exception thrown in a handler is
 * shown in a message box and delivery goes on.
 */
#include "ConsoleW.h"

#include <QButtonGroup>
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

#include "ScreenDump.h"
#include "SerialDevices.h"

#include "KeyCapture.h"

// The icon is a resource of this static library: it is registered by hand.
static void InitRemoteVarloResources() { Q_INIT_RESOURCE(remotevarlo); }

namespace varlo::window {

namespace {

constexpr int kPanelHeight = 70;  // the design's 41-pixel row, and a row for the port and the key state
// The timer tests these two bits together: both must be set, so a flags value with only 0x04
// leaves the Del button hidden.
constexpr uint8_t kCtrlAlt = 0x04 | 0x08;

// Sizes are in pixels, not points, so the text fits the panel's fixed pixel geometry; the style
// hint lets a sans-serif face stand in when the named family is absent.
QFont PanelFont(int pixels, bool bold = false) {
  QFont f("MS Sans Serif");
  f.setStyleHint(QFont::SansSerif);
  f.setPixelSize(pixels);
  f.setBold(bold);
  return f;
}

// The device choice reads the machine's serial devices again each time its
// list is opened: an adapter plugged in meanwhile is there at once.
class TDeviceChoice : public QComboBox {
 public:
  using QComboBox::QComboBox;
  // May be left empty, in which case the list opens with the items it last had.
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

// ShowMessage, RunOpenDialog, ListDevices and ShiftFlagsSource are set before FormCreate because
// it uses them (BuildPanel fills the device list through ListDevices), and the session is made
// first because FormCreate reaches its keyboard.
TConDos::TConDos(const WindowOptions& options, QWidget* parent) : QWidget(parent) {
  ShowMessage = [this](const QString& text, const QString& caption) {
    QMessageBox::critical(this, caption, text, QMessageBox::Ok);
  };
  RunOpenDialog = [](QFileDialog& dialog) -> std::optional<QString> {
    // Returns nullopt for a cancelled dialog or one with no file; EnableFloppyClick treats only
    // nullopt as a cancel.
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return std::nullopt;
    return dialog.selectedFiles().first();
  };
  ListDevices = [] { return session::ListSerialDevices(); };
  session_ = std::make_unique<session::Session>();
  ShiftFlagsSource = [this] { return session_->Keys().ShiftFlags(); };
  session_->SetOnStatus([this](const std::string& text) {
    // The text is converted to a QString inside the capture, so the queued call does not refer to
    // the caller's std::string.
    OnWindowThread(this, [this, t = QString::fromStdString(text)] { Label2->setText(t); });
  });
  session_->SetOnException([this](const std::string& what) {
    OnWindowThread(this, [this, t = QString::fromStdString(what)] { ShowMessage(t, kBoxCaption); });
  });
  // Re-enables the choice controls when the session reports its own disconnect, not only on a
  // click.
  session_->SetOnDisconnected([this] { OnWindowThread(this, [this] { SetConnectedControls(false); }); });
  FormCreate(options);
}

TConDos::~TConDos() {
  // The key capture goes first (it feeds the session's keyboard, and the
  // window's closing still sends it events), then the connection, before
  // the window it reports to.
  delete keyCapture_;
  keyCapture_ = nullptr;
  session_.reset();
}

void TConDos::FormCreate(const WindowOptions& options) {
  setWindowTitle(kCaption);
  setObjectName("ConDos");
  QPalette pal = palette();
  pal.setColor(QPalette::Window, Qt::black);
  setPalette(pal);
  // The paint event fills the whole rectangle black itself, so Qt is told not to erase the
  // background first.
  setAutoFillBackground(false);
  setAttribute(Qt::WA_OpaquePaintEvent);
  move(192, 108);

  // The panel is built before the renderer, which is given the panel's height.
  BuildPanel();
  // Set before the key capture is installed, so the key-state label follows from the first key
  // event on.
  session_->Keys().OnStateChanged = [this] { OnWindowThread(this, [this] { PrintKBDState(); }); };
  keyCapture_ = keyboard::KeyCapture::Install(this, session_->Keys());

  renderer_ = std::make_unique<video::ScreenRenderer>(view_, video::ConsoleFont::LoadDefault(), Panel->height());
  renderer_->ScreenUpdated = [this] { ScreenUpdated(); };
  view_.VideoMode = 3;
  // The window takes the renderer's natural size, and the panel is stretched from its initial 720
  // pixels to that width.
  resize(renderer_->NaturalClientWidth(), renderer_->NaturalClientHeight());
  Panel->resize(renderer_->NaturalClientWidth(), Panel->height());

  Marker = new QLabel(this);
  Marker->setObjectName("Marker");
  Marker->setAutoFillBackground(true);
  QPalette mp = Marker->palette();
  mp.setColor(QPalette::Window, Qt::white);
  Marker->setPalette(mp);
  // A bar one cell wide and 2 pixels high, hidden until ScreenUpdated places and shows it.
  Marker->setGeometry(renderer_->Marker.Left, renderer_->Marker.Top, renderer_->CellW, 2);
  Marker->hide();

  // The command line's choices.
  if (!options.Port.empty()) {
    std::string upper;
    // Compared in upper case: "com2" checks COM2, while any other name such as "/dev/ttyS0" goes
    // into the device field, whose text-changed handler then unchecks both COM buttons.
    for (char c : options.Port) upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (upper == "COM1") Com1->setChecked(true);
    else if (upper == "COM2") Com2->setChecked(true);
    else DeviceChoice->setEditText(QString::fromStdString(options.Port));
  }
  if (options.NoKeyboard) EnaKeyboard->setChecked(false);
  if (options.NoVideo) EnaVideo->setChecked(false);
  if (!options.Floppy.empty()) {
    floppyFileName_ = options.Floppy;
    // The blocker keeps the toggled handler from opening the file dialog at start-up; the file
    // given on the command line is taken as chosen.
    const QSignalBlocker quiet(EnaFloppy);
    EnaFloppy->setChecked(true);
  }
  screenDump_ = options.ScreenDump;
  log_ = options.Log;
  logStamps_ = options.LogStamps;
  tls_ = options.Tls;

  // With the divider in Timer1Timer, the Del check and the refresh request run every fifth tick,
  // that is every 500 ms.
  Timer1 = new QTimer(this);
  Timer1->setInterval(100);
  connect(Timer1, &QTimer::timeout, this, [this] { Timer1Timer(); });
  Timer1->start();
}

void TConDos::BuildPanel() {
  Panel = new QWidget(this);
  Panel->setObjectName("Panel");
  Panel->setAutoFillBackground(true);
  {
    // The panel has the colours of the desktop's controls, not the screen's black.
    QPalette p = QApplication::palette();
    p.setColor(QPalette::Window, QApplication::palette().color(QPalette::Button));
    p.setColor(QPalette::WindowText, Qt::black);
    Panel->setPalette(p);
  }
  Panel->setGeometry(0, 0, 720, kPanelHeight);

  Connect = new QPushButton("Connect", Panel);
  Connect->setObjectName("Connect");
  Connect->setGeometry(7, 8, 71, 25);
  Connect->setToolTip("Open COM Port");
  Connect->setFont(PanelFont(13, true));
  connect(Connect, &QPushButton::clicked, this, [this] { OpenComClick(); });

  Disconnect = new QToolButton(Panel);
  Disconnect->setObjectName("Disconnect");
  Disconnect->setText("Disconnect");
  Disconnect->setGeometry(81, 8, 89, 25);
  Disconnect->setToolTip("Close COM Port");
  Disconnect->setFont(PanelFont(13, true));
  Disconnect->setEnabled(false);
  connect(Disconnect, &QToolButton::clicked, this, [this] { CloseComClick(); });

  Rscr = new QToolButton(Panel);
  Rscr->setObjectName("Rscr");
  Rscr->setText("R");
  Rscr->setGeometry(176, 8, 29, 25);
  Rscr->setToolTip("Refresh Screen");
  Rscr->setCheckable(true);  // a toggle: stays down until clicked again
  Rscr->setAutoRaise(true);  // flat
  {
    QFont f("Terminal");
    f.setStyleHint(QFont::TypeWriter);
    f.setPixelSize(19);
    Rscr->setFont(f);
    QPalette p = Rscr->palette();
    p.setColor(QPalette::ButtonText, Qt::red);
    Rscr->setPalette(p);
  }

  ButtonDel = new QPushButton("Del", Panel);
  ButtonDel->setObjectName("ButtonDel");
  // Occupies the same rectangle as Rscr; the timer shows it only while Ctrl and Alt are held.
  ButtonDel->setGeometry(176, 8, 29, 25);
  ButtonDel->setToolTip("Push to reboot Remote Computer");
  ButtonDel->setFont(PanelFont(13, true));
  ButtonDel->hide();
  connect(ButtonDel, &QPushButton::clicked, this, [this] { ButtonDelClick(); });

  // Makes one check box on the panel with its name, place, tool tip and initial state.
  auto box = [this](const char* name, const char* text, QRect where, const char* hint, bool checked) {
    auto* c = new QCheckBox(text, Panel);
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
  EnaKeyboard = box("EnaKeyboard", "Keyboard", QRect(212, 14, 65, 17), "Enable Remote Keyboard", true);
  EnaVideo = box("EnaVideo", "Video", QRect(280, 14, 49, 17), "Enamble Remote Video", true);
  EnaFloppy = box("EnaFloppy", "Floppy...", QRect(332, 14, 65, 17), "Enable Remote Floppy", false);
  connect(EnaFloppy, &QCheckBox::toggled, this, [this] { EnableFloppyClick(); });

  COMGroup = new QGroupBox(Panel);
  COMGroup->setObjectName("COMGroup");
  COMGroup->setGeometry(400, 2, 122, 32);
  Com1 = new QRadioButton("COM1", COMGroup);
  Com2 = new QRadioButton("COM2", COMGroup);
  Com1->setFont(PanelFont(11));
  Com2->setFont(PanelFont(11));
  Com1->setGeometry(6, 8, 55, 17);
  Com2->setGeometry(63, 8, 55, 17);
  Com1->setChecked(true);

  // Beside COMGroup: any serial device on this machine, or a typed path.
  auto* choice = new TDeviceChoice(Panel);
  choice->BeforePopup = [this] { FillDeviceChoice(); };
  DeviceChoice = choice;
  DeviceChoice->setObjectName("DeviceChoice");
  DeviceChoice->setEditable(true);
  DeviceChoice->setGeometry(7, 40, 300, 24);
  DeviceChoice->setFont(PanelFont(11));
  DeviceChoice->setToolTip("Serial device to use instead of COM1/COM2: choose one or type a path");
  DeviceChoice->lineEdit()->setPlaceholderText("other device...");
  FillDeviceChoice();
  // The list is filled for the first time but the field is left empty, so the COM1 choice stays in
  // force.
  DeviceChoice->setEditText("");
  // An item shows the device's whole line; choosing it puts its path in the field.
  connect(DeviceChoice, &QComboBox::activated, this, [this](int index) {
    // Each item's data is the device path while its text is the whole list line; an item with no
    // path leaves the field unchanged.
    const QString path = DeviceChoice->itemData(index).toString();
    if (!path.isEmpty()) DeviceChoice->setEditText(path);
  });
  // Choosing a device there takes the place of the COM item, and back.
  connect(DeviceChoice, &QComboBox::editTextChanged, this, [this](const QString& text) {
    // Auto-exclusive radio buttons cannot all be unchecked, so exclusivity is turned off while the
    // field holds text; when the field is emptied with neither button checked, COM1 is checked
    // again.
    const bool other = !text.trimmed().isEmpty();
    Com1->setAutoExclusive(!other);
    Com2->setAutoExclusive(!other);
    if (other) {
      Com1->setChecked(false);
      Com2->setChecked(false);
    } else if (!Com1->isChecked() && !Com2->isChecked()) {
      Com1->setAutoExclusive(true);
      Com2->setAutoExclusive(true);
      Com1->setChecked(true);
    }
  });
  for (QRadioButton* r : {Com1, Com2}) {
    connect(r, &QRadioButton::clicked, this, [this, r] {
      // The blocker keeps clearing the field from running the text-changed handler; exclusivity is
      // then restored and the clicked button is set checked whatever the click did to it.
      const QSignalBlocker quiet(DeviceChoice);
      DeviceChoice->setEditText("");
      Com1->setAutoExclusive(true);
      Com2->setAutoExclusive(true);
      r->setChecked(true);
    });
  }

  Label1 = new QLabel("Label1", Panel);
  Label1->setObjectName("Label1");
  {
    QFont f("Courier New");
    f.setStyleHint(QFont::TypeWriter);
    f.setPixelSize(12);
    Label1->setFont(f);
  }
  Label1->setGeometry(320, 45, 260, 15);

  Label2 = new QLabel("0", Panel);
  Label2->setObjectName("Label2");
  Label2->setFont(PanelFont(11));
  Label2->setEnabled(false);  // drawn greyed
  Label2->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  Label2->setAttribute(Qt::WA_TranslucentBackground);
  // The label runs from x 526 to 4 pixels short of the right edge; resizeEvent keeps it so.
  Label2->setGeometry(526, 13, 720 - 526 - 4, 15);

  // Tab order: Connect, Keyboard, Video, the port, Floppy, Del.
  QWidget* order[] = {Connect, EnaKeyboard, EnaVideo, Com1, Com2, DeviceChoice, EnaFloppy, ButtonDel};
  // Each widget is chained after the one before it, giving the order of the array.
  for (size_t i = 1; i < std::size(order); ++i) setTabOrder(order[i - 1], order[i]);
}

// Called when the panel is built and before each opening of the list.
void TConDos::FillDeviceChoice() {
  // The typed or chosen text stays as it is while the list is renewed.
  const QSignalBlocker quiet(DeviceChoice);
  const QString text = DeviceChoice->currentText();
  DeviceChoice->clear();
  for (const auto& d : ListDevices())
    DeviceChoice->addItem(QString::fromStdString(session::ListLine(d)), QString::fromStdString(d.Path));
  DeviceChoice->setEditText(text);
}

// Order of precedence: text equal to a list line gives that item's path; other non-empty text is
// used as typed, e.g. "/dev/ttyS3"; an empty field gives "COM2" if that button is checked, else
// "COM1".
std::string TConDos::SelectedDevice() const {
  const QString other = DeviceChoice->currentText().trimmed();
  // A whole line of the list stands for its path.
  if (int i = DeviceChoice->findText(other); i >= 0 && !DeviceChoice->itemData(i).toString().isEmpty())
    return DeviceChoice->itemData(i).toString().toStdString();
  if (!other.isEmpty()) return other.toStdString();
  return Com2->isChecked() ? "COM2" : "COM1";
}

void TConDos::SetConnectedControls(bool connected) {
  // connected_ makes a second Connect click do nothing while a session is open.
  connected_ = connected;
  for (QWidget* w : std::initializer_list<QWidget*>{EnaKeyboard, EnaVideo, EnaFloppy, Connect, COMGroup, DeviceChoice})
    w->setEnabled(!connected);
  Disconnect->setEnabled(connected);
}

void TConDos::OpenComClick() {
  if (connected_) return;
  Label2->setText("Symb = " + QString::number(2));
  session::ConnectOptions o;
  o.Device = SelectedDevice();
  o.EnaKeyboard = EnaKeyboard->isChecked();
  o.EnaVideo = EnaVideo->isChecked();
  o.EnaFloppy = EnaFloppy->isChecked();
  o.FloppyFile = floppyFileName_;
  o.LogFile = log_;
  o.LogStamps = logStamps_;
  o.Tls = tls_;
  // On failure the controls stay enabled and the session's reason is shown under the heading.
  session::OpenResult r = session_->Connect(o);
  if (!r.Ok()) {
    ShowMessage("Error Opening COM\n\n" + QString::fromStdString(r.Reason), kBoxCaption);
    return;
  }
  SetConnectedControls(true);
  // Focus and activation go back to the window itself, away from the panel's controls.
  setFocus();
  activateWindow();
}

void TConDos::CloseComClick() {
  // An empty string means the close succeeded; the controls are re-enabled even when it failed.
  const std::string error = session_->Disconnect();
  if (!error.empty()) ShowMessage("Error Closing COM\n\n" + QString::fromStdString(error), kBoxCaption);
  SetConnectedControls(false);
}

void TConDos::EnableFloppyClick() {
  // Unchecking only disables the floppy; the file name is kept as the dialog's starting selection
  // next time.
  if (!EnaFloppy->isChecked()) return;
  QFileDialog dialog(this, "Floppy Images", ".");
  dialog.setNameFilter("*.img;*.ima (*.img *.ima)");
  dialog.setFileMode(QFileDialog::ExistingFile);
  if (!floppyFileName_.empty()) dialog.selectFile(QString::fromStdString(floppyFileName_));
  std::optional<QString> chosen = RunOpenDialog(dialog);
  // Three outcomes: a file chosen is stored and the box stays checked; an empty choice leaves
  // everything as it was; a cancel unchecks the box.
  if (chosen && !chosen->isEmpty()) {
    floppyFileName_ = chosen->toStdString();
    EnaFloppy->setChecked(true);
  } else if (!chosen) {
    EnaFloppy->setChecked(false);  // runs this handler again, which stops at once
  }
}

void TConDos::ButtonDelClick() { session_->ButtonDelClick(); }

void TConDos::PrintKBDState() {
  Label1->setText(QString::fromStdString(session_->Keys().PrintKBDState()));
}

void TConDos::Timer1Timer() {
  // The connection counts LinkTimeout down on its own tick; here the
  // screen is drawn from the last snapshot.
  if (session_->TakeScreen(snapshot_)) {
    // Only a differing snapshot marks the screen changed, so an unchanged one does not force a
    // redraw; the cursor position is copied every time.
    if (std::memcmp(view_.ScreenCells.data(), snapshot_.Cells.data(), snapshot_.Cells.size()) != 0) {
      std::memcpy(view_.ScreenCells.data(), snapshot_.Cells.data(), snapshot_.Cells.size());
      view_.ScreenChanged = true;
    }
    view_.CurX = snapshot_.CurX;
    view_.CurY = snapshot_.CurY;
    dumpPending_ = true;
  }
  renderer_->ScreenRefresh();
  // If the renderer already called ScreenUpdated during the refresh, dumpPending_ is false by now
  // and no second dump is written.
  if (dumpPending_) ScreenUpdated();
  // Counts 0 to 4; only the tick that wraps to 0 goes on.
  tickDivider_ = (tickDivider_ + 1) % 5;
  if (tickDivider_ != 0) return;
  const bool ctrlAlt = (ShiftFlagsSource() & kCtrlAlt) == kCtrlAlt;
  ButtonDel->setVisible(ctrlAlt);
  session_->SetScreenRefreshRequest(Rscr->isChecked());
}

// Places the marker from the renderer's figures, asks for a repaint, and writes the screen dump
// once per new snapshot, only when a dump path was given; the flag is cleared either way.
void TConDos::ScreenUpdated() {
  const auto& m = renderer_->Marker;
  Marker->setGeometry(m.Left, m.Top, m.Width, m.Height);
  Marker->setVisible(m.Visible);
  update();
  if (dumpPending_ && !screenDump_.empty()) {
    dumpPending_ = false;
    session::WriteScreenDump(screenDump_, view_.ScreenCells.data(), view_.CurX, view_.CurY);
  }
  dumpPending_ = false;
}

void TConDos::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), Qt::black);
  // The black fill comes first, so any area the renderer's copy does not cover stays black.
  renderer_->CopyToWindow(p);
}

void TConDos::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  renderer_->FormPaint();
}

void TConDos::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  // FormActivate: the whole screen is drawn again (the key capture takes the
  // lock states from the host at the same moment).
  if (event->type() == QEvent::ActivationChange && isActiveWindow()) view_.ScreenChanged = true;
}

void TConDos::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // std::max keeps the label's width at zero rather than negative when the window is narrower than
  // 530 pixels.
  Panel->resize(width(), Panel->height());
  Label2->setGeometry(526, 13, std::max(0, width() - 526 - 4), 15);
  renderer_->FormResize(width(), height());
}

void TConDos::closeEvent(QCloseEvent* event) {
  // FormClose: the disconnect sequence, then the window closes.
  if (session_) CloseComClick();
  event->accept();
}

// ---------------------------------------------------------------------------

std::function<void(const QString& text)> TApplication::ShowException = [](const QString& text) {
  // A static, replaceable handler; the dialog's parent is whichever window is active, and may be
  // none.
  QMessageBox::critical(QApplication::activeWindow(), kBoxCaption, text, QMessageBox::Ok);
};

TApplication::TApplication(int& argc, char** argv) : QApplication(argc, argv) {
  setApplicationName("Remote Varlo");
  // The resources are registered before the icon path into them is used.
  InitRemoteVarloResources();
  setWindowIcon(QIcon(":/remotevarlo.svg"));
}

bool TApplication::notify(QObject* receiver, QEvent* event) {
  try {
    // After an exception is shown the event counts as not handled, and the application goes on
    // running.
    return QApplication::notify(receiver, event);
  } catch (const std::exception& e) {
    ShowException(QString::fromUtf8(e.what()));
  } catch (...) {
    ShowException("Unknown exception");
  }
  return false;
}

}  // namespace varlo::window

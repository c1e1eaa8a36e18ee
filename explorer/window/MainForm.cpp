#include "MainForm.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QAction>
#include <QApplication>
#include <QContextMenuEvent>
#include <QDateTime>
#include <QFile>
#include <QFileDialog>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QFrame>
#include <QIcon>
#include <QKeyEvent>
#include <QResizeEvent>
#include <QMenu>
#include <QMessageBox>
#include <QMouseEvent>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QSplitter>
#include <QStandardPaths>
#include <QStyle>
#include <QMimeData>
#include <QTemporaryDir>
#include <QUrl>
#include <QTextBlock>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <exception>

#include "Check.h"
#include "ImageOpen.h"
#include "Format.h"
#include "Mkdir.h"
#include "NewImage.h"
#include "Pictures.h"
#include "Rename.h"

// The icon is a resource of this static library: it is registered by hand.
static void InitMurbeckResources() { Q_INIT_RESOURCE(murbeck); }

namespace murbeck {

TFloppyForm* FloppyForm = nullptr;

namespace {

const char* const kReadOnlyRefusal = "The Image is opened read-only - it can't be changed";
// Volumes of up to this many clusters (a FAT of up to 16 MiB) are checked as
// they open; the check reads the FAT and every directory once.
constexpr uint32_t kCheckedAtOpen = 4u << 20;

QString Text(const std::string& s) { return QString::fromStdString(s); }
std::string HostPath(const QString& path) { return QFile::encodeName(path).toStdString(); }

QFont FixedFont(int pixels) {
  QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  font.setPixelSize(pixels);
  const QFontMetrics metrics(font);
  if (metrics.horizontalAdvance('i') != metrics.horizontalAdvance('W')) {
    // Platforms without a desktop theme name no fixed font of their own.
    font.setFamily("monospace");
    font.setStyleHint(QFont::TypeWriter);
    font.setFixedPitch(true);
  }
  return font;
}

}  // namespace

// ---------------------------------------------------------------------------
// The window.

// The commands' questions and messages as the window's message boxes.
class TFloppyForm::FormPrompter : public Prompter {
 public:
  explicit FormPrompter(TFloppyForm& form) : Form(form) {}
  bool Told = false;  // a message was shown
  bool Ask(Question, const std::string& question) override { return Form.MessageBoxYesNo(Text(question)); }
  void Tell(const std::string& message) override {
    Told = true;
    Form.MessageBoxOk(Text(message));
  }

 private:
  TFloppyForm& Form;
};

TFloppyForm::TFloppyForm(QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                          Qt::WindowCloseButtonHint) {
  setObjectName("FloppyForm");
  setWindowTitle("Murbeck V1.01");
  InitMurbeckResources();
  setWindowIcon(QIcon(":/murbeck.svg"));
  setGeometry(262, 140, 530, 521);
  QPalette black = palette();
  black.setColor(QPalette::Window, Qt::black);
  setPalette(black);
  setAutoFillBackground(true);
  QFont formFont = font();
  formFont.setPixelSize(11);
  setFont(formFont);

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);

  Panel1 = new QFrame(this);
  Panel1->setObjectName("Panel1");
  Panel1->setFixedHeight(36);
  Panel1->setFrameShape(QFrame::Panel);
  Panel1->setFrameShadow(QFrame::Raised);
  QPalette face = Panel1->palette();
  face.setColor(QPalette::Window, QApplication::palette().color(QPalette::Button));
  face.setColor(QPalette::WindowText, QApplication::palette().color(QPalette::ButtonText));
  face.setColor(QPalette::ButtonText, QApplication::palette().color(QPalette::ButtonText));
  Panel1->setPalette(face);
  Panel1->setAutoFillBackground(true);
  layout->addWidget(Panel1);

  QStyle* st = style();
  auto button = [&](const char* name, int left, int width) {
    auto* b = new QToolButton(Panel1);
    b->setObjectName(name);
    b->setAutoRaise(true);
    b->setGeometry(left, 4, width, 28);
    b->setIconSize(QSize(16, 16));
    return b;
  };
  SpeedButton1 = button("SpeedButton1", 5, 120);
  SpeedButton1->setText("Connect Image");
  QFont bold = formFont;
  bold.setBold(true);
  bold.setPixelSize(13);
  SpeedButton1->setFont(bold);
  ImageMenu = new QMenu(this);
  ImageMenu->setObjectName("ImageMenu");
  NewImage = ImageMenu->addAction("New Image...");
  NewImage->setObjectName("NewImage");
  CheckImage = ImageMenu->addAction("Check Image");
  CheckImage->setObjectName("CheckImage");
  CheckImage->setEnabled(false);
  SpeedButton1->setMenu(ImageMenu);
  SpeedButton1->setPopupMode(QToolButton::MenuButtonPopup);
  Dir = button("Dir", 129, 28);
  Dir->setToolTip("Refresh Directory");
  Dir->setIcon(StandardPicture(st, QStyle::SP_BrowserReload));
  NewFolder = button("NewFolder", 169, 28);
  NewFolder->setToolTip("Make a New Directory");
  NewFolder->setIcon(StandardPicture(st, QStyle::SP_FileDialogNewFolder));
  AddFileButton = button("AddFileButton", 199, 28);
  AddFileButton->setToolTip("Add File(s) to Image");
  AddFileButton->setIcon(AddFilePicture(st));
  CopFileButton = button("CopFileButton", 228, 28);
  CopFileButton->setToolTip("Copy Selected File(s) from Image");
  CopFileButton->setIcon(CopyOutPicture(st));
  DelButton = button("DelButton", 257, 28);
  DelButton->setToolTip("Delete Selected File(s) from Image");
  DelButton->setIcon(StandardPicture(st, QStyle::SP_TrashIcon));

  ImageList = {StandardPicture(st, QStyle::SP_FileIcon), StandardPicture(st, QStyle::SP_DirIcon),
               StandardPicture(st, QStyle::SP_FileDialogToParent)};

  Splitter1 = new QSplitter(Qt::Horizontal, this);
  Splitter1->setObjectName("Splitter1");
  Splitter1->setHandleWidth(3);
  Splitter1->setChildrenCollapsible(false);
  layout->addWidget(Splitter1, 1);

  GridModel = new DirModel(DirListing, ImageList, this);
  GridModel->setObjectName("GridModel");
  DirGrid = new TDrawGrid(Splitter1);
  DirGrid->setObjectName("DirGrid");
  DirGrid->setModel(GridModel);
  DirGrid->setFont(FixedFont(16));
  QPalette white = DirGrid->palette();
  white.setColor(QPalette::Base, Qt::white);
  white.setColor(QPalette::Text, Qt::black);
  white.setColor(QPalette::Window, Qt::white);  // beside the header's last column
  white.setColor(QPalette::Button, QApplication::palette().color(QPalette::Button));
  white.setColor(QPalette::ButtonText, QApplication::palette().color(QPalette::ButtonText));
  DirGrid->setPalette(white);
  DirGrid->horizontalHeader()->setPalette(white);
  DirGrid->setMinimumWidth(5);
  DirGrid->horizontalHeader()->resizeSection(0, 151);
  DirGrid->horizontalHeader()->resizeSection(1, 110);
  DirGrid->horizontalHeader()->resizeSection(2, 240);  // the long name, where the entry has one
  DirGrid->setFocusPolicy(Qt::StrongFocus);
  DirGrid->hide();

  Memo = new QPlainTextEdit(Splitter1);
  Memo->setObjectName("Memo");
  Memo->setReadOnly(true);
  Memo->setFont(FixedFont(12));
  Memo->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  Memo->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  Memo->setMaximumBlockCount(300);
  Memo->setMinimumWidth(5);
  // New lines, and lines wrapped anew when the pane narrows, keep the last
  // line in view while the user has not scrolled back.
  QScrollBar* bar = Memo->verticalScrollBar();
  connect(bar, &QScrollBar::valueChanged, this, [this, bar](int value) { PaneFollowsEnd = value == bar->maximum(); });
  connect(bar, &QScrollBar::rangeChanged, this, [this, bar](int, int maximum) {
    if (PaneFollowsEnd) bar->setValue(maximum);
  });
  Splitter1->addWidget(DirGrid);
  Splitter1->addWidget(Memo);
  connect(Splitter1, &QSplitter::splitterMoved, this, [this](int position, int) {
    const int room = Splitter1->width() - Splitter1->handleWidth();
    if (room > 0 && GridShare > 0) GridShare = static_cast<double>(position) / room;
  });
  Splitter1->setStretchFactor(0, 0);
  Splitter1->setStretchFactor(1, 1);

  PopupMenu = new QMenu(this);
  PopupMenu->setObjectName("PopupMenu");
  AddFile = PopupMenu->addAction("Add File(s) to Image");
  CopFile = PopupMenu->addAction("Copy Selected File(s) from Image");
  DelFile = PopupMenu->addAction("Delete Selected File(s) from Image");
  AddFile->setObjectName("AddFile");
  CopFile->setObjectName("CopFile");
  DelFile->setObjectName("DelFile");
  RenameFile = PopupMenu->addAction("Rename");
  RenameFile->setObjectName("RenameFile");
  RenameFile->setShortcut(QKeySequence(Qt::Key_F2));  // shown in the menu; the grid hands F2 over itself
  PopupMenu->addSeparator();
  ShortNamesOnly = PopupMenu->addAction("8.3 names only");
  ShortNamesOnly->setObjectName("ShortNamesOnly");
  ShortNamesOnly->setCheckable(true);
  DirGrid->PopupMenu = PopupMenu;

  for (QToolButton* b : {Dir, NewFolder, AddFileButton, CopFileButton, DelButton}) b->hide();

  connect(SpeedButton1, &QToolButton::clicked, this, [this] { Guard([this] { SpeedButton1Click(SpeedButton1); }); });
  connect(NewImage, &QAction::triggered, this, [this] { Guard([this] { NewImageClick(NewImage); }); });
  connect(CheckImage, &QAction::triggered, this, [this] { Guard([this] { CheckImageClick(CheckImage); }); });
  connect(Dir, &QToolButton::clicked, this, [this] { Guard([this] { DirClick(Dir); }); });
  connect(NewFolder, &QToolButton::clicked, this, [this] { Guard([this] { NewFolderClick(NewFolder); }); });
  connect(AddFileButton, &QToolButton::clicked, this, [this] { Guard([this] { AddFileClick(AddFileButton); }); });
  connect(CopFileButton, &QToolButton::clicked, this, [this] { Guard([this] { CopFileClick(CopFileButton); }); });
  connect(DelButton, &QToolButton::clicked, this, [this] { Guard([this] { DelFileClick(DelButton); }); });
  connect(AddFile, &QAction::triggered, this, [this] { Guard([this] { AddFileClick(AddFile); }); });
  connect(CopFile, &QAction::triggered, this, [this] { Guard([this] { CopFileClick(CopFile); }); });
  connect(DelFile, &QAction::triggered, this, [this] { Guard([this] { DelFileClick(DelFile); }); });
  connect(RenameFile, &QAction::triggered, this, [this] { Guard([this] { RenameClick(RenameFile); }); });
  DirGrid->OnDblClick = [this](QObject* sender) { Guard([&] { DirGridDblClick(sender); }); };
  DirGrid->OnSearch = [this](const QString& typed) {
    // The first row whose long name, or else whose 8.3 name, starts with
    // what was typed, regardless of case.
    const std::string prefix = typed.toUpper().toStdString();
    for (size_t i = 0; i < DirListing.Entries.size(); ++i) {
      const fat::Entry& entry = DirListing.Entries[i];
      if ((!entry.LongName.empty() && QString::fromStdString(entry.LongName).startsWith(typed, Qt::CaseInsensitive)) ||
          entry.Name().compare(0, prefix.size(), prefix) == 0)
        return static_cast<int>(i) + 1;
    }
    return 0;
  };
  DirGrid->OnKeyDown = [this](QObject* sender, int& key, Qt::KeyboardModifiers shift) {
    Guard([&] { DirGridKeyDown(sender, key, shift); });
  };

  DirGrid->OnDropFiles = [this](const QStringList& paths) { Guard([&] { DropHostFiles(paths); }); };
  DirGrid->OnStartDrag = [this]() -> QMimeData* {
    QMimeData* carried = nullptr;
    Guard([&] { carried = DragOutMimeData(); });
    return carried;
  };

  Engine.SetPaneSink([this](const char* text) { PaneWrite(text); });
}

TFloppyForm::~TFloppyForm() {
  FormDestroy(this);
  Engine.SetPaneSink({});
  // The model reads the listing and the pictures, which go before the child
  // widgets: it goes first, and the grid is left without a model.
  delete GridModel;
  GridModel = nullptr;
}

void TFloppyForm::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // The splitter has been laid out anew: the grid takes its share again.
  const int room = Splitter1->width() - Splitter1->handleWidth();
  if (GridShare > 0 && room > 10) {
    const int grid = std::clamp(static_cast<int>(GridShare * room + 0.5), 5, room - 5);
    Splitter1->setSizes({grid, room - grid});
  }
}

void TFloppyForm::Guard(const std::function<void()>& handler) {
  try {
    handler();
  } catch (const std::exception& e) {
    MessageBoxOk(QString::fromLocal8Bit(e.what()));
  }
}

// ---------------------------------------------------------------------------
// The message pane.

int TFloppyForm::PanePrintf(const char* format, ...) {
  char text[1024];
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  const int n = std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  if (n >= static_cast<int>(sizeof text)) {
    // Formatted whole, so that the newlines at its end still end its lines.
    std::vector<char> whole(static_cast<size_t>(n) + 1);
    std::vsnprintf(whole.data(), whole.size(), format, again);
    PaneWrite(whole.data());
  } else if (n > 0) {
    PaneWrite(text);
  }
  va_end(again);
  return n;
}

void TFloppyForm::PaneWrite(const char* text) {
  size_t pending = std::strlen(PendingText);
  for (const char* p = text; *p != 0; ++p) {
    if (*p != '\n') {
      // A line longer than the buffer is cut; its newline still ends it.
      if (pending < sizeof PendingText - 1) PendingText[pending++] = *p;
      continue;
    }
    // Long names come as UTF-8; other text (names of the boot sector) as
    // single bytes.
    QByteArray bytes(PendingText, static_cast<qsizetype>(pending));
    QString line = QString::fromUtf8(bytes);
    // A line cut at the end of the buffer may end inside a character.
    for (int cut = 0; cut < 3 && line.endsWith(QChar::ReplacementCharacter) && bytes.size() > 1; ++cut) {
      bytes.chop(1);
      line = QString::fromUtf8(bytes);
    }
    if (line.contains(QChar::ReplacementCharacter)) line = QString::fromLatin1(PendingText, static_cast<qsizetype>(pending));
    QTextCursor cursor(Memo->document());
    cursor.movePosition(QTextCursor::End);
    if (PaneHasLine) cursor.insertBlock();
    cursor.insertText(line);
    PaneHasLine = true;
    pending = 0;
    Memo->setTextCursor(cursor);
    Memo->ensureCursorVisible();
  }
  PendingText[pending] = 0;
}

// ---------------------------------------------------------------------------
// Message boxes and dialogs.

bool TFloppyForm::MessageBoxYesNo(const QString& text) {
  QMessageBox box(QMessageBox::NoIcon, "Murbeck", text, QMessageBox::Yes | QMessageBox::No, this);
  box.setDefaultButton(QMessageBox::No);  // the questions delete or overwrite
  return ExecDialog(box) == QMessageBox::Yes;
}

void TFloppyForm::MessageBoxOk(const QString& text) {
  QMessageBox box(QMessageBox::NoIcon, "Murbeck", text, QMessageBox::Ok, this);
  ExecDialog(box);
}

QStringList TFloppyForm::ExecFileDialog(QFileDialog& dialog) {
  return dialog.exec() == QDialog::Accepted ? dialog.selectedFiles() : QStringList();
}

int TFloppyForm::ExecDialog(QDialog& dialog) { return dialog.exec(); }

QFileDialog* TFloppyForm::MakeFileDialog(const QString& title) {
  auto* dialog = new QFileDialog(this, title);
  // "*.*" stands for every file, with or without an extension.
  dialog->setNameFilter("*.* (*)");
  return dialog;
}

// ---------------------------------------------------------------------------
// Opening an image and listing its directories.

void TFloppyForm::CloseImage() {
  if (Engine.ImageFile >= 0) {
    ::close(Engine.ImageFile);
    // The pane shows what concerns the image open now: the next one starts it afresh.
    Memo->clear();
    PaneHasLine = false;
    PendingText[0] = 0;
  }
  Engine.ImageFile = -1;
  ImageReadOnly = false;
  DirPath.clear();
}

bool TFloppyForm::OpenImage(const QString& path) {
  const std::string p = HostPath(path);
  const varlo::OpenedImage image = varlo::OpenImageFile(p, varlo::ImageAccess::ReadWriteOrReadOnly,
                                                        {Engine.ImageFile, [this] { CloseImage(); }});
  if (!image.Ok()) {
    MessageBoxOk(path + " - Can't open Image: " + QString::fromLocal8Bit(std::strerror(image.Errno)));
    return false;
  }
  const int fd = image.Fd;
  const bool readOnly = image.ReadOnly;
  const std::string readOnlyWhy = varlo::ReadOnlyReasonText(image);

  CloseImage();
  Engine.ImageFile = fd;
  ImageReadOnly = readOnly;
  ImagePath = path;
  if (readOnly) PanePrintf("%s - opened read-only: %s\n", p.c_str(), readOnlyWhy.c_str());
  Engine.FatVolume.MaxSect = 5759;
  const bool mounted = Engine.FatMount();
  PanePrintf("%s", fat::BootSectorDump(Engine.MountLayout, Engine.FatVolume.MaxSect).c_str());
  if (!mounted)
    PanePrintf("No FAT volume found in this Image\n");
  else if (Engine.FatVolume.ImageShortBy != 0)
    PanePrintf("%s - %s\n", p.c_str(), ShortImageNote(Engine).c_str());
  if (mounted && Engine.FatVolume.MaxCluster <= kCheckedAtOpen) {
    // A volume with problems says so as it opens.
    const fat::CheckReport report = fat::CheckImage(Engine.ImageFile);
    if (!report.Clean() && report.Usable)
      PanePrintf("This Image has problems: %s - \"Check Image\" lists them\n",
                 fat::CheckReportLines(report).back().c_str());
  }
  DirClick(this);
  ShowImageControls();
  return true;
}

void TFloppyForm::ShowImageControls() {
  const bool first = DirGrid->isHidden();
  for (QWidget* w : std::initializer_list<QWidget*>{DirGrid, Dir, AddFileButton, CopFileButton, DelButton, NewFolder})
    w->show();
  if (first) {
    const int room = Splitter1->width() - Splitter1->handleWidth();
    Splitter1->setSizes({283, std::max(room - 283, 5)});
    if (room > 0) GridShare = 283.0 / room;
    DirGrid->setFocus();
  }
}

void TFloppyForm::SpeedButton1Click(QObject*) {
  if (!OpenDialog) {
    OpenDialog = new QFileDialog(this, "Open");
    OpenDialog->setNameFilters({"*.img;*.ima (*.img *.ima)", "All files (*)"});
    OpenDialog->setDefaultSuffix("img");
    OpenDialog->setFileMode(QFileDialog::ExistingFile);
    OpenDialog->setAcceptMode(QFileDialog::AcceptOpen);
  }
  const QStringList files = ExecFileDialog(*OpenDialog);
  if (files.isEmpty()) return;
  OpenImage(files.front());
}

void TFloppyForm::DirClick(QObject*) {
  if (Engine.ImageFile < 0) return;
  GridModel->Relist([this] { ListDirectory(Engine, DirListing); });
  ShowImageState();
}

QString TFloppyForm::GridNameTitle() const { return murbeck::GridNameTitle(DirListing); }

void TFloppyForm::ShowImageState() {
  const fat::FatVolumeRecord& v = Engine.FatVolume;
  const bool mounted = Engine.ImageFile >= 0 && v.FatType != 0;
  if (mounted && Engine.AtRoot()) DirPath.clear();
  QString title = "Murbeck V1.01";
  if (Engine.ImageFile >= 0) {
    std::string dir;
    for (const std::string& name : DirPath) dir += "/" + name;
    title += " - " + QFileInfo(ImagePath).fileName() + " - " + QString::fromStdString(dir.empty() ? "/" : dir);
    if (ImageReadOnly) title += " (read-only)";
  }
  setWindowTitle(title);
  const bool editable = mounted && !ImageReadOnly;
  for (QToolButton* b : {NewFolder, AddFileButton, DelButton}) b->setEnabled(editable);
  AddFile->setEnabled(editable);
  DelFile->setEnabled(editable);
  RenameFile->setEnabled(editable);
  CopFileButton->setEnabled(mounted);
  CopFile->setEnabled(mounted);
  CheckImage->setEnabled(Engine.ImageFile >= 0);
}

void TFloppyForm::CheckImageClick(QObject*) {
  if (Engine.ImageFile < 0) return;
  const fat::CheckReport report = fat::CheckImage(Engine.ImageFile);
  const std::vector<std::string> lines = fat::CheckReportLines(report);
  PanePrintf("Check Image:\n");
  for (const std::string& line : lines) PanePrintf("%s\n", line.c_str());
  if (!report.Usable)
    MessageBoxOk(QString::fromStdString(report.Refusal));
  else if (report.Clean())
    MessageBoxOk(QString::fromStdString(lines.back()));
  else
    MessageBoxOk(QString::fromStdString(lines.back()) + " - the messages list them");
}

void TFloppyForm::EnterDirectory(const fat::Entry& entry) {
  Engine.FatChdir(entry.Name().c_str());
  // The title shows (in UTF-8) the long name where there is one.
  const std::string name = entry.LongName.empty() ? OemToQString(entry.ShownShortName()).toStdString() : entry.LongName;
  if (entry.Name() == "..") {
    if (!DirPath.empty()) DirPath.pop_back();
  } else {
    DirPath.push_back(name);
  }
  DirClick(DirGrid);
}

void TFloppyForm::DirGridDblClick(QObject*) {
  if (!DirListing.Listed || DirListing.DirLines.empty() || Engine.ImageFile < 0) return;
  const std::vector<int> rows = DirGrid->SelectedRows();
  if (rows.size() != 1) return;
  if (rows[0] - 1 >= static_cast<int>(DirListing.DirLines.size())) return;
  const fat::Entry entry = DirListing.Entries[static_cast<size_t>(rows[0] - 1)];
  if (!entry.IsDirectory()) return;
  EnterDirectory(entry);
}

void TFloppyForm::DirGridKeyDown(QObject* Sender, int& Key, Qt::KeyboardModifiers) {
  switch (Key) {
    case VkDelete: DelFileClick(Sender); break;
    case VkInsert: AddFileClick(Sender); break;
    case VkReturn: CopFileClick(Sender); break;
    case VkF2: RenameClick(Sender); break;
    case VkBack:
      // The parent directory, when there is one.
      if (DirListing.Listed && !DirListing.Entries.empty() && DirListing.Entries[0].IsDot() &&
          Engine.ImageFile >= 0)
        EnterDirectory(fat::Entry(DirListing.Entries[0]));
      break;
    default: break;
  }
}

void TFloppyForm::FormDestroy(QObject*) {
  CloseImage();
  GridModel->Relist([this] { DirListing = Listing(); });
}

// ---------------------------------------------------------------------------
// The file commands.

bool TFloppyForm::RefuseReadOnly() {
  if (!ImageReadOnly) return false;
  MessageBoxOk(kReadOnlyRefusal);
  return true;
}

void TFloppyForm::AddFileClick(QObject*) {
  if (!DirListing.Listed || Engine.ImageFile < 0) return;
  if (RefuseReadOnly()) return;
  if (!OpenDialogFile) {
    OpenDialogFile = MakeFileDialog("Copy File to Image");
    OpenDialogFile->setFileMode(QFileDialog::ExistingFiles);
    OpenDialogFile->setAcceptMode(QFileDialog::AcceptOpen);
  }
  const QStringList files = ExecFileDialog(*OpenDialogFile);
  FormPrompter prompter(*this);
  for (const QString& file : files) {
    if (AddHostFile(Engine, prompter, HostPath(file), nullptr, ShortNamesOnly->isChecked()) == Result::Stop) break;
  }
  DirClick(this);
}

void TFloppyForm::CopFileClick(QObject* Sender) {
  if (!DirListing.Listed || Engine.ImageFile < 0 || DirListing.DirLines.empty()) return;
  const std::vector<int> rows = DirGrid->SelectedRows();
  const bool several = rows.size() > 1;
  if (several) {
    QFileDialog browser(this, "Select Folder for Copy Files");
    browser.setFileMode(QFileDialog::Directory);
    browser.setOption(QFileDialog::ShowDirsOnly);
    browser.setAcceptMode(QFileDialog::AcceptOpen);
    const QString desktop = QStandardPaths::writableLocation(QStandardPaths::DesktopLocation);
    browser.setDirectory(QFileInfo(desktop).isDir() ? desktop : QDir::homePath());
    const QStringList chosen = ExecFileDialog(browser);
    if (chosen.isEmpty()) return;
    CopyFolder = chosen.front();
  }
  FormPrompter prompter(*this);
  // Directories in a selection of several rows are passed over ("..", and
  // the rest named in one line of the pane), so that selecting all copies
  // every file.
  std::string passedOver;
  struct SayPassedOver {
    TFloppyForm& Form;
    const std::string& Names;
    ~SayPassedOver() {
      if (!Names.empty()) Form.PanePrintf("Directories not copied:%s\n", Names.c_str());
    }
  } say{*this, passedOver};
  for (const int row : rows) {
    if (row - 1 >= static_cast<int>(DirListing.DirLines.size())) break;
    const fat::Entry entry = DirListing.Entries[static_cast<size_t>(row - 1)];
    if (entry.IsDirectory() && !several && Sender == DirGrid) {
      DirGridDblClick(DirGrid);
      return;
    }
    if (entry.IsDirectory() && several) {
      if (!entry.IsDot()) passedOver.append(" ").append(entry.ShownShortName());
      continue;
    }
    prompter.Told = false;
    const Result r = CopyFileOut(Engine, prompter, entry, [&](const std::string& name) -> std::string {
      if (several) return HostPath(CopyFolder) + "/" + name;
      if (!SaveDialogFile) {
        SaveDialogFile = MakeFileDialog("Save File As");
        SaveDialogFile->setAcceptMode(QFileDialog::AcceptSave);
        SaveDialogFile->setFileMode(QFileDialog::AnyFile);
        SaveDialogFile->setOption(QFileDialog::DontConfirmOverwrite);
      }
      SaveDialogFile->selectFile(QFile::decodeName(QByteArray::fromStdString(name)));
      const QStringList target = ExecFileDialog(*SaveDialogFile);
      return target.isEmpty() ? std::string() : HostPath(target.front());
    });
    if (r == Result::Stop) {
      // A file gone from the image: list what is there. A cancelled Save
      // dialog just ends the command.
      if (prompter.Told) DirClick(this);
      return;
    }
  }
}

void TFloppyForm::DelFileClick(QObject*) {
  if (!DirListing.Listed || Engine.ImageFile < 0 || DirListing.DirLines.empty()) return;
  if (RefuseReadOnly()) return;
  const std::vector<int> rows = DirGrid->SelectedRows();
  const bool several = rows.size() > 1;
  if (several && !MessageBoxYesNo("Delete all these Files?")) return;
  FormPrompter prompter(*this);
  for (const int row : rows) {
    if (row - 1 >= static_cast<int>(DirListing.DirLines.size())) break;
    const fat::Entry entry = DirListing.Entries[static_cast<size_t>(row - 1)];
    prompter.Told = false;
    if (DeleteFile(Engine, prompter, entry, !several, true) == Result::Stop) {
      // Not found on the image: list what is there. Answered No: stop there.
      if (prompter.Told) DirClick(this);
      return;
    }
  }
  DirClick(this);
}

void TFloppyForm::NewFolderClick(QObject*) {
  if (Engine.ImageFile >= 0 && RefuseReadOnly()) return;
  int answer;
  std::string name;
  {
    TFormMkdir dialog(this);
    FormMkdir = &dialog;
    answer = ExecDialog(dialog);
    FormMkdir = nullptr;
    name = dialog.EditDir->text().toStdString();
  }
  // Cancel, Escape or the window manager closed the dialog: nothing is made.
  if (answer != QDialog::Accepted) return;
  FormPrompter prompter(*this);
  // A name that is no 8.3 name is the directory's long name, with an alias.
  switch (MakeDirectory(Engine, prompter, name)) {
    case Result::Skipped:
      if (Engine.ImageFile >= 0) prompter.Tell(name + " - File exists");
      break;
    case Result::Failed:
      if (!prompter.Told && Engine.ImageFile >= 0) prompter.Tell("Error creating a Directory on Image");
      break;
    default:
      break;
  }
  DirClick(this);
}

// ---------------------------------------------------------------------------
// New images.

void TFloppyForm::NewImageClick(QObject*) {
  if (!NewImageDialog) {
    NewImageDialog = new QFileDialog(this, "New Image");
    NewImageDialog->setNameFilters({"*.img;*.ima (*.img *.ima)", "All files (*)"});
    NewImageDialog->setDefaultSuffix("img");
    NewImageDialog->setFileMode(QFileDialog::AnyFile);
    NewImageDialog->setAcceptMode(QFileDialog::AcceptSave);
    NewImageDialog->setOption(QFileDialog::DontConfirmOverwrite);  // asked as the commands ask
  }
  const QStringList files = ExecFileDialog(*NewImageDialog);
  if (files.isEmpty()) return;
  unsigned kilobytes;
  {
    TFormNewImage sizes(this);
    if (ExecDialog(sizes) != QDialog::Accepted) return;
    kilobytes = sizes.Kilobytes();
  }
  MakeNewImage(files.front(), kilobytes);
}

bool TFloppyForm::MakeNewImage(const QString& path, unsigned kilobytes) {
  const fat::FloppyFormat* format = fat::FindFloppyFormat(kilobytes);
  if (!format) return false;
  const std::string p = HostPath(path);
  struct stat there {};
  const bool exists = ::lstat(p.c_str(), &there) == 0;
  if (exists && !MessageBoxYesNo(path + " - File already exists, overwrite?")) return false;
  // The image open here is locked by this window: it is let go first, and
  // opened again when the new one cannot be made.
  struct stat open {}, target {};
  const bool isOpenImage = exists && Engine.ImageFile >= 0 && ::fstat(Engine.ImageFile, &open) == 0 &&
                           ::stat(p.c_str(), &target) == 0 && open.st_dev == target.st_dev &&
                           open.st_ino == target.st_ino;
  if (isOpenImage) CloseImage();
  const fat::FormatResult made = fat::FormatImageFile(p, *format, exists, fat::VolumeSerialNow());
  if (!made.Ok()) {
    MessageBoxOk(path + " - Can't make the Image: " + QString::fromLocal8Bit(fat::FormatErrorText(made).c_str()));
    if (isOpenImage) OpenImage(path);
    return false;
  }
  return OpenImage(path);
}

// ---------------------------------------------------------------------------
// Drag and drop.

void TFloppyForm::DropHostFiles(const QStringList& paths) {
  if (!DirListing.Listed || Engine.ImageFile < 0 || Engine.FatVolume.FatType == 0) return;
  if (RefuseReadOnly()) return;
  FormPrompter prompter(*this);
  AliasCache aliases;
  for (const QString& path : paths) {
    if (AddHostPath(Engine, prompter, HostPath(path), true, &aliases, {}, ShortNamesOnly->isChecked()) == Result::Stop)
      break;
  }
  DirClick(this);
}

QMimeData* TFloppyForm::DragOutMimeData() {
  if (!DirListing.Listed || Engine.ImageFile < 0 || Engine.FatVolume.FatType == 0 || DirListing.DirLines.empty())
    return nullptr;
  auto folder = std::make_unique<QTemporaryDir>(QDir::tempPath() + "/murbeck-drag-XXXXXX");
  if (!folder->isValid()) {
    MessageBoxOk("Can't make a temporary folder: " + folder->errorString());
    return nullptr;
  }
  const std::string base = HostPath(folder->path());
  FormPrompter prompter(*this);
  QList<QUrl> urls;
  for (const int row : DirGrid->SelectedRows()) {
    if (row - 1 >= static_cast<int>(DirListing.DirLines.size())) break;
    const fat::Entry entry = DirListing.Entries[static_cast<size_t>(row - 1)];
    if (entry.IsDot()) continue;
    std::string written;
    Result r;
    if (entry.IsDirectory()) {
      written = base + "/" + HostNameOf(entry);
      r = CopyDirectoryOut(Engine, prompter, entry, written);
    } else {
      r = CopyFileOut(Engine, prompter, entry, [&](const std::string& name) { return written = base + "/" + name; });
    }
    // What was copied is carried out, also a tree with some parts missing.
    if (r != Result::Stop && !written.empty() && ::access(written.c_str(), F_OK) == 0)
      urls.push_back(QUrl::fromLocalFile(QFile::decodeName(QByteArray::fromStdString(written))));
  }
  if (urls.isEmpty()) return nullptr;
  DragFolder = std::move(folder);
  auto* carried = new QMimeData;
  carried->setUrls(urls);
  return carried;
}

void TFloppyForm::RenameClick(QObject*) {
  if (!DirListing.Listed || Engine.ImageFile < 0 || DirListing.DirLines.empty()) return;
  if (RefuseReadOnly()) return;
  const std::vector<int> rows = DirGrid->SelectedRows();
  if (rows.size() != 1 || rows[0] - 1 >= static_cast<int>(DirListing.DirLines.size())) return;
  const size_t at = static_cast<size_t>(rows[0] - 1);
  const fat::Entry entry = DirListing.Entries[at];
  if (entry.IsDot()) return;
  const std::string current = entry.DisplayName();
  int answer;
  std::string name;
  {
    TFormRename dialog(QString::fromStdString(current), this);
    FormRename = &dialog;
    answer = ExecDialog(dialog);
    FormRename = nullptr;
    name = dialog.EditName->text().toStdString();
  }
  if (answer != QDialog::Accepted || name.empty() || name == current) return;
  FormPrompter prompter(*this);
  MoveEntry(Engine, prompter, entry.Name(), Engine.CurrentDir(), name);
  DirClick(this);
}

}  // namespace murbeck

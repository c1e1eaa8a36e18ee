/*
 * Builds the explorer's main window: a tool panel and menu bar over a splitter that holds the
 * directory grid and a message pane, with a status bar for totals and free space. The window owns
 * the FAT volume (Vol), the listing the grid model shows (DirListing), and an ExplorerController
 * (Files) that runs the file commands and asks its questions through FormPrompter as message boxes
 * and file dialogs. Each button, menu action and grid callback runs its handler through Guard, and
 * the commands return an Aftermath that Follow turns into a relist and a new selection. Opening an
 * image first probes the file with a read-only mount, then closes the old image and mounts the new
 * one, and ShowImageState keeps the title and the enabled controls in step after each listing.
 * Dragging rows out copies them into a temporary folder and carries their URLs with a record of
 * window, directory cluster and 8.3 names, which a drop back on a folder row checks.
 */
#include "explorer/window/MainForm.h"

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
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QStatusBar>
#include <QMouseEvent>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QScreen>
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

#include "explorer/fat/Check.h"
#include "common/ImageOpen.h"
#include "explorer/fat/Format.h"
#include "explorer/window/Mkdir.h"
#include "explorer/window/Move.h"
#include "explorer/window/NewImage.h"
#include "explorer/window/Partitions.h"
#include "explorer/window/Pictures.h"
#include "explorer/window/Properties.h"
#include "explorer/window/Rename.h"

// The icon is a resource of this static library: it is registered by hand.
static void InitMurbeckResources() { Q_INIT_RESOURCE(murbeck); }

namespace murbeck {

ExplorerWindow* FloppyForm = nullptr;

namespace {

// The owner of a drag of grid rows: this process and window.
QByteArray RowsMimeOwner(const void* form) {
  // Gives "pid:address", e.g. process 4182 and window address 0x7F00 give "4182:32512". Rows
  // dragged from another process, or from another window of this one, never match, because one of
  // the two numbers differs.
  return QByteArray::number(static_cast<qlonglong>(::getpid())) + ":" +
         QByteArray::number(static_cast<qulonglong>(reinterpret_cast<quintptr>(form)));
}

// The program's one version, as `murbeck --version` gives it.
const QString kTitle = QStringLiteral("Murbeck " VARLO_VERSION);
// The message pane beside the grid when the window opens.
constexpr int kPaneWidth = 440;

// Shown by RefuseReadOnly whenever a changing command meets an image opened read-only.
const char* const kReadOnlyRefusal = "The Image is opened read-only - it can't be changed";
// Volumes of up to this many clusters (a FAT of up to 16 MiB) are checked as
// they open; the check reads the FAT and every directory once.
constexpr uint32_t kCheckedAtOpen = 4u << 20;

// Reads the bytes as UTF-8 (QString::fromStdString), which is how the controller's questions and
// messages reach the boxes.
QString Text(const std::string& s) { return QString::fromStdString(s); }
// QFile::encodeName gives the bytes of the local file-name encoding, which is what the POSIX calls
// below (lstat, stat, access) and the controller's host paths take.
std::string HostPath(const QString& path) { return QFile::encodeName(path).toStdString(); }

// A byte count with its thousands apart: "1,457,664".
QString Grouped(uint64_t n) {
  // Inserts a comma every three digits from the right: "1457664" has size 7, so a comma goes in at
  // 4 ("1457,664") and at 1 ("1,457,664"); the next position, -2, ends the loop. Below 1000 the
  // loop never runs.
  QString digits = QString::number(n);
  for (qsizetype at = digits.size() - 3; at > 0; at -= 3) digits.insert(at, ',');
  return digits;
}

// "3 Files", "1 Directory".
std::string Counted(uint32_t n, const char* one, const char* many) {
  // Only exactly one takes the singular, so zero reads "0 entries".
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// The system's fixed font at the given pixel size; when 'i' and 'W' advance differently the font
// is not really monospaced, and the family "monospace" with the typewriter hint is asked for
// instead.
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

// The commands' questions and messages as the window's message boxes, the
// host places of copies as its file dialogs.
class ExplorerWindow::FormPrompter : public ExplorerUser {
 public:
  // Holds a reference to the window, so a prompter must not outlive it; the window owns one in
  // User and DragOutMimeData makes a local one.
  explicit FormPrompter(ExplorerWindow& form) : Form(form) {}
  // The kind of question is not looked at: every question becomes a Yes/No box whose default is
  // No, and only Yes gives true.
  bool Ask(Question, const std::string& question) override { return Form.MessageBoxYesNo(Text(question)); }
  void Tell(const std::string& message) override { Form.MessageBoxOk(Text(message)); }
  std::string ChooseFolder() override;
  std::string ChooseSaveTarget(const std::string& name) override;

 private:
  ExplorerWindow& Form;
};

// Order matters here: the prompter is made before the controller, which is built with references
// to Vol and to *User.
ExplorerWindow::ExplorerWindow(QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                          Qt::WindowCloseButtonHint) {
  setObjectName("FloppyForm");
  User = std::make_unique<FormPrompter>(*this);
  Files = std::make_unique<ExplorerController>(Vol, *User);
  setWindowTitle(kTitle);
  // The resource must be registered before ":/murbeck.svg" is read, or the icon would come out
  // empty.
  InitMurbeckResources();
  setWindowIcon(QIcon(":/murbeck.svg"));
  // A first size only; the block after the grid's columns are sized sets the width and height
  // again.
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

  ToolPanel = new QFrame(this);
  ToolPanel->setObjectName("ToolPanel");
  ToolPanel->setFixedHeight(36);
  ToolPanel->setFrameShape(QFrame::Panel);
  ToolPanel->setFrameShadow(QFrame::Raised);
  // The tool panel, menu bar and status bar share this palette, taking the application's button
  // colours so they do not inherit the black window.
  QPalette face = ToolPanel->palette();
  face.setColor(QPalette::Window, QApplication::palette().color(QPalette::Button));
  face.setColor(QPalette::WindowText, QApplication::palette().color(QPalette::ButtonText));
  face.setColor(QPalette::ButtonText, QApplication::palette().color(QPalette::ButtonText));
  ToolPanel->setPalette(face);
  ToolPanel->setAutoFillBackground(true);
  layout->addWidget(ToolPanel);

  MenuBar = new QMenuBar(this);
  MenuBar->setObjectName("MenuBar");
  MenuBar->setPalette(face);
  MenuBar->setAutoFillBackground(true);
  // setMenuBar puts the menu bar above every layout item, though the tool panel was added to the
  // layout first.
  layout->setMenuBar(MenuBar);

  QStyle* st = style();
  // Each tool button is auto-raised, 28 pixels high at y 4, which centres it in the 36-pixel
  // panel; only its left edge and width differ.
  auto button = [&](const char* name, int left, int width) {
    auto* b = new QToolButton(ToolPanel);
    b->setObjectName(name);
    b->setAutoRaise(true);
    b->setGeometry(left, 4, width, 28);
    b->setIconSize(QSize(16, 16));
    return b;
  };
  OpenImageButton = button("OpenImageButton", 5, 120);
  OpenImageButton->setText("Connect Image");
  QFont bold = formFont;
  bold.setBold(true);
  bold.setPixelSize(13);
  OpenImageButton->setFont(bold);
  ImageMenu = new QMenu(this);
  ImageMenu->setObjectName("ImageMenu");
  NewImage = ImageMenu->addAction("New Image...");
  NewImage->setObjectName("NewImage");
  CheckImage = ImageMenu->addAction("Check Image");
  CheckImage->setObjectName("CheckImage");
  // Enabled by ShowImageState once an image file is open.
  CheckImage->setEnabled(false);
  OpenImageButton->setMenu(ImageMenu);
  // With MenuButtonPopup the main part of the button fires clicked (connect an image) and its
  // arrow opens ImageMenu.
  OpenImageButton->setPopupMode(QToolButton::MenuButtonPopup);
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
  DumpButton = button("DumpButton", 297, 96);
  DumpButton->setText("Boot Sector");
  DumpButton->setToolTip("Show the Boot-Sector Dump in the Messages");

  // The model is given these three pictures by reference, so the list must outlive the model; the
  // destructor deletes the model first for that reason.
  ImageList = {StandardPicture(st, QStyle::SP_FileIcon), StandardPicture(st, QStyle::SP_DirIcon),
               StandardPicture(st, QStyle::SP_FileDialogToParent)};

  Splitter = new QSplitter(Qt::Horizontal, this);
  Splitter->setObjectName("Splitter");
  Splitter->setHandleWidth(3);
  Splitter->setChildrenCollapsible(false);
  layout->addWidget(Splitter, 1);

  StatusBar = new QStatusBar(this);
  StatusBar->setObjectName("StatusBar");
  StatusBar->setPalette(face);
  StatusBar->setAutoFillBackground(true);
  StatusBar->setSizeGripEnabled(false);
  Totals = new QLabel(StatusBar);
  Totals->setObjectName("Totals");
  StatusBar->addWidget(Totals, 1);
  FreeSpace = new QLabel(StatusBar);
  FreeSpace->setObjectName("FreeSpace");
  StatusBar->addPermanentWidget(FreeSpace);
  layout->addWidget(StatusBar);

  // The model reads DirListing by reference: each change to the listing in this file is made
  // inside GridModel->Relist (Relist, SortBy, Teardown) so the view learns of it.
  GridModel = new DirModel(DirListing, ImageList, this);
  GridModel->setObjectName("GridModel");
  DirGrid = new DirectoryGrid(Splitter);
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
  const QFontMetrics gridText(DirGrid->font());
  // Date and attribute columns are sized to sample text in the grid's own 16-pixel fixed font,
  // plus 12 pixels of room.
  DirGrid->horizontalHeader()->resizeSection(DirModel::DateColumn, gridText.horizontalAdvance("0000-00-00 00:00") + 12);
  DirGrid->horizontalHeader()->resizeSection(DirModel::AttributesColumn, gridText.horizontalAdvance("RHSA") + 12);
  DirGrid->horizontalHeader()->resizeSection(DirModel::LongNameColumn, 240);  // where the entry has one
  DirGrid->setFocusPolicy(Qt::StrongFocus);
  // Hidden, like the tool buttons, until the first image opens (ShowImageControls).
  DirGrid->hide();
  // Wide enough for every column of the grid and the pane beside it, as far
  // as the screen allows.
  {
    // Column widths must already be set, since the grid's width is taken from the header's length;
    // 3 is the splitter handle. Example: a wanted width of 1100 on a screen with 1280 free pixels
    // fits, but x 262 would reach past the right edge at 1279, so x becomes max(0, 1279 - 1100 -
    // 20) = 159.
    int width = GridWidthForColumns() + 3 + kPaneWidth;
    QPoint at = pos();
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
      const QRect room = screen->availableGeometry();
      width = std::min(width, room.width() - 40);
      // Moved left where it would reach past the screen's right edge.
      if (at.x() + width > room.right()) at.setX(std::max(room.left(), room.right() - width - 20));
    }
    // Never narrower than 530 pixels, even on a screen that gave less room above; the height is
    // always 560.
    setGeometry(at.x(), at.y(), std::max(width, 530), 560);
  }

  Memo = new QPlainTextEdit(Splitter);
  Memo->setObjectName("Memo");
  Memo->setReadOnly(true);
  Memo->setFont(FixedFont(12));
  Memo->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  Memo->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  // PaneWrite makes one block per line, so the pane keeps only the last 300 lines and drops the
  // oldest.
  Memo->setMaximumBlockCount(300);
  Memo->setMinimumWidth(5);
  // New lines, and lines wrapped anew when the pane narrows, keep the last
  // line in view while the user has not scrolled back.
  QScrollBar* bar = Memo->verticalScrollBar();
  // PaneFollowsEnd holds exactly while the bar sits at its maximum; a user who scrolls up clears
  // it, and the rangeChanged handler then leaves the view where it is.
  connect(bar, &QScrollBar::valueChanged, this, [this, bar](int value) { PaneFollowsEnd = value == bar->maximum(); });
  connect(bar, &QScrollBar::rangeChanged, this, [this, bar](int, int maximum) {
    if (PaneFollowsEnd) bar->setValue(maximum);
  });
  Splitter->addWidget(DirGrid);
  Splitter->addWidget(Memo);
  // GridShare keeps the grid's fraction of the room, e.g. a handle moved to 600 in 1000 pixels
  // gives 0.6. It is only updated once ShowImageControls has set it above zero, so dragging before
  // an image opens records nothing.
  connect(Splitter, &QSplitter::splitterMoved, this, [this](int position, int) {
    const int room = Splitter->width() - Splitter->handleWidth();
    if (room > 0 && GridShare > 0) GridShare = static_cast<double>(position) / room;
  });
  // Extra width goes to the pane by default; resizeEvent then puts the grid back to its recorded
  // share.
  Splitter->setStretchFactor(0, 0);
  Splitter->setStretchFactor(1, 1);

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

  // The menu bar. Keys that the grid takes itself are only shown beside
  // their items (a shortcut of the menu's own, not of the window).
  auto gridKey = [](QAction* action, QKeySequence key) {
    action->setShortcut(key);
    action->setShortcutContext(Qt::WidgetShortcut);
  };
  gridKey(AddFile, QKeySequence(Qt::Key_Insert));
  // From the menu this runs onCopyTriggered; in the grid, Return goes through onGridKey to
  // CopySelection(true), which enters a single selected directory instead of copying it.
  gridKey(CopFile, QKeySequence(Qt::Key_Return));
  gridKey(DelFile, QKeySequence(Qt::Key_Delete));
  gridKey(RenameFile, QKeySequence(Qt::Key_F2));
  ImageBarMenu = MenuBar->addMenu("&Image");
  ImageBarMenu->setObjectName("ImageBarMenu");
  OpenImageAction = ImageBarMenu->addAction("Connect Image...");
  OpenImageAction->setObjectName("OpenImageAction");
  OpenImageAction->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_O));
  NewImage->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_N));
  ImageBarMenu->addAction(NewImage);
  ImageBarMenu->addAction(CheckImage);
  FileBarMenu = MenuBar->addMenu("&File");
  FileBarMenu->setObjectName("FileBarMenu");
  FileBarMenu->addAction(AddFile);
  FileBarMenu->addAction(CopFile);
  FileBarMenu->addAction(DelFile);
  FileBarMenu->addSeparator();
  FileBarMenu->addAction(RenameFile);
  MoveFile = FileBarMenu->addAction("Move...");
  MoveFile->setObjectName("MoveFile");
  MoveFile->setShortcut(QKeySequence(Qt::Key_F6));
  CutFile = FileBarMenu->addAction("Cut");
  CutFile->setObjectName("CutFile");
  CutFile->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_X));
  PasteFile = FileBarMenu->addAction("Paste");
  PasteFile->setObjectName("PasteFile");
  PasteFile->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_V));
  FileBarMenu->addSeparator();
  NewFolderAction = FileBarMenu->addAction("Make a New Directory");
  NewFolderAction->setObjectName("NewFolderAction");
  PropertiesFile = FileBarMenu->addAction("Properties...");
  PropertiesFile->setObjectName("PropertiesFile");
  PropertiesFile->setShortcut(QKeySequence(Qt::ALT | Qt::Key_Return));
  FileBarMenu->addSeparator();
  FileBarMenu->addAction(ShortNamesOnly);
  ViewBarMenu = MenuBar->addMenu("&View");
  ViewBarMenu->setObjectName("ViewBarMenu");
  RefreshAction = ViewBarMenu->addAction("Refresh Directory");
  RefreshAction->setObjectName("RefreshAction");
  RefreshAction->setShortcut(QKeySequence(Qt::Key_F5));
  DumpAction = ViewBarMenu->addAction("Boot-Sector Dump");
  DumpAction->setObjectName("DumpAction");
  // These stay off until ShowImageState runs after the first listing.
  for (QAction* a : {MoveFile, CutFile, PasteFile, NewFolderAction, PropertiesFile, RefreshAction, DumpAction})
    a->setEnabled(false);

  for (QToolButton* b : {Dir, NewFolder, AddFileButton, CopFileButton, DelButton, DumpButton}) b->hide();

  // Each handler runs inside Guard, so a std::exception thrown by a command shows its text in a
  // box instead of leaving the Qt event loop.
  connect(OpenImageButton, &QToolButton::clicked, this, [this] { Guard([this] { onOpenImageTriggered(); }); });
  connect(NewImage, &QAction::triggered, this, [this] { Guard([this] { onNewImageTriggered(); }); });
  connect(CheckImage, &QAction::triggered, this, [this] { Guard([this] { onCheckImageTriggered(); }); });
  connect(Dir, &QToolButton::clicked, this, [this] { Guard([this] { onRefreshTriggered(); }); });
  connect(NewFolder, &QToolButton::clicked, this, [this] { Guard([this] { onNewFolderTriggered(); }); });
  connect(AddFileButton, &QToolButton::clicked, this, [this] { Guard([this] { onAddFileTriggered(); }); });
  connect(CopFileButton, &QToolButton::clicked, this, [this] { Guard([this] { onCopyTriggered(); }); });
  connect(DelButton, &QToolButton::clicked, this, [this] { Guard([this] { onDeleteTriggered(); }); });
  connect(AddFile, &QAction::triggered, this, [this] { Guard([this] { onAddFileTriggered(); }); });
  connect(CopFile, &QAction::triggered, this, [this] { Guard([this] { onCopyTriggered(); }); });
  connect(DelFile, &QAction::triggered, this, [this] { Guard([this] { onDeleteTriggered(); }); });
  connect(RenameFile, &QAction::triggered, this, [this] { Guard([this] { onRenameTriggered(); }); });
  connect(OpenImageAction, &QAction::triggered, this, [this] { Guard([this] { onOpenImageTriggered(); }); });
  connect(RefreshAction, &QAction::triggered, this, [this] { Guard([this] { onRefreshTriggered(); }); });
  connect(DumpButton, &QToolButton::clicked, this, [this] { Guard([this] { onDumpTriggered(); }); });
  connect(DumpAction, &QAction::triggered, this, [this] { Guard([this] { onDumpTriggered(); }); });
  connect(NewFolderAction, &QAction::triggered, this, [this] { Guard([this] { onNewFolderTriggered(); }); });
  connect(MoveFile, &QAction::triggered, this, [this] { Guard([this] { onMoveTriggered(); }); });
  connect(CutFile, &QAction::triggered, this, [this] { Guard([this] { onCutTriggered(); }); });
  connect(PasteFile, &QAction::triggered, this, [this] { Guard([this] { onPasteTriggered(); }); });
  connect(PropertiesFile, &QAction::triggered, this, [this] { Guard([this] { onPropertiesTriggered(); }); });
  // Clicking a header column sorts the listing in place; SortBy keeps the current entry selected.
  connect(DirGrid->horizontalHeader(), &QHeaderView::sortIndicatorChanged, this,
          [this](int column, Qt::SortOrder order) { Guard([&] { SortBy(column, order); }); });
  // A double click only ever enters a directory (onGridActivated); files are left alone.
  DirGrid->OnDblClick = [this](QObject*) { Guard([&] { onGridActivated(); }); };
  // Returns a 1-based row, or 0 when nothing matches. Both names are tried for each entry: the
  // long name case-insensitively (typing "rea" finds "Readme.txt"), then the 8.3 name against the
  // typed text upper-cased ("REA"); an 8.3 name shorter than the prefix never matches.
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
  DirGrid->OnKeyDown = [this](QObject*, int& key, Qt::KeyboardModifiers) {
    Guard([&] { onGridKey(key); });
  };

  DirGrid->OnDropFiles = [this](const QStringList& paths) { Guard([&] { DropHostFiles(paths); }); };
  // Returns null when Guard caught an exception or nothing was copied out, since carried is only
  // set by a completed DragOutMimeData.
  DirGrid->OnStartDrag = [this]() -> QMimeData* {
    QMimeData* carried = nullptr;
    Guard([&] { carried = DragOutMimeData(); });
    return carried;
  };
  DirGrid->OnOwnRows = [this](const QMimeData* rows) { return OwnRows(rows); };
  // Called with drop false to ask whether the rows may land on the row under the pointer, and with
  // true to move them; an exception caught by Guard answers false.
  DirGrid->OnDropRows = [this](int row, const QMimeData* rows, bool drop) {
    bool can = false;
    Guard([&] { can = DropRows(row, rows, drop); });
    return can;
  };
}

ExplorerWindow::~ExplorerWindow() {
  // Teardown unmounts the image and empties DirListing through the model while the model still
  // exists.
  Teardown();
  // The model reads the listing and the pictures, which go before the child
  // widgets: it goes first, and the grid is left without a model.
  delete GridModel;
  GridModel = nullptr;
}

void ExplorerWindow::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // The splitter has been laid out anew: the grid takes its share again.
  const int room = Splitter->width() - Splitter->handleWidth();
  // room must exceed 10 so that the clamp's bounds 5 and room - 5 stay in order. Example:
  // GridShare 0.6 and room 997 give int(598.2 + 0.5) = 598 for the grid and 399 for the pane.
  if (GridShare > 0 && room > 10) {
    const int grid = std::clamp(static_cast<int>(GridShare * room + 0.5), 5, room - 5);
    Splitter->setSizes({grid, room - grid});
  }
}

// Only std::exception is caught; its what() is read in the local 8-bit encoding.
void ExplorerWindow::Guard(const std::function<void()>& handler) {
  try {
    handler();
  } catch (const std::exception& e) {
    MessageBoxOk(QString::fromLocal8Bit(e.what()));
  }
}

// ---------------------------------------------------------------------------
// The message pane.

int ExplorerWindow::PanePrintf(const char* format, ...) {
  // vsnprintf returns the length the whole text needs, so n >= 1024 means the text was cut; it is
  // then formatted again into a buffer of n + 1 bytes. An encoding error (negative n) or empty
  // text writes nothing, and n is returned either way.
  char text[1024];
  va_list args;
  va_start(args, format);
  va_list again;
  // A va_list cannot be read again once vsnprintf has used it, so the second formatting needs this
  // copy, made before the first use.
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

void ExplorerWindow::PaneWrite(const char* text) {
  // Characters collect in PendingText until a newline, so text printed in pieces becomes one pane
  // line; what follows the last newline waits there for the next call.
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
    // A block is opened only before the second and later lines, so the pane does not start with an
    // empty line.
    if (PaneHasLine) cursor.insertBlock();
    cursor.insertText(line);
    PaneHasLine = true;
    pending = 0;
    // Moving the pane's cursor to the new end and making it visible is what scrolls to the new
    // line.
    Memo->setTextCursor(cursor);
    Memo->ensureCursorVisible();
  }
  PendingText[pending] = 0;
}

// ---------------------------------------------------------------------------
// Message boxes and dialogs.

bool ExplorerWindow::MessageBoxYesNo(const QString& text) {
  QMessageBox box(QMessageBox::NoIcon, "Murbeck", text, QMessageBox::Yes | QMessageBox::No, this);
  box.setDefaultButton(QMessageBox::No);  // the questions delete or overwrite
  return ExecDialog(box) == QMessageBox::Yes;
}

void ExplorerWindow::MessageBoxOk(const QString& text) {
  QMessageBox box(QMessageBox::NoIcon, "Murbeck", text, QMessageBox::Ok, this);
  ExecDialog(box);
}

QStringList ExplorerWindow::ExecFileDialog(QFileDialog& dialog) {
  // Cancel gives an empty list, which each caller takes as nothing chosen.
  return dialog.exec() == QDialog::Accepted ? dialog.selectedFiles() : QStringList();
}

// Each modal dialog of the window runs through this one call, message boxes included.
int ExplorerWindow::ExecDialog(QDialog& dialog) { return dialog.exec(); }

QFileDialog* ExplorerWindow::MakeFileDialog(const QString& title) {
  // Parented to the window: the callers keep it in a member and reuse it, so it is made once and
  // deleted with the window.
  auto* dialog = new QFileDialog(this, title);
  // "*.*" stands for every file, with or without an extension.
  dialog->setNameFilter("*.* (*)");
  return dialog;
}

// ---------------------------------------------------------------------------
// Opening an image and listing its directories.

void ExplorerWindow::CloseImage() {
  // Fd() >= 0 means an image file is open. The pane is cleared with any half-written line so
  // nothing of the old image starts the new pane's text.
  if (Vol.Fd() >= 0) {
    Vol.Unmount();
    // The pane shows what concerns the image open now: the next one starts it afresh.
    Memo->clear();
    PaneHasLine = false;
    PendingText[0] = 0;
  }
  // The remaining state is reset even when no image was open; the cut list is forgotten because
  // its entries belong to the volume just closed.
  ImageReadOnly = false;
  ImagePartition = -1;
  DirPath.clear();
  Files->ForgetCut();
}

bool ExplorerWindow::OpenImage(const QString& path) {
  // IMAGE:N opens partition N directly, as on the command line.
  const ImageArgument chosen = SplitImageArgument(HostPath(path));
  const std::string p = chosen.File;
  const QString file = QString::fromLocal8Bit(p);
  const common::OpenedImage image = common::OpenDiskImage(p, common::ImageAccess::ReadWriteOrReadOnly,
                                                        {Vol.Fd(), [this] { CloseImage(); }});
  if (!image.Ok()) {
    MessageBoxOk(path + " - Can't open Image: " + QString::fromLocal8Bit(std::strerror(image.Errno)));
    return false;
  }
  const int fd = image.Fd;
  const bool readOnly = image.ReadOnly;
  const std::string readOnlyWhy = common::ReadOnlyReasonText(image);

  // A disk image with several FAT partitions: the user chooses one (the
  // first FAT one offered); Cancel opens nothing.
  int partition = chosen.Partition;
  // A plain volume with no partition table lists its table's scheme as None; that scheme decides
  // below whether the title names a partition.
  const PartitionList partitions = ListPartitions(fd);
  // The chooser appears only when no partition was named and more than one FAT partition exists.
  // Cancel, or no row chosen (negative), closes the new file and returns, leaving the image open
  // before as it was.
  if (partition == fat::Volume::kFirstFat && partitions.FatCount() > 1) {
    PartitionDialog dialog(QFileInfo(file).fileName(), partitions.Rows, this);
    if (ExecDialog(dialog) != QDialog::Accepted || dialog.ChosenPartition() < 0) {
      ::close(fd);
      return false;
    }
    partition = dialog.ChosenPartition();
  }

  {
    // A file that holds no FAT volume is not opened: the image open before
    // (if it was not this file) stays as it was.
    fat::Volume probe;
    // The probe mounts read-only on a local volume; on failure this file closes the descriptor
    // itself, and a partition error gets its own message instead of "No FAT volume found".
    fat::Volume::MountOptions look;
    look.Partition = partition;
    look.Writable = false;
    if (probe.Mount(fd, look) != fat::Status::Ok) {
      const char* refusal = probe.Refusal();
      ::close(fd);
      if (probe.PartitionError() != common::PartitionStatus::Ok) {
        MessageBoxOk(path + " - partition " + QString::number(partition) + ": " +
                     QString::fromLocal8Bit(common::PartitionStatusMessage(probe.PartitionError())));
        return false;
      }
      QString why = path + " - No FAT volume found in this Image";
      if (refusal) why += QString(": ") + QString::fromLocal8Bit(refusal);
      MessageBoxOk(why);
      return false;
    }
    // The partition the first FAT volume lies in, named in the title.
    if (partition == fat::Volume::kFirstFat && partitions.Table.Scheme != common::PartitionScheme::None)
      for (const common::Partition& part : partitions.Table.Partitions)
        if (part.Start512() == probe.Layout().PartitionStart) partition = static_cast<int>(part.Number);
  }

  // Only now is the old image closed, so the read-only line printed next lands in a pane already
  // cleared.
  CloseImage();
  ImageReadOnly = readOnly;
  ImagePath = file;
  // The title names the partition open of an image that has a partition table.
  ImagePartition = partitions.Table.Scheme != common::PartitionScheme::None || chosen.Partition > 0 ? partition : -1;
  if (readOnly) PanePrintf("%s - opened read-only: %s\n", p.c_str(), readOnlyWhy.c_str());
  fat::Volume::MountOptions options;
  // Any negative value mounts the first FAT volume.
  options.Partition = partition < 0 ? fat::Volume::kFirstFat : partition;
  options.Writable = !readOnly;
  // Only this mount is told it owns the descriptor; the probe's failure path closed it by hand.
  options.OwnsFile = true;
  const bool mounted = Vol.Mount(fd, options) == fat::Status::Ok;
  // The volume in words; its boot-sector dump is a click away (onDumpTriggered).
  if (mounted) PanePrintf("%s", VolumeSummary(Vol).c_str());
  if (!mounted)
    PanePrintf("No FAT volume found in this Image\n");  // changed by another program since the look above
  else if (Vol.Facts().ImageShortBy != 0)
    PanePrintf("%s - %s\n", p.c_str(), ShortImageNote(Vol).c_str());
  // Volumes of up to 4,194,304 clusters are checked; a report with problems is printed only when
  // the image is usable, using the report's last line as its summary.
  if (mounted && Vol.Facts().MaxCluster <= kCheckedAtOpen) {
    // A volume with problems says so as it opens.
    const fat::CheckReport report = fat::CheckImage(Vol.Fd(), ImagePartition);
    if (!report.Clean() && report.Usable)
      PanePrintf("This Image has problems: %s - \"Check Image\" lists them\n",
                 fat::CheckReportLines(report).back().c_str());
  }
  // The listing, the title and the enabled controls follow the new mount before the controls are
  // shown.
  onRefreshTriggered();
  ShowImageControls();
  return true;
}

void ExplorerWindow::ShowImageControls() {
  // Only the first image sizes the splitter; later images keep the split the user left.
  const bool first = DirGrid->isHidden();
  for (QWidget* w : std::initializer_list<QWidget*>{DirGrid, Dir, AddFileButton, CopFileButton, DelButton, NewFolder,
                                                    DumpButton})
    w->show();
  if (first) {
    // Every column in view, the pane beside them (the pane keeps some room
    // on a narrow screen).
    const int room = Splitter->width() - Splitter->handleWidth();
    // Example: room 1000 and columns needing 700: the pane keeps min(440, 333) = 333, so the grid
    // gets min(700, 667) = 667 and GridShare becomes 0.667.
    const int grid = std::max(5, std::min(GridWidthForColumns(), room - std::min(kPaneWidth, room / 3)));
    Splitter->setSizes({grid, std::max(room - grid, 5)});
    if (room > 0) GridShare = static_cast<double>(grid) / room;
    DirGrid->setFocus();
  }
}

int ExplorerWindow::GridWidthForColumns() const {
  // Header length is the sum of the column widths; both frame edges and a vertical scroll bar are
  // added, so every column fits without horizontal scrolling.
  return DirGrid->horizontalHeader()->length() + 2 * DirGrid->frameWidth() +
         DirGrid->style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, DirGrid);
}

void ExplorerWindow::onDumpTriggered() {
  // Nothing is printed without an open image or while its facts give no FAT type.
  if (Vol.Fd() < 0 || Vol.Facts().FatType == 0) return;
  PanePrintf("%s", Vol.BootSectorDump().c_str());
}

void ExplorerWindow::onOpenImageTriggered() {
  // Made once and kept, so the same dialog reopens in the folder it last showed.
  if (!OpenDialog) {
    OpenDialog = new QFileDialog(this, "Open");
    OpenDialog->setNameFilters({"*.img;*.ima (*.img *.ima)", "All files (*)"});
    OpenDialog->setDefaultSuffix("img");
    OpenDialog->setFileMode(QFileDialog::ExistingFile);
    OpenDialog->setAcceptMode(QFileDialog::AcceptOpen);
  }
  const QStringList files = ExecFileDialog(*OpenDialog);
  if (files.isEmpty()) return;
  // The result is not needed here: OpenImage reports each failure in a box itself.
  OpenImage(files.front());
}

// countFreeSpace false (entering a directory, unsorting) leaves the free-space label alone unless
// it is still empty.
void ExplorerWindow::Relist(bool countFreeSpace) {
  if (Vol.Fd() < 0) return;
  GridModel->Relist([this] {
    ListDirectory(Vol, DirListing);
    if (DirListing.Empty) PanePrintf("No file/dir found !\n");
    // Each new read comes in directory order, so the chosen sort is applied again inside the same
    // model update.
    if (SortColumn >= 0) SortListing(DirListing, SortColumn, SortOrder);
  });
  ShowImageState();
  ShowTotals();
  // Counted in the whole FAT: again after every command and refresh, not
  // when the grid only enters a directory or sorts its rows.
  if (countFreeSpace || FreeSpace->text().isEmpty()) ShowFreeSpace();
}

void ExplorerWindow::ShowTotals() {
  Totals->setText(TotalsText(DirListing));
}

void ExplorerWindow::ShowFreeSpace() {
  if (Vol.Fd() < 0 || Vol.Facts().FatType == 0) {
    FreeSpace->clear();
    return;
  }
  // Multiplied in 64 bits: 2847 free clusters of 512 bytes give "1,457,664 bytes free".
  const uint64_t free = uint64_t{Vol.FreeClusters()} * Vol.Facts().BytesPerCluster;
  FreeSpace->setText(Grouped(free) + " bytes free");
}

void ExplorerWindow::SortBy(int column, Qt::SortOrder order) {
  // A column outside the model, -1 included, means unsorted.
  SortColumn = column >= 0 && column < DirModel::ColumnCount ? column : -1;
  SortOrder = order;
  if (!DirListing.Listed || Vol.Fd() < 0) return;
  // The current entry stays the current one in its new place.
  const std::vector<int> rows = DirGrid->SelectedRows();
  // The first selected row is remembered by its short name, rows being 1-based, and looked up
  // again after the rows have moved.
  std::string current;
  if (!rows.empty() && rows[0] - 1 < static_cast<int>(DirListing.Entries.size()))
    current = DirListing.Entries[static_cast<size_t>(rows[0] - 1)].ShortName;
  if (SortColumn < 0) {
    // Sorting is done in place and cannot be undone, so unsorting reads the directory again to get
    // its own order back.
    Relist(false);
  } else {
    GridModel->Relist([this] { SortListing(DirListing, SortColumn, SortOrder); });
  }
  for (size_t i = 0; i < DirListing.Entries.size(); ++i)
    if (DirListing.Entries[i].ShortName == current) {
      DirGrid->SetSelection(static_cast<int>(i) + 1, static_cast<int>(i) + 1);
      DirGrid->scrollTo(GridModel->index(static_cast<int>(i), 0));
      break;
    }
}

QString ExplorerWindow::GridNameTitle() const { return murbeck::GridNameTitle(DirListing); }

// 0-based index of the first selected row; 0 when nothing is selected.
int ExplorerWindow::CurrentListRow() const {
  const std::vector<int> rows = DirGrid->SelectedRows();
  return rows.empty() ? 0 : rows[0] - 1;
}

void ExplorerWindow::SelectAfterChange(const std::string& name, int oldRow) {
  const int row = RowAfterChange(DirListing, name, oldRow);
  // A negative row from RowAfterChange leaves the selection as it is.
  if (row < 0) return;
  DirGrid->SetSelection(row + 1, row + 1);
  DirGrid->scrollTo(GridModel->index(row, 0));
}

void ExplorerWindow::ShowImageState() {
  const bool mounted = Vol.Mounted();
  // DirPath is emptied whenever the volume stands at its root, which keeps the title's path in
  // step with the volume.
  if (mounted && Vol.AtRoot()) DirPath.clear();
  QString title = kTitle;
  if (Vol.Fd() >= 0) {
    std::string dir;
    for (const std::string& name : DirPath) dir += "/" + name;
    QString image = QFileInfo(ImagePath).fileName();
    if (ImagePartition >= 0) image += ":" + QString::number(ImagePartition);
    // E.g. "Murbeck … - disk.img:1 - /DOCS/OLD (read-only)"; without an image the title is kTitle
    // alone.
    title += " - " + image + " - " + QString::fromStdString(dir.empty() ? "/" : dir);
    if (ImageReadOnly) title += " (read-only)";
  }
  setWindowTitle(title);
  // Changing commands need a mount that is not read-only; copy, dump and properties need only a
  // mount; check and refresh only an open file.
  const bool editable = mounted && !ImageReadOnly;
  for (QToolButton* b : {NewFolder, AddFileButton, DelButton}) b->setEnabled(editable);
  AddFile->setEnabled(editable);
  DelFile->setEnabled(editable);
  RenameFile->setEnabled(editable);
  CopFileButton->setEnabled(mounted);
  CopFile->setEnabled(mounted);
  CheckImage->setEnabled(Vol.Fd() >= 0);
  DumpAction->setEnabled(mounted);
  DumpButton->setEnabled(mounted);
  for (QAction* a : {MoveFile, CutFile, PasteFile, NewFolderAction}) a->setEnabled(editable);
  PropertiesFile->setEnabled(mounted);
  RefreshAction->setEnabled(Vol.Fd() >= 0);
}

void ExplorerWindow::onCheckImageTriggered() {
  if (Vol.Fd() < 0) return;
  const fat::CheckReport report = fat::CheckImage(Vol.Fd(), ImagePartition);
  const std::vector<std::string> lines = fat::CheckReportLines(report);
  PanePrintf("Check Image:\n");
  for (const std::string& line : lines) PanePrintf("%s\n", line.c_str());
  // An unusable image shows its refusal; otherwise the box repeats the report's last line, with a
  // pointer to the pane when problems were listed.
  if (!report.Usable)
    MessageBoxOk(QString::fromStdString(report.Refusal));
  else if (report.Clean())
    MessageBoxOk(QString::fromStdString(lines.back()));
  else
    MessageBoxOk(QString::fromStdString(lines.back()) + " - the messages list them");
}

void ExplorerWindow::EnterDirectory(const fat::Entry& entry) {
  // The volume changes directory by the 8.3 name; the name kept in DirPath for the title is built
  // separately from the shown names.
  Vol.ChangeDir(entry.Name());
  // The title shows (in UTF-8) the long name where there is one; names no
  // entry may hold, escaped as the grid shows them.
  const std::string name = !entry.LongName.empty()
                               ? EscapedLongName(entry.LongName).toStdString()
                               : (IsInvalidShortName(entry.ShortName) ? EscapedShortName(entry.ShownShortName())
                                                                      : OemToQString(entry.ShownShortName()))
                                     .toStdString();
  // ".." leaves one level of the shown path; any other directory adds its name.
  if (entry.Name() == "..") {
    if (!DirPath.empty()) DirPath.pop_back();
  } else {
    DirPath.push_back(name);
  }
  // Entering a directory does not recount free space.
  Relist(false);
}

void ExplorerWindow::onGridActivated() {
  if (!DirListing.Listed || DirListing.DirLines.empty() || Vol.Fd() < 0) return;
  const std::vector<int> rows = DirGrid->SelectedRows();
  if (rows.size() != 1) return;
  if (rows[0] - 1 >= static_cast<int>(DirListing.DirLines.size())) return;
  // A copy, because EnterDirectory relists DirListing and would replace an entry held by
  // reference.
  const fat::Entry entry = DirListing.Entries[static_cast<size_t>(rows[0] - 1)];
  if (!entry.IsDirectory()) return;
  EnterDirectory(entry);
}

void ExplorerWindow::onGridKey(int& Key) {
  switch (Key) {
    case VkDelete: onDeleteTriggered(); break;
    case VkInsert: onAddFileTriggered(); break;
    case VkReturn: CopySelection(true); break;
    case VkF2: onRenameTriggered(); break;
    // Entries[0] is used only when IsDot holds for it; the copy made here survives the relist
    // EnterDirectory does.
    case VkBack:
      // The parent directory, when there is one.
      if (DirListing.Listed && !DirListing.Entries.empty() && DirListing.Entries[0].IsDot() &&
          Vol.Fd() >= 0)
        EnterDirectory(fat::Entry(DirListing.Entries[0]));
      break;
    default: break;
  }
}

void ExplorerWindow::Teardown() {
  CloseImage();
  // The listing is emptied through the model so the grid is told before it is left with nothing to
  // show.
  GridModel->Relist([this] { DirListing = Listing(); });
}

// ---------------------------------------------------------------------------
// The file commands.

bool ExplorerWindow::RefuseReadOnly() {
  // Returns true after telling the user, so callers simply return.
  if (!ImageReadOnly) return false;
  MessageBoxOk(kReadOnlyRefusal);
  return true;
}

void ExplorerWindow::onAddFileTriggered() {
  if (!DirListing.Listed || Vol.Fd() < 0) return;
  if (RefuseReadOnly()) return;
  if (!OpenDialogFile) {
    OpenDialogFile = MakeFileDialog("Copy File to Image");
    OpenDialogFile->setFileMode(QFileDialog::ExistingFiles);
    OpenDialogFile->setAcceptMode(QFileDialog::AcceptOpen);
  }
  // A cancelled dialog gives an empty list, which is still handed to the controller.
  const QStringList files = ExecFileDialog(*OpenDialogFile);
  std::vector<std::string> paths;
  for (const QString& file : files) paths.push_back(HostPath(file));
  // The 8.3-only choice of the popup menu goes with the files, and the current row lets Follow
  // place the selection afterwards.
  Follow(Files->AddHostFiles(paths, ShortNamesOnly->isChecked(), CurrentListRow()));
}

std::string ExplorerWindow::FormPrompter::ChooseFolder() {
  // Opens at the desktop folder when one exists, else at the home folder; an empty string means
  // cancelled.
  QFileDialog browser(&Form, "Select Folder for Copy Files");
  browser.setFileMode(QFileDialog::Directory);
  browser.setOption(QFileDialog::ShowDirsOnly);
  browser.setAcceptMode(QFileDialog::AcceptOpen);
  const QString desktop = QStandardPaths::writableLocation(QStandardPaths::DesktopLocation);
  browser.setDirectory(QFileInfo(desktop).isDir() ? desktop : QDir::homePath());
  const QStringList chosen = Form.ExecFileDialog(browser);
  return chosen.isEmpty() ? std::string() : HostPath(chosen.front());
}

std::string ExplorerWindow::FormPrompter::ChooseSaveTarget(const std::string& name) {
  // Made once on the window and reused. The dialog's own overwrite question is off, and the
  // entry's name is preselected after decoding it from the host file-name bytes.
  if (!Form.SaveDialogFile) {
    Form.SaveDialogFile = Form.MakeFileDialog("Save File As");
    Form.SaveDialogFile->setAcceptMode(QFileDialog::AcceptSave);
    Form.SaveDialogFile->setFileMode(QFileDialog::AnyFile);
    Form.SaveDialogFile->setOption(QFileDialog::DontConfirmOverwrite);
  }
  Form.SaveDialogFile->selectFile(QFile::decodeName(QByteArray::fromStdString(name)));
  const QStringList target = Form.ExecFileDialog(*Form.SaveDialogFile);
  return target.isEmpty() ? std::string() : HostPath(target.front());
}

void ExplorerWindow::Follow(const Aftermath& after) {
  // The relist comes first, since the selection is then searched in the fresh listing.
  if (after.Relist) onRefreshTriggered();
  if (after.Select) SelectAfterChange(after.Name, after.Row);
}

// Dot entries are included, unlike SelectedEntries; the loop stops at the first selected row past
// DirLines, taking rows in the order SelectedRows gives them.
std::vector<fat::Entry> ExplorerWindow::RowEntries() const {
  std::vector<fat::Entry> entries;
  for (const int row : DirGrid->SelectedRows()) {
    if (row - 1 >= static_cast<int>(DirListing.DirLines.size())) break;
    entries.push_back(DirListing.Entries[static_cast<size_t>(row - 1)]);
  }
  return entries;
}

void ExplorerWindow::CopySelection(bool enterDirectory) {
  if (!DirListing.Listed || Vol.Fd() < 0 || DirListing.DirLines.empty()) return;
  const std::vector<int> rows = DirGrid->SelectedRows();
  // A single directory row with enterDirectory set is entered instead of copied; any other
  // selection is copied out.
  if (rows.size() == 1 && rows[0] - 1 < static_cast<int>(DirListing.DirLines.size())) {
    // Enter on a directory row enters it.
    if (DirListing.Entries[static_cast<size_t>(rows[0] - 1)].IsDirectory() && enterDirectory) {
      onGridActivated();
      return;
    }
  }
  Follow(Files->CopyOut(RowEntries()));
}

void ExplorerWindow::onDeleteTriggered() {
  if (!DirListing.Listed || Vol.Fd() < 0 || DirListing.DirLines.empty()) return;
  if (RefuseReadOnly()) return;
  const std::vector<int> rows = DirGrid->SelectedRows();
  // The first selected row, 0-based, tells the controller where the selection should land after
  // the delete.
  Follow(Files->Delete(RowEntries(), rows.empty() ? 0 : rows[0] - 1));
}

void ExplorerWindow::onNewFolderTriggered() {
  // Read-only is refused only while an image is open; with none the dialog still runs and the
  // controller gets the name.
  if (Vol.Fd() >= 0 && RefuseReadOnly()) return;
  int answer;
  std::string name;
  {
    MkdirDialog dialog(this);
    // FormMkdir points at the dialog only while it runs and is cleared before the dialog is
    // destroyed; the name is read while the dialog still exists.
    FormMkdir = &dialog;
    answer = ExecDialog(dialog);
    FormMkdir = nullptr;
    name = dialog.EditDir->text().toStdString();
  }
  // Cancel, Escape or the window manager closed the dialog: nothing is made.
  if (answer != QDialog::Accepted) return;
  Follow(Files->MakeDirectory(name, CurrentListRow()));
}

// ---------------------------------------------------------------------------
// New images.

void ExplorerWindow::onNewImageTriggered() {
  // The image's file is chosen first, then its size; cancelling either makes nothing.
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
    NewImageOptionsDialog sizes(this);
    if (ExecDialog(sizes) != QDialog::Accepted) return;
    kilobytes = sizes.Kilobytes();
  }
  MakeNewImage(files.front(), kilobytes);
}

bool ExplorerWindow::MakeNewImage(const QString& path, unsigned kilobytes) {
  // A size with no floppy format returns false without a message.
  const fat::FloppyFormat* format = fat::FindFloppyFormat(kilobytes);
  if (!format) return false;
  const std::string p = HostPath(path);
  struct stat there {};
  // lstat counts a symbolic link itself as an existing file.
  const bool exists = ::lstat(p.c_str(), &there) == 0;
  if (exists && !MessageBoxYesNo(path + " - File already exists, overwrite?")) return false;
  // The image open here is locked by this window: it is let go first, and
  // opened again when the new one cannot be made.
  struct stat open {}, target {};
  // Device and inode of the open descriptor are compared with the target's (stat follows links),
  // so the open image is found even under another path or through a link.
  const bool isOpenImage = exists && Vol.Fd() >= 0 && ::fstat(Vol.Fd(), &open) == 0 &&
                           ::stat(p.c_str(), &target) == 0 && open.st_dev == target.st_dev &&
                           open.st_ino == target.st_ino;
  if (isOpenImage) CloseImage();
  // exists is passed on so an existing file is overwritten; the serial comes from
  // fat::VolumeSerialNow.
  const fat::FormatResult made = fat::FormatImage(p, *format, exists, fat::VolumeSerialNow());
  if (!made.Ok()) {
    MessageBoxOk(path + " - Can't make the Image: " + QString::fromLocal8Bit(fat::FormatErrorText(made).c_str()));
    // The old image is opened again only when it was the one closed for the overwrite.
    if (isOpenImage) OpenImage(path);
    return false;
  }
  return OpenImage(path);
}

// ---------------------------------------------------------------------------
// Drag and drop.

void ExplorerWindow::DropHostFiles(const QStringList& paths) {
  // Host files dropped on the grid go to the shown directory, with the same 8.3-only choice as
  // Add.
  if (!DirListing.Listed || Vol.Fd() < 0 || Vol.Facts().FatType == 0) return;
  if (RefuseReadOnly()) return;
  std::vector<std::string> hostPaths;
  for (const QString& path : paths) hostPaths.push_back(HostPath(path));
  Follow(Files->DropHostPaths(hostPaths, ShortNamesOnly->isChecked(), CurrentListRow()));
}

QMimeData* ExplorerWindow::DragOutMimeData() {
  if (!DirListing.Listed || Vol.Fd() < 0 || Vol.Facts().FatType == 0 || DirListing.DirLines.empty())
    return nullptr;
  // Each drag copies into a fresh folder named from the "murbeck-drag-XXXXXX" template; its
  // questions go to boxes through a local prompter.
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
    // Dot rows are never copied out.
    if (entry.IsDot()) continue;
    std::string written;
    Result r;
    if (entry.IsDirectory()) {
      written = base + "/" + HostNameOf(entry);
      r = CopyDirectoryOut(Vol, prompter, entry, written);
    } else {
      // The callback builds the target path from the name chosen for the file and records it in
      // written.
      r = CopyFileOut(Vol, prompter, entry, [&](const std::string& name) { return written = base + "/" + name; });
    }
    // What was copied is carried out, also a tree with some parts missing.
    if (r != Result::Stop && !written.empty() && ::access(written.c_str(), F_OK) == 0)
      urls.push_back(QUrl::fromLocalFile(QFile::decodeName(QByteArray::fromStdString(written))));
  }
  if (urls.isEmpty()) return nullptr;
  // Kept after this call so the files stay for the drop; QTemporaryDir deletes its folder when
  // destroyed, so the previous drag's folder goes when this assignment replaces it.
  DragFolder = std::move(folder);
  auto* carried = new QMimeData;
  carried->setUrls(urls);
  // For a drop on a folder row of this grid: the window, the directory and
  // the 8.3 names of the rows.
  QByteArray rowsData = RowsMimeOwner(this) + "\n" + QByteArray::number(Vol.CurrentDir().Cluster);
  for (const fat::Entry& entry : SelectedEntries()) rowsData += "\n" + QByteArray::fromStdString(entry.Name());
  carried->setData(DirectoryGrid::kRowsMimeType, rowsData);
  return carried;
}

bool ExplorerWindow::OwnRows(const QMimeData* rows) const {
  // Only the first line is compared; DropRows checks the directory line itself.
  return rows->hasFormat(DirectoryGrid::kRowsMimeType) &&
         rows->data(DirectoryGrid::kRowsMimeType).split('\n').front() == RowsMimeOwner(this);
}

bool ExplorerWindow::DropRows(int row, const QMimeData* rows, bool drop) {
  if (!DirListing.Listed || Vol.Fd() < 0 || Vol.Facts().FatType == 0 || ImageReadOnly) return false;
  // row is 1-based and must name an entry of the listing.
  if (row - 1 < 0 || row - 1 >= static_cast<int>(DirListing.Entries.size())) return false;
  const QList<QByteArray> parts = rows->data(DirectoryGrid::kRowsMimeType).split('\n');
  // Rows of this window's listing of the directory shown, nothing else.
  if (!OwnRows(rows) || parts.size() < 3 || parts[1] != QByteArray::number(Vol.CurrentDir().Cluster)) return false;
  const fat::Entry target = DirListing.Entries[static_cast<size_t>(row - 1)];
  std::vector<std::string> names;
  for (qsizetype i = 2; i < parts.size(); ++i) names.push_back(parts[i].toStdString());
  if (!ExplorerController::CanDrop(target, names)) return false;
  // With drop false the answer only tells the grid whether the drop is allowed; nothing changes.
  if (!drop) return true;
  const Aftermath after = Files->Drop(target, names, CurrentListRow());
  Follow(after);
  // The answer is whether the listing changed.
  return after.Relist;
}

void ExplorerWindow::onRenameTriggered() {
  if (!DirListing.Listed || Vol.Fd() < 0 || DirListing.DirLines.empty()) return;
  if (RefuseReadOnly()) return;
  const std::vector<int> rows = DirGrid->SelectedRows();
  // Only a single selected row within DirLines is renamed, and never a dot entry.
  if (rows.size() != 1 || rows[0] - 1 >= static_cast<int>(DirListing.DirLines.size())) return;
  const size_t at = static_cast<size_t>(rows[0] - 1);
  const fat::Entry entry = DirListing.Entries[at];
  if (entry.IsDot()) return;
  const std::string current = entry.DisplayName();
  int answer;
  std::string name;
  {
    RenameDialog dialog(QString::fromStdString(current), this);
    FormRename = &dialog;
    answer = ExecDialog(dialog);
    FormRename = nullptr;
    name = dialog.EditName->text().toStdString();
  }
  // An empty or unchanged name, or a cancelled dialog, renames nothing.
  if (answer != QDialog::Accepted || name.empty() || name == current) return;
  Follow(Files->Rename(entry, name, static_cast<int>(at)));
}

// ---------------------------------------------------------------------------
// Moving, cut and paste, properties.

std::vector<fat::Entry> ExplorerWindow::SelectedEntries() const {
  std::vector<fat::Entry> entries;
  for (const int row : DirGrid->SelectedRows()) {
    // Bounded by Entries, not DirLines as in RowEntries, and dot entries are left out.
    if (row - 1 >= static_cast<int>(DirListing.Entries.size())) break;
    const fat::Entry& entry = DirListing.Entries[static_cast<size_t>(row - 1)];
    if (!entry.IsDot()) entries.push_back(entry);
  }
  return entries;
}

void ExplorerWindow::onMoveTriggered() {
  if (!DirListing.Listed || Vol.Fd() < 0 || DirListing.DirLines.empty()) return;
  if (RefuseReadOnly()) return;
  const std::vector<fat::Entry> entries = SelectedEntries();
  if (entries.empty()) return;
  // One entry is named; more are counted, e.g. "3 entries".
  const QString what = entries.size() == 1 ? OemToQString(entries[0].DisplayName())
                                           : QString("%1 entries").arg(entries.size());
  std::string here;
  for (const std::string& name : DirPath) here += "/" + name;
  int answer;
  std::string path;
  {
    // The dialog starts from the shown directory's path, "/" at the root.
    MoveDialog dialog(what, Text(here.empty() ? "/" : here), this);
    FormMove = &dialog;
    answer = ExecDialog(dialog);
    FormMove = nullptr;
    path = dialog.EditPath->text().toStdString();
  }
  if (answer != QDialog::Accepted || path.empty()) return;
  Follow(Files->MoveTo(entries, path, CurrentListRow()));
}

void ExplorerWindow::onCutTriggered() {
  if (!DirListing.Listed || Vol.Fd() < 0 || DirListing.DirLines.empty()) return;
  if (RefuseReadOnly()) return;
  // The controller only remembers the entries here; Paste moves them.
  const size_t cut = Files->Cut(SelectedEntries());
  if (cut != 0)
    PanePrintf("%s cut: Paste moves %s into the directory shown then\n",
               Counted(static_cast<uint32_t>(cut), "entry", "entries").c_str(), cut == 1 ? "it" : "them");
}

void ExplorerWindow::onPasteTriggered() {
  // Nothing to paste unless the controller holds cut entries.
  if (!DirListing.Listed || Vol.Fd() < 0 || !Files->HasCut()) return;
  if (RefuseReadOnly()) return;
  Follow(Files->Paste(CurrentListRow()));
}

void ExplorerWindow::onPropertiesTriggered() {
  if (!DirListing.Listed || Vol.Fd() < 0 || Vol.Facts().FatType == 0 || DirListing.DirLines.empty())
    return;
  const std::vector<int> rows = DirGrid->SelectedRows();
  if (rows.size() != 1 || rows[0] - 1 >= static_cast<int>(DirListing.Entries.size())) return;
  const fat::Entry entry = DirListing.Entries[static_cast<size_t>(rows[0] - 1)];
  if (entry.IsDot()) return;
  // The entry's cluster count and the cluster size go to the dialog, which allows changes only
  // when the image is writable.
  const uint32_t clusters = Files->ClustersOf(entry);
  int answer;
  uint8_t attributes;
  {
    PropertiesDialog dialog(entry, clusters, Vol.Facts().BytesPerCluster, !ImageReadOnly, this);
    FormProperties = &dialog;
    answer = ExecDialog(dialog);
    FormProperties = nullptr;
    attributes = dialog.Attributes();
  }
  // Attributes are written only when accepted, writable and actually changed.
  if (answer != QDialog::Accepted || ImageReadOnly || attributes == entry.Attributes) return;
  Follow(Files->SetAttributes(entry, attributes));
}

}  // namespace murbeck

// Murbeck's explorer window: the image chooser (and, for a disk image of
// several FAT partitions, the choice of one), the message pane (the
// volume in words, its boot-sector dump a click away), the directory grid of
// the current directory, the file commands and the menu bar that offers them
// with their keys, and a status bar with the listing's totals and the
// volume's free space.
//
// The window keeps the explorer's state: the FAT engine of the open image, the
// listing of the grid (its entries, their lines and the header texts) and the text of
// the pane not yet ended by a newline (`PendingText`). Every modal dialog and
// message box runs through `ExecFileDialog` and `ExecDialog`, which a test
// replaces to answer them.
#pragma once

#include <QAbstractTableModel>
#include <QHeaderView>
#include <QPixmap>
#include <QString>
#include <QStringList>
#include <QTableView>
#include <QWidget>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "explorer/window/DirModel.h"
#include "explorer/window/DrawGrid.h"
#include "explorer/fat/Volume.h"
#include "explorer/commands/ExplorerController.h"
#include "explorer/commands/FileCommands.h"

class QDialog;
class QFileDialog;
class QFrame;
class QLabel;
class QMenu;
class QMenuBar;
class QStatusBar;
class QMimeData;
class QTemporaryDir;
class QAction;
class QPlainTextEdit;
class QSplitter;
class QToolButton;

namespace murbeck {

class ExplorerWindow : public QWidget {
  Q_OBJECT
 public:
  explicit ExplorerWindow(QWidget* parent = nullptr);
  ~ExplorerWindow() override;

  // Controls.
  // The menu bar: Image (open, new), File (the commands on the selected
  // entries), View (refresh); the keys the grid handles itself (Insert,
  // Enter, Delete, F2) are shown there but stay the grid's.
  QMenuBar* MenuBar;
  QMenu* ImageBarMenu;
  QMenu* FileBarMenu;
  QMenu* ViewBarMenu;
  QAction* OpenImageAction;  // Ctrl+O: "Connect Image"
  QAction* RefreshAction;    // F5: the Dir button
  QAction* NewFolderAction;  // the NewFolder button
  QAction* MoveFile;         // F6: moves the selected entries into a directory given by its path
  QAction* CutFile;          // Ctrl+X: the selected entries, to be moved by Paste
  QAction* PasteFile;        // Ctrl+V: moves the entries cut into the directory shown
  QAction* PropertiesFile;   // Alt+Enter: the properties of the selected entry
  QStatusBar* StatusBar;
  QLabel* Totals;            // the entries listed and their bytes
  QLabel* FreeSpace;         // the volume's free space
  QAction* DumpAction;       // "Boot-Sector Dump": the DumpButton
  QFrame* ToolPanel;
  QToolButton* OpenImageButton;
  QToolButton* Dir;
  QToolButton* NewFolder;
  QToolButton* AddFileButton;
  QToolButton* CopFileButton;
  QToolButton* DelButton;
  QToolButton* DumpButton;  // "Boot Sector": the boot-sector dump into the pane
  DirectoryGrid* DirGrid;
  DirModel* GridModel;  // the entries of DirListing, shown by DirGrid
  QSplitter* Splitter;
  QPlainTextEdit* Memo;
  QMenu* PopupMenu;
  QAction* AddFile;
  QAction* CopFile;
  QAction* DelFile;
  // Beside "Connect Image": the menu of the image button, with "New Image...".
  QMenu* ImageMenu;
  QAction* NewImage;
  QAction* CheckImage;  // "Check Image": the read-only check of the open image
  QFileDialog* NewImageDialog = nullptr;
  QAction* RenameFile;      // F2: renames the selected entry
  QAction* ShortNamesOnly;  // checked: added files get their 8.3 alias only
  // Made at first use and kept, so that each remembers its folder.
  QFileDialog* OpenDialog = nullptr;
  QFileDialog* OpenDialogFile = nullptr;
  QFileDialog* SaveDialogFile = nullptr;
  // 16 x 16 pictures of the grid: 0 file, 1 folder, 2 parent folder.
  std::vector<QPixmap> ImageList;

  // The explorer's state.
  fat::Volume Vol;                 // Vol.Fd() is the open image, -1 for none
  bool ImageReadOnly = false;      // opened without write access: no command changes it
  QString ImagePath;
  int ImagePartition = -1;         // the partition open (shown as image.img:N); -1: the image has no table
  Listing DirListing;              // DirLines, NameTitle, SizeTitle, DirTotal
  // The grid's name header: NameTitle, counting the entries without "..".
  QString GridNameTitle() const;
  char PendingText[256] = {};
  QString CopyFolder;

  // Printf-style output into the message pane; each newline ends a pane line.
  int PanePrintf(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // The pane output of text already formatted (the engine's output comes here).
  void PaneWrite(const char* text);

  // Opens an image as "Connect Image" does after its dialog: false after a
  // message when the file cannot be opened (the image open before stays).
  bool OpenImage(const QString& path);

  // Handlers.
  void onOpenImageTriggered();
  // Lists the current directory again; the free space is counted again in
  // the whole FAT with `countFreeSpace` (not when the grid only enters a
  // directory or sorts its rows).
  void Relist(bool countFreeSpace);
  void onRefreshTriggered() { Relist(true); }
  // A double click or Enter on a row: a directory row is entered.
  void onGridActivated();
  // The commands' keys of the grid (Delete, Insert, Enter, F2, Backspace).
  void onGridKey(int& key);
  void onAddFileTriggered();
  void onCopyTriggered() { CopySelection(false); }
  // Copies the selected rows out; with `enterDirectory` (Enter on the grid)
  // a single directory row is entered instead.
  void CopySelection(bool enterDirectory);
  void onDeleteTriggered();
  void onNewFolderTriggered();
  void onRenameTriggered();
  void onMoveTriggered();
  void onCutTriggered();
  void onPasteTriggered();
  void onPropertiesTriggered();
  // The boot-sector dump of the open volume into the pane (its summary in
  // words is what opening it shows).
  void onDumpTriggered();
  // Lets the image go and empties the listing as the window closes.
  void Teardown();
  // "Check Image": checks the open image without changing it (what
  // fsck.fat -n finds), lists the problems in the pane and sums up in a
  // message box.
  void onCheckImageTriggered();
  // Puts the rows in the order of a column (-1: directory order), ".." first.
  void SortBy(int column, Qt::SortOrder order);
  int SortColumn = -1;
  Qt::SortOrder SortOrder = Qt::AscendingOrder;
  // "New Image...": asks a file name and a floppy size, then makes and opens it.
  void onNewImageTriggered();
  // Makes a blank floppy image of kilobytes KB at path (asking before
  // replacing a file) and opens it as "Connect Image" does; false when nothing was made.
  bool MakeNewImage(const QString& path, unsigned kilobytes);

  // Drag and drop on the grid: host files and folders (with their trees)
  // dropped are added into the current directory; a drag of the selected
  // rows carries them out as files copied into a temporary folder.
  void DropHostFiles(const QStringList& paths);
  QMimeData* DragOutMimeData();
  // Rows of this grid dragged onto row `row`: whether they can go there (a
  // folder row not among them), and with `drop` moves them into it.
  bool DropRows(int row, const QMimeData* rows, bool drop);
  bool OwnRows(const QMimeData* rows) const;
  std::unique_ptr<QTemporaryDir> DragFolder;  // the files of the last drag out

  // Message boxes captioned "Murbeck" without icon.
  bool MessageBoxYesNo(const QString& text);
  void MessageBoxOk(const QString& text);

  // Runs a file dialog modally: the chosen paths, empty when cancelled.
  virtual QStringList ExecFileDialog(QFileDialog& dialog);
  // Runs a message box or the Mkdir dialog modally: its result.
  virtual int ExecDialog(QDialog& dialog);

 private:
  class FormPrompter;
  bool RefuseReadOnly();
  void CloseImage();
  void ShowImageControls();
  // The title (image, current directory, read-only) and the edit controls
  // enabled only while a volume is mounted and may be changed.
  void ShowImageState();
  // Enters the directory of a listing line (".." goes up) and lists it.
  void EnterDirectory(const fat::Entry& entry);
  // The entries of the selected rows, "." and ".." left out.
  std::vector<fat::Entry> SelectedEntries() const;
  // The entries of the selected rows, in their order ("." and ".." too).
  std::vector<fat::Entry> RowEntries() const;
  // Lists the directory again and makes a row current, as a command asks.
  void Follow(const Aftermath& after);
  // The file logic behind the handlers, and the user it asks and tells.
  std::unique_ptr<FormPrompter> User;
  std::unique_ptr<ExplorerController> Files;
  // The status bar: the volume's free space.
  void ShowFreeSpace();
  // The status bar: the entries listed and their bytes.
  void ShowTotals();
  // The grid's width with every column in view.
  int GridWidthForColumns() const;
  // The listing row (from 0) of the current grid row.
  int CurrentListRow() const;
  // After a command and its new listing: the entry `name` acted on (an 8.3
  // name) is the current row, or the row nearest to `oldRow` where it was.
  void SelectAfterChange(const std::string& name, int oldRow);
  std::vector<std::string> DirPath;  // names from the root to the current directory
  // Runs a handler; an exception is shown in a message box and the window goes on.
  void Guard(const std::function<void()>& handler);
  QFileDialog* MakeFileDialog(const QString& title);
  bool PaneHasLine = false;
  bool PaneFollowsEnd = true;  // the pane shows its last line, unless scrolled back
  double GridShare = 0;        // the grid's share of the splitter's width, kept as the window grows

 protected:
  void resizeEvent(QResizeEvent* event) override;
};

// The one explorer window of the program.
extern ExplorerWindow* FloppyForm;

}  // namespace murbeck

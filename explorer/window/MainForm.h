// Murbeck's explorer window: the image chooser, the message pane, the
// directory grid of the current directory and the four file commands.
//
// The window keeps the explorer's state: the FAT engine of the open image, the
// listing lines of the grid (`DirLines` and its header texts) and the text of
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
#include <string>
#include <vector>

#include "FatEngine.h"
#include "FileCommands.h"

class QDialog;
class QFileDialog;
class QFrame;
class QMenu;
class QAction;
class QPainter;
class QPlainTextEdit;
class QSplitter;
class QToolButton;

namespace murbeck {

// Key codes of the grid's key handler (the PC's virtual-key numbers).
enum : int { VkBack = 8, VkReturn = 13, VkEnd = 35, VkHome = 36, VkInsert = 45, VkDelete = 46 };

// State of a grid cell being drawn.
enum TGridDrawStateFlag : unsigned { gdSelected = 1, gdFocused = 2, gdFixed = 4 };
using TGridDrawState = unsigned;

// A range of grid cells, rows counted with the header row as row 0.
struct TGridRect {
  int Left = 0;
  int Top = 1;
  int Right = 1;
  int Bottom = 1;
};

// An owner-drawn grid: a header row and body rows of two columns whose cells
// are all painted by `OnDrawCell`; whole-row selection of one contiguous range.
class TDrawGrid : public QTableView {
  Q_OBJECT
 public:
  explicit TDrawGrid(QWidget* parent = nullptr);

  // Rows including the header row (at least 2).
  int RowCount() const { return RowCountValue; }
  void SetRowCount(int rows);
  TGridRect Selection() const;
  void SetSelection(int top, int bottom);
  // Repaints every cell, the header row included.
  void Invalidate();

  // Valid while `OnDrawCell` runs: the painter of the cell, clipped to it.
  QPainter* Canvas = nullptr;
  void TextOut(int x, int y, const QString& text);

  QMenu* PopupMenu = nullptr;
  std::function<void(QObject* Sender, int ACol, int ARow, const QRect& Rect, TGridDrawState State)> OnDrawCell;
  std::function<void(QObject* Sender)> OnDblClick;
  std::function<void(QObject* Sender, int& Key, Qt::KeyboardModifiers Shift)> OnKeyDown;
  // Type-ahead: the row of the first name that starts with the text, 0 for none.
  std::function<int(const QString& typed)> OnSearch;

  // The virtual-key number of a Qt key; 0 for keys without one here.
  static int VirtualKey(int qtKey);

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void contextMenuEvent(QContextMenuEvent* event) override;
  void keyboardSearch(const QString& search) override;

 private:
  class Model;
  class Header;
  class Delegate;
  Model* GridModel;
  int RowCountValue = 2;
  QString Typed;
  qint64 TypedAt = 0;
};

// Text of the image's bytes as the grid shows them: code page 437.
QString OemToQString(const std::string& bytes);
// The picture of a listing line: 0 file, 1 folder, 2 parent folder.
int LinePicture(const std::string& line);

class TFloppyForm : public QWidget {
  Q_OBJECT
 public:
  explicit TFloppyForm(QWidget* parent = nullptr);
  ~TFloppyForm() override;

  // Controls.
  QFrame* Panel1;
  QToolButton* SpeedButton1;
  QToolButton* Dir;
  QToolButton* NewFolder;
  QToolButton* AddFileButton;
  QToolButton* CopFileButton;
  QToolButton* DelButton;
  TDrawGrid* DirGrid;
  QSplitter* Splitter1;
  QPlainTextEdit* Memo;
  QMenu* PopupMenu;
  QAction* AddFile;
  QAction* CopFile;
  QAction* DelFile;
  // Made at first use and kept, so that each remembers its folder.
  QFileDialog* OpenDialog = nullptr;
  QFileDialog* OpenDialogFile = nullptr;
  QFileDialog* SaveDialogFile = nullptr;
  // 16 x 16 pictures of the grid: 0 file, 1 folder, 2 parent folder.
  std::vector<QPixmap> ImageList;

  // The explorer's state.
  fat::FatEngine Engine;           // Engine.ImageFile is the open image, -1 for none
  bool ImageReadOnly = false;      // opened without write access: no command changes it
  QString ImagePath;
  Listing DirListing;              // DirLines, NameTitle, SizeTitle, DirTotal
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
  void SpeedButton1Click(QObject* Sender);
  void DirClick(QObject* Sender);
  void DirGridDrawCell(QObject* Sender, int ACol, int ARow, const QRect& Rect, TGridDrawState State);
  void DirGridDblClick(QObject* Sender);
  void DirGridKeyDown(QObject* Sender, int& Key, Qt::KeyboardModifiers Shift);
  void AddFileClick(QObject* Sender);
  void CopFileClick(QObject* Sender);
  void DelFileClick(QObject* Sender);
  void NewFolderClick(QObject* Sender);
  void FormDestroy(QObject* Sender);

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
  void EnterDirectory(const std::string& line);
  std::vector<std::string> DirPath;  // names from the root to the current directory
  // Runs a handler; an exception is shown in a message box and the window goes on.
  void Guard(const std::function<void()>& handler);
  QFileDialog* MakeFileDialog(const QString& title);
  bool PaneHasLine = false;
  bool PaneFollowsEnd = true;  // the pane shows its last line, unless scrolled back
};

// The one explorer window of the program.
extern TFloppyForm* FloppyForm;

}  // namespace murbeck

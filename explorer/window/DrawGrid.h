// The explorer's grid: a view of a table model whose cells show the model's
// picture (decoration) and text (display), a header row of the model's header
// texts, whole-row selection of one contiguous range or of single rows, the
// commands' keys handed to the window (OnKeyDown), Home/End, and type-ahead
// through the window's names (OnSearch).
#pragma once

#include <QHeaderView>
#include <QString>
#include <QTableView>
#include <functional>
#include <vector>

class QDropEvent;
class QMenu;
class QMimeData;

namespace murbeck {

// Key codes of the grid's key handler (the PC's virtual-key numbers).
enum : int { VkBack = 8, VkReturn = 13, VkEnd = 35, VkHome = 36, VkInsert = 45, VkDelete = 46, VkF2 = 113 };

// A range of grid cells, rows counted with the header row as row 0.
struct GridRect {
  int Left = 0;
  int Top = 1;
  int Right = 1;
  int Bottom = 1;
};

// A grid over a table model: a header row and body rows in which a cell
// shows its picture at 2, 4 and its text beside it at 20, 4 (at 4, 4 without
// a picture); whole-row selection, a range or single rows. When the model is
// reset, the selection keeps its rows where they still exist.
class DirectoryGrid : public QTableView {
  Q_OBJECT
 public:
  explicit DirectoryGrid(QWidget* parent = nullptr);
  void setModel(QAbstractItemModel* model) override;

  // Rows including the header row: the model's rows and one.
  int RowCount() const;
  GridRect Selection() const;
  // The selected rows in order (Ctrl+click picks single rows, Shift+click a
  // range); the current row when none is selected.
  std::vector<int> SelectedRows() const;
  void SetSelection(int top, int bottom);

  QMenu* PopupMenu = nullptr;
  std::function<void(QObject* Sender)> OnDblClick;
  std::function<void(QObject* Sender, int& Key, Qt::KeyboardModifiers Shift)> OnKeyDown;
  // Type-ahead: the row of the first name that starts with the text, 0 for none.
  std::function<int(const QString& typed)> OnSearch;
  // Host files and folders dropped on the grid, by their local paths.
  std::function<void(const QStringList& paths)> OnDropFiles;
  // The data a drag of the selected rows carries out; null: nothing to drag.
  std::function<QMimeData*()> OnStartDrag;
  // Rows of the grid dragged (data of kRowsMimeType) onto row `row`: whether
  // they can be dropped there (a folder row they do not include), and with
  // `drop` the drop itself.
  std::function<bool(int row, const QMimeData* rows, bool drop)> OnDropRows;
  // Whether dragged data carries rows of this grid's own window (which are
  // never host files to add, wherever they are dropped).
  std::function<bool(const QMimeData* data)> OnOwnRows;
  static constexpr const char* kRowsMimeType = "application/x-murbeck-rows";

  // The virtual-key number of a Qt key; 0 for keys without one here.
  static int VirtualKey(int qtKey);

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void contextMenuEvent(QContextMenuEvent* event) override;
  void keyboardSearch(const QString& search) override;
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dragMoveEvent(QDragMoveEvent* event) override;
  void dropEvent(QDropEvent* event) override;
  void startDrag(Qt::DropActions supportedActions) override;

 private:
  class Header;
  class Delegate;
  // The row (counted with the header row) that a drag of rows would be
  // dropped on; 0 when it cannot be dropped there.
  int FolderRowAt(const QDropEvent* event) const;
  // The selection while the model is reset, and its rows put back after.
  void KeepSelection();
  void RestoreSelection();
  GridRect KeptRange;
  std::vector<int> KeptRows;
  QMetaObject::Connection ResetBegins, ResetEnds;
  QString Typed;
  qint64 TypedAt = 0;
};

}  // namespace murbeck

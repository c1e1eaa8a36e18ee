// The explorer's owner-drawn grid: a header row and body rows whose cells
// are all painted by the window (OnDrawCell), whole-row selection of one
// contiguous range, the commands' keys handed to the window (OnKeyDown),
// Home/End, and type-ahead through the window's names (OnSearch).
#pragma once

#include <QAbstractTableModel>
#include <QHeaderView>
#include <QString>
#include <QTableView>
#include <functional>
#include <vector>

class QMenu;
class QMimeData;
class QPainter;

namespace murbeck {

// Key codes of the grid's key handler (the PC's virtual-key numbers).
enum : int { VkBack = 8, VkReturn = 13, VkEnd = 35, VkHome = 36, VkInsert = 45, VkDelete = 46, VkF2 = 113 };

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

// An owner-drawn grid: a header row and body rows whose cells are all
// painted by `OnDrawCell`; whole-row selection, a range or single rows.
class TDrawGrid : public QTableView {
  Q_OBJECT
 public:
  explicit TDrawGrid(QWidget* parent = nullptr);

  // Rows including the header row (at least 2).
  int RowCount() const { return RowCountValue; }
  void SetRowCount(int rows);
  TGridRect Selection() const;
  // The selected rows in order (Ctrl+click picks single rows, Shift+click a
  // range); the current row when none is selected.
  std::vector<int> SelectedRows() const;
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
  // Host files and folders dropped on the grid, by their local paths.
  std::function<void(const QStringList& paths)> OnDropFiles;
  // The data a drag of the selected rows carries out; null: nothing to drag.
  std::function<QMimeData*()> OnStartDrag;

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
  class Model;
  class Header;
  class Delegate;
  Model* GridModel;
  int RowCountValue = 2;
  QString Typed;
  qint64 TypedAt = 0;
};

}  // namespace murbeck

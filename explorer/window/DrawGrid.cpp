#include "DrawGrid.h"

#include <QApplication>
#include <QContextMenuEvent>
#include <QDateTime>
#include <QDrag>
#include <QDropEvent>
#include <QMimeData>
#include <QUrl>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <QStyledItemDelegate>
#include <algorithm>

namespace murbeck {

// ---------------------------------------------------------------------------
// The owner-drawn grid.

// Body rows of the grid, without contents: every cell is painted by OnDrawCell.
class TDrawGrid::Model : public QAbstractTableModel {
 public:
  using QAbstractTableModel::QAbstractTableModel;
  int Rows = 1;
  int rowCount(const QModelIndex& parent) const override { return parent.isValid() ? 0 : Rows; }
  int columnCount(const QModelIndex& parent) const override { return parent.isValid() ? 0 : 3; }
  QVariant data(const QModelIndex&, int) const override { return {}; }
  QVariant headerData(int, Qt::Orientation, int) const override { return {}; }
  // Rows are dragged out as the files they stand for (OnStartDrag).
  Qt::ItemFlags flags(const QModelIndex& index) const override {
    return QAbstractTableModel::flags(index) | Qt::ItemIsDragEnabled;
  }
  void SetRows(int rows) {
    if (rows == Rows) return;
    if (rows > Rows) {
      beginInsertRows({}, Rows, rows - 1);
      Rows = rows;
      endInsertRows();
    } else {
      beginRemoveRows({}, rows, Rows - 1);
      Rows = rows;
      endRemoveRows();
    }
  }
};

// The header row: the style's bevel, then OnDrawCell for row 0.
class TDrawGrid::Header : public QHeaderView {
 public:
  Header(TDrawGrid* grid) : QHeaderView(Qt::Horizontal, grid), Grid(grid) {}

 protected:
  void paintSection(QPainter* painter, const QRect& rect, int logicalIndex) const override {
    painter->save();
    QHeaderView::paintSection(painter, rect, logicalIndex);
    painter->restore();
    if (!Grid->OnDrawCell) return;
    painter->save();
    painter->setClipRect(rect);
    painter->setFont(Grid->font());
    painter->setPen(palette().color(QPalette::ButtonText));
    Grid->Canvas = painter;
    Grid->OnDrawCell(Grid, logicalIndex, 0, rect, gdFixed);
    Grid->Canvas = nullptr;
    painter->restore();
  }

 private:
  TDrawGrid* Grid;
};

// Body cells: the default background (selection colours for a selected row),
// then OnDrawCell.
class TDrawGrid::Delegate : public QStyledItemDelegate {
 public:
  Delegate(TDrawGrid* grid) : QStyledItemDelegate(grid), Grid(grid) {}
  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    painter->save();
    painter->setClipRect(option.rect);
    const bool selected = option.state & QStyle::State_Selected;
    const QPalette& pal = Grid->palette();
    painter->fillRect(option.rect, selected ? pal.color(QPalette::Highlight) : pal.color(QPalette::Base));
    painter->setFont(Grid->font());
    painter->setPen(selected ? pal.color(QPalette::HighlightedText) : pal.color(QPalette::Text));
    if (Grid->OnDrawCell) {
      TGridDrawState state = 0;
      if (selected) state |= gdSelected;
      if (option.state & QStyle::State_HasFocus) state |= gdFocused;
      Grid->Canvas = painter;
      Grid->OnDrawCell(Grid, index.column(), index.row() + 1, option.rect, state);
      Grid->Canvas = nullptr;
    }
    painter->restore();
  }

 private:
  TDrawGrid* Grid;
};

TDrawGrid::TDrawGrid(QWidget* parent) : QTableView(parent), GridModel(new Model(this)) {
  setModel(GridModel);
  setHorizontalHeader(new Header(this));
  setItemDelegate(new Delegate(this));
  setSelectionBehavior(QAbstractItemView::SelectRows);
  setSelectionMode(QAbstractItemView::ExtendedSelection);
  setEditTriggers(QAbstractItemView::NoEditTriggers);
  setShowGrid(false);
  setWordWrap(false);
  setCornerButtonEnabled(false);
  setTabKeyNavigation(false);
  verticalHeader()->hide();
  verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
  verticalHeader()->setDefaultSectionSize(24);
  horizontalHeader()->setSectionsClickable(false);
  horizontalHeader()->setHighlightSections(false);
  horizontalHeader()->setSectionResizeMode(QHeaderView::Interactive);
  horizontalHeader()->setMinimumSectionSize(5);
  horizontalHeader()->setFixedHeight(24);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  verticalScrollBar()->setTracking(true);
  setCurrentIndex(GridModel->index(0, 0));
  setDragEnabled(true);
  setAcceptDrops(true);
  setDropIndicatorShown(false);
}

void TDrawGrid::SetRowCount(int rows) {
  const TGridRect before = Selection();
  std::vector<int> picked;
  if (selectionModel())
    for (const QModelIndex& index : selectionModel()->selectedRows()) picked.push_back(index.row() + 1);
  std::sort(picked.begin(), picked.end());
  RowCountValue = std::max(rows, 2);
  GridModel->SetRows(RowCountValue - 1);
  // The selection keeps its rows where they still exist, as a grid does;
  // rows picked one by one stay single rows.
  const int last = RowCountValue - 1;
  const bool range = picked.empty() || picked.back() - picked.front() + 1 == static_cast<int>(picked.size());
  if (range || picked.front() > last) {
    SetSelection(std::min(before.Top, last), std::min(before.Bottom, last));
    return;
  }
  QItemSelection kept;
  for (int row : picked)
    if (row <= last) kept.select(GridModel->index(row - 1, 0), GridModel->index(row - 1, 1));
  selectionModel()->setCurrentIndex(GridModel->index(picked.front() - 1, 0), QItemSelectionModel::NoUpdate);
  selectionModel()->select(kept, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
}

std::vector<int> TDrawGrid::SelectedRows() const {
  std::vector<int> rows;
  if (selectionModel())
    for (const QModelIndex& index : selectionModel()->selectedRows()) rows.push_back(index.row() + 1);
  std::sort(rows.begin(), rows.end());
  if (rows.empty()) rows.push_back(std::max(currentIndex().row(), 0) + 1);
  return rows;
}

TGridRect TDrawGrid::Selection() const {
  TGridRect r;
  r.Left = 0;
  r.Right = 1;
  int top = -1;
  int bottom = -1;
  if (selectionModel()) {
    for (const QModelIndex& index : selectionModel()->selectedRows()) {
      top = top < 0 ? index.row() : std::min(top, index.row());
      bottom = std::max(bottom, index.row());
    }
  }
  if (top < 0) top = bottom = std::max(currentIndex().row(), 0);
  r.Top = top + 1;
  r.Bottom = bottom + 1;
  return r;
}

void TDrawGrid::SetSelection(int top, int bottom) {
  top = std::clamp(top, 1, RowCountValue - 1);
  bottom = std::clamp(bottom, top, RowCountValue - 1);
  const QItemSelection rows(GridModel->index(top - 1, 0), GridModel->index(bottom - 1, 1));
  selectionModel()->setCurrentIndex(GridModel->index(top - 1, 0), QItemSelectionModel::NoUpdate);
  selectionModel()->select(rows, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
}

void TDrawGrid::Invalidate() {
  viewport()->update();
  horizontalHeader()->viewport()->update();
}

void TDrawGrid::TextOut(int x, int y, const QString& text) {
  if (!Canvas) return;
  Canvas->drawText(QRect(x, y, 10000, 1000), Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine, text);
}

int TDrawGrid::VirtualKey(int qtKey) {
  switch (qtKey) {
    case Qt::Key_Backspace: return 8;
    case Qt::Key_Tab: return 9;
    case Qt::Key_Return:
    case Qt::Key_Enter: return VkReturn;
    case Qt::Key_Escape: return 27;
    case Qt::Key_Space: return 32;
    case Qt::Key_PageUp: return 33;
    case Qt::Key_PageDown: return 34;
    case Qt::Key_End: return 35;
    case Qt::Key_Home: return 36;
    case Qt::Key_Left: return 37;
    case Qt::Key_Up: return 38;
    case Qt::Key_Right: return 39;
    case Qt::Key_Down: return 40;
    case Qt::Key_Insert: return VkInsert;
    case Qt::Key_Delete: return VkDelete;
    case Qt::Key_F2: return VkF2;
    default: break;
  }
  if ((qtKey >= Qt::Key_0 && qtKey <= Qt::Key_9) || (qtKey >= Qt::Key_A && qtKey <= Qt::Key_Z)) return qtKey;
  return 0;
}

void TDrawGrid::keyPressEvent(QKeyEvent* event) {
  int key = VirtualKey(event->key());
  if (key != 0 && OnKeyDown) OnKeyDown(this, key, event->modifiers());
  // The commands' keys have no meaning of their own in the grid; Home and
  // End go to the first and the last row, Backspace is the parent directory.
  if (key == VkReturn || key == VkInsert || key == VkDelete || key == VkBack || key == VkF2) {
    event->accept();
    return;
  }
  if ((key == VkHome || key == VkEnd) && !(event->modifiers() & Qt::ShiftModifier)) {
    const int row = key == VkHome ? 1 : RowCountValue - 1;
    SetSelection(row, row);
    scrollTo(GridModel->index(row - 1, 0));
    event->accept();
    return;
  }
  QTableView::keyPressEvent(event);
}

void TDrawGrid::keyboardSearch(const QString& search) {
  if (!OnSearch || search.isEmpty()) return;
  const qint64 now = QDateTime::currentMSecsSinceEpoch();
  if (now - TypedAt > QApplication::keyboardInputInterval()) Typed.clear();
  TypedAt = now;
  Typed += search;
  int row = OnSearch(Typed);
  if (row == 0 && Typed.size() > 1) {
    Typed = search;  // a new first letter
    row = OnSearch(Typed);
  }
  if (row == 0) return;
  SetSelection(row, row);
  scrollTo(GridModel->index(row - 1, 0));
}

void TDrawGrid::mousePressEvent(QMouseEvent* event) {
  // The right button opens the pop-up menu on the selection as it is.
  if (event->button() == Qt::RightButton) {
    event->accept();
    return;
  }
  QTableView::mousePressEvent(event);
}

void TDrawGrid::mouseDoubleClickEvent(QMouseEvent* event) {
  QTableView::mouseDoubleClickEvent(event);
  if (event->button() == Qt::LeftButton && OnDblClick) OnDblClick(this);
}

void TDrawGrid::contextMenuEvent(QContextMenuEvent* event) {
  if (PopupMenu) PopupMenu->popup(event->globalPos());
  event->accept();
}

namespace {

// The local files of a drop, unless it comes from the grid itself.
QStringList DroppedFiles(const QDropEvent* event, const QWidget* grid) {
  QStringList paths;
  if (event->source() == grid || !event->mimeData()->hasUrls()) return paths;
  for (const QUrl& url : event->mimeData()->urls())
    if (url.isLocalFile()) paths.push_back(url.toLocalFile());
  return paths;
}

}  // namespace

// Entering is the first move.
void TDrawGrid::dragEnterEvent(QDragEnterEvent* event) { dragMoveEvent(event); }

void TDrawGrid::dragMoveEvent(QDragMoveEvent* event) {
  if (OnDropFiles && !DroppedFiles(event, this).isEmpty()) {
    event->setDropAction(Qt::CopyAction);
    event->accept();
  } else {
    event->ignore();
  }
}

void TDrawGrid::dropEvent(QDropEvent* event) {
  const QStringList paths = DroppedFiles(event, this);
  if (!OnDropFiles || paths.isEmpty()) {
    event->ignore();
    return;
  }
  event->setDropAction(Qt::CopyAction);
  event->accept();
  OnDropFiles(paths);
}

void TDrawGrid::startDrag(Qt::DropActions) {
  QMimeData* carried = OnStartDrag ? OnStartDrag() : nullptr;
  if (!carried) return;
  auto* drag = new QDrag(this);
  drag->setMimeData(carried);
  drag->exec(Qt::CopyAction);
}

}  // namespace murbeck

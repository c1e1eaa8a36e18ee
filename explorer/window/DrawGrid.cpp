#include "explorer/window/DrawGrid.h"

#include <QApplication>
#include <QContextMenuEvent>
#include <QDateTime>
#include <QDrag>
#include <QDropEvent>
#include <QIcon>
#include <QMimeData>
#include <QUrl>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <QStyleOptionHeader>
#include <QStyledItemDelegate>
#include <algorithm>

namespace murbeck {

// ---------------------------------------------------------------------------
// The grid.

namespace {

// Where a cell's picture and text start, from its top left corner.
constexpr QPoint kPictureAt{2, 4};
constexpr QPoint kTextBesidePictureAt{20, 4};
constexpr QPoint kTextAt{4, 4};

// One line of text from a point on, cut by the painter's clip.
void TextOut(QPainter& painter, QPoint at, const QString& text) {
  painter.drawText(QRect(at.x(), at.y(), 10000, 1000), Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine, text);
}

}  // namespace

// The header row: the style's bevel without its label, then the model's
// header text in the grid's font.
class DirectoryGrid::Header : public QHeaderView {
 public:
  Header(DirectoryGrid* grid) : QHeaderView(Qt::Horizontal, grid), Grid(grid) {}

 protected:
  void initStyleOptionForIndex(QStyleOptionHeader* option, int logicalIndex) const override {
    QHeaderView::initStyleOptionForIndex(option, logicalIndex);
    option->text.clear();
    option->icon = QIcon();
  }
  void paintSection(QPainter* painter, const QRect& rect, int logicalIndex) const override {
    painter->save();
    QHeaderView::paintSection(painter, rect, logicalIndex);
    painter->restore();
    if (!model()) return;
    painter->save();
    painter->setClipRect(rect);
    painter->setFont(Grid->font());
    painter->setPen(Qt::black);
    TextOut(*painter, rect.topLeft() + kTextAt, model()->headerData(logicalIndex, orientation()).toString());
    painter->restore();
  }

 private:
  DirectoryGrid* Grid;
};

// Body cells: the background (selection colours for a selected row), the
// cell's picture, its text.
class DirectoryGrid::Delegate : public QStyledItemDelegate {
 public:
  Delegate(DirectoryGrid* grid) : QStyledItemDelegate(grid), Grid(grid) {}
  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    painter->save();
    painter->setClipRect(option.rect);
    const bool selected = option.state & QStyle::State_Selected;
    const QPalette& pal = Grid->palette();
    painter->fillRect(option.rect, selected ? pal.color(QPalette::Highlight) : pal.color(QPalette::Base));
    painter->setFont(Grid->font());
    // A marked cell (an invalid name) in its own colour, unless selected.
    const QVariant marked = index.data(Qt::ForegroundRole);
    painter->setPen(selected                 ? pal.color(QPalette::HighlightedText)
                    : marked.isValid()       ? marked.value<QColor>()
                                             : pal.color(QPalette::Text));
    QPoint textAt = kTextAt;
    const QVariant picture = index.data(Qt::DecorationRole);
    if (picture.typeId() == QMetaType::QPixmap) {
      painter->drawPixmap(option.rect.topLeft() + kPictureAt, picture.value<QPixmap>());
      textAt = kTextBesidePictureAt;
    }
    const QString text = index.data(Qt::DisplayRole).toString();
    if (!text.isEmpty()) TextOut(*painter, option.rect.topLeft() + textAt, text);
    painter->restore();
  }

 private:
  DirectoryGrid* Grid;
};

DirectoryGrid::DirectoryGrid(QWidget* parent) : QTableView(parent) {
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
  // A click on a column's header sorts the rows by it, again the other way
  // round; no column is sorted at first (directory order).
  horizontalHeader()->setSectionsClickable(true);
  horizontalHeader()->setSortIndicatorShown(true);
  horizontalHeader()->setSortIndicator(-1, Qt::AscendingOrder);
  horizontalHeader()->setHighlightSections(false);
  horizontalHeader()->setSectionResizeMode(QHeaderView::Interactive);
  horizontalHeader()->setMinimumSectionSize(5);
  horizontalHeader()->setFixedHeight(24);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  verticalScrollBar()->setTracking(true);
  setDragEnabled(true);
  setAcceptDrops(true);
  setDropIndicatorShown(false);
}

void DirectoryGrid::setModel(QAbstractItemModel* model) {
  disconnect(ResetBegins);
  disconnect(ResetEnds);
  QTableView::setModel(model);
  if (!model) return;
  // After the view's own handlers: the selection is put back once the view
  // has taken the new rows.
  ResetBegins = connect(model, &QAbstractItemModel::modelAboutToBeReset, this, &DirectoryGrid::KeepSelection);
  ResetEnds = connect(model, &QAbstractItemModel::modelReset, this, &DirectoryGrid::RestoreSelection);
  setCurrentIndex(model->index(0, 0));
}

int DirectoryGrid::RowCount() const { return (model() ? model()->rowCount() : 0) + 1; }

void DirectoryGrid::KeepSelection() {
  KeptRange = Selection();
  KeptRows.clear();
  if (selectionModel())
    for (const QModelIndex& index : selectionModel()->selectedRows()) KeptRows.push_back(index.row() + 1);
  std::sort(KeptRows.begin(), KeptRows.end());
}

void DirectoryGrid::RestoreSelection() {
  if (!model() || model()->rowCount() == 0) return;
  // The selection keeps its rows where they still exist, as a grid does;
  // rows picked one by one stay single rows.
  const int last = RowCount() - 1;
  const std::vector<int>& picked = KeptRows;
  const bool range = picked.empty() || picked.back() - picked.front() + 1 == static_cast<int>(picked.size());
  if (range || picked.front() > last) {
    SetSelection(std::min(KeptRange.Top, last), std::min(KeptRange.Bottom, last));
    return;
  }
  QItemSelection kept;
  for (int row : picked)
    if (row <= last) kept.select(model()->index(row - 1, 0), model()->index(row - 1, 1));
  selectionModel()->setCurrentIndex(model()->index(picked.front() - 1, 0), QItemSelectionModel::NoUpdate);
  selectionModel()->select(kept, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
}

std::vector<int> DirectoryGrid::SelectedRows() const {
  std::vector<int> rows;
  if (selectionModel())
    for (const QModelIndex& index : selectionModel()->selectedRows()) rows.push_back(index.row() + 1);
  std::sort(rows.begin(), rows.end());
  if (rows.empty()) rows.push_back(std::max(currentIndex().row(), 0) + 1);
  return rows;
}

GridRect DirectoryGrid::Selection() const {
  GridRect r;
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

void DirectoryGrid::SetSelection(int top, int bottom) {
  if (!model() || RowCount() < 2) return;
  top = std::clamp(top, 1, RowCount() - 1);
  bottom = std::clamp(bottom, top, RowCount() - 1);
  const QItemSelection rows(model()->index(top - 1, 0), model()->index(bottom - 1, 1));
  selectionModel()->setCurrentIndex(model()->index(top - 1, 0), QItemSelectionModel::NoUpdate);
  selectionModel()->select(rows, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
}

int DirectoryGrid::VirtualKey(int qtKey) {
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

void DirectoryGrid::keyPressEvent(QKeyEvent* event) {
  int key = VirtualKey(event->key());
  if (key != 0 && OnKeyDown) OnKeyDown(this, key, event->modifiers());
  // The commands' keys have no meaning of their own in the grid; Home and
  // End go to the first and the last row, Backspace is the parent directory.
  if (key == VkReturn || key == VkInsert || key == VkDelete || key == VkBack || key == VkF2) {
    event->accept();
    return;
  }
  if ((key == VkHome || key == VkEnd) && !(event->modifiers() & Qt::ShiftModifier)) {
    const int row = key == VkHome ? 1 : RowCount() - 1;
    SetSelection(row, row);
    if (model()) scrollTo(model()->index(row - 1, 0));
    event->accept();
    return;
  }
  QTableView::keyPressEvent(event);
}

void DirectoryGrid::keyboardSearch(const QString& search) {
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
  if (row == 0 || !model()) return;
  SetSelection(row, row);
  scrollTo(model()->index(row - 1, 0));
}

void DirectoryGrid::mousePressEvent(QMouseEvent* event) {
  // The right button opens the pop-up menu on the selection as it is.
  if (event->button() == Qt::RightButton) {
    event->accept();
    return;
  }
  QTableView::mousePressEvent(event);
}

void DirectoryGrid::mouseDoubleClickEvent(QMouseEvent* event) {
  QTableView::mouseDoubleClickEvent(event);
  if (event->button() == Qt::LeftButton && OnDblClick) OnDblClick(this);
}

void DirectoryGrid::contextMenuEvent(QContextMenuEvent* event) {
  if (PopupMenu) PopupMenu->popup(event->globalPos());
  event->accept();
}

namespace {

// The local files of a drop, unless it comes from the grid itself.
QStringList DroppedFiles(const QDropEvent* event, const DirectoryGrid* grid) {
  QStringList paths;
  if (event->source() == grid || !event->mimeData()->hasUrls()) return paths;
  if (grid->OnOwnRows && grid->OnOwnRows(event->mimeData())) return paths;
  for (const QUrl& url : event->mimeData()->urls())
    if (url.isLocalFile()) paths.push_back(url.toLocalFile());
  return paths;
}

}  // namespace

// Entering is the first move. A drag of the window's own rows starts on
// those rows, where it cannot be dropped: it is taken all the same, so that
// the moves that follow find the folder rows.
void DirectoryGrid::dragEnterEvent(QDragEnterEvent* event) {
  dragMoveEvent(event);
  if (!event->isAccepted() && OnOwnRows && OnOwnRows(event->mimeData())) {
    event->setDropAction(Qt::IgnoreAction);
    event->accept();
  }
}

int DirectoryGrid::FolderRowAt(const QDropEvent* event) const {
  if (!OnDropRows || !event->mimeData()->hasFormat(kRowsMimeType) || !model()) return 0;
  const QModelIndex at = indexAt(event->position().toPoint());
  if (!at.isValid()) return 0;
  const int row = at.row() + 1;
  return OnDropRows(row, event->mimeData(), false) ? row : 0;
}

void DirectoryGrid::dragMoveEvent(QDragMoveEvent* event) {
  if (FolderRowAt(event) != 0) {
    event->setDropAction(Qt::MoveAction);
    event->accept();
  } else if (OnDropFiles && !DroppedFiles(event, this).isEmpty()) {
    event->setDropAction(Qt::CopyAction);
    event->accept();
  } else {
    event->ignore();
  }
}

void DirectoryGrid::dropEvent(QDropEvent* event) {
  if (const int row = FolderRowAt(event); row != 0) {
    event->setDropAction(Qt::MoveAction);
    event->accept();
    OnDropRows(row, event->mimeData(), true);
    return;
  }
  const QStringList paths = DroppedFiles(event, this);
  if (!OnDropFiles || paths.isEmpty()) {
    event->ignore();
    return;
  }
  event->setDropAction(Qt::CopyAction);
  event->accept();
  OnDropFiles(paths);
}

void DirectoryGrid::startDrag(Qt::DropActions) {
  QMimeData* carried = OnStartDrag ? OnStartDrag() : nullptr;
  if (!carried) return;
  auto* drag = new QDrag(this);
  drag->setMimeData(carried);
  // Out of the window as copies; onto a folder row of the grid as a move.
  drag->exec(Qt::CopyAction | Qt::MoveAction, Qt::CopyAction);
}

}  // namespace murbeck

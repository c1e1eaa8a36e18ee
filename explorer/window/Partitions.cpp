/*
 * Lists a disk image's partitions in a read-only table with one row per partition. Rows that hold
 * no FAT volume, or that lie past the image end, are disabled and cannot be selected. The dialog
 * keeps its own copy of the rows. It maps the selected table row back to its partition number, and
 * OK is enabled only while that mapping gives a choosable partition. The first choosable partition
 * is selected at start.
 */
#include "explorer/window/Partitions.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>
#include <algorithm>
#include <iterator>

namespace murbeck {

namespace {
// A row can be chosen only when it holds FAT and lies wholly inside the image.
bool Choosable(const PartitionRow& row) { return row.HoldsFat && !row.PastImageEnd; }
}  // namespace

PartitionDialog::PartitionDialog(const QString& image, const std::vector<PartitionRow>& rows, QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint), Rows(rows) {
  setObjectName("FormPartitions");
  setWindowTitle("Partitions");
  auto* layout = new QVBoxLayout(this);
  Label = new QLabel(image + " holds several FAT volumes. Open the partition:", this);
  Label->setObjectName("Label");
  layout->addWidget(Label);

  const QStringList headers = {"#", "Size", "Type", "Name", "FAT", "Label"};
  // One row per partition, with six columns in header order.
  Table = new QTableWidget(static_cast<int>(Rows.size()), static_cast<int>(headers.size()), this);
  Table->setObjectName("PartitionTable");
  Table->setHorizontalHeaderLabels(headers);
  Table->verticalHeader()->hide();
  Table->setSelectionBehavior(QAbstractItemView::SelectRows);
  Table->setSelectionMode(QAbstractItemView::SingleSelection);
  Table->setEditTriggers(QAbstractItemView::NoEditTriggers);
  for (size_t r = 0; r < Rows.size(); ++r) {
    const PartitionRow& p = Rows[r];
    const std::string cells[] = {std::to_string(p.Number), p.Size, p.Type, p.Name, p.Fat, p.Label};
    for (size_t c = 0; c < std::size(cells); ++c) {
      auto* item = new QTableWidgetItem(QString::fromStdString(cells[c]));
      // Columns 0 and 1, the number and the size, are right-aligned.
      if (c <= 1) item->setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
      // Every cell of a row that cannot be chosen is disabled, so clicks and keyboard moves cannot
      // select it.
      if (!Choosable(p)) item->setFlags(item->flags() & ~(Qt::ItemIsSelectable | Qt::ItemIsEnabled));
      Table->setItem(static_cast<int>(r), static_cast<int>(c), item);
    }
  }
  Table->resizeColumnsToContents();
  Table->horizontalHeader()->setStretchLastSection(true);
  layout->addWidget(Table);

  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  OK = new QPushButton("OK", this);
  OK->setObjectName("OK");
  OK->setDefault(true);
  Cancel = new QPushButton("Cancel", this);
  Cancel->setObjectName("Cancel");
  // Cancel does not take Enter when it has focus, so Enter stays with the default OK.
  Cancel->setAutoDefault(false);
  buttons->addWidget(OK);
  buttons->addWidget(Cancel);
  layout->addLayout(buttons);
  connect(OK, &QPushButton::clicked, this, &QDialog::accept);
  connect(Cancel, &QPushButton::clicked, this, &QDialog::reject);
  // A double-click reaches a disabled row too, so choosability is checked again before accepting.
  connect(Table, &QTableWidget::cellDoubleClicked, this, [this](int row, int) {
    if (Choosable(Rows[static_cast<size_t>(row)])) accept();
  });
  // Each selection change re-checks OK. It stays disabled while nothing choosable is selected.
  connect(Table, &QTableWidget::itemSelectionChanged, this, [this] { OK->setEnabled(ChosenPartition() >= 0); });

  // Selects the first choosable partition. If no row is choosable, nothing is selected and OK
  // stays disabled.
  for (const PartitionRow& p : Rows)
    if (Choosable(p)) {
      SelectPartition(static_cast<int>(p.Number));
      break;
    }
  OK->setEnabled(ChosenPartition() >= 0);
  // The width is at least 420 or the header length plus 40. The height is 120 plus 26 per row, so
  // 4 rows give 224.
  resize(std::max(420, Table->horizontalHeader()->length() + 40), 120 + 26 * static_cast<int>(Rows.size()));
  Table->setFocus();
}

int PartitionDialog::ChosenPartition() const {
  const QList<QTableWidgetSelectionRange> ranges = Table->selectedRanges();
  if (ranges.isEmpty()) return -1;
  // With single selection the first range is the selected row. The row index maps to Rows, which
  // returns the partition's own number rather than the index.
  const PartitionRow& p = Rows[static_cast<size_t>(ranges.front().topRow())];
  return Choosable(p) ? static_cast<int>(p.Number) : -1;
}

bool PartitionDialog::SelectPartition(int number) {
  for (size_t r = 0; r < Rows.size(); ++r)
    if (static_cast<int>(Rows[r].Number) == number) {
      if (!Choosable(Rows[r])) return false;
      Table->selectRow(static_cast<int>(r));
      // The current cell is set too, so keyboard navigation starts from the selected row.
      Table->setCurrentCell(static_cast<int>(r), 0);
      return true;
    }
  return false;
}

}  // namespace murbeck

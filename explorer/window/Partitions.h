// The partition dialog of the explorer: the partitions of a disk image that
// holds more than one FAT volume, listed as `murbeck parts` lists them
// (number, size, type, name, FAT type, label), the first FAT one selected;
// the ones without a FAT volume are shown but cannot be chosen. OK (or a
// double click, or Enter) opens the selected one, Cancel opens none.
#pragma once

#include <QDialog>
#include <vector>

#include "explorer/commands/FileCommands.h"

class QLabel;
class QPushButton;
class QTableWidget;

namespace murbeck {

class PartitionDialog : public QDialog {
  Q_OBJECT
 public:
  // `image`: the image's file name, shown in the label.
  PartitionDialog(const QString& image, const std::vector<PartitionRow>& rows, QWidget* parent = nullptr);

  // The partition number of the selected row; -1 when none is selected.
  int ChosenPartition() const;
  // Selects the row of partition `number`; false when it is not offered or
  // holds no FAT volume.
  bool SelectPartition(int number);

  QLabel* Label;
  QTableWidget* Table;  // one row per partition
  QPushButton* OK;
  QPushButton* Cancel;

 private:
  std::vector<PartitionRow> Rows;
};

}  // namespace murbeck

// The size chooser of "New Image...": the eight standard floppy sizes, 1.44 MB
// chosen at first; OK and Cancel.
#pragma once

#include <QDialog>

class QComboBox;
class QPushButton;

namespace murbeck {

class NewImageOptionsDialog : public QDialog {
  Q_OBJECT
 public:
  explicit NewImageOptionsDialog(QWidget* parent = nullptr);

  QComboBox* SizeBox;
  QPushButton* OK;
  QPushButton* Cancel;

  // The chosen size in KB.
  unsigned Kilobytes() const;
  // Chooses a size; false when it is not one of the list.
  bool SelectKilobytes(unsigned kilobytes);
};

}  // namespace murbeck

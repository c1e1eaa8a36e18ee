// The move dialog of the explorer: a label, one edit holding the path of the
// directory (on the image) that the selected entries go into, OK and
// Cancel; Enter in the edit acts as OK, Escape as Cancel.
#pragma once

#include <QDialog>

class QLabel;
class QLineEdit;
class QPushButton;

namespace murbeck {

class MoveDialog : public QDialog {
  Q_OBJECT
 public:
  // `what`: the entry (or count of entries) moved; `path`: the directory offered.
  MoveDialog(const QString& what, const QString& path, QWidget* parent = nullptr);

  QLabel* Label;
  QLineEdit* EditPath;
  QPushButton* OK;
  QPushButton* Cancel;
};

// The dialog while it is shown; null otherwise.
extern MoveDialog* FormMove;

}  // namespace murbeck

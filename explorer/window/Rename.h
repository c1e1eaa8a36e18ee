// The rename dialog of the explorer: a label, one edit holding the entry's
// name (its long name where it has one), OK and Cancel; Enter in the edit
// acts as OK, Escape as Cancel.
#pragma once

#include <QDialog>

class QLabel;
class QLineEdit;
class QPushButton;

namespace murbeck {

class RenameDialog : public QDialog {
  Q_OBJECT
 public:
  explicit RenameDialog(const QString& name, QWidget* parent = nullptr);

  QLabel* Label;
  QLineEdit* EditName;
  QPushButton* OK;
  QPushButton* Cancel;
};

// The dialog while it is shown; null otherwise.
extern RenameDialog* FormRename;

}  // namespace murbeck

// The new-directory dialog of the explorer: a label, one edit for an 8.3
// name, OK and Cancel; Enter in the edit acts as OK, Escape as Cancel.
#pragma once

#include <QDialog>

class QLabel;
class QLineEdit;
class QPushButton;

namespace murbeck {

class MkdirDialog : public QDialog {
  Q_OBJECT
 public:
  explicit MkdirDialog(QWidget* parent = nullptr);

  QLabel* Label;
  QLineEdit* EditDir;
  QPushButton* OK;
  QPushButton* Cancel;

  void EditDirKeyPress(QObject* Sender, char& Key);
  void OKClick(QObject* Sender);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
};

// The dialog while it is shown; null otherwise.
extern MkdirDialog* FormMkdir;

}  // namespace murbeck

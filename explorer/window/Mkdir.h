// The new-directory dialog of the explorer: one edit of at most 8 characters
// and an OK button; Enter in the edit acts as OK.
#pragma once

#include <QDialog>

class QLineEdit;
class QPushButton;

namespace murbeck {

class TFormMkdir : public QDialog {
  Q_OBJECT
 public:
  explicit TFormMkdir(QWidget* parent = nullptr);

  QLineEdit* EditDir;
  QPushButton* OK;

  void EditDirKeyPress(QObject* Sender, char& Key);
  void OKClick(QObject* Sender);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
};

// The dialog while it is shown; null otherwise.
extern TFormMkdir* FormMkdir;

}  // namespace murbeck

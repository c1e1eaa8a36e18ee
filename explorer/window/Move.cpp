#include "Move.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

namespace murbeck {

TFormMove* FormMove = nullptr;

TFormMove::TFormMove(const QString& what, const QString& path, QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint) {
  setObjectName("FormMove");
  setWindowTitle("Move");
  setFixedSize(330, 84);
  move(211, 108);

  Label = new QLabel("Move " + what + " into the directory:", this);
  Label->setObjectName("Label");
  Label->setGeometry(16, 6, 300, 18);

  EditPath = new QLineEdit(path, this);
  EditPath->setObjectName("EditPath");
  EditPath->setGeometry(16, 26, 250, 26);
  EditPath->setToolTip("A path on the image: /DOCS/OLD from the root, OLD or .. from the directory shown");
  EditPath->selectAll();
  Label->setBuddy(EditPath);

  OK = new QPushButton("OK", this);
  OK->setObjectName("OK");
  OK->setGeometry(272, 26, 45, 25);
  OK->setDefault(true);
  connect(OK, &QPushButton::clicked, this, &QDialog::accept);

  Cancel = new QPushButton("Cancel", this);
  Cancel->setObjectName("Cancel");
  Cancel->setGeometry(227, 55, 90, 25);
  Cancel->setAutoDefault(false);
  connect(Cancel, &QPushButton::clicked, this, &QDialog::reject);
  connect(EditPath, &QLineEdit::returnPressed, this, &QDialog::accept);
  EditPath->setFocus();
}

}  // namespace murbeck

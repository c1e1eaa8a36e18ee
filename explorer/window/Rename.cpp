#include "Rename.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

namespace murbeck {

TFormRename* FormRename = nullptr;

TFormRename::TFormRename(const QString& name, QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint) {
  setObjectName("FormRename");
  setWindowTitle("Rename");
  setFixedSize(330, 84);
  move(211, 108);

  Label = new QLabel("New name (a long name or 8.3):", this);
  Label->setObjectName("Label");
  Label->setGeometry(16, 6, 300, 18);

  EditName = new QLineEdit(name, this);
  EditName->setObjectName("EditName");
  EditName->setGeometry(16, 26, 250, 26);
  EditName->setMaxLength(255);  // a long name holds at most 255 characters
  EditName->selectAll();
  Label->setBuddy(EditName);

  // Enter in the edit presses the default button.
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
  connect(EditName, &QLineEdit::returnPressed, this, &QDialog::accept);
  EditName->setFocus();
}

}  // namespace murbeck

// The layout the explorer's one-line dialogs share (rename, move): a label
// over one edit, OK beside the edit and Cancel under it; Enter in the edit
// acts as OK, Escape as Cancel.
#pragma once

#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

namespace murbeck {

// Lays out `dialog` (its title and name given) with a label saying `label`
// and an edit holding `text`, selected; fills in the widgets made.
inline void LayOutLineDialog(QDialog& dialog, const QString& name, const QString& title, const QString& label,
                             const QString& text, QLabel*& labelWidget, QLineEdit*& edit, QPushButton*& ok,
                             QPushButton*& cancel) {
  dialog.setObjectName(name);
  dialog.setWindowTitle(title);
  dialog.setFixedSize(330, 84);
  dialog.move(211, 108);

  labelWidget = new QLabel(label, &dialog);
  labelWidget->setObjectName("Label");
  labelWidget->setGeometry(16, 6, 300, 18);

  edit = new QLineEdit(text, &dialog);
  edit->setGeometry(16, 26, 250, 26);
  edit->selectAll();
  labelWidget->setBuddy(edit);

  ok = new QPushButton("OK", &dialog);
  ok->setObjectName("OK");
  ok->setGeometry(272, 26, 45, 25);
  ok->setDefault(true);
  QObject::connect(ok, &QPushButton::clicked, &dialog, &QDialog::accept);

  cancel = new QPushButton("Cancel", &dialog);
  cancel->setObjectName("Cancel");
  cancel->setGeometry(227, 55, 90, 25);
  cancel->setAutoDefault(false);
  QObject::connect(cancel, &QPushButton::clicked, &dialog, &QDialog::reject);
  QObject::connect(edit, &QLineEdit::returnPressed, &dialog, &QDialog::accept);
  edit->setFocus();
}

}  // namespace murbeck

/*
 * Builds the rename dialog through the shared one-line dialog layout, with the current name
 * preset, and limits its edit's length.
 */
#include "explorer/window/Rename.h"

#include "explorer/window/LineDialog.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

namespace murbeck {

RenameDialog* FormRename = nullptr;

RenameDialog::RenameDialog(const QString& name, QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint) {
  // The edit is named right after this call, so the call must already have created EditName and
  // the buttons.
  LayOutLineDialog(*this, "FormRename", "Rename", "New name (a long name or 8.3):", name, Label, EditName, OK, Cancel);
  EditName->setObjectName("EditName");
  EditName->setMaxLength(255);  // a long name holds at most 255 characters
}

}  // namespace murbeck

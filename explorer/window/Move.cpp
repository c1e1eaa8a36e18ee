/*
 * Builds the move dialog through the shared one-line dialog layout, then names its path edit and
 * gives it a tooltip on how paths are written.
 */
#include "explorer/window/Move.h"

#include "explorer/window/LineDialog.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

namespace murbeck {

MoveDialog* FormMove = nullptr;

MoveDialog::MoveDialog(const QString& what, const QString& path, QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint) {
  // The edit is named right after this call returns, so the call must already have created Label,
  // EditPath, OK and Cancel.
  LayOutLineDialog(*this, "FormMove", "Move", "Move " + what + " into the directory:", path, Label, EditPath, OK,
                   Cancel);
  EditPath->setObjectName("EditPath");
  EditPath->setToolTip("A path on the image: /DOCS/OLD from the root, OLD or .. from the directory shown");
}

}  // namespace murbeck

/*
 * Builds the new-directory dialog: a fixed-size window with a label, a monospace name edit and OK
 * and Cancel buttons. The dialog's event filter on the edit turns Return or Enter into
 * EditDirKeyPress with code 13, which calls OKClick to accept the dialog and clears the code.
 * Neither button is auto-default, so Enter in the edit always goes through this path.
 */
#include "explorer/window/Mkdir.h"

#include <QFontDatabase>
#include <QFontMetrics>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

namespace murbeck {

MkdirDialog* FormMkdir = nullptr;

MkdirDialog::MkdirDialog(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint) {
  setObjectName("FormMkdir");
  setWindowTitle("Mkdir");
  setFixedSize(330, 84);
  move(211, 108);

  QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  font.setPixelSize(16);
  const QFontMetrics metrics(font);
  // Equal advances for 'i' and 'W' show a monospaced font; otherwise the typewriter family is
  // asked for.
  if (metrics.horizontalAdvance('i') != metrics.horizontalAdvance('W')) {
    font.setFamily("monospace");
    font.setStyleHint(QFont::TypeWriter);
  }

  Label = new QLabel("Name of the new directory:", this);
  Label->setObjectName("Label");
  Label->setGeometry(16, 6, 300, 18);

  EditDir = new QLineEdit(this);
  EditDir->setObjectName("EditDir");
  EditDir->setGeometry(16, 26, 211, 26);
  EditDir->setFont(font);
  EditDir->setMaxLength(255);  // a long name holds at most 255 characters
  EditDir->installEventFilter(this);
  Label->setBuddy(EditDir);

  OK = new QPushButton("OK", this);
  OK->setObjectName("OK");
  OK->setGeometry(234, 26, 80, 25);
  OK->setFont(font);
  OK->setAutoDefault(false);
  connect(OK, &QPushButton::clicked, this, [this] { OKClick(OK); });

  Cancel = new QPushButton("Cancel", this);
  Cancel->setObjectName("Cancel");
  Cancel->setGeometry(234, 55, 80, 25);
  Cancel->setAutoDefault(false);
  connect(Cancel, &QPushButton::clicked, this, &QDialog::reject);
  EditDir->setFocus();
}

void MkdirDialog::EditDirKeyPress(QObject* Sender, char& Key) {
  if (Key == 13) {
    OKClick(Sender);
    Key = 0;
  }
}

void MkdirDialog::OKClick(QObject*) { accept(); }

bool MkdirDialog::eventFilter(QObject* watched, QEvent* event) {
  if (watched == EditDir && event->type() == QEvent::KeyPress) {
    const auto* key = static_cast<QKeyEvent*>(event);
    if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) {
      char code = 13;
      EditDirKeyPress(EditDir, code);
      // The key is consumed only when the handler cleared the code; any other key press falls
      // through to QDialog's filter.
      return code == 0;
    }
  }
  return QDialog::eventFilter(watched, event);
}

}  // namespace murbeck

#include "Mkdir.h"

#include <QFontDatabase>
#include <QFontMetrics>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

namespace murbeck {

TFormMkdir* FormMkdir = nullptr;

TFormMkdir::TFormMkdir(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint) {
  setObjectName("FormMkdir");
  setWindowTitle("Mkdir");
  setFixedSize(250, 84);
  move(211, 108);

  QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  font.setPixelSize(16);
  const QFontMetrics metrics(font);
  if (metrics.horizontalAdvance('i') != metrics.horizontalAdvance('W')) {
    font.setFamily("monospace");
    font.setStyleHint(QFont::TypeWriter);
  }

  Label = new QLabel("Name of the new directory (8.3):", this);
  Label->setObjectName("Label");
  Label->setGeometry(16, 6, 220, 18);

  EditDir = new QLineEdit(this);
  EditDir->setObjectName("EditDir");
  EditDir->setGeometry(16, 26, 121, 26);
  EditDir->setFont(font);
  EditDir->setMaxLength(12);  // 8.3 with its dot; longer names are refused with a message, not cut
  EditDir->installEventFilter(this);
  Label->setBuddy(EditDir);

  OK = new QPushButton("OK", this);
  OK->setObjectName("OK");
  OK->setGeometry(142, 26, 40, 25);
  OK->setFont(font);
  OK->setAutoDefault(false);
  connect(OK, &QPushButton::clicked, this, [this] { OKClick(OK); });

  Cancel = new QPushButton("Cancel", this);
  Cancel->setObjectName("Cancel");
  Cancel->setGeometry(142, 55, 90, 25);
  Cancel->setAutoDefault(false);
  connect(Cancel, &QPushButton::clicked, this, &QDialog::reject);
  EditDir->setFocus();
}

void TFormMkdir::EditDirKeyPress(QObject* Sender, char& Key) {
  if (Key == 13) {
    OKClick(Sender);
    Key = 0;
  }
}

void TFormMkdir::OKClick(QObject*) { accept(); }

bool TFormMkdir::eventFilter(QObject* watched, QEvent* event) {
  if (watched == EditDir && event->type() == QEvent::KeyPress) {
    const auto* key = static_cast<QKeyEvent*>(event);
    if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) {
      char code = 13;
      EditDirKeyPress(EditDir, code);
      return code == 0;
    }
  }
  return QDialog::eventFilter(watched, event);
}

}  // namespace murbeck

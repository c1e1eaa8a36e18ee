#include "Mkdir.h"

#include <QFontDatabase>
#include <QFontMetrics>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPushButton>

namespace murbeck {

TFormMkdir* FormMkdir = nullptr;

TFormMkdir::TFormMkdir(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint) {
  setObjectName("FormMkdir");
  setWindowTitle("Mkdir");
  setFixedSize(183, 52);
  move(211, 108);

  QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  font.setPixelSize(16);
  const QFontMetrics metrics(font);
  if (metrics.horizontalAdvance('i') != metrics.horizontalAdvance('W')) {
    font.setFamily("monospace");
    font.setStyleHint(QFont::TypeWriter);
  }

  EditDir = new QLineEdit(this);
  EditDir->setObjectName("EditDir");
  EditDir->setGeometry(16, 12, 121, 26);
  EditDir->setFont(font);
  EditDir->setMaxLength(8);
  EditDir->installEventFilter(this);

  OK = new QPushButton("OK", this);
  OK->setObjectName("OK");
  OK->setGeometry(136, 12, 27, 25);
  OK->setFont(font);
  OK->setAutoDefault(false);
  connect(OK, &QPushButton::clicked, this, [this] { OKClick(OK); });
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

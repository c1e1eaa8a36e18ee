/*
 * Builds the size chooser for a new floppy image. The combo box holds one item per entry of
 * fat::FloppyFormats(), and each item stores its size in KB as item data. Kilobytes() reads that
 * data back, and SelectKilobytes() finds an item by it.
 */
#include "explorer/window/NewImage.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "explorer/fat/Format.h"

namespace murbeck {

namespace {

// Labels a size in KB. Sizes under 1000 read like "720 KB". From 1000 up, 1200 gives "1.2", 1440
// gives "1.44" and any other size gives "2.88": 1440 becomes "1.44 MB (1440 KB)".
QString SizeText(unsigned kb) {
  if (kb < 1000) return QString("%1 KB").arg(kb);
  return QString("%1 MB (%2 KB)").arg(kb == 1200 ? "1.2" : kb == 1440 ? "1.44" : "2.88").arg(kb);
}

}  // namespace

NewImageOptionsDialog::NewImageOptionsDialog(QWidget* parent) : QDialog(parent) {
  setObjectName("FormNewImage");
  setWindowTitle("New Image");
  auto* layout = new QVBoxLayout(this);
  auto* label = new QLabel("Size of the new floppy image:", this);
  layout->addWidget(label);
  SizeBox = new QComboBox(this);
  SizeBox->setObjectName("SizeBox");
  // The size is stored as the item's data so that finding and reading a choice never depends on
  // the label text.
  for (const fat::FloppyFormat& f : fat::FloppyFormats()) SizeBox->addItem(SizeText(f.Kilobytes), f.Kilobytes);
  label->setBuddy(SizeBox);
  layout->addWidget(SizeBox);
  auto* buttons = new QHBoxLayout;
  OK = new QPushButton("OK", this);
  OK->setObjectName("OK");
  OK->setDefault(true);
  Cancel = new QPushButton("Cancel", this);
  Cancel->setObjectName("Cancel");
  buttons->addStretch(1);
  buttons->addWidget(OK);
  buttons->addWidget(Cancel);
  layout->addLayout(buttons);
  connect(OK, &QPushButton::clicked, this, &QDialog::accept);
  connect(Cancel, &QPushButton::clicked, this, &QDialog::reject);
  // Selects 1.44 MB at first. If the formats lack 1440, the call returns false and the box keeps
  // its first item.
  SelectKilobytes(1440);
  SizeBox->setFocus();
}

// With an empty box the current data is invalid, and this returns 0.
unsigned NewImageOptionsDialog::Kilobytes() const { return SizeBox->currentData().toUInt(); }

bool NewImageOptionsDialog::SelectKilobytes(unsigned kilobytes) {
  const int i = SizeBox->findData(kilobytes);
  if (i < 0) return false;
  SizeBox->setCurrentIndex(i);
  return true;
}

}  // namespace murbeck

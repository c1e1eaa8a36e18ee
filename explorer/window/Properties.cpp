/*
 * Shows an entry's names, kind, size, cluster use and write stamp as selectable labels. It shows
 * four attribute bits as check boxes, which are disabled unless the dialog is editable. The
 * constructor keeps the entry's original attribute byte. Attributes() returns that byte with only
 * these four bits replaced by the boxes' states.
 */
#include "explorer/window/Properties.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "explorer/window/DirModel.h"

namespace murbeck {

PropertiesDialog* FormProperties = nullptr;

namespace {

// The four attribute bits that have check boxes. Every other bit of the attribute byte passes
// through unchanged.
constexpr uint8_t kReadOnly = 0x01, kHidden = 0x02, kSystem = 0x04, kArchive = 0x20;

// Inserts commas every three digits from the right. For 1234567 it inserts at 4, then at 1, giving
// "1,234,567". Numbers of three or fewer digits get no comma.
QString Grouped(uint64_t n) {
  QString digits = QString::number(n);
  for (qsizetype at = digits.size() - 3; at > 0; at -= 3) digits.insert(at, ',');
  return digits;
}

}  // namespace

PropertiesDialog::PropertiesDialog(const fat::Entry& entry, uint32_t clusters, uint32_t bytesPerCluster, bool editable,
                                 QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint),
      Original(entry.Attributes) {
  setObjectName("FormProperties");
  // A short name that fails the validity check is shown escaped rather than decoded from the OEM
  // code page.
  const QString shown = IsInvalidShortName(entry.ShortName) ? EscapedShortName(entry.ShownShortName())
                                                            : OemToQString(entry.ShownShortName());
  setWindowTitle(shown + " - Properties");

  auto* layout = new QVBoxLayout(this);
  auto* form = new QFormLayout;
  layout->addLayout(form);
  auto label = [&](const char* name, const QString& text) {
    auto* l = new QLabel(text, this);
    l->setObjectName(name);
    l->setTextInteractionFlags(Qt::TextSelectableByMouse);
    return l;
  };
  LongName = label("LongName", entry.LongName.empty()                  ? QString("(none)")
                               : IsInvalidLongName(entry.LongName) ? EscapedLongName(entry.LongName)
                                                                   : QString::fromStdString(entry.LongName));
  ShortName = label("ShortName", shown);
  Kind = label("Kind", entry.IsDirectory() ? "Directory" : "File");
  Size = label("Size", entry.IsDirectory() ? QString("-") : Grouped(entry.Size) + " bytes");
  // The product is taken in 64 bits so that a large cluster count times the cluster size cannot
  // overflow. For example, 3 clusters of 512 bytes show as "1,536".
  Clusters = label("Clusters", QString("%1 of %2 bytes (%3 bytes on the volume), first cluster %4")
                                   .arg(clusters)
                                   .arg(bytesPerCluster)
                                   .arg(Grouped(uint64_t{clusters} * bytesPerCluster))
                                   .arg(entry.FirstCluster));
  Clusters->setWordWrap(true);
  const QString written = DosStampText(entry.Date, entry.Time);
  // An empty stamp text shows as "-".
  Written = label("Written", written.isEmpty() ? QString("-") : written);
  form->addRow("Long name:", LongName);
  form->addRow("8.3 name:", ShortName);
  form->addRow("Kind:", Kind);
  form->addRow("Size:", Size);
  form->addRow("Clusters:", Clusters);
  form->addRow("Last written:", Written);

  auto* group = new QGroupBox("Attributes", this);
  auto* boxes = new QHBoxLayout(group);
  auto box = [&](const char* name, const char* text, uint8_t bit) {
    auto* b = new QCheckBox(text, group);
    b->setObjectName(name);
    // The box is checked when the entry has that bit set.
    b->setChecked(entry.Attributes & bit);
    b->setEnabled(editable);
    boxes->addWidget(b);
    return b;
  };
  ReadOnlyBox = box("ReadOnlyBox", "Read-only", kReadOnly);
  HiddenBox = box("HiddenBox", "Hidden", kHidden);
  SystemBox = box("SystemBox", "System", kSystem);
  ArchiveBox = box("ArchiveBox", "Archive", kArchive);
  layout->addWidget(group);

  auto* buttons = new QDialogButtonBox(this);
  OK = buttons->addButton(QDialogButtonBox::Ok);
  OK->setObjectName("OK");
  Cancel = buttons->addButton(QDialogButtonBox::Cancel);
  Cancel->setObjectName("Cancel");
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  layout->addWidget(buttons);
}

uint8_t PropertiesDialog::Attributes() const {
  // Clears the four boxed bits, then sets those that are checked. For example, an original 0x31
  // with only Archive checked gives 0x10 | 0x20 = 0x30.
  uint8_t a = Original & static_cast<uint8_t>(~(kReadOnly | kHidden | kSystem | kArchive));
  if (ReadOnlyBox->isChecked()) a |= kReadOnly;
  if (HiddenBox->isChecked()) a |= kHidden;
  if (SystemBox->isChecked()) a |= kSystem;
  if (ArchiveBox->isChecked()) a |= kArchive;
  return a;
}

}  // namespace murbeck

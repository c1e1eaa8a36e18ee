// The properties dialog of an entry: its names, size, clusters, first
// cluster and date and time of last writing, and its read-only, hidden,
// system and archive attributes as check boxes that may be changed (not on
// an image opened read-only); OK and Cancel.
#pragma once

#include <QDialog>
#include <cstdint>

#include "explorer/fat/Volume.h"

class QCheckBox;
class QLabel;
class QPushButton;

namespace murbeck {

class PropertiesDialog : public QDialog {
  Q_OBJECT
 public:
  // `clusters`: the length of the entry's cluster chain; `bytesPerCluster`
  // of the volume; `editable`: whether the attributes may be changed.
  PropertiesDialog(const fat::Entry& entry, uint32_t clusters, uint32_t bytesPerCluster, bool editable,
                  QWidget* parent = nullptr);

  QLabel* LongName;
  QLabel* ShortName;
  QLabel* Kind;
  QLabel* Size;
  QLabel* Clusters;
  QLabel* Written;
  QCheckBox* ReadOnlyBox;
  QCheckBox* HiddenBox;
  QCheckBox* SystemBox;
  QCheckBox* ArchiveBox;
  QPushButton* OK;
  QPushButton* Cancel;

  // The attribute byte as the check boxes set it (other bits as the entry had them).
  uint8_t Attributes() const;

 private:
  uint8_t Original;
};

// The dialog while it is shown; null otherwise.
extern PropertiesDialog* FormProperties;

}  // namespace murbeck

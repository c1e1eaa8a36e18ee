// The directory grid's model: the entries of the window's listing as a table
// of five named columns (8.3 name with its picture, size or "<DIR>", date and
// time of last writing, attributes, long name), with a sort key per column.
// Names that no FAT entry may hold (control bytes, characters FAT forbids,
// long names that are no UTF-8) are shown escaped and marked.
#pragma once

#include <QAbstractTableModel>
#include <QPixmap>
#include <QString>
#include <functional>
#include <string>
#include <vector>

#include "explorer/commands/FileCommands.h"

namespace murbeck {

// Text of the image's bytes as the grid shows them: code page 437.
QString OemToQString(const std::string& bytes);
// The picture of a listed entry: 0 file, 1 folder, 2 parent folder.
int EntryPicture(const fat::Entry& entry);
// The listing's NameTitle, counting the entries without "..".
QString GridNameTitle(const Listing& listing);
// The status bar's totals of a listing: "3 entries, 2,560 bytes" (the
// entries without "..", and their files' bytes counted in whole sectors as
// the listing's total counts them), "No files" for none.
QString TotalsText(const Listing& listing);

// The date and time of last writing of an entry, "2024-03-15 13:45"; empty
// when the entry holds none (date 0).
QString DosStampText(uint16_t date, uint16_t time);
// The read-only, hidden, system and archive bits as four places, "R-SA".
QString AttributesText(uint8_t attributes);
// Whether the entry's 8.3 name holds a byte no 8.3 name may hold, and
// whether its long name is no valid long name.
bool IsInvalidShortName(const std::string& shortName);
bool IsInvalidLongName(const std::string& longName);
// A name with what cannot be shown escaped: control bytes and bytes that
// are no UTF-8 (long names) as \xNN; an 8.3 name's other bytes in code page 437.
QString EscapedShortName(const std::string& shortName);
QString EscapedLongName(const std::string& longName);

class DirModel : public QAbstractTableModel {
  Q_OBJECT
 public:
  enum Column : int { NameColumn, SizeColumn, DateColumn, AttributesColumn, LongNameColumn, ColumnCount };
  // The key by which a column's rows are put in order: the 8.3 name (name
  // before extension), the size with directories first, the date and time,
  // the attribute bits, the long name or else the 8.3 name; names
  // regardless of case, ".." before everything.
  static constexpr int SortRole = Qt::UserRole;

  // The model reads the listing and the pictures (0 file, 1 folder, 2 parent
  // folder) where they are; both must outlive it.
  DirModel(const Listing& listing, const std::vector<QPixmap>& pictures, QObject* parent = nullptr);

  // Changes the listing through `change`; the views then take every row afresh.
  void Relist(const std::function<void()>& change);

  // One row per entry; one empty row when there is none.
  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  // Text of invalid names in the colour that marks them, with a tool tip.
  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
  // Rows are dragged out as the files they stand for.
  Qt::ItemFlags flags(const QModelIndex& index) const override;

 private:
  const Listing& DirListing;
  const std::vector<QPixmap>& Pictures;
};

// Puts the listing's entries (and their lines) in the order of a column's
// sort keys, ".." first in either order; entries of equal keys keep their
// directory order.
void SortListing(Listing& listing, int column, Qt::SortOrder order);

}  // namespace murbeck

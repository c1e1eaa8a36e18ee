// The directory grid's model: the entries of the window's listing as a table
// of three columns (8.3 name with its picture, size or "<DIR>", long name),
// with a sort key per column.
#pragma once

#include <QAbstractTableModel>
#include <QPixmap>
#include <QString>
#include <functional>
#include <string>
#include <vector>

#include "FileCommands.h"

namespace murbeck {

// Text of the image's bytes as the grid shows them: code page 437.
QString OemToQString(const std::string& bytes);
// The picture of a listed entry: 0 file, 1 folder, 2 parent folder.
int EntryPicture(const fat::Entry& entry);
// The name column's header: the listing's NameTitle, counting the entries without "..".
QString GridNameTitle(const Listing& listing);

class DirModel : public QAbstractTableModel {
  Q_OBJECT
 public:
  enum Column : int { NameColumn, SizeColumn, LongNameColumn, ColumnCount };
  // The key by which a column's rows are put in order: the 8.3 name (name
  // before extension), the size with directories first, the long name or
  // else the 8.3 name; names regardless of case, ".." before everything.
  static constexpr int SortRole = Qt::UserRole;

  // The model reads the listing and the pictures (0 file, 1 folder, 2 parent
  // folder) where they are; both must outlive it.
  DirModel(const Listing& listing, const std::vector<QPixmap>& pictures, QObject* parent = nullptr);

  // Changes the listing through `change`; the views then take every row afresh.
  void Relist(const std::function<void()>& change);

  // One row per entry; one empty row when there is none.
  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
  // Rows are dragged out as the files they stand for.
  Qt::ItemFlags flags(const QModelIndex& index) const override;

 private:
  const Listing& DirListing;
  const std::vector<QPixmap>& Pictures;
};

}  // namespace murbeck

#include "DirModel.h"

#include <algorithm>

#include "Cp437.h"

namespace murbeck {

namespace {

const char* const kParentName = "..      .   ";

bool IsParent(const fat::Entry& entry) { return entry.ShortName == kParentName; }

QVariant SortKey(const fat::Entry& entry, int column) {
  switch (column) {
    case DirModel::NameColumn:
      // The padded form: the name is compared before the extension.
      return IsParent(entry) ? QString() : OemToQString(entry.ShortName).toCaseFolded();
    case DirModel::SizeColumn:
      if (IsParent(entry)) return qint64{-2};
      return entry.IsDirectory() ? qint64{-1} : qint64{entry.Size};
    case DirModel::LongNameColumn:
      if (IsParent(entry)) return QString();
      return (entry.LongName.empty() ? OemToQString(entry.ShownShortName()) : QString::fromStdString(entry.LongName))
          .toCaseFolded();
    default:
      return {};
  }
}

}  // namespace

QString OemToQString(const std::string& bytes) {
  QString out;
  out.reserve(static_cast<qsizetype>(bytes.size()));
  // Bytes below 0x80 are ASCII in names; above, the PC's characters.
  for (unsigned char c : bytes) out.append(c < 0x80 ? QChar(c) : QChar(static_cast<char16_t>(varlo::Cp437ToUnicode(c))));
  return out;
}

int EntryPicture(const fat::Entry& entry) {
  if (!entry.IsDirectory()) return 0;
  return IsParent(entry) ? 2 : 1;
}

QString GridNameTitle(const Listing& listing) {
  const std::vector<fat::Entry>& entries = listing.Entries;
  if (entries.empty() || !entries.front().IsDot()) return QString::fromStdString(listing.NameTitle);
  return QString("Files - %1").arg(entries.size() - 1);
}

DirModel::DirModel(const Listing& listing, const std::vector<QPixmap>& pictures, QObject* parent)
    : QAbstractTableModel(parent), DirListing(listing), Pictures(pictures) {}

void DirModel::Relist(const std::function<void()>& change) {
  beginResetModel();
  // Also when the change fails, the views are told that it is over.
  struct EndReset {
    DirModel& Model;
    ~EndReset() { Model.endResetModel(); }
  } end{*this};
  change();
}

int DirModel::rowCount(const QModelIndex& parent) const {
  if (parent.isValid()) return 0;
  return std::max(static_cast<int>(DirListing.Entries.size()), 1);
}

int DirModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : ColumnCount; }

QVariant DirModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() < 0) return {};
  const size_t row = static_cast<size_t>(index.row());
  if (row >= DirListing.Entries.size() || row >= DirListing.DirLines.size()) return {};
  const fat::Entry& entry = DirListing.Entries[row];
  const std::string& line = DirListing.DirLines[row];
  switch (role) {
    case Qt::DisplayRole:
      // The columns of the entry's listing line: the padded 8.3 name, then
      // from character 13 the size field or "<DIR>".
      if (index.column() == NameColumn) return OemToQString(line.substr(0, 12));
      if (index.column() == SizeColumn) return line.size() > 13 ? OemToQString(line.substr(13)) : QString();
      if (index.column() == LongNameColumn) return QString::fromStdString(entry.LongName);
      return {};
    case Qt::DecorationRole:
      if (index.column() != NameColumn) return {};
      if (const size_t picture = static_cast<size_t>(EntryPicture(entry)); picture < Pictures.size())
        return Pictures[picture];
      return {};
    case SortRole:
      return SortKey(entry, index.column());
    default:
      return {};
  }
}

QVariant DirModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
  switch (section) {
    case NameColumn: return GridNameTitle(DirListing);
    case SizeColumn: return QString::fromStdString(DirListing.SizeTitle);
    case LongNameColumn: return QString("Long name");
    default: return {};
  }
}

Qt::ItemFlags DirModel::flags(const QModelIndex& index) const {
  return QAbstractTableModel::flags(index) | Qt::ItemIsDragEnabled;
}

}  // namespace murbeck

/*
 * Presents the window's Listing as the grid's five-column table and supplies the text, validity
 * and sort helpers it needs. DirModel holds references to the listing and the pictures, and reads
 * row i from Entries[i] and DirLines[i] side by side. SortListing keeps those two vectors aligned
 * by moving both through one permutation. SortKey serves both the SortRole data and SortListing,
 * so the view and the listing put rows in the same order. Changes to the listing go through
 * Relist, which wraps them in a model reset.
 */
#include "explorer/window/DirModel.h"

#include <QColor>
#include <algorithm>
#include <cstring>
#include <numeric>

#include "common/Cp437.h"

namespace murbeck {

namespace {

// The padded 8.3 form: the name in eight places, a dot at index 8 and the extension in three; ".."
// is recognised by this exact string.
const char* const kParentName = "..      .   ";

bool IsParent(const fat::Entry& entry) { return entry.ShortName == kParentName; }

QVariant SortKey(const fat::Entry& entry, int column) {
  switch (column) {
    // Space sorts below letters and digits, so "A       .TXT" comes before "AB      .C" because
    // the names are compared first.
    case DirModel::NameColumn:
      // The padded form: the name is compared before the extension.
      return IsParent(entry) ? QString() : OemToQString(entry.ShortName).toCaseFolded();
    case DirModel::SizeColumn:
      if (IsParent(entry)) return qint64{-2};
      // Parent -2 and directories -1 lie below every file size, so ascending order puts
      // directories before files.
      return entry.IsDirectory() ? qint64{-1} : qint64{entry.Size};
    case DirModel::DateColumn:
      if (IsParent(entry)) return qint64{-1};
      // The date in the high half outranks the time.
      return qint64{(qint64{entry.Date} << 16) | entry.Time};
    case DirModel::AttributesColumn:
      if (IsParent(entry)) return qint64{-1};
      // 0x27 keeps the read-only, hidden, system and archive bits that AttributesText shows.
      return qint64{entry.Attributes & 0x27};
    case DirModel::LongNameColumn:
      if (IsParent(entry)) return QString();
      return (entry.LongName.empty() ? OemToQString(entry.ShownShortName()) : QString::fromStdString(entry.LongName))
          .toCaseFolded();
    default:
      return {};
  }
}

// Sort keys are names (strings) or numbers.
int CompareKeys(const QVariant& a, const QVariant& b) {
  // The keys are case-folded already, so this plain comparison of UTF-16 units ignores case.
  if (a.typeId() == QMetaType::QString && b.typeId() == QMetaType::QString)
    return a.toString().compare(b.toString());
  const qint64 x = a.toLongLong(), y = b.toLongLong();
  return x < y ? -1 : (x > y ? 1 : 0);
}

const QColor kInvalidNameColour(0xC0, 0, 0);
const char* const kInvalidNameTip = "Not a valid FAT name: shown escaped";

QString Escaped(unsigned char c) { return QString::asprintf("\\x%02X", c); }

// The length of the UTF-8 sequence at `s`, 0 when none starts there.
size_t Utf8Sequence(const unsigned char* s, size_t left) {
  const unsigned char c = s[0];
  size_t n;
  uint32_t min;
  if (c < 0x80) return 1;
  if ((c & 0xE0) == 0xC0) n = 2, min = 0x80;
  else if ((c & 0xF0) == 0xE0) n = 3, min = 0x800;
  else if ((c & 0xF8) == 0xF0) n = 4, min = 0x10000;
  else return 0;
  if (n > left) return 0;
  // 0x7F >> n keeps the payload bits of the lead byte: five for a 2-byte sequence, four for 3
  // bytes, three for 4 bytes.
  uint32_t cp = c & (0x7F >> n);
  for (size_t i = 1; i < n; ++i) {
    if ((s[i] & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (s[i] & 0x3F);
  }
  // Overlong forms, values past U+10FFFF and surrogates are refused; for example, C0 80 decodes to
  // 0, which is below 0x80, so the result is 0.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

}  // namespace

QString DosStampText(uint16_t date, uint16_t time) {
  if (date == 0) return {};
  // The year since 1980, the month and the day come from the date's bits; hours and minutes come
  // from the time's bits, and seconds are dropped. Date 0x2A21 with time 0x6000 gives "2001-01-01
  // 12:00".
  return QString::asprintf("%04u-%02u-%02u %02u:%02u", 1980u + (date >> 9), (date >> 5) & 0x0Fu, date & 0x1Fu,
                           time >> 11, (time >> 5) & 0x3Fu);
}

QString AttributesText(uint8_t attributes) {
  QString out = "----";
  if (attributes & 0x01) out[0] = 'R';
  if (attributes & 0x02) out[1] = 'H';
  if (attributes & 0x04) out[2] = 'S';
  if (attributes & 0x20) out[3] = 'A';
  return out;
}

bool IsInvalidShortName(const std::string& shortName) {
  // The dot entries carry dots in their name part and would otherwise fail the test below.
  if (shortName == kParentName || shortName == ".       .   ") return false;
  for (size_t i = 0; i < shortName.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(shortName[i]);
    if (i == 0 && c == 0x05) continue;  // stands for a first byte 0xE5
    if (i == 8 && c == '.') continue;   // the padded form's dot
    // '.' is in the set, so a dot anywhere but index 8 makes the name invalid; bytes of 0x80 and
    // above pass.
    if (c < 0x20 || c == 0x7F || std::strchr("\"*+,./:;<=>?[\\]|", c)) return true;
  }
  return false;
}

bool IsInvalidLongName(const std::string& longName) { return !longName.empty() && !IsValidLongName(longName); }

QString EscapedShortName(const std::string& shortName) {
  QString out;
  for (size_t i = 0; i < shortName.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(shortName[i]);
    // Only control bytes and DEL are escaped; forbidden punctuation passes through as code page
    // 437, so a name marked invalid still shows those characters unescaped.
    if ((c < 0x20 && !(i == 0 && c == 0x05)) || c == 0x7F)
      out += Escaped(c);
    else
      out += OemToQString(std::string(1, static_cast<char>(c)));
  }
  return out;
}

QString EscapedLongName(const std::string& longName) {
  QString out;
  const auto* s = reinterpret_cast<const unsigned char*>(longName.data());
  for (size_t i = 0; i < longName.size();) {
    const size_t n = Utf8Sequence(s + i, longName.size() - i);
    // A byte that starts no valid sequence is escaped on its own, and decoding resumes at the next
    // byte: "A", 0xFF, "B" show as A\xFFB.
    if (n == 0 || s[i] < 0x20 || s[i] == 0x7F) {
      out += Escaped(s[i]);
      ++i;
      continue;
    }
    out += QString::fromUtf8(reinterpret_cast<const char*>(s + i), static_cast<qsizetype>(n));
    i += n;
  }
  return out;
}

void SortListing(Listing& listing, int column, Qt::SortOrder order) {
  // Only rows that have both an entry and a line are carried into the rebuilt vectors.
  const size_t n = std::min(listing.Entries.size(), listing.DirLines.size());
  std::vector<QVariant> keys(n);
  // Keys are computed once per row, not once per comparison.
  for (size_t i = 0; i < n; ++i) keys[i] = SortKey(listing.Entries[i], column);
  std::vector<size_t> at(n);
  std::iota(at.begin(), at.end(), size_t{0});
  std::stable_sort(at.begin(), at.end(), [&](size_t a, size_t b) {
    const bool parentA = IsParent(listing.Entries[a]), parentB = IsParent(listing.Entries[b]);
    // ".." goes first whatever the order; stable_sort keeps equal keys in directory order,
    // descending too.
    if (parentA != parentB) return parentA;
    const int c = CompareKeys(keys[a], keys[b]);
    return order == Qt::AscendingOrder ? c < 0 : c > 0;
  });
  std::vector<fat::Entry> entries;
  std::vector<std::string> lines;
  entries.reserve(n);
  lines.reserve(n);
  for (const size_t i : at) {
    entries.push_back(std::move(listing.Entries[i]));
    lines.push_back(std::move(listing.DirLines[i]));
  }
  listing.Entries = std::move(entries);
  listing.DirLines = std::move(lines);
}

QString OemToQString(const std::string& bytes) {
  QString out;
  out.reserve(static_cast<qsizetype>(bytes.size()));
  // Bytes below 0x80 are ASCII in names; above, the PC's characters.
  for (unsigned char c : bytes) out.append(c < 0x80 ? QChar(c) : QChar(static_cast<char16_t>(common::Cp437ToUnicode(c))));
  return out;
}

int EntryPicture(const fat::Entry& entry) {
  if (!entry.IsDirectory()) return 0;
  return IsParent(entry) ? 2 : 1;
}

QString GridNameTitle(const Listing& listing) {
  const std::vector<fat::Entry>& entries = listing.Entries;
  // With a leading dot entry, five entries give "Files - 4"; otherwise the title is NameTitle as
  // it stands.
  if (entries.empty() || !entries.front().IsDot()) return QString::fromStdString(listing.NameTitle);
  return QString("Files - %1").arg(entries.size() - 1);
}

QString TotalsText(const Listing& listing) {
  if (!listing.Listed) return {};
  const std::vector<fat::Entry>& entries = listing.Entries;
  const size_t count = entries.size() - (!entries.empty() && entries.front().IsDot() ? 1 : 0);
  if (count == 0) return QString("No files");
  QString bytes = QString::number(listing.DirTotal);
  // Commas go in from the right, so earlier places stay put: "1234567" becomes "1234,567", then
  // "1,234,567".
  for (qsizetype at = bytes.size() - 3; at > 0; at -= 3) bytes.insert(at, ',');
  return QString("%1 %2, %3 bytes").arg(count).arg(count == 1 ? "entry" : "entries").arg(bytes);
}

DirModel::DirModel(const Listing& listing, const std::vector<QPixmap>& pictures, QObject* parent)
    : QAbstractTableModel(parent), DirListing(listing), Pictures(pictures) {}

void DirModel::Relist(const std::function<void()>& change) {
  // The reset begins before the change, so views do not read the listing while it changes.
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
  // data returns nothing for that empty row, since it lies past the entries.
  return std::max(static_cast<int>(DirListing.Entries.size()), 1);
}

int DirModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : ColumnCount; }

QVariant DirModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() < 0) return {};
  const size_t row = static_cast<size_t>(index.row());
  // Both vectors are checked, so a row past the shorter one shows blank.
  if (row >= DirListing.Entries.size() || row >= DirListing.DirLines.size()) return {};
  const fat::Entry& entry = DirListing.Entries[row];
  const std::string& line = DirListing.DirLines[row];
  switch (role) {
    case Qt::DisplayRole:
      // The columns of the entry's listing line: the padded 8.3 name, then
      // from character 13 the size field or "<DIR>".
      switch (index.column()) {
        case NameColumn:
          // Valid names come from the listing line's first 12 characters; invalid ones come from
          // ShortName, escaped.
          return IsInvalidShortName(entry.ShortName) ? EscapedShortName(entry.ShortName)
                                                     : OemToQString(line.substr(0, 12));
        case SizeColumn: return line.size() > 13 ? OemToQString(line.substr(13)) : QString();
        case DateColumn: return IsParent(entry) ? QString() : DosStampText(entry.Date, entry.Time);
        case AttributesColumn: return IsParent(entry) ? QString() : AttributesText(entry.Attributes);
        case LongNameColumn:
          return IsInvalidLongName(entry.LongName) ? EscapedLongName(entry.LongName)
                                                   : QString::fromStdString(entry.LongName);
        default: return {};
      }
    case Qt::ForegroundRole:
    case Qt::ToolTipRole: {
      // Both roles share one test, so only an invalid name's cell gets the colour and the tip.
      const bool invalid = (index.column() == NameColumn && IsInvalidShortName(entry.ShortName)) ||
                           (index.column() == LongNameColumn && IsInvalidLongName(entry.LongName));
      if (!invalid) return {};
      if (role == Qt::ToolTipRole) return QString(kInvalidNameTip);
      return kInvalidNameColour;
    }
    case Qt::DecorationRole:
      if (index.column() != NameColumn) return {};
      // A picture index past the supplied pictures gives no picture.
      if (const size_t picture = static_cast<size_t>(EntryPicture(entry)); picture < Pictures.size())
        return Pictures[picture];
      return {};
    case SortRole:
      // This is the same key SortListing uses, so the view's sorting matches the listing's.
      return SortKey(entry, index.column());
    default:
      return {};
  }
}

QVariant DirModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
  switch (section) {
    case NameColumn: return QString("Name");
    case SizeColumn: return QString("Size");
    case DateColumn: return QString("Date");
    case AttributesColumn: return QString("Attr");
    case LongNameColumn: return QString("Long name");
    default: return {};
  }
}

Qt::ItemFlags DirModel::flags(const QModelIndex& index) const {
  return QAbstractTableModel::flags(index) | Qt::ItemIsDragEnabled;
}

}  // namespace murbeck

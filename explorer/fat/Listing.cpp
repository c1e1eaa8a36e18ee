// Entry-by-entry listing of the current directory, with long names.
#include <algorithm>
#include <cstring>
#include <vector>

#include "explorer/fat/FatEngine.h"
#include "common/FatLayout.h"
#include "explorer/fat/LongName.h"

namespace murbeck::fat {

using namespace common::fat;

bool FatEngine::FatFindFirst() {
  ForgetImageCache();
  ListEntryRecord& l = ListEntry;
  std::memset(l.ShortName, 0, sizeof l.ShortName);
  l.ShortName[8] = '.';
  l.Size = 0;
  l.Attr = 0xFF;
  l.Seen = 0;
  l.Delivered = 0;
  return FatFindNext();
}

bool FatEngine::FatFindNext() {
  ListEntryRecord& l = ListEntry;
  l.Seen = 0;
  std::memset(l.LongName, 0, sizeof l.LongName);
  if (FatVolume.FatType == 0) return false;
  DirIndexRecord& d = CurrentDirIndex();
  // The scan counts from the start of the directory; it goes on from the
  // entry after the one delivered last when nothing has changed since.
  uint32_t o = 0;
  ListCursorRecord& c = ListCursor;
  if (c.Valid && c.Key == d.Key && c.Generation == d.Generation && c.Writes == WriteCount && c.Seen == l.Delivered) {
    o = c.NextOrdinal;
    l.Seen = c.Seen;
  }
  c.Valid = false;
  const uint32_t total = static_cast<uint32_t>(d.Sectors.size()) * 16;
  // The long-name entries met since the last other entry: the long name of
  // the entry after them when their checksum and order say they belong to it.
  std::vector<RawEntry> run;
  while (o < total) {
    ReadSector(d.Sectors[o / 16], SectorBuf);
    for (uint32_t k = o % 16; k < 16; ++k, ++o) {
      const uint8_t* e = SectorBuf + k * 32;
      if (e[0] == 0x00) return false;
      const uint8_t attr = e[DIR_Attr] & 0x3F;
      if (e[0] == 0xE5) {
        run.clear();
        continue;
      }
      if (attr == AttrLongName) {
        if (l.Seen < l.Delivered) continue;
        if (e[0] & LongLastMark) run.clear();  // a new name starts
        if (run.size() < MaxLongNameEntries) {
          run.emplace_back();
          std::memcpy(run.back().data(), e, 32);
        }
        continue;
      }
      if (attr & 0x08) {
        run.clear();
        continue;
      }
      if (++l.Seen <= l.Delivered) {
        run.clear();
        continue;
      }
      l.Delivered = l.Seen;
      std::memcpy(l.ShortName, e, 8);
      l.ShortName[8] = '.';
      std::memcpy(l.ShortName + 9, e + DIR_Ext, 3);
      l.ShortName[12] = 0;
      std::u16string longName;
      if (UnpackLongName(run, e, longName)) {
        const std::string utf8 = Utf16ToUtf8(longName);
        std::memcpy(l.LongName, utf8.data(), std::min(utf8.size(), sizeof l.LongName - 1));
      }
      // A stored 0x05 stands for a name beginning with 0xE5.
      if (static_cast<uint8_t>(l.ShortName[0]) == 0x05) l.ShortName[0] = static_cast<char>(0xE5);
      l.Attributes = e[DIR_Attr];
      if (attr & AttrDirectory) {
        l.Attr = AttrDirectory;
        l.Size = 0;
      } else {
        l.Attr = 0;
        l.Size = Le32(e + DIR_FileSize);
      }
      l.FirstCluster = EntryCluster(e);
      l.Time = Le16(e + DIR_WrtTime);
      l.Date = Le16(e + DIR_WrtDate);
      c = ListCursorRecord{true, d.Key, d.Generation, WriteCount, o + 1, l.Seen};
      return true;
    }
  }
  return false;
}

Entry FatEngine::ListedEntry() const {
  const ListEntryRecord& l = ListEntry;
  Entry e;
  e.ShortName.assign(l.ShortName, strnlen(l.ShortName, 12));
  e.LongName = l.LongName;
  e.Attr = l.Attr;
  e.Attributes = l.Attributes;
  e.Size = l.Size;
  e.FirstCluster = l.FirstCluster;
  e.Time = l.Time;
  e.Date = l.Date;
  return e;
}

bool FatEngine::Lookup(const char* name, Entry& out) {
  if (FatVolume.FatType == 0) return false;
  const int8_t slot = AllocSlot();
  if (slot < 0) return false;
  ForgetImageCache();
  MakeShortName(name, slot);
  const bool found = LocateEntry(slot);
  if (found) {
    const FileSlot& s = SlotTable[slot];
    ReadSector(s.EntrySector, SectorBuf);
    const uint8_t* e = SectorBuf + s.EntryIndex * 32;
    out.ShortName.assign(reinterpret_cast<const char*>(s.Name), 8);
    out.ShortName += '.';
    out.ShortName.append(reinterpret_cast<const char*>(s.Ext), 3);
    // A stored 0x05 stands for a name beginning with 0xE5.
    if (static_cast<uint8_t>(out.ShortName[0]) == 0x05) out.ShortName[0] = static_cast<char>(0xE5);
    out.Attr = (e[DIR_Attr] & AttrDirectory) ? AttrDirectory : 0;
    out.Attributes = e[DIR_Attr];
    out.Size = out.Attr ? 0 : Le32(e + DIR_FileSize);
    out.FirstCluster = s.FirstCluster;
    out.Time = Le16(e + DIR_WrtTime);
    out.Date = Le16(e + DIR_WrtDate);
    out.LongName = LocatedLongName(slot);
  }
  ReleaseSlot(slot);
  return found;
}

KeepCurrentDir::KeepCurrentDir(FatEngine& engine) : Engine(engine), Dir(engine.CurrentDir()) {}
KeepCurrentDir::~KeepCurrentDir() { Engine.SetCurrentDir(Dir); }

std::string Entry::Name() const {
  if (IsDot()) return ShortName[1] == '.' ? ".." : ".";
  // Base and extension without their padding, built in place (12 characters
  // at most: no allocation).
  size_t baseEnd = std::min<size_t>(ShortName.size(), 8);
  while (baseEnd > 0 && ShortName[baseEnd - 1] == ' ') --baseEnd;
  size_t extEnd = ShortName.size();
  while (extEnd > 9 && ShortName[extEnd - 1] == ' ') --extEnd;
  std::string name(ShortName, 0, baseEnd);
  name += '.';
  if (extEnd > 9) name.append(ShortName, 9, extEnd - 9);
  return name;
}

std::string Entry::ShownShortName() const {
  std::string name = Name();
  if (name.size() > 1 && name.back() == '.' && name != "..") name.pop_back();
  return name;
}

std::string Entry::DisplayName() const { return LongName.empty() ? ShownShortName() : LongName; }

}  // namespace murbeck::fat
